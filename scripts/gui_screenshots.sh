#!/usr/bin/env bash
# Pictures of every page and window of the desktop program, drawn by the
# widget tests into docs/screenshots/ (no display needed). Run after a debug
# build: cmake --build --preset debug
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p docs/screenshots
export LSAN_OPTIONS=suppressions=$PWD/tests/shell/lsan.supp
AQ_SCREENSHOT_DIR=$PWD/docs/screenshots ./build/debug/tests/test_shell ScreenshotsTest >/dev/null
AQ_SCREENSHOT_DIR=$PWD/docs/screenshots ./build/debug/tests/test_shell ResultPageTest >/dev/null
AQ_SCREENSHOT_DIR=$PWD/docs/screenshots ./build/debug/tests/test_shell MainWindowTest >/dev/null
# The found files once more, on a dark desktop.
dark=$(mktemp -d)
AQ_SCREENSHOT_DARK=1 AQ_SCREENSHOT_DIR=$dark ./build/debug/tests/test_shell ScreenshotsTest >/dev/null
cp "$dark/6-found-files.png" docs/screenshots/12-found-files-dark.png
rm -rf "$dark"
ls docs/screenshots
