#!/usr/bin/env bash
# Takes screenshots of the desktop program under Xvfb into BUILD_DIR/screenshots.
#   scripts/gui-screenshots.sh [BUILD_DIR]   (default: build)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
build="${1:-build}"
cmake --build "$build" --target talven_screenshots -j2
out="$build/screenshots"
mkdir -p "$out"
out="$(cd "$out" && pwd)"
xvfb-run -a -s "-screen 0 1280x1024x24" "$build/tests/talven_screenshots" "$out" "$here"
