#!/usr/bin/env bash
# Peak memory of a 4000 x 4000 level-III run against the bytes of its grids.
#
#   bench/memory_level3.sh [BUILD_DIR] [SAMPLES] [THREADS]
#
# BUILD_DIR (default build) must be built with -DTALVEN_BUILD_BENCH=ON (the
# grid_io_tool makes the inputs). The grids of such a run: the land-unit map
# (4-byte cells), Ddn and slope (8-byte cells) and the four outputs (8-byte
# cells): 16 M cells x (4 + 2 x 8 + 4 x 8) bytes = 832 MB (793 MiB).
set -euo pipefail
build_dir=${1:-build}
samples=${2:-10}
threads=${3:-$(nproc)}
tool="$build_dir/bench/grid_io_tool"
[ -x "$tool" ] || { echo "memory_level3: build $tool first (-DTALVEN_BUILD_BENCH=ON)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/talven-memory.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

"$tool" make-int "$work/lus.asc" 4000 >/dev/null
"$tool" make-real "$work/ddn.asc" 4000 >/dev/null
"$tool" make-real "$work/slope.asc" 4000 >/dev/null
for u in $(seq 1 1000); do
  echo "0 5 28 36 0 0.4 0.5 1.5 17 19 0.1 1.1 2 3 500 2 20"
done > "$work/table.csv"

/usr/bin/time -v -o "$work/time.txt" "$build_dir/talven-l" run --level 3 --samples "$samples" \
  --threads "$threads" --lus "$work/lus.asc" --table "$work/table.csv" --ddn "$work/ddn.asc" \
  --slope "$work/slope.asc" --out-dir "$work/out" --quiet
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
cells=$((4000 * 4000))
grid_bytes=$((cells * (4 + 2 * 8 + 4 * 8)))
awk -v kb="$peak_kb" -v gb="$grid_bytes" -v wall="$wall" -v s="$samples" -v t="$threads" 'BEGIN {
  printf "level III, 4000 x 4000, %d samples, %d threads: wall %s\n", s, t, wall
  printf "peak resident memory  %8.1f MiB\n", kb / 1024
  printf "grids of the run      %8.1f MiB\n", gb / 1048576
  printf "overhead              %8.1f MiB (%.3f x the grids)\n", (kb * 1024 - gb) / 1048576, kb * 1024 / gb
}'
