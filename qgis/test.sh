#!/usr/bin/env bash
# Runs the tests of the QGIS plugin headless, installing QGIS first when it is
# missing (safe to run again: nothing is installed when everything is there).
#   bash qgis/test.sh        talven-l from $TALVEN_L, else build/talven-l
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
repo="$(cd "$here/.." && pwd)"

packages=(qgis python3-qgis xvfb xauth)
missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "qgis/test.sh: installing ${missing[*]}"
  SUDO=""
  if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
  export DEBIAN_FRONTEND=noninteractive
  $SUDO apt-get update -qq || true
  $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

export TALVEN_L="${TALVEN_L:-$repo/build/talven-l}"
if [ ! -x "$TALVEN_L" ]; then
  echo "qgis/test.sh: no talven-l at $TALVEN_L (build it, or set TALVEN_L)" >&2
  exit 1
fi
echo "qgis/test.sh: testing with $TALVEN_L ($("$TALVEN_L" --version 2>/dev/null || echo 'no --version'))"
# QGIS writes its profile and caches under HOME: a throw-away one.
HOME="$(mktemp -d)"
export HOME
trap 'rm -rf "$HOME"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR="$HOME"
cd "$here/tests"
# Debian's QGIS bindings are for Debian's Python.
/usr/bin/python3 -m unittest discover -s . -v
