#!/usr/bin/env bash
# quarrendel image against GNU ddrescue on the same failing medium, in the
# same run: a random source of SIZE_MIB (default 256) served by the failing
# FUSE medium of the tests (tests/fixtures/faulty_medium.py) with 20 bad areas
# of varied size, every failing read taking DELAY_MS (default 20). Both copy
# it with their defaults and one retry pass (ddrescue -r1; quarrendel's
# default --retries 1). Reports the time of each, the bytes each rescued,
# whether the two images are byte for byte the same (ddrescue leaves its
# image short when the last sectors are bad: it is compared as if extended
# with zeros) and whether the two maps list the same bad areas.
# With ROUNDS=n (default 1) each copier runs n times, in turn.
# Usage: bench/rescue_vs_ddrescue.sh [QUARRENDEL] [SIZE_MIB] [DELAY_MS]
# Needs root (FUSE), python3-fusepy, gddrescue. Use a release build:
#   cmake --preset release && cmake --build build/release --target quarrendel
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=$(realpath "${1:-$here/build/release/src/cli/quarrendel}")
size_mib=${2:-256}
delay=${3:-20}
rounds=${ROUNDS:-1}
[[ -x $bin ]] || { echo "rescue_vs_ddrescue: $bin is not built" >&2; exit 1; }
command -v ddrescue >/dev/null || { echo "rescue_vs_ddrescue: ddrescue (gddrescue) is missing" >&2; exit 1; }

work=$(mktemp -d /tmp/aq-rescue-bench.XXXXXX)
mnt=$work/mnt
server=
cleanup() {
  if [[ -n $server ]]; then
    fusermount -u "$mnt" 2>/dev/null || fusermount -uz "$mnt" 2>/dev/null || true
    kill "$server" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT
src=$work/source.img
dd if=/dev/urandom of="$src" bs=1M count="$size_mib" status=none

# 20 bad areas, sizes from 1 sector to 300, spread over the source (fixed).
sectors=$((size_mib * 2048))
bad=()
sizes=(1 1 2 3 4 8 8 16 16 32 32 64 64 100 128 200 256 300 1 5)
for i in "${!sizes[@]}"; do
  first=$(((i * 2 + 1) * sectors / 41 + i * 37))
  bad+=(--bad "$first:${sizes[$i]}")
done
bad+=(--bad "$((sectors - 1)):1")  # the last sector too: 21 areas in all
mkdir -p "$mnt"
/usr/bin/python3 "$here/tests/fixtures/faulty_medium.py" "$src" "$mnt" "${bad[@]}" --delay-ms "$delay" &
server=$!
for _ in $(seq 100); do [[ -e $mnt/medium ]] && break; sleep 0.05; done
[[ -e $mnt/medium ]] || { echo "rescue_vs_ddrescue: the FUSE medium did not come up" >&2; exit 1; }

now_ns() { date +%s%N; }
declare -A best
timed() {  # name command...
  local name=$1 t0 t1 ms
  shift
  t0=$(now_ns)
  "$@" >/dev/null 2>&1 || true  # both exit non-zero when areas stay unreadable
  t1=$(now_ns)
  ms=$(((t1 - t0) / 1000000))
  if [[ -z ${best[$name]:-} || $ms -lt ${best[$name]} ]]; then best[$name]=$ms; fi
}
for ((i = 0; i < rounds; i++)); do
  rm -f "$work"/q.img* "$work"/dd.img "$work"/dd.map
  timed ddrescue ddrescue -r1 "$mnt/medium" "$work/dd.img" "$work/dd.map"
  timed quarrendel "$bin" image "$mnt/medium" "$work/q.img"
done

python3 - "$work/q.img.map" "$work/dd.map" <<'PY'
import sys
def areas(path):
    out, status_seen = [], False
    for line in open(path):
        line = line.split('#', 1)[0].split()
        if not line:
            continue
        if not status_seen:
            status_seen = True
            continue
        out.append((int(line[0], 0), int(line[1], 0), line[2]))
    return out
q, d = areas(sys.argv[1]), areas(sys.argv[2])
for name, a in (("quarrendel", q), ("ddrescue", d)):
    rescued = sum(s for p, s, st in a if st == '+')
    bad = [(p, s) for p, s, st in a if st != '+']
    print(f"  {name:<11} rescued {rescued} bytes, {len(bad)} unreadable areas, {sum(s for _, s in bad)} bytes")
same = [(p, s) for p, s, st in q if st != '+'] == [(p, s) for p, s, st in d if st != '+']
print("  maps list the same unreadable areas:", "yes" if same else "NO")
PY
truncate -s "$(stat -c %s "$work/q.img")" "$work/dd.img"
if cmp -s "$work/q.img" "$work/dd.img"; then same=yes; else same=NO; fi
echo "  images byte for byte the same: $same"
printf '  %-11s %8d ms\n' quarrendel "${best[quarrendel]}" ddrescue "${best[ddrescue]}"
awk -v q="${best[quarrendel]}" -v d="${best[ddrescue]}" \
  'BEGIN { r = q / (d > 0 ? d : 1); printf "  quarrendel / ddrescue = %.3f (target <= 1.00): %s\n", r, r <= 1.0 ? "met" : "NOT met" }'
