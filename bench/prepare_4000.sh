#!/usr/bin/env bash
# Wall time and peak memory of a whole `talven-l prepare` process on a
# 4000 x 4000 DEM with relief (16 M cells, of which about 78 % hold data).
#
#   [DEM_FORMAT=asc|gtiff] bench/prepare_4000.sh [BUILD_DIR] [extra prepare options,
#                                                 e.g. --all, --format gtiff]
#
# BUILD_DIR (default build) must be built with -DTALVEN_BUILD_BENCH=ON (the
# make_bench_dem tool writes the DEM as an ESRI ASCII grid). DEM_FORMAT=gtiff
# gives prepare the DEM as a tiled, DEFLATE-compressed Float32 GeoTIFF made
# by gdal_translate (gdal-bin) instead. Targets: at most 10 s and at most
# 32 bytes of peak resident memory per cell.
set -euo pipefail
build_dir=${1:-build}
shift || true
tool="$build_dir/bench/make_bench_dem"
[ -x "$tool" ] || { echo "prepare_4000: build $tool first (-DTALVEN_BUILD_BENCH=ON)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/talven-prepare.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

"$tool" "$work/dem.asc" 4000
dem="$work/dem.asc"
case "${DEM_FORMAT:-asc}" in
  asc) ;;
  gtiff)
    command -v gdal_translate >/dev/null || { echo "prepare_4000: install gdal-bin for DEM_FORMAT=gtiff" >&2; exit 2; }
    gdal_translate -q -of GTiff -ot Float32 -co TILED=YES -co COMPRESS=DEFLATE -co PREDICTOR=3 \
      "$work/dem.asc" "$work/dem.tif"
    dem="$work/dem.tif"
    ;;
  *) echo "prepare_4000: DEM_FORMAT is asc or gtiff" >&2; exit 2 ;;
esac
/usr/bin/time -v -o "$work/time.txt" "$build_dir/talven-l" prepare --dem "$dem" \
  --out-dir "$work/out" "$@"
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$work/time.txt")
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' "$work/time.txt")
cpu_user=$(awk -F": " '/User time/ {print $2}' "$work/time.txt")
cpu_sys=$(awk -F": " '/System time/ {print $2}' "$work/time.txt")
cells=$((4000 * 4000))
awk -v kb="$peak_kb" -v cells="$cells" -v wall="$wall" -v user="$cpu_user" -v sys="$cpu_sys" -v opts="$*" -v dem="${DEM_FORMAT:-asc}" 'BEGIN {
  printf "prepare%s, 4000 x 4000 %s DEM: wall %s (user %s s, system %s s)\n", (opts == "" ? "" : " " opts), dem, wall, user, sys
  printf "peak resident memory  %8.1f MiB = %.1f bytes per cell\n", kb / 1024, kb * 1024 / cells
}'
