#!/usr/bin/env bash
# Builds everything in Release (-O3) and runs every test: results and
# errors must not depend on the optimiser.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --workflow --preset release
