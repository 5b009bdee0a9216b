#!/usr/bin/env bash
# The deleted-file scan of a large NTFS image: quarrendel scan --mode deleted
# against ntfsundelete --scan (ntfs-3g) and fls -rd (The Sleuth Kit), in the
# same run, the image in the page cache (filled by a sequential read). Each
# tool runs ROUNDS times, in turn;
# the best time of each is reported with the faster peer's time divided by
# quarrendel's (target: at least 2). The deleted files each tool lists with a
# name are counted too, so that a fast tool that lists less is seen.
# Usage: bench/ntfs_scan_bench.sh [QUARRENDEL] [IMAGE] [ROUNDS]
#   QUARRENDEL  default build/h-ntfs-rel/src/cli/quarrendel
#   IMAGE       default /tmp/aq-ntfs-bench.img, built by make_ntfs_bench_image.sh
#               (as root) when it is missing
#   ROUNDS      default 3
# Build first: cmake -S . -B build/h-ntfs-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DAQ_BUILD_TESTS=OFF
#              cmake --build build/h-ntfs-rel --target quarrendel -j2
# Peers: apt-get install ntfs-3g sleuthkit
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/h-ntfs-rel/src/cli/quarrendel}
img=${2:-/tmp/aq-ntfs-bench.img}
rounds=${3:-3}
[[ -x $bin ]] || { echo "ntfs_scan_bench: $bin is not built" >&2; exit 1; }
for tool in ntfsundelete fls; do
  command -v "$tool" >/dev/null || { echo "ntfs_scan_bench: $tool is missing" >&2; exit 1; }
done
[[ -f $img ]] || "$here/bench/make_ntfs_bench_image.sh" "$img"

work=$(mktemp -d /tmp/aq-ntfs-scan-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
export XDG_DATA_HOME=$work/data
# The image's pages are dropped from the page cache and read back in one
# sequential pass, so that every tool meets the cache that reading a medium
# leaves behind (the kernel then keeps the file in large pages), not whatever
# state the tool that wrote the image left: mapping an image cached in 4 KiB
# pages costs quarrendel about 8 ms more on the 100 MB table of the bench
# image, and the tools would be compared on an accident of its history.
sync "$img"
python3 -c 'import os, sys; fd = os.open(sys.argv[1], os.O_RDONLY); os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)' "$img"
cat "$img" >/dev/null

now_us() { echo "${EPOCHREALTIME/./}"; }
declare -A best
run() {  # name output command...
  local name=$1 out=$2
  shift 2
  local t0 t1
  t0=$(now_us)
  "$@" >"$out" 2>"$out.err"
  t1=$(now_us)
  local us=$((t1 - t0))
  if [[ -z ${best[$name]:-} || $us -lt ${best[$name]} ]]; then best[$name]=$us; fi
}
for ((i = 0; i < rounds; i++)); do
  run quarrendel "$work/q" "$bin" scan "$img" --mode deleted
  run ntfsundelete "$work/u" ntfsundelete --scan "$img"
  run fls "$work/f" fls -rd "$img"
  # Old scan logs are not kept between rounds.
  rm -rf "$XDG_DATA_HOME"
done

# Deleted files listed with a name, from the last round's output.
q_named=$(grep -c '^file    deleted' "$work/q" || true)
u_named=$(awk '$1 ~ /^[0-9]+$/ && substr($2, 1, 1) == "F" && $NF != "<none>"' "$work/u" | wc -l)
f_named=$(awk -F'\t' '$1 ~ /^-\/r|^r\/r/ && $2 !~ /OrphanFile-[0-9]+$/' "$work/f" | wc -l)

# The $MFT's data is its largest attribute; 1024 bytes per record on 512-byte sectors.
records=$(ntfsinfo -i 0 "$img" 2>/dev/null | awk '/Data size:/ && $3 > s { s = $3 } END { printf "%d", s / 1024 }')
echo "image $img: $records MFT records; best of $rounds rounds, page cache warm"
ms() { awk -v us="$1" 'BEGIN { printf "%8.1f ms", us / 1000 }'; }
printf '  %-34s %s  %5d deleted files named\n' "quarrendel scan --mode deleted" "$(ms "${best[quarrendel]}")" "$q_named"
printf '  %-34s %s  %5d deleted files named\n' "ntfsundelete --scan" "$(ms "${best[ntfsundelete]}")" "$u_named"
printf '  %-34s %s  %5d deleted files named\n' "fls -rd" "$(ms "${best[fls]}")" "$f_named"
peer=${best[ntfsundelete]} peer_name=ntfsundelete
if ((best[fls] < peer)); then peer=${best[fls]}; peer_name=fls; fi
awk -v q="${best[quarrendel]}" -v p="$peer" -v n="$peer_name" \
  'BEGIN { r = p / (q > 0 ? q : 1); printf "  %s / quarrendel = %.2f (target >= 2): %s\n", n, r, (r >= 2) ? "met" : "NOT met" }'
