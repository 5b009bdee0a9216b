#!/usr/bin/env bash
# Carving benchmark and peer comparison.
#
# 1. Throughput: a bench image made of the carving fixture image repeated to
#    about SIZE_MIB (default 1024; with NOISE_MIB=n each copy is followed by
#    n MiB of pseudo-random bytes, which the last walk of a copy takes in), is read
#    once with `cat` (which also brings it into the page cache), then carved
#    by `quarrendel recover --mode carve` and by PhotoRec (whole image, every
#    file type), each into its own folder on the same run, with the image
#    cached. Prints seconds and MB/s of each.
# 2. Results per type on the carving fixture image itself: quarrendel,
#    PhotoRec, foremost and scalpel, compared with the manifest
#    (bench/carve_peers.py): found at the right offset, byte-identical,
#    longer, shorter, different.
#
# With BENCH_IMAGE and BENCH_MANIFEST set (bench/make_carve_bench_image.sh
# writes both), that image is used as it is for both parts instead of the
# fixture image and its repetition.
#
# Usage: bench/carve_bench.sh QUARRENDEL [WORKDIR] [SIZE_MIB]
# Needs photorec (testdisk), foremost, scalpel, python3. Use a release build.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cli=$(realpath "$1")
work=${2:-$(mktemp -d -p /tmp carve-bench.XXXXXX)}
size_mib=${3:-1024}
mkdir -p "$work"
fixture=$here/../tests/fixtures/carving
manifest=$fixture/carving.manifest
export XDG_DATA_HOME=$work/data

small=$work/carving.img
big=$work/bench.img
if [[ -n ${BENCH_IMAGE:-} ]]; then
  small=$(realpath "$BENCH_IMAGE")
  big=$small
  manifest=$(realpath "${BENCH_MANIFEST:?BENCH_MANIFEST goes with BENCH_IMAGE}")
else
  gzip -dc "$fixture/carving.img.gz" >"$small"
fi

# The bench image.
if [[ ! -f $big ]]; then
  python3 - "$small" "$big" "$size_mib" "${NOISE_MIB:-0}" <<'PY'
import random, sys
small = open(sys.argv[1], "rb").read()
noise = random.Random(7).randbytes(int(sys.argv[4]) << 20)
unit = small + noise
copies = max(1, (int(sys.argv[3]) << 20) // len(unit))
with open(sys.argv[2], "wb") as out:
    for _ in range(copies):
        out.write(unit)
print(f"bench image: {copies} copies of {len(unit)} bytes", file=sys.stderr)
PY
fi
bytes=$(stat -c %s "$big")

seconds() { python3 -c "import time; print(time.monotonic())"; }
rate() { python3 -c "import sys; b, t = int(sys.argv[1]), float(sys.argv[2]); print(f'{t:8.2f} s  {b / t / 1e6:8.1f} MB/s')" "$@"; }
run_timed() {  # run_timed LABEL COMMAND...
  local label=$1 t0 t1
  shift
  t0=$(seconds)
  "$@" >/dev/null 2>&1 || true
  t1=$(seconds)
  printf '%-34s %s\n' "$label" "$(rate "$bytes" "$(python3 -c "print($t1 - $t0)")")"
}

photorec_run() {  # photorec_run IMAGE OUTDIR
  rm -rf "$2" "$2".*
  # /log writes photorec.log into the working folder: keep it in ours.
  (cd "$work" && photorec /log /d "$2" /cmd "$1" partition_none,fileopt,everything,enable,wholespace,search)
}

echo "image: $big ($bytes bytes)"
cat "$big" >/dev/null  # into the page cache
run_timed "cat IMAGE > /dev/null" sh -c "cat '$big' > /dev/null"
rm -rf "$work/ours-big" "$XDG_DATA_HOME"
run_timed "quarrendel scan --mode carve" "$cli" scan "$big" --mode carve
rm -rf "$XDG_DATA_HOME"
run_timed "quarrendel recover --mode carve" "$cli" recover "$big" --mode carve --to "$work/ours-big"
run_timed "photorec (everything, wholespace)" photorec_run "$big" "$work/photorec-big"
echo "files: quarrendel $(find "$work/ours-big" -type f | wc -l) ($(du -sb "$work/ours-big" | cut -f1) bytes)," \
  "photorec $(find "$work"/photorec-big.* -type f 2>/dev/null | wc -l) ($(du -scb "$work"/photorec-big.* | tail -1 | cut -f1) bytes)"

# Per-type results on the fixture image.
rm -rf "$work/ours" "$work/photorec" "$work"/photorec.* "$work/foremost" "$work/scalpel"
"$cli" recover "$small" --mode carve --to "$work/ours" >/dev/null 2>&1
photorec_run "$small" "$work/photorec" >/dev/null 2>&1
foremost -Q -t all -i "$small" -o "$work/foremost" >/dev/null 2>&1 || true
# scalpel ships with every rule commented out: enable them all.
sed -E 's/^#[[:space:]]+([a-zA-Z0-9]+[[:space:]]+[yYnN][[:space:]]+[0-9])/\1/' /etc/scalpel/scalpel.conf >"$work/scalpel.conf"
scalpel -c "$work/scalpel.conf" -o "$work/scalpel" "$small" >/dev/null 2>&1 || true
python3 "$here/carve_peers.py" "$manifest" "$small" \
  quarrendel "$work/ours" photorec "$work/photorec" foremost "$work/foremost" scalpel "$work/scalpel"
