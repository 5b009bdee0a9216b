#!/usr/bin/env bash
# How long the desktop program's window can go without answering while a
# deep scan runs: a 1 GiB FAT32 image holding a few hundred files is scanned
# by the release build on Qt's offscreen platform, and the program prints the
# longest gap between two looks of its progress window (they are due every
# 50 ms). Usage: bench/gui_responsiveness.sh [GUI] [SIZE_MIB]; QT_QPA_PLATFORM=xcb
# with DISPLAY set runs it on a real X server.
set -euo pipefail
gui=${1:-build/release/src/shell/quarrendel-gui}
size=${2:-1024}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
img=$work/big.img
truncate -s "${size}M" "$img"
mkfs.fat -F 32 -n BENCH "$img" >/dev/null
export MTOOLS_SKIP_CHECK=1
mkdir -p "$work/files"
for i in $(seq 1 200); do head -c $((i * 997)) /dev/urandom >"$work/files/file$i.bin"; done
convert -size 640x480 plasma:fractal -quality 90 "$work/files/photo.jpg"
mcopy -i "$img" "$work"/files/* ::/
for i in $(seq 1 100); do mdel -i "$img" "::/file$i.bin"; done
export XDG_DATA_HOME=$work/data XDG_CONFIG_HOME=$work/config XDG_RUNTIME_DIR=$work/run
mkdir -p "$XDG_RUNTIME_DIR" && chmod 700 "$XDG_RUNTIME_DIR"
start=$(date +%s.%N)
QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen} "$gui" --scan-image "$img" --quit-after-scan
end=$(date +%s.%N)
echo "image: ${size} MiB; whole run (start, deep scan, listing): $(echo "$end - $start" | bc) s"
