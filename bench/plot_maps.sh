#!/usr/bin/env bash
# Map pictures, whole processes: `plot --png` of a 4000 x 4000 real grid
# against `plot --plotter gnuplot` of the same grid, and `plot --png` of an
# N x N tiled DEFLATE GeoTIFF (default 16000) against GDAL reading every
# cell of it (`gdalinfo -checksum`, one thread), with wall time and peak
# resident memory from /usr/bin/time -v.
#
#   bench/plot_maps.sh [BUILD_DIR] [N] [RUNS]
#
# Defaults: build-release 16000 3. BUILD_DIR needs talven-l and
# bench/make_bench_dem (configure with -DTALVEN_BUILD_BENCH=ON). The
# 4000 x 4000 grid is the prepare benchmark's elevation model (ESRI ASCII,
# drawn as a Ddn map: log scale); the large one is that grid (as a GeoTIFF)
# repeated N/4000 times each way through a VRT (with SrcRect: GDAL 3.6
# reads nothing from a source without one) and written with gdal_translate -ot Float32
# -co TILED=YES -co COMPRESS=DEFLATE, outside the timings. WORK_DIR=DIR keeps
# the inputs there for later calls.
set -euo pipefail
build_dir=${1:-build-release}
n=${2:-16000}
runs=${3:-3}
talven="$(cd "$build_dir" && pwd)/talven-l"
make_dem="$(cd "$build_dir" && pwd)/bench/make_bench_dem"
for tool in "$talven" "$make_dem"; do
  [ -x "$tool" ] || { echo "plot_maps: build $tool first" >&2; exit 2; }
done
for tool in gdal_translate gdalinfo gnuplot /usr/bin/time; do
  command -v "$tool" > /dev/null || { echo "plot_maps: $tool is needed" >&2; exit 2; }
done
if [ -n "${WORK_DIR:-}" ]; then
  mkdir -p "$WORK_DIR"
  work=$(cd "$WORK_DIR" && pwd)
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/talven-plot-bench.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
fi
cd "$work"

[ -f dem4000.asc ] || "$make_dem" dem4000.asc 4000
[ -f dem4000.tif ] || gdal_translate -q -ot Float32 dem4000.asc dem4000.tif
if [ ! -f "large-$n.tif" ]; then
  copies=$((n / 4000))
  {
    echo "<VRTDataset rasterXSize=\"$n\" rasterYSize=\"$n\">"
    echo "  <SRS>EPSG:32632</SRS><GeoTransform>500000, 10, 0, 4700000, 0, -10</GeoTransform>"
    echo "  <VRTRasterBand dataType=\"Float32\" band=\"1\"><NoDataValue>-9999</NoDataValue>"
    for ((y = 0; y < copies; y++)); do
      for ((x = 0; x < copies; x++)); do
        echo "    <SimpleSource><SourceFilename relativeToVRT=\"1\">dem4000.tif</SourceFilename><SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"4000\" ySize=\"4000\"/><DstRect xOff=\"$((x * 4000))\" yOff=\"$((y * 4000))\" xSize=\"4000\" ySize=\"4000\"/></SimpleSource>"
      done
    done
    echo "  </VRTRasterBand></VRTDataset>"
  } > "large-$n.vrt"
  gdal_translate -q -ot Float32 -co TILED=YES -co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER \
    "large-$n.vrt" "large-$n.tif"
fi

# One whole process: wall seconds and peak resident kB, from /usr/bin/time -v.
measure() {
  local label=$1
  shift
  local best_wall="" best_rss=""
  for ((i = 0; i < runs; i++)); do
    /usr/bin/time -v -o time.txt "$@" > /dev/null 2> stderr.txt || {
      echo "plot_maps: failed: $*" >&2
      cat stderr.txt >&2
      exit 1
    }
    local wall rss
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
      n = split($2, p, ":"); s = 0; for (k = 1; k <= n; k++) s = s * 60 + p[k]; print s }' time.txt)
    rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
    echo "  $label run $((i + 1)): ${wall} s, peak ${rss} kB"
  done
}

echo "4000 x 4000 ESRI ASCII grid:"
measure "plot --png (internal)" "$talven" plot --map ddn --grid dem4000.asc --png internal.png
measure "plot --plotter gnuplot" "$talven" plot --map ddn --grid dem4000.asc --png gnuplot.png \
  --plotter gnuplot
echo "$n x $n tiled DEFLATE GeoTIFF:"
measure "plot --png (internal)" "$talven" plot --map ddn --grid "large-$n.tif" --png large.png
measure "gdalinfo -checksum (GDAL reads every cell)" gdalinfo -checksum "large-$n.tif"
echo "pictures: $work/internal.png $work/gnuplot.png $work/large.png"
