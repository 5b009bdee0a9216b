#!/usr/bin/env bash
# Builds the exFAT image of the deleted-scan benchmark with the real tools:
# mkfs.exfat, then 100,000 small files in 2,000 folders (50 each, two levels:
# 40 top folders of 50 subfolders) written through mount.exfat-fuse on a loop
# device, and 1,000 of them deleted (every 100th). Needs root.
#   bench/make_exfat_bench_image.sh OUT.img
# Then: bench/fat_scan_bench.sh OUT.img  (the deleted scan against fls -rd)
set -euo pipefail
out=${1:?usage: make_exfat_bench_image.sh OUT.img}
for tool in mkfs.exfat mount.exfat-fuse losetup; do
  command -v "$tool" >/dev/null || { echo "make_exfat_bench_image: missing tool: $tool" >&2; exit 1; }
done
mnt=$(mktemp -d)
loop=""
cleanup() {
  if mountpoint -q "$mnt"; then umount "$mnt" || true; fi
  if [ -n "$loop" ]; then losetup -d "$loop" || true; fi
  rmdir "$mnt"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

rm -f "$out"
truncate -s 640M "$out"
mkfs.exfat -c 4K -L BENCH "$out" >/dev/null
loop=$(losetup -f --show "$out")
mount.exfat-fuse -o noatime "$loop" "$mnt"
n=0
for top in $(seq -w 1 40); do
  for sub in $(seq -w 1 50); do
    dir="$mnt/top$top/sub$sub"
    mkdir -p "$dir"
    for f in $(seq -w 1 50); do
      printf 'file %s of %s/%s\n' "$f" "$top" "$sub" >"$dir/IMG_$f.JPG"
    done
    n=$((n + 50))
  done
done
sync
# Every 100th file: the first file of every other subfolder.
deleted=0
for top in $(seq -w 1 40); do
  for sub in $(seq -w 1 2 50); do
    rm "$mnt/top$top/sub$sub/IMG_01.JPG"
    deleted=$((deleted + 1))
  done
done
sync
umount "$mnt"
losetup -d "$loop"
loop=""
echo "make_exfat_bench_image: $n files in 2000 folders, $deleted deleted: $out"
