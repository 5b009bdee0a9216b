#!/usr/bin/env bash
# Builds the FAT32 benchmark image: 100,000 files in 2,000 folders, 1,000 of
# them deleted, with mkfs.fat and mtools only. Usage: make_fat_bench_image.sh OUT.img
set -euo pipefail
out=${1:?usage: make_fat_bench_image.sh OUT.img}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export MTOOLS_SKIP_CHECK=1

tree=$work/tree
python3 - "$tree" <<'PY'
import os, sys, random
root = sys.argv[1]
rng = random.Random(20261211)
exts = ["jpg", "txt", "pdf", "doc", "mp3", "png", "zip", "dat"]
for d in range(2000):
    folder = os.path.join(root, f"group{d // 100:02d}", f"folder{d:04d}")
    os.makedirs(folder, exist_ok=True)
    for f in range(50):
        name = f"file_{d:04d}_{f:02d}_long name.{exts[(d + f) % len(exts)]}"
        with open(os.path.join(folder, name), "wb") as fh:
            fh.write(rng.randbytes(rng.randint(1, 1500)))
PY
rm -f "$out"
truncate -s 512M "$out"
mkfs.fat -F 32 -s 1 -i 20261211 -n BENCH "$out" >/dev/null
mcopy -s -i "$out" "$tree"/group* ::/
# Delete 1,000 files: 20 from each of 50 folders.
args=()
for d in $(seq 0 40 1999); do
  g=$(printf 'group%02d' $((d / 100)))
  for f in $(seq 0 19); do
    args+=("::/$g/$(printf 'folder%04d' "$d")/$(printf 'file_%04d_%02d_long name' "$d" "$f").*")
  done
done
mdel -i "$out" "${args[@]}"
echo "made $out"
