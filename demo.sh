#!/usr/bin/env bash
# Installs, builds, makes a small FAT volume image with real tools and runs
# quarrendel on it.
set -euo pipefail
cd "$(dirname "$0")"
./scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release >/dev/null
bin=build/release/src/cli/quarrendel

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/stick.img
echo "== making a 64 MiB FAT32 image with mkfs.fat and mtools"
truncate -s 64M "$img"
mkfs.fat -F 32 -n DEMOSTICK "$img" >/dev/null
printf 'Shopping list\nmilk\neggs\n' >"$work/list.txt"
export MTOOLS_SKIP_CHECK=1
mmd -i "$img" ::/Photos
mcopy -i "$img" "$work/list.txt" ::/Photos/list.txt

echo "== quarrendel probe $img"
"$bin" probe "$img"
