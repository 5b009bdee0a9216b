#!/usr/bin/env python3
"""Per-type carving results of one tool on the carving image.

Usage: carve_peers.py MANIFEST IMAGE TOOL OUTDIR [TOOL OUTDIR ...]
TOOL is one of quarrendel, photorec, foremost, scalpel; OUTDIR is where that
tool wrote its carved files. For every file of the manifest, the carved file
that starts at the same byte offset is looked up and compared with the
original: byte-identical, longer (the original followed by more bytes),
shorter (a prefix of the original), different content, or missed (no carved
file starts there). Prints one table per tool, one row per manifest type, and
a total row; with more than one tool also one table of them side by side
(identical/longer/shorter/missed per type).
"""
import collections
import glob
import os
import re
import sys


def read_manifest(path):
    rows = []
    with open(path) as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            name, ext, offset, size, _sha = line.rstrip("\n").split("\t")
            rows.append((name, ext, int(offset), int(size)))
    return rows


def walk(outdir):
    for root, _dirs, files in os.walk(outdir):
        for name in files:
            yield root, name


def quarrendel_files(outdir):
    # <category>/<sector>.<ext>, sectors of 512 bytes from the image start
    found = {}
    for root, name in walk(outdir):
        m = re.match(r"^(\d+)\.[A-Za-z0-9]+$", name)
        if m:
            found.setdefault(int(m.group(1)) * 512, os.path.join(root, name))
    return found


def photorec_files(outdir):
    # OUTDIR.1, OUTDIR.2, ...: f<sector>[_name].<ext>, sectors of 512 bytes
    found = {}
    for folder in sorted(glob.glob(outdir.rstrip("/") + ".[0-9]*")):
        for root, name in walk(folder):
            m = re.match(r"^f(\d+)(_.*)?\.[^.]+$", name)
            if m:
                found.setdefault(int(m.group(1)) * 512, os.path.join(root, name))
    return found


def foremost_files(outdir):
    # <ext>/<block>.<ext>, blocks of 512 bytes
    found = {}
    for root, name in walk(outdir):
        m = re.match(r"^(\d+)(_\d+)?\.[^.]+$", name)
        if m and root != outdir:
            found.setdefault(int(m.group(1)) * 512, os.path.join(root, name))
    return found


def scalpel_files(outdir):
    # audit.txt: "<file> <start byte> <chop> <length> <image>"
    found = {}
    audit = os.path.join(outdir, "audit.txt")
    if not os.path.exists(audit):
        return found
    by_name = {name: os.path.join(root, name) for root, name in walk(outdir)}
    with open(audit, errors="replace") as f:
        for line in f:
            parts = line.split()
            if len(parts) >= 4 and parts[1].isdigit() and parts[0] in by_name:
                found.setdefault(int(parts[1]), by_name[parts[0]])
    return found


READERS = {
    "quarrendel": quarrendel_files,
    "photorec": photorec_files,
    "foremost": foremost_files,
    "scalpel": scalpel_files,
}


def classify(original, carved):
    if carved == original:
        return "identical"
    if len(carved) > len(original) and carved.startswith(original):
        return "longer"
    if len(carved) < len(original) and original.startswith(carved):
        return "shorter"
    return "different"


def main():
    if len(sys.argv) < 5 or len(sys.argv) % 2 == 0:
        print(__doc__, file=sys.stderr)
        return 2
    rows = read_manifest(sys.argv[1])
    image = open(sys.argv[2], "rb").read()
    columns = ["found", "identical", "longer", "shorter", "different", "missed"]
    summary = collections.OrderedDict()
    for i in range(3, len(sys.argv), 2):
        tool, outdir = sys.argv[i], sys.argv[i + 1]
        files = READERS[tool](outdir)
        table = collections.OrderedDict()
        notes = []
        for name, ext, offset, size in rows:
            key = os.path.splitext(name)[1].lstrip(".")
            counts = table.setdefault(key, collections.Counter(files=0))
            counts["files"] += 1
            path = files.get(offset)
            if not path:
                counts["missed"] += 1
                continue
            counts["found"] += 1
            carved = open(path, "rb").read()
            kind = classify(image[offset:offset + size], carved)
            counts[kind] += 1
            if kind in ("shorter", "different"):
                notes.append(f"  {name}: {kind}, {len(carved)} of {size} bytes ({os.path.basename(path)})")
        print(f"\n{tool}: {len(files)} carved files with a start offset")
        print(f"  {'type':6} {'files':>5} " + " ".join(f"{c:>9}" for c in columns))
        total = collections.Counter()
        for key, counts in table.items():
            total.update(counts)
            print(f"  {key:6} {counts['files']:>5} " + " ".join(f"{counts[c]:>9}" for c in columns))
        print(f"  {'total':6} {total['files']:>5} " + " ".join(f"{total[c]:>9}" for c in columns))
        for note in notes:
            print(note)
        summary[tool] = (table, total)
    print_summary(summary)
    return 0


def print_summary(summary):
    """Every tool side by side: identical/longer/shorter/missed per type."""
    if len(summary) < 2:
        return
    tools = list(summary)
    keys = list(next(iter(summary.values()))[0])
    print("\nside by side (identical/longer/shorter/missed; different = files - the rest)")
    print(f"  {'type':6} {'files':>5} " + " ".join(f"{t:>15}" for t in tools))
    for key in keys + ["total"]:
        cells = []
        files = 0
        for t in tools:
            table, total = summary[t]
            c = total if key == "total" else table[key]
            files = c["files"]
            cells.append(f"{c['identical']}/{c['longer']}/{c['shorter']}/{c['missed']}")
        print(f"  {key:6} {files:>5} " + " ".join(f"{c:>15}" for c in cells))


if __name__ == "__main__":
    sys.exit(main())
