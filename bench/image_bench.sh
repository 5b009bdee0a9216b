#!/usr/bin/env bash
# quarrendel image against dd bs=64K and cat, copying the same cached 1 GiB
# file in the same run. Each copier runs ROUNDS times, in turn; the best time
# of each is reported with quarrendel's ratio to the faster peer (target:
# at most 1.10).
# As root, the same is then measured from a loop device attached to the file
# (a block device is copied through the buffer, as a real disk is).
# Usage: bench/image_bench.sh [QUARRENDEL] [SIZE_MIB] [ROUNDS]
# Build first: cmake -S . -B build/h-disk-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DAQ_BUILD_TESTS=OFF
#              cmake --build build/h-disk-rel --target quarrendel
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/h-disk-rel/src/cli/quarrendel}
size_mib=${2:-1024}
rounds=${3:-5}
[[ -x $bin ]] || { echo "image_bench: $bin is not built" >&2; exit 1; }

work=$(mktemp -d /tmp/aq-image-bench.XXXXXX)
loop=
cleanup() {
  if [[ -n $loop ]]; then losetup -d "$loop"; fi
  rm -rf "$work"
}
trap cleanup EXIT
src=$work/source.img
# Real blocks, not a sparse file: every copier reads data from the page cache.
dd if=/dev/urandom of="$src" bs=1M count="$size_mib" status=none
cat "$src" >/dev/null

now_ns() { date +%s%N; }
declare -A best
run() {  # name command...
  local name=$1
  shift
  rm -f "$work/out.img"
  sync
  local t0 t1
  t0=$(now_ns)
  "$@"
  t1=$(now_ns)
  local ms=$(((t1 - t0) / 1000000))
  cmp -s "$src" "$work/out.img" || { echo "image_bench: $name made a different copy" >&2; exit 1; }
  if [[ -z ${best[$name]:-} || $ms -lt ${best[$name]} ]]; then best[$name]=$ms; fi
}
measure() {  # title source
  local title=$1 from=$2
  best=()
  for ((i = 0; i < rounds; i++)); do
    run quarrendel "$bin" image "$from" "$work/out.img" >/dev/null
    run dd dd if="$from" of="$work/out.img" bs=64K status=none
    run cat sh -c 'cat "$0" >"$1"' "$from" "$work/out.img"
  done
  local peer=${best[dd]} peer_name=dd
  if ((best[cat] < peer)); then peer=${best[cat]}; peer_name=cat; fi
  echo "$title, best of $rounds rounds"
  printf '  %-11s %6d ms  %5s MiB/s\n' "quarrendel" "${best[quarrendel]}" "$(mib_s "${best[quarrendel]}")"
  printf '  %-11s %6d ms  %5s MiB/s\n' "dd bs=64K" "${best[dd]}" "$(mib_s "${best[dd]}")"
  printf '  %-11s %6d ms  %5s MiB/s\n' "cat" "${best[cat]}" "$(mib_s "${best[cat]}")"
  awk -v q="${best[quarrendel]}" -v p="$peer" -v n="$peer_name" \
    'BEGIN { r = q / (p > 0 ? p : 1); printf "  quarrendel / %s = %.3f (target <= 1.10): %s\n", n, r, r <= 1.10 ? "met" : "NOT met" }'
}
mib_s() { awk -v ms="$1" -v mib="$size_mib" 'BEGIN { printf "%.0f", mib * 1000 / (ms > 0 ? ms : 1) }'; }

measure "copy of a cached ${size_mib} MiB file" "$src"
if [[ $(id -u) -eq 0 && -e /dev/loop-control ]] && command -v losetup >/dev/null; then
  loop=$(losetup -f --show -r "$src")
  cat "$loop" >/dev/null
  measure "copy of the same data from loop device $loop" "$loop"
else
  echo "(not root: the loop-device run is left out)"
fi
