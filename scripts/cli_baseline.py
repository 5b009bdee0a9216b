#!/usr/bin/env python3
"""Records, or checks against a stored record, what the command line prints
and writes for every committed fixture in every mode: probe, the text and JSON
listings of each scan mode, and the files each recovery writes (their names,
sizes and SHA-256), with the exit codes.

The record is the contract of the command line: moving the workflow around
inside the library must not change a byte of it.

    scripts/cli_baseline.py record --cli build/release/src/cli/quarrendel
    scripts/cli_baseline.py check  --cli build/debug/src/cli/quarrendel

The record lives in tests/cli/baseline/, one file per source. Besides the
gzipped fixtures it scans two images made here with fixed identifiers, so that
they come out the same every time: a FAT32 volume formatted again over
fat32.img (the deep scan's folder rebuilding) and a whole-disk image with two
partitions (IMAGE:N).
"""
import argparse
import difflib
import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
RECORD_DIR = os.path.join(ROOT, "tests", "cli", "baseline")

GZIPPED = [
    "fat/fat12", "fat/fat16", "fat/fat32",
    "ntfs/ntfs-basic", "ntfs/ntfs-stale", "ntfs/ntfs-attrlist", "ntfs/ntfs-4k",
    "carving/carving",
    "exfat/exfat", "exfat/exfat-reformatted",
]


def unpack(name, work):
    out = os.path.join(work, os.path.basename(name) + ".img")
    with gzip.open(os.path.join(FIXTURES, name + ".img.gz"), "rb") as src, open(out, "wb") as dst:
        shutil.copyfileobj(src, dst)
    return out


def run_quiet(*cmd, stdin=None):
    subprocess.run(cmd, input=stdin, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)


def make_reformatted_fat32(work):
    img = unpack("fat/fat32", work)
    out = os.path.join(work, "fat32-reformatted.img")
    os.rename(img, out)
    run_quiet("mkfs.fat", "--invariant", "-F", "32", "-i", "5a5a5a5a", "-n", "REFORMAT", out)
    return out


def make_two_partition_disk(work):
    """fat16.img at sector 2048, ntfs-attrlist.img after it, under a DOS table."""
    fat = unpack("fat/fat16", work)
    ntfs = unpack("ntfs/ntfs-attrlist", work)
    fat_sectors = os.path.getsize(fat) // 512
    ntfs_sectors = os.path.getsize(ntfs) // 512
    ntfs_start = 2048 + fat_sectors + 2048
    disk = os.path.join(work, "two-partitions.img")
    with open(disk, "wb") as f:
        f.truncate((ntfs_start + ntfs_sectors + 2048) * 512)
    table = ("label: dos\nlabel-id: 0x5a5a5a5a\n"
             f"start=2048, size={fat_sectors}, type=6\n"
             f"start={ntfs_start}, size={ntfs_sectors}, type=7\n")
    run_quiet("sfdisk", "-q", disk, stdin=table.encode())
    with open(disk, "r+b") as d:
        for part, start in ((fat, 2048), (ntfs, ntfs_start)):
            d.seek(start * 512)
            with open(part, "rb") as p:
                shutil.copyfileobj(p, d)
    os.remove(fat)
    os.remove(ntfs)
    return disk


def tree_listing(folder):
    """Every file below folder: relative path, size and SHA-256, sorted."""
    rows = []
    for dirpath, dirnames, filenames in os.walk(folder):
        dirnames.sort()
        for d in dirnames:
            rel = os.path.relpath(os.path.join(dirpath, d), folder)
            rows.append(f"  dir  {rel}/")
        for name in sorted(filenames):
            path = os.path.join(dirpath, name)
            with open(path, "rb") as f:
                digest = hashlib.sha256(f.read()).hexdigest()
            rel = os.path.relpath(path, folder)
            rows.append(f"  file {rel}\t{os.path.getsize(path)}\t{digest}")
    return sorted(rows)


class Runner:
    def __init__(self, cli, work):
        self.cli = cli
        self.work = work
        self.count = 0

    def env(self, home):
        env = dict(os.environ)
        env["HOME"] = home
        env["XDG_DATA_HOME"] = os.path.join(home, "data")
        env["XDG_CONFIG_HOME"] = os.path.join(home, "config")
        env["LC_ALL"] = "C.UTF-8"
        env["TZ"] = "UTC"
        return env

    def run(self, args, home, replace):
        proc = subprocess.run([self.cli] + args, env=self.env(home), stdout=subprocess.PIPE,
                              stderr=subprocess.PIPE, stdin=subprocess.DEVNULL, timeout=900)
        out = proc.stdout.decode("utf-8", "backslashreplace")
        err = proc.stderr.decode("utf-8", "backslashreplace")
        for old, new in replace:
            out = out.replace(old, new)
            err = err.replace(old, new)
        return proc.returncode, out, err

    def case(self, title, args, source, label, recover=False):
        """One command on a fresh data home; its output with the paths of this
        run replaced by fixed words, and the files it wrote."""
        self.count += 1
        home = os.path.join(self.work, f"home{self.count}")
        os.makedirs(home)
        dest = os.path.join(self.work, f"dest{self.count}")
        full = [a.replace("SOURCE", source).replace("DEST", dest) for a in args]
        replace = [(dest, "DEST"), (home, "HOME"), (os.path.dirname(source), "FIXTURES")]
        code, out, err = self.run(full, home, replace)
        shown = " ".join(a.replace("SOURCE", label) for a in args)
        lines = [f"=== {title}: quarrendel {shown}", f"exit {code}", "--- stdout", out.rstrip("\n"),
                 "--- stderr", err.rstrip("\n")]
        if recover:
            lines.append("--- written")
            lines.extend(tree_listing(dest) if os.path.isdir(dest) else ["  (no folder)"])
        shutil.rmtree(home, ignore_errors=True)
        shutil.rmtree(dest, ignore_errors=True)
        return "\n".join(lines) + "\n"

    def continued_deep(self, source, label):
        """A deep scan twice on one data home: the second continues the first."""
        self.count += 1
        home = os.path.join(self.work, f"home{self.count}")
        os.makedirs(home)
        replace = [(home, "HOME"), (os.path.dirname(source), "FIXTURES")]
        lines = []
        for run in ("first", "second"):
            code, out, err = self.run(["scan", "--mode", "deep", "--json", source], home, replace)
            lines += [f"=== deep scan, {run} run on one data home: quarrendel scan --mode deep --json {label}",
                      f"exit {code}", "--- stdout", out.rstrip("\n"), "--- stderr", err.rstrip("\n")]
        shutil.rmtree(home, ignore_errors=True)
        return "\n".join(lines) + "\n"


CASES = [
    ("probe", ["probe", "SOURCE"], False),
    ("probe json", ["probe", "--json", "SOURCE"], False),
    ("deleted scan", ["scan", "--mode", "deleted", "SOURCE"], False),
    ("deleted scan json", ["scan", "--mode", "deleted", "--json", "SOURCE"], False),
    ("deep scan", ["scan", "--mode", "deep", "SOURCE"], False),
    ("deep scan json", ["scan", "--mode", "deep", "--json", "SOURCE"], False),
    ("carve scan", ["scan", "--mode", "carve", "SOURCE"], False),
    ("carve scan json", ["scan", "--mode", "carve", "--json", "SOURCE"], False),
    ("deleted recovery", ["recover", "--mode", "deleted", "--to", "DEST", "SOURCE"], True),
    ("deleted recovery, tree, json", ["recover", "--mode", "deleted", "--tree", "--json", "--to", "DEST", "SOURCE"], True),
    ("deleted recovery of photos", ["recover", "--mode", "deleted", "--category", "photo", "--to", "DEST", "SOURCE"], True),
    ("deleted recovery of jpg and txt, with unverified",
     ["recover", "--mode", "deleted", "--types", "jpg,txt", "--include-unverified", "--to", "DEST", "SOURCE"], True),
    ("deep recovery", ["recover", "--mode", "deep", "--to", "DEST", "SOURCE"], True),
    ("deep recovery, tree, json", ["recover", "--mode", "deep", "--tree", "--json", "--to", "DEST", "SOURCE"], True),
    ("carve recovery", ["recover", "--mode", "carve", "--to", "DEST", "SOURCE"], True),
    ("carve recovery of documents, json",
     ["recover", "--mode", "carve", "--category", "document", "--json", "--to", "DEST", "SOURCE"], True),
]


def record_of(runner, source, label):
    parts = [runner.case(title, args, source, label, recover) for title, args, recover in CASES]
    parts.append(runner.continued_deep(source, label))
    return "\n".join(parts)


def sources(work):
    for name in GZIPPED:
        yield os.path.basename(name), unpack(name, work), None
    yield "fat32-reformatted", make_reformatted_fat32(work), None
    disk = make_two_partition_disk(work)
    yield "two-partitions-1", disk + ":1", "IMAGE:1"
    yield "two-partitions-2", disk + ":2", "IMAGE:2"


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("action", choices=["record", "check"])
    parser.add_argument("--cli", required=True, help="the quarrendel program to run")
    parser.add_argument("--only", help="one source name (e.g. fat16)")
    opts = parser.parse_args()
    cli = os.path.abspath(opts.cli)
    failed = []
    with tempfile.TemporaryDirectory(prefix="aq-baseline-") as work:
        runner = Runner(cli, work)
        for name, source, _ in sources(work):
            if opts.only and name != opts.only:
                continue
            label = os.path.basename(source).replace(os.path.basename(source).split(":")[0], name + ".img")
            text = record_of(runner, source, label)
            path = os.path.join(RECORD_DIR, name + ".txt")
            if opts.action == "record":
                os.makedirs(RECORD_DIR, exist_ok=True)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(text)
                print(f"recorded {name}")
                continue
            with open(path, encoding="utf-8") as f:
                expected = f.read()
            if expected != text:
                failed.append(name)
                diff = difflib.unified_diff(expected.splitlines(), text.splitlines(), "recorded", "now",
                                            lineterm="", n=2)
                print("\n".join(list(diff)[:80]))
            else:
                print(f"same as recorded: {name}")
    if failed:
        print("differs from the record: " + ", ".join(failed), file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
