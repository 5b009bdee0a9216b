#!/usr/bin/env bash
# Deleted-file scan of a large FAT32 or exFAT image against The Sleuth Kit's fls -rd,
# image in the page cache, best of three runs each.
#   bench/fat_scan_bench.sh IMAGE [quarrendel]
# Make the image with bench/make_fat_bench_image.sh (or make_exfat_bench_image.sh); build quarrendel with
# the release preset.
set -euo pipefail
image=${1:?usage: fat_scan_bench.sh IMAGE [quarrendel]}
bin=${2:-$(dirname "$0")/../build/release/src/cli/quarrendel}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data

cat "$image" >/dev/null

# Best wall-clock time of three runs, in milliseconds.
best_ms() {
  local best=0 start end ms
  for _ in 1 2 3; do
    start=$(date +%s%N)
    "$@" >/dev/null 2>&1
    end=$(date +%s%N)
    ms=$(((end - start) / 1000000))
    if ((best == 0 || ms < best)); then best=$ms; fi
  done
  echo "$best"
}

ours=$(best_ms "$bin" scan "$image" --mode deleted)
fls_ms=$(best_ms fls -rd "$image")
found=$("$bin" scan "$image" --mode deleted --json 2>/dev/null | grep -c '"deleted":true' || true)
listed=$(fls -rd "$image" | grep -c '^r/r' || true)
echo "deleted entries: quarrendel $found, fls $listed"
echo "quarrendel scan --mode deleted: ${ours} ms"
echo "fls -rd:                        ${fls_ms} ms"
awk -v a="$fls_ms" -v b="$ours" 'BEGIN { printf "quarrendel is %.2fx as fast as fls\n", a / b }'
