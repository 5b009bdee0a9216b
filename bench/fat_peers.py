#!/usr/bin/env python3
"""Peer comparison on the FAT test images: which deleted files each tool lists
with a name, and which it recovers byte for byte, against the images'
manifests. The Sleuth Kit (fls -rd, tsk_recover) is the peer.

    bench/fat_peers.py [path/to/quarrendel]

A program, not a test: it prints a table for the record.
"""
import gzip
import hashlib
import json
import os
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures", "fat")
QUARRENDEL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(ROOT, "build", "release", "src", "cli", "quarrendel")


def manifest(name):
    rows = []
    with open(os.path.join(FIXTURES, name + ".manifest.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            if row["type"] == "file" and row["deleted"] == "yes":
                rows.append(row)
    return rows


def same_component(found, original):
    # A deleted 8.3 name has lost its first byte: we show "!", TSK shows "_".
    if found == original:
        return True
    return (len(found) == len(original) and found[:1] in ("!", "_")
            and found[1:].lower() == original[1:].lower())


def match(rows, path):
    parts = [p for p in path.split("/") if p]
    for row in rows:
        original = [p for p in row["path"].split("/") if p]
        if len(original) == len(parts) and all(same_component(a, b) for a, b in zip(parts, original)):
            return row
    return None


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def exact_in(folder, rows):
    exact = set()
    for base, _, files in os.walk(folder):
        for name in files:
            full = os.path.join(base, name)
            row = match(rows, os.path.relpath(full, folder))
            if row and sha256(full) == row["sha256"]:
                exact.add(row["path"])
    return exact


def main():
    print("| image | deleted files | fls lists | we list | we miss of fls | tsk_recover exact | we recover exact |")
    print("|---|---|---|---|---|---|---|")
    for name in ("fat12", "fat16", "fat32"):
        rows = manifest(name)
        with tempfile.TemporaryDirectory() as work:
            image = os.path.join(work, name + ".img")
            with gzip.open(os.path.join(FIXTURES, name + ".img.gz")) as src, open(image, "wb") as dst:
                dst.write(src.read())
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(work, "data"))

            fls = subprocess.run(["fls", "-rdp", image], capture_output=True, text=True, check=True).stdout
            fls_listed = set()
            for line in fls.splitlines():
                kind, _, rest = line.partition(" * ")
                if kind.startswith("r/") and "\t" in rest:
                    row = match(rows, rest.split("\t", 1)[1])
                    if row:
                        fls_listed.add(row["path"])

            scan = subprocess.run([QUARRENDEL, "scan", image, "--mode", "deleted", "--json"],
                                  capture_output=True, text=True, env=env, check=True).stdout
            ours_listed = set()
            for line in scan.splitlines():
                j = json.loads(line)
                if j["folder"] or not j["deleted"]:
                    continue
                row = match(rows, (j["path"] + "/" if j["path"] else "") + j["name"])
                if row:
                    ours_listed.add(row["path"])

            tsk_out = os.path.join(work, "tsk")
            subprocess.run(["tsk_recover", image, tsk_out], capture_output=True, check=True)
            ours_out = os.path.join(work, "ours")
            # Exit 3: finished, some files not whole (an overwritten one).
            done = subprocess.run([QUARRENDEL, "recover", image, "--mode", "deleted", "--tree", "--to", ours_out],
                                  capture_output=True, env=env)
            if done.returncode not in (0, 3):
                done.check_returncode()
            tsk_exact = exact_in(tsk_out, rows)
            ours_exact = exact_in(ours_out, rows)
            missed = sorted(fls_listed - ours_listed)
            print(f"| {name} | {len(rows)} | {len(fls_listed)} | {len(ours_listed)} | {len(missed)} "
                  f"| {len(tsk_exact)} | {len(ours_exact)} |")
            for path in missed:
                print(f"  missed: {path}", file=sys.stderr)
            for path in sorted(tsk_exact - ours_exact):
                print(f"  tsk_recover exact, we are not: {path}", file=sys.stderr)


if __name__ == "__main__":
    main()
