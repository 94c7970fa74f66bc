#!/usr/bin/env bash
# Screenshots of the QGIS plugin under Xvfb: docs/qgis-run-dialog.png and
# docs/qgis-psi.png and docs/qgis-validate.png (or into OUT_DIR).   qgis/screenshots.sh [OUT_DIR]
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"
out="${1:-$repo/docs}"
mkdir -p "$out"
export TALVEN_L="${TALVEN_L:-$repo/build/talven-l}"
HOME="$(mktemp -d)"
export HOME XDG_RUNTIME_DIR="$HOME"
trap 'rm -rf "$HOME"' EXIT
xvfb-run -a -s "-screen 0 1280x1024x24" /usr/bin/python3 "$here/screenshots.py" "$out"
