#!/usr/bin/env bash
# A deep scan of a failing medium against the same scan of the healthy one.
#
# The bench image (SIZE_MIB, default 256) is the carving fixture image (real
# files made by real tools) repeated. tests/fixtures/faulty_medium.py serves it
# twice through FUSE: healthy, and with bad areas of a few MiB whose every
# failing read takes DELAY_MS (default 20) milliseconds, as on a dying card.
# `quarrendel scan --mode deep --fresh` runs on each; prints both times, their
# ratio and the number of failed reads the failing medium saw. With OLD_CLI
# set (an older build), its scan of the failing medium is timed too.
#
# Usage: bench/scan_failing_medium.sh QUARRENDEL [WORKDIR] [SIZE_MIB]
# Needs root, /dev/fuse, fusermount and python3-fusepy. Use a release build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "$1")
work=${2:-$(mktemp -d -p /tmp scan-failing.XXXXXX)}
size_mib=${3:-256}
delay_ms=${DELAY_MS:-20}
mkdir -p "$work"
work=$(realpath "$work")
export XDG_DATA_HOME=$work/data
server=$here/../tests/fixtures/faulty_medium.py
image=$work/bench.img

if [[ ! -f $image ]]; then
  gzip -dc "$here/../tests/fixtures/carving/carving.img.gz" >"$work/carving.img"
  python3 - "$work/carving.img" "$image" "$size_mib" <<'PY'
import sys
unit = open(sys.argv[1], "rb").read()
unit += bytes(-len(unit) % 65536)
total = int(sys.argv[3]) << 20
with open(sys.argv[2], "wb") as out:
    for _ in range(total // len(unit)):
        out.write(unit)
    out.write(bytes(total - out.tell()))
PY
fi

# Bad areas (first sector:count): 4 MiB at 64 MiB, 2 MiB at 128 MiB, 1 MiB and
# a single sector near the end.
sectors=$((size_mib * 2048))
bad=(--bad $((sectors / 4)):8192 --bad $((sectors / 2)):4096 --bad $((sectors * 3 / 4)):2048
     --bad $((sectors * 7 / 8)):1)

mounted=()
cleanup() {
  for m in "${mounted[@]}"; do fusermount -u "$m" 2>/dev/null || fusermount -uz "$m" 2>/dev/null || true; done
}
trap cleanup EXIT

serve() {  # serve MOUNTPOINT [server options...]
  local at=$1
  shift
  mkdir -p "$at"
  /usr/bin/python3 "$server" "$image" "$at" "$@" >/dev/null 2>&1 &
  mounted+=("$at")
  for _ in $(seq 100); do [[ -e $at/medium ]] && return 0; sleep 0.05; done
  echo "the FUSE medium at $at did not come up" >&2
  exit 1
}

seconds() { python3 -c "import time; print(time.monotonic())"; }
scan() {  # scan CLI MEDIUM: prints the seconds taken
  local t0 t1
  t0=$(seconds)
  "$1" scan --mode deep --fresh "$2" >/dev/null 2>"$work/last-stderr.txt" || true
  t1=$(seconds)
  python3 -c "import sys; print(f'{float(sys.argv[2]) - float(sys.argv[1]):.2f}')" "$t0" "$t1"
}

serve "$work/healthy"
serve "$work/failing" "${bad[@]}" --delay-ms "$delay_ms" --log "$work/failures.log"

cat "$image" >/dev/null  # the image in the page cache for both
healthy=$(scan "$cli" "$work/healthy/medium")
: >"$work/failures.log"
failing=$(scan "$cli" "$work/failing/medium")
failed=$(wc -l <"$work/failures.log")
summary=$(grep "could not be read" "$work/last-stderr.txt" || true)

echo "deep scan of a ${size_mib} MiB medium through FUSE, failing reads ${delay_ms} ms each"
printf '  healthy medium        %8s s\n' "$healthy"
printf '  with 4 bad areas      %8s s   (%s failed reads)\n' "$failing" "$failed"
python3 -c "import sys; print(f'  ratio failing/healthy {float(sys.argv[2]) / float(sys.argv[1]):8.2f}')" "$healthy" "$failing"
echo "  ${summary:-no unreadable areas reported}"
if [[ -n ${OLD_CLI:-} ]]; then
  : >"$work/failures.log"
  old=$(scan "$(realpath "$OLD_CLI")" "$work/failing/medium")
  printf '  older build, failing  %8s s   (%s failed reads)\n' "$old" "$(wc -l <"$work/failures.log")"
fi
