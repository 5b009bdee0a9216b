#!/usr/bin/env bash
# Builds the NTFS benchmark image: 100,000 files in 100 folders (over 100,000
# MFT records in use or freed), 5,000 of the files deleted: one whole folder
# of 1,000 and 50 files from each of 80 other folders. Four in five files are
# small enough to stay inside their record, the rest have clusters of their
# own. mkntfs formats the image, ntfs-3g mounts it (FUSE, needs root) and one
# Python process writes and deletes the files. Takes a few minutes.
# Usage: bench/make_ntfs_bench_image.sh [OUT.img]   (default /tmp/aq-ntfs-bench.img)
set -euo pipefail
out=${1:-/tmp/aq-ntfs-bench.img}
for tool in mkntfs ntfs-3g python3; do
  command -v "$tool" >/dev/null || { echo "make_ntfs_bench_image: $tool is missing" >&2; exit 1; }
done
[[ $(id -u) -eq 0 ]] || { echo "make_ntfs_bench_image: needs root for FUSE" >&2; exit 1; }

mnt=$(mktemp -d /tmp/aq-ntfs-bench-mnt.XXXXXX)
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || umount -l "$mnt"; fi
  rmdir "$mnt"
}
trap cleanup EXIT

rm -f "$out"
truncate -s 1G "$out"
mkntfs -F -Q -q -c 4096 -L AQBENCH "$out"
ntfs-3g -o noatime "$out" "$mnt"
python3 - "$mnt" <<'PY'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20261212)
exts = ["txt", "jpg", "pdf", "doc", "mp3", "png", "zip", "dat"]
folders, files_per_folder = 100, 1000
for d in range(folders):
    folder = os.path.join(root, f"folder{d:03d}")
    os.mkdir(folder)
    for f in range(files_per_folder):
        size = rng.randint(1, 600) if rng.random() < 0.8 else rng.randint(1024, 12288)
        name = f"file_{d:03d}_{f:04d}_long name.{exts[(d + f) % len(exts)]}"
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(rng.randbytes(size))
deleted = 0
for f in sorted(os.listdir(os.path.join(root, "folder000"))):
    os.unlink(os.path.join(root, "folder000", f))
    deleted += 1
os.rmdir(os.path.join(root, "folder000"))
for d in range(1, 81):
    folder = os.path.join(root, f"folder{d:03d}")
    for f in sorted(os.listdir(folder))[::20]:
        os.unlink(os.path.join(folder, f))
        deleted += 1
print(f"deleted {deleted} files", file=sys.stderr)
PY
sync
umount "$mnt"
echo "made $out"
