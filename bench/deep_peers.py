#!/usr/bin/env python3
"""Deep scan on reformatted volumes, side by side with the open-source peers.

    bench/deep_peers.py [path/to/quarrendel]

Builds, from the committed fixtures and with the real tools, volumes whose
old file system was formatted away:

  fat32-reformatted    fat32 quick-formatted again by mkfs.fat (same geometry)
  ntfs-reformatted     ntfs-basic formatted again by `mkntfs -Q`
                       (tests/fixtures/make_formatted_ntfs.sh)
  ntfs-under-fat32     ntfs-basic overwritten by `mkfs.fat -F 32`; on 16 MiB
                       that means 512-byte clusters and FATs that cover the
                       whole old $MFT
  ntfs-under-fat32-4k  the same with `mkfs.fat -F 32 -s 8`: smaller FATs, the
                       old user records survive

and runs on each, in the same run: our deep scan (`recover --tree --json`),
PhotoRec (everything, whole space), `tsk_recover -e` and `fls -rdp`.

Per fixture and tool it counts, over the files of the old volume (live and
deleted ones alike, from the fixture's manifest):
  path     files listed under their name in their folder
  name     files listed under their name, in whatever folder
  exact    non-empty files whose SHA-256 is among the files the tool wrote
           (empty files are left out: every empty file would match)
A deleted FAT short name has lost its first byte: "!x" (ours) and "_x"
(The Sleuth Kit) match "ax", case aside. PhotoRec lists no names.

A program, not a test: it prints a markdown table for the record.
"""
import gzip
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
FIXTURES = os.path.join(ROOT, "tests", "fixtures")
QUARRENDEL = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    ROOT, "build", "release", "src", "cli", "quarrendel")


def fat_manifest(name):
    rows = []
    with open(os.path.join(FIXTURES, "fat", name + ".manifest.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            if row["type"] == "file":
                rows.append({"path": row["path"].strip("/"), "size": int(row["size"]),
                             "sha256": row["sha256"]})
    return rows


def ntfs_manifest(name):
    # kind record deleted icat size sha256 path
    rows = []
    with open(os.path.join(FIXTURES, "ntfs", name + ".manifest"), encoding="utf-8") as f:
        for line in f:
            if line.startswith("#") or not line.strip():
                continue
            cols = line.rstrip("\n").split("\t")
            if len(cols) >= 7 and cols[0] == "f":
                rows.append({"path": cols[6].strip("/"), "size": int(cols[4]), "sha256": cols[5]})
    return rows


def same_component(found, original):
    if found == original:
        return True
    return (len(found) == len(original) and found[:1] in ("!", "_")
            and found[1:].lower() == original[1:].lower())


def listed_sets(rows, listed_paths):
    """Manifest paths among the listed paths: (by path, by name)."""
    listed = [[p for p in path.split("/") if p] for path in listed_paths]
    by_path, by_name = set(), set()
    for row in rows:
        want = row["path"].split("/")
        if any(len(p) == len(want) and all(same_component(a, b) for a, b in zip(p, want))
               for p in listed):
            by_path.add(row["path"])
        if any(p and same_component(p[-1], want[-1]) for p in listed):
            by_name.add(row["path"])
    return by_path, by_name


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def exact_set(rows, folders):
    sums = set()
    for folder in folders:
        for base, _, files in os.walk(folder):
            for name in files:
                full = os.path.join(base, name)
                if os.path.isfile(full) and not os.path.islink(full):
                    sums.add(sha256(full))
    return {row["path"] for row in rows if row["size"] > 0 and row["sha256"] in sums}


def run(cmd, **kw):
    start = time.monotonic()
    proc = subprocess.run(cmd, capture_output=True, **kw)
    return proc, time.monotonic() - start


def quiet(cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def build_fixtures(work):
    """[(name, image, manifest rows, how it was made)]"""
    def gunzip(src, dst):
        with gzip.open(src) as s, open(dst, "wb") as d:
            shutil.copyfileobj(s, d)

    out = []
    img = os.path.join(work, "fat32-reformatted.img")
    gunzip(os.path.join(FIXTURES, "fat", "fat32.img.gz"), img)
    quiet(["mkfs.fat", "-F", "32", "-n", "NEWFAT", img])
    out.append(("fat32-reformatted", img, fat_manifest("fat32"), "mkfs.fat -F 32 -n NEWFAT on fat32"))

    made = os.path.join(work, "formatted")
    quiet([os.path.join(FIXTURES, "make_formatted_ntfs.sh"), made])
    img = os.path.join(made, "ntfs-reformatted.img")
    out.append(("ntfs-reformatted", img, ntfs_manifest("ntfs-basic"),
                "mkntfs -F -Q -s 512 -c 4096 on ntfs-basic"))

    for name, extra in (("ntfs-under-fat32", []), ("ntfs-under-fat32-4k", ["-s", "8"])):
        img = os.path.join(work, name + ".img")
        gunzip(os.path.join(FIXTURES, "ntfs", "ntfs-basic.img.gz"), img)
        quiet(["mkfs.fat", "-F", "32"] + extra + [img])
        out.append((name, img, ntfs_manifest("ntfs-basic"),
                    " ".join(["mkfs.fat", "-F", "32"] + extra) + " on ntfs-basic"))
    return out


def main():
    if not os.access(QUARRENDEL, os.X_OK):
        print(f"deep_peers: {QUARRENDEL} is not built", file=sys.stderr)
        return 1
    for tool in ("mkfs.fat", "mkntfs", "photorec", "tsk_recover", "fls"):
        if not shutil.which(tool):
            print(f"deep_peers: {tool} is missing", file=sys.stderr)
            return 1

    results = []
    with tempfile.TemporaryDirectory(prefix="aq-deep-peers.") as work:
        for name, image, rows, how in build_fixtures(work):
            files = len(rows)
            nonempty = sum(1 for r in rows if r["size"] > 0)
            before = sha256(image)
            base = os.path.join(work, name)
            os.makedirs(base)
            env = dict(os.environ, XDG_DATA_HOME=os.path.join(base, "data"))

            ours_out = os.path.join(base, "ours")
            proc, ours_s = run([QUARRENDEL, "recover", image, "--to", ours_out, "--tree", "--json"],
                               env=env, text=True)
            # Exit 3: finished, with some files not whole.
            if proc.returncode not in (0, 3):
                print(f"deep_peers: quarrendel failed on {name}: {proc.stderr}", file=sys.stderr)
            ours_paths = []
            for line in proc.stdout.splitlines():
                try:
                    j = json.loads(line)
                except ValueError:
                    continue
                ours_paths.append((j.get("path") or "") + "/" + j.get("name", ""))
            ours_path_set, ours_name_set = listed_sets(rows, ours_paths)
            ours_path, ours_name = len(ours_path_set), len(ours_name_set)
            ours_set = exact_set(rows, [ours_out])
            ours_exact = len(ours_set)

            proc, fls_s = run(["fls", "-rdp", image], text=True, errors="replace")
            fls_paths = []
            for line in proc.stdout.splitlines():
                kind, _, rest = line.partition(" * ")
                # "r/r" or "-/r": a regular file whose entry type is gone.
                if kind.endswith("/r") and "\t" in rest:
                    fls_paths.append(rest.split("\t", 1)[1])
            fls_ok = proc.returncode == 0
            fls_path_set, fls_name_set = listed_sets(rows, fls_paths)
            fls_path, fls_name = len(fls_path_set), len(fls_name_set)
            for path in sorted(fls_name_set - ours_name_set):
                print(f"  {name}: fls names, we do not: {path}", file=sys.stderr)

            tsk_out = os.path.join(base, "tsk")
            proc, tsk_s = run(["tsk_recover", "-e", image, tsk_out])
            tsk_ok = proc.returncode == 0
            tsk_set = exact_set(rows, [tsk_out]) if os.path.isdir(tsk_out) else set()
            tsk_exact = len(tsk_set)

            pr_out = os.path.join(base, "photorec")
            # /log writes photorec.log into the working folder: keep it in ours.
            proc, pr_s = run(["photorec", "/log", "/d", pr_out, "/cmd", image,
                              "partition_none,fileopt,everything,enable,wholespace,search"], cwd=base)
            pr_dirs = [os.path.join(base, d) for d in os.listdir(base) if d.startswith("photorec.")]
            pr_set = exact_set(rows, pr_dirs)
            pr_exact = len(pr_set)
            for path in sorted((tsk_set | pr_set) - ours_set):
                who = "+".join(t for t, got in (("tsk_recover", tsk_set), ("PhotoRec", pr_set)) if path in got)
                print(f"  {name}: {who} exact, we are not: {path}", file=sys.stderr)

            untouched = sha256(image) == before
            results.append((name, how, files, nonempty,
                            (ours_path, ours_name, ours_exact, ours_s),
                            (fls_path, fls_name, fls_ok, fls_s),
                            (tsk_exact, tsk_ok, tsk_s), (pr_exact, pr_s), untouched))

    print("| fixture | made by | old files (non-empty) | ours path / name | fls path / name "
          "| ours exact | tsk_recover -e exact | PhotoRec exact | seconds ours / fls / tsk / PhotoRec |")
    print("|---|---|---|---|---|---|---|---|---|")
    for name, how, files, nonempty, ours, fls, tsk, pr, untouched in results:
        fls_cell = f"{fls[0]} / {fls[1]}" if fls[2] else f"{fls[0]} / {fls[1]} (fls failed)"
        tsk_cell = f"{tsk[0]}" if tsk[1] else f"{tsk[0]} (failed)"
        print(f"| {name} | `{how}` | {files} ({nonempty}) | {ours[0]} / {ours[1]} | {fls_cell} "
              f"| {ours[2]} | {tsk_cell} | {pr[0]} | {ours[3]:.2f} / {fls[3]:.2f} / {tsk[2]:.2f} / {pr[1]:.2f} |")
        if not untouched:
            print(f"  WARNING: {name} changed during the run", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
