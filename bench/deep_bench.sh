#!/usr/bin/env bash
# Deep scan of a reformatted 1 GiB volume against PhotoRec on the same image.
#
#   bench/deep_bench.sh [QUARRENDEL] [ROUNDS]
#
# The image (built once, then cached as $AQ_DEEP_BENCH_DIR/deep-1g.img,
# default /tmp/aq-deep-bench): a 1 GiB FAT32 volume with 4 KiB clusters,
# filled through mtools with a few thousand files in camera-like and
# document-like folders (colour photos and PNG pictures made by ImageMagick,
# text files, zip archives of text and photos), then quick-formatted again by
# mkfs.fat with the same geometry. Every old file is gone from the new volume
# and its bytes are still on the medium.
#
# Timed, the image in the page cache, best of ROUNDS (default 2) each:
#   cat IMG >/dev/null                      how fast the medium can be read
#   quarrendel scan IMG                     the deep scan, listing only
#   quarrendel recover IMG --to DIR         the deep scan and every file copied
#   photorec ... everything,wholespace      PhotoRec carves and writes its files
# Every quarrendel round starts with an empty XDG_DATA_HOME, so that it scans
# instead of reloading a stored scan. Wall time and peak memory (maximum
# resident set size) come from /usr/bin/time. Throughput is image bytes per
# second. The files each tool wrote are checked against the SHA-256 list of
# the old volume's files (deep-1g.sha256, kept next to the image). Targets: at least PhotoRec's throughput, under 256 MB of memory.
# Needs: mkfs.fat, mtools, ImageMagick (convert), zip, photorec, GNU time.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
bin=${1:-$here/build/release/src/cli/quarrendel}
rounds=${2:-2}
[[ -x $bin ]] || { echo "deep_bench: $bin is not built" >&2; exit 1; }
for tool in mkfs.fat mcopy convert zip photorec /usr/bin/time python3; do
  command -v "$tool" >/dev/null || { echo "deep_bench: $tool is missing" >&2; exit 1; }
done

cache=${AQ_DEEP_BENCH_DIR:-/tmp/aq-deep-bench}
img=$cache/deep-1g.img
mkdir -p "$cache"

build_image() {
  local tree=$cache/tree
  rm -rf "$tree" "$img.part"
  mkdir -p "$tree"
  echo "deep_bench: building $img" >&2
  local start=$SECONDS

  # Photos: colour noise canvases cut into 1536x1024 pictures, two
  # ImageMagick processes at a time; each canvas gives 16 different photos.
  # Quality 88 keeps chroma subsampling (from 90 up ImageMagick drops it and
  # the photos double): about 450 KB a photo, some 680 MB on the volume.
  mkdir -p "$tree/photos"
  seq 0 59 | xargs -P 2 -I{} convert -size 6144x4096 -seed {} xc:'rgb(120,110,100)' \
    -attenuate 0.6 +noise Gaussian -crop 1536x1024 +repage -quality 88 +adjoin \
    "$tree/photos/c{}_%02d.jpg"
  # Pictures: PNG tiles of a smooth canvas.
  mkdir -p "$tree/pictures"
  convert -size 4096x2048 -seed 99 plasma:fractal -crop 256x256 +repage +adjoin "$tree/pictures/p_%03d.png"

  # Text, then zips of text and photos, then the folder layout.
  python3 - "$tree" <<'PY'
import os, random, subprocess, sys
root = sys.argv[1]
rng = random.Random(20261212)
words = ("invoice meeting report quarterly budget holiday letter minutes draft "
         "customer project schedule review summary notes address account order "
         "delivery warranty contract tax receipt family recipe garden").split()
texts = os.path.join(root, "texts")
os.makedirs(texts)
for i in range(2500):
    lines = []
    for _ in range(rng.randint(5, 1200)):
        lines.append(" ".join(rng.choice(words) for _ in range(rng.randint(4, 14))).capitalize() + ".")
    with open(os.path.join(texts, f"t{i:04d}.txt"), "w") as f:
        f.write("\n".join(lines) + "\n")
photos = sorted(os.listdir(os.path.join(root, "photos")))
zips = os.path.join(root, "zips")
os.makedirs(zips)
for i in range(250):
    members = [os.path.join("texts", f"t{rng.randrange(2500):04d}.txt") for _ in range(rng.randint(1, 6))]
    members += [os.path.join("photos", rng.choice(photos)) for _ in range(rng.randint(0, 2))]
    subprocess.run(["zip", "-q", "-j", os.path.join(zips, f"archive_{i:03d}.zip")] + sorted(set(members)),
                   cwd=root, check=True)
# Camera folders, document folders, archive folders.
layout = os.path.join(root, "volume")
for kind, sub, per in (("photos", "DCIM/{:03d}CANON", 60), ("pictures", "Pictures/Set {:02d}", 40),
                       ("texts", "Documents/Project {:03d}", 100), ("zips", "Archive/{:04d}", 50)):
    names = sorted(os.listdir(os.path.join(root, kind)))
    for n, name in enumerate(names):
        folder = os.path.join(layout, sub.format(100 + n // per if kind == "photos" else n // per))
        os.makedirs(folder, exist_ok=True)
        os.rename(os.path.join(root, kind, name), os.path.join(folder, name))
PY
  truncate -s 1G "$img.part"
  mkfs.fat -F 32 -s 8 -i 20261212 -n OLDVOLUME "$img.part" >/dev/null
  MTOOLS_SKIP_CHECK=1 mcopy -s -i "$img.part" "$tree/volume"/* ::/
  # The reformat: a new, empty volume of the same geometry.
  mkfs.fat -F 32 -s 8 -i 20261213 -n NEWVOLUME "$img.part" >/dev/null
  (cd "$tree/volume" && find . -type f -print0 | xargs -0 sha256sum) >"$cache/deep-1g.sha256"
  echo "deep_bench: $(wc -l <"$cache/deep-1g.sha256") files, $(du -sm "$tree/volume" | cut -f1) MB," \
    "built in $((SECONDS - start)) s" >&2
  rm -rf "$tree"
  mv "$img.part" "$img"
}
[[ -s $img && -s $cache/deep-1g.sha256 ]] || build_image

work=$(mktemp -d /tmp/aq-deep-bench-run.XXXXXX)
trap 'rm -rf "$work"' EXIT
bytes=$(stat -c %s "$img")
cat "$img" >/dev/null

# timed NAME CMD...: best wall time of the rounds, and the highest peak RSS.
# Before each round the output folders and the scan logs are emptied.
declare -A best_s peak_kb
timed() {
  local name=$1
  shift
  local r s kb
  for ((r = 0; r < rounds; r++)); do
    rm -rf "$work/data" "$work/out" "$work"/pr "$work"/pr.*
    mkdir -p "$work/data"
    XDG_DATA_HOME=$work/data /usr/bin/time -f '%e %M' -o "$work/time" "$@" >/dev/null 2>"$work/err" ||
      { echo "deep_bench: $name failed:" >&2; tail -5 "$work/err" >&2; exit 1; }
    read -r s kb <"$work/time"
    if [[ -z ${best_s[$name]:-} ]] || awk -v a="$s" -v b="${best_s[$name]}" 'BEGIN { exit !(a < b) }'; then
      best_s[$name]=$s
    fi
    if ((kb > ${peak_kb[$name]:-0})); then peak_kb[$name]=$kb; fi
  done
}

count_files() { find "$@" -type f 2>/dev/null | wc -l; }
# exact DIR...: files of the old volume whose bytes are among those written.
exact() {
  find "$@" -type f -print0 | xargs -0 -r sha256sum | cut -d' ' -f1 | sort -u |
    awk 'NR == FNR { got[$1] = 1; next } ($1 in got) { n++ } END { print n + 0 }' - "$cache/deep-1g.sha256"
}

timed cat cat "$img"
timed scan "$bin" scan "$img"
found=$(XDG_DATA_HOME=$work/data "$bin" scan "$img" --json 2>/dev/null | grep -c '"folder":false' || true)
timed recover "$bin" recover "$img" --to "$work/out"
ours_files=$(count_files "$work/out")
ours_bytes=$(du -sb "$work/out" | cut -f1)
ours_exact=$(exact "$work/out")
# /log writes photorec.log into the working folder: keep it in ours.
timed photorec sh -c 'cd "$1" && exec photorec /log /d "$1/pr" /cmd "$2" \
  partition_none,fileopt,everything,enable,wholespace,search' photorec "$work" "$img"
pr_files=$(count_files "$work"/pr.*)
pr_exact=$(exact "$work"/pr.*)
pr_bytes=$(du -scb "$work"/pr.* | tail -1 | cut -f1)

mb=$(awk -v b="$bytes" 'BEGIN { printf "%.0f", b / 1e6 }')
echo
echo "image: $img ($bytes bytes, $(wc -l <"$cache/deep-1g.sha256") files before the reformat)"
echo "quarrendel: $bin; best of $rounds rounds"
echo "files: quarrendel scan lists $found, recover writes $ours_files ($ours_bytes bytes, $ours_exact old files" \
  "byte-exact); photorec writes $pr_files ($pr_bytes bytes, $pr_exact old files byte-exact)"
echo
echo "| run | command | wall s | MB/s | peak RSS MB |"
echo "|---|---|---|---|---|"
row() {
  awk -v n="$1" -v c="$2" -v s="${best_s[$1]}" -v kb="${peak_kb[$1]}" -v mb="$mb" \
    'BEGIN { printf "| %s | `%s` | %.2f | %.0f | %.1f |\n", n, c, s, (s > 0 ? mb / s : 0), kb / 1024 }'
}
row cat "cat IMG >/dev/null"
row scan "quarrendel scan IMG"
row recover "quarrendel recover IMG --to DIR"
row photorec "photorec /log /d DIR /cmd IMG partition_none,fileopt,everything,enable,wholespace,search"
echo
awk -v a="${best_s[photorec]}" -v s="${best_s[scan]}" -v r="${best_s[recover]}" -v kb="${peak_kb[recover]}" \
    -v kb2="${peak_kb[scan]}" 'BEGIN {
  printf "throughput against PhotoRec: scan %.2fx, recover %.2fx (target >= 1)\n", a / s, a / r
  m = kb > kb2 ? kb : kb2
  printf "our peak memory: %.1f MB (target < 256 MB)\n", m / 1024 }'
