#!/usr/bin/env bash
# Installs the dependencies, builds talven-l, runs a level-II simulation of
# the demo catchment and draws its PSI and SSY maps as PNG files.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build --parallel "$(nproc)" --target talven-l

demo=examples/demo
out=build/demo-output
mkdir -p "$out"
./build/talven-l run --level 2 --generator 1 --seed 5489 \
  --lus "$demo/lus.asc" --table "$demo/table.csv" --ddn "$demo/ddn.asc" \
  --out-dir "$out" --log "$out/run.log" --quiet
./build/talven-l plot --map psi --grid "$out/psi.grd" --png "$out/psi.png"
./build/talven-l plot --map ssy --grid "$out/ssy.grd" --png "$out/ssy.png"

echo
echo "Demo run finished. Outputs in $(pwd)/$out:"
ls -1 "$out" | sed 's/^/  /'
