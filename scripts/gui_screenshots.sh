#!/usr/bin/env bash
# Pictures of every page and window of the desktop program, drawn by the
# widget tests into docs/screenshots/ (no display needed). Run after a debug
# build: cmake --build --preset debug
set -euo pipefail
cd "$(dirname "$0")/.."
mkdir -p docs/screenshots
AQ_SCREENSHOT_DIR=$PWD/docs/screenshots ./build/debug/tests/test_shell ScreenshotsTest >/dev/null
AQ_SCREENSHOT_DIR=$PWD/docs/screenshots ./build/debug/tests/test_shell ResultPageTest >/dev/null
ls docs/screenshots
