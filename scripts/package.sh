#!/usr/bin/env bash
# Builds the Debian package: installs the build's dependencies, configures
# and builds the default preset, then runs CPack's DEB generator. Prints the
# path of build/talven-l_<version>_<arch>.deb; install it with
#   sudo apt-get install ./build/talven-l_<version>_<arch>.deb
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build build --parallel "$(nproc)" --target package
version="$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' build/CPackConfig.cmake)"
echo "$PWD/build/talven-l_${version}_$(dpkg --print-architecture).deb"
