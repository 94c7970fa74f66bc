#!/usr/bin/env bash
# Installs the Debian packages needed to build, run, test and benchmark talven-l.
# Safe to run any number of times: packages already present are left alone.
set -euo pipefail

packages=(
  # build
  build-essential cmake ninja-build pkg-config
  libgsl-dev libcli11-dev libfmt-dev libfast-float-dev libssl-dev libgdal-dev
  qt6-base-dev qt6-base-dev-tools
  # run: the plotter, and a font for the pictures plot draws itself
  gnuplot-qt fonts-dejavu-core
  # test and benchmark
  libgtest-dev libgmock-dev libbenchmark-dev
  gdal-bin xvfb xauth
  # the Debian package and its checks
  dpkg-dev lintian man-db
  # talven-l-mpi and its tests
  libopenmpi-dev openmpi-bin python3
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq || true
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
