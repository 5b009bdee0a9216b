#!/usr/bin/env bash
# Installs the Debian packages the build, the tests and the demo need,
# skipping what is already present. Needs root for apt-get.
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ pkg-config
  libgtest-dev libgmock-dev libcli11-dev nlohmann-json3-dev libblkid-dev libudev-dev
  # real tools that build the test images
  dosfstools mtools ntfs-3g e2fsprogs fdisk util-linux xxd
  python3  # scripts/cli_baseline.py checks the command line against its record
  sleuthkit  # istat and icat write the NTFS manifests; fls is a benchmark peer
  zlib1g-dev  # the FAT tests unpack their gzipped images
  # real tools that write the file headers the signature tests identify
  imagemagick ghostscript zip gzip p7zip-full sqlite3 gcab
  ffmpeg libimage-exiftool-perl  # media and pictures whose structure the carving tests walk to the end
  # the desktop program: Qt 6 Widgets, layouts loaded at run time, SVG pictures
  qt6-base-dev qt6-tools-dev libqt6svg6-dev libgl-dev
  # its screenshots on a real X server (scripts/gui_screenshots.sh)
  xvfb xauth
  # previews: ZIP-based documents and archive listings, PDF pages, sound and
  # video, and the old binary office formats through the catdoc tools
  libarchive-dev libpoppler-qt6-dev qt6-multimedia-dev catdoc
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-libav  # what Qt's player plays with
  # failing media: a FUSE medium with bad sectors, and GNU ddrescue as the peer
  python3-fusepy libfuse2 fuse3 gddrescue
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}" >&2
  if [[ $(id -u) -ne 0 ]]; then
    echo "install-deps: need root to install ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
