#!/usr/bin/env bash
# Installs, builds, makes a small FAT32 "USB stick" image with real tools,
# deletes some of its files and recovers them into ./recovered, then
# quick-formats it and recovers its folders into ./recovered-formatted.
set -euo pipefail
cd "$(dirname "$0")"
echo "== installing packages (first run only: a few minutes)"
./scripts/install-deps.sh
echo "== building quarrendel (first run: a few minutes)"
cmake --preset release >/dev/null
cmake --build --preset release --target quarrendel >/dev/null
bin=$PWD/build/release/src/cli/quarrendel
# Installed for the person who runs the demo; the demo itself uses the build.
if [[ $(id -u) -eq 0 ]]; then
  cmake --install build/release --prefix /usr/local --component cli >/dev/null
  echo "== installed as /usr/local/bin/quarrendel ($("$bin" --version))"
else
  echo "== built $bin ($("$bin" --version)); run as root to install it in /usr/local/bin"
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# Scan logs of the demo stay out of the user's own folder.
export XDG_DATA_HOME=$work/data
export MTOOLS_SKIP_CHECK=1
img=$work/stick.img

echo "== making a 64 MiB FAT32 image with mkfs.fat and mtools"
truncate -s 64M "$img"
mkfs.fat -F 32 -n DEMOSTICK "$img" >/dev/null
files=$work/files
mkdir -p "$files"
convert -seed 7 -size 320x240 plasma:fractal -quality 90 "$files/Beach sunset.jpg"
printf 'Shopping list\nmilk\neggs\nbread\n' >"$files/Shopping list.txt"
seq 1 20000 >"$files/numbers.txt"
(cd "$files" && zip -q "Letters 2024.zip" "Shopping list.txt" numbers.txt)
mmd -i "$img" ::/Photos ::/Photos/Holiday ::/Documents
mcopy -i "$img" "$files/Beach sunset.jpg" ::/Photos/Holiday/
mcopy -i "$img" "$files/Shopping list.txt" "$files/Letters 2024.zip" ::/Documents/
mcopy -i "$img" "$files/numbers.txt" ::/
mdir -i "$img" -/ ::/ | grep -v '^$' || true

echo "== deleting three of them (the shopping list stays)"
mdel -i "$img" "::/Photos/Holiday/Beach sunset.jpg" "::/Documents/Letters 2024.zip" ::/numbers.txt
sha256sum "$img" >"$work/image.sha256"

echo "== quarrendel scan --mode deleted"
echo "   (a deleted 8.3 name without a long name has lost its first letter: it shows as '!')"
"$bin" scan "$img" --mode deleted

echo "== quarrendel recover --mode deleted --to ./recovered"
rm -rf recovered
"$bin" recover "$img" --mode deleted --to ./recovered
find recovered -type f | sort

echo "== comparing with the files before deletion"
for f in "Beach sunset.jpg" "Letters 2024.zip" numbers.txt; do
  want=$(sha256sum <"$files/$f" | cut -d' ' -f1)
  found=""
  while IFS= read -r -d '' r; do
    [[ $(sha256sum <"$r" | cut -d' ' -f1) == "$want" ]] && found=$r
  done < <(find recovered -type f -print0)
  if [[ -z $found ]]; then
    echo "$f: NOT recovered" >&2
    exit 1
  fi
  echo "$f -> $found: identical (sha256 $want)"
done
sha256sum --quiet -c "$work/image.sha256" && echo "the image was only read, never written"

echo
echo "== the stick is quick-formatted (mkfs.fat): its folders are gone from the new volume"
mkfs.fat -F 32 -n NEWSTICK "$img" >/dev/null
mdir -i "$img" ::/ 2>&1 | grep -v '^$' || true

echo "== quarrendel recover (deep scan, the default) --tree --to ./recovered-formatted"
echo "   (folders whose own entry the format wiped are shown as LostFolder<n>)"
rm -rf recovered-formatted
"$bin" recover "$img" --tree --to ./recovered-formatted
find recovered-formatted -type f | sort
want=$(sha256sum <"$files/Beach sunset.jpg" | cut -d' ' -f1)
found=""
while IFS= read -r -d '' r; do
  [[ $(sha256sum <"$r" | cut -d' ' -f1) == "$want" ]] && found=$r
done < <(find recovered-formatted -type f -print0)
if [[ -z $found ]]; then
  echo "Beach sunset.jpg: NOT recovered after the format" >&2
  exit 1
fi
echo "Beach sunset.jpg -> $found: identical (sha256 $want)"
