#!/usr/bin/env bash
# Whole-process wall times of `talven-l prepare --format gtiff` on a DEM with
# relief (bench/make_bench_dem) on 1 and on 2 threads, and of GRASS GIS's
# `r.watershed -s -a` (D8 flow directions and accumulation) on the same DEM,
# run by turns in the same call so that a drift in the machine's speed
# touches all three alike; then the medians and their ratios.
#
#   bench/prepare_threads.sh [BUILD_DIR] [N]
#
# BUILD_DIR (default build-release) must be configured with
# -DTALVEN_BUILD_BENCH=ON and have talven-l and make_bench_dem built; N
# (default 4000) is the side of the square DEM. Environment:
#   RUNS=5        rounds (prepare 1 thread, prepare 2 threads, r.watershed)
#   THREADS=2     the thread count set against one
#   GRASS=1       0 leaves r.watershed out
#   DEM_FORMAT=gtiff  the DEM prepare reads: gtiff (Float32 GeoTIFF, made
#                 by gdal_translate outside the timings, as a DEM usually
#                 comes) or asc (the generator's ESRI ASCII grid)
#
# GRASS GIS is not a dependency of the project (scripts/install-deps.sh
# leaves it out); install it for this benchmark only, on Debian 12 (GRASS
# 8.2): apt-get install -y --no-install-recommends grass-core
# It runs in a throwaway location (EPSG:32633) in the work folder: the DEM is
# imported once (r.in.gdal), then each round times one whole
# `grass LOCATION/PERMANENT --exec r.watershed -s -a elevation=dem
# accumulation=acc drainage=dir` process, with GRASS's defaults (memory,
# one thread). Also needs GNU time (/usr/bin/time).
set -euo pipefail

build_dir=${1:-build-release}
n=${2:-4000}
runs=${RUNS:-5}
threads=${THREADS:-2}
use_grass=${GRASS:-1}
dem_format=${DEM_FORMAT:-gtiff}
tool="$build_dir/bench/make_bench_dem"
talven="$build_dir/talven-l"
[ -x "$tool" ] || { echo "prepare_threads: build $tool first (-DTALVEN_BUILD_BENCH=ON)" >&2; exit 2; }
[ -x "$talven" ] || { echo "prepare_threads: build $talven first" >&2; exit 2; }
[ -x /usr/bin/time ] || { echo "prepare_threads: needs GNU time (/usr/bin/time)" >&2; exit 2; }
case $n in '' | *[!0-9]*) echo "prepare_threads: N must be a whole number" >&2; exit 2 ;; esac
case $runs in '' | *[!0-9]* | 0) echo "prepare_threads: RUNS must be a positive whole number" >&2; exit 2 ;; esac
case $threads in '' | *[!0-9]* | 0) echo "prepare_threads: THREADS must be a positive whole number" >&2; exit 2 ;; esac
case $dem_format in asc | gtiff) ;; *) echo "prepare_threads: DEM_FORMAT must be asc or gtiff" >&2; exit 2 ;; esac
if [ "$use_grass" != 0 ] && ! command -v grass >/dev/null; then
  echo "prepare_threads: grass not found (apt-get install -y --no-install-recommends grass-core)" >&2
  exit 2
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-prepare-threads.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
"$tool" "$work/dem.asc" "$n"
dem="$work/dem.asc"
if [ "$dem_format" = gtiff ]; then
  gdal_translate -q -of GTiff -ot Float32 "$work/dem.asc" "$work/dem.tif"
  dem="$work/dem.tif"
fi
if [ "$use_grass" != 0 ]; then
  grass -c EPSG:32633 "$work/grassdb/loc" --exec r.in.gdal -o input="$dem" output=dem \
    >/dev/null 2>&1
  grass "$work/grassdb/loc/PERMANENT" --exec g.region raster=dem >/dev/null 2>&1
fi

# Appends the wall seconds of one whole process to the file named first.
timed() {
  local into=$1
  shift
  /usr/bin/time -f %e -o "$work/t" "$@" >/dev/null 2>"$work/err" || {
    echo "prepare_threads: failed: $*" >&2
    cat "$work/err" >&2
    exit 1
  }
  cat "$work/t" >>"$into"
}

for ((round = 1; round <= runs; ++round)); do
  timed "$work/one" "$talven" prepare --dem "$dem" --out-dir "$work/out1" \
    --format gtiff --threads 1
  timed "$work/many" "$talven" prepare --dem "$dem" --out-dir "$work/out$threads" \
    --format gtiff --threads "$threads"
  if [ "$use_grass" != 0 ]; then
    timed "$work/grass" grass "$work/grassdb/loc/PERMANENT" --exec r.watershed -s -a \
      elevation=dem accumulation=acc drainage=dir --overwrite
  fi
done
for f in slope ddn; do
  cmp -s "$work/out1/$f.tif" "$work/out$threads/$f.tif" ||
    { echo "prepare_threads: $f.tif differs between 1 and $threads threads" >&2; exit 1; }
done

median() { sort -g "$1" | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
one=$(median "$work/one")
many=$(median "$work/many")
echo "prepare --format gtiff, $n x $n DEM ($dem_format), median wall of $runs runs each:"
echo "  --threads 1:          $one s ($(tr '\n' ' ' <"$work/one"))"
echo "  --threads $threads:          $many s ($(tr '\n' ' ' <"$work/many"))"
awk -v a="$one" -v b="$many" -v t="$threads" 'BEGIN { printf "  %s threads against 1: %.2f times faster\n", t, a / b }'
if [ "$use_grass" != 0 ]; then
  grass_median=$(median "$work/grass")
  echo "  r.watershed -s -a:    $grass_median s ($(tr '\n' ' ' <"$work/grass"))"
  awk -v a="$grass_median" -v b="$many" -v t="$threads" \
    'BEGIN { printf "  prepare on %s threads against r.watershed: %.2f times faster\n", t, a / b }'
fi
