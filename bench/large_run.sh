#!/usr/bin/env bash
# A whole level-III run of an N x N map from GeoTIFF inputs to GeoTIFF (or
# ESRI ASCII) outputs: wall time, time per pixel and peak resident memory.
#
#   bench/large_run.sh [BUILD_DIR] [N] [SAMPLES] [THREADS] [FORMAT]
#
# Defaults: build 16000 10 <cores> gtiff. The inputs are a 1000 x 1000 tile
# (five land units, no-data holes, Ddn and slope with relief) repeated N/1000
# times each way through a VRT and written as tiled DEFLATE GeoTIFFs (UTM
# zone 32N) with gdal_translate, outside the timed run. The cells alone, as
# the engine's doubles, would take N x N x (4 + 2 x 8 + 4 x 8) bytes.
set -euo pipefail
build_dir=${1:-build}
n=${2:-16000}
samples=${3:-10}
threads=${4:-$(nproc)}
format=${5:-gtiff}
talven="$(cd "$build_dir" && pwd)/talven-l"
[ -x "$talven" ] || { echo "large_run: build $talven first" >&2; exit 2; }
# INPUT_DIR=DIR keeps the inputs there (made once, reused by later calls).
if [ -n "${INPUT_DIR:-}" ]; then
  mkdir -p "$INPUT_DIR"
  work=$(cd "$INPUT_DIR" && pwd)
  rm -rf "$work/out"
else
  work=$(mktemp -d "${TMPDIR:-/tmp}/talven-large.XXXXXX")
  trap 'rm -rf -- "$work"' EXIT
fi
cd "$work"
if [ ! -f lus.tif ] || [ ! -f done-$n ]; then

python3 - <<'PY'
import math
n = 1000
def write(name, f):
    with open(name, "w") as o:
        o.write(f"ncols {n}\nnrows {n}\nxllcorner 500000\nyllcorner 4640000\ncellsize 10\nNODATA_value -9999\n")
        for r in range(n):
            o.write(" ".join(f(r, c) for c in range(n)) + "\n")
write("lus.asc", lambda r, c: "-9999" if (r * 7 + c * 3) % 101 == 0 else str(1 + (r // 100 + c // 100) % 5))
write("ddn.asc", lambda r, c: f"{5 + (r * 13 + c * 7) % 900:.1f}")
write("slope.asc", lambda r, c: f"{0.05 + 0.9 * abs(math.sin(r * 0.01) * math.cos(c * 0.013)):.4f}")
with open("table.csv", "w") as o:
    for u in range(5):
        o.write(f"0 {2 + u} {26 + u} {34 + u} 0 0.4 0.5 1.5 17 19 0.1 1.1 2 3 {50 + 10 * u} 2 20\n")
PY
copies=$((n / 1000))
for name in lus ddn slope; do
  type=Float32; [ "$name" = lus ] && type=Int16
  gdal_translate -q -ot "$type" -a_srs EPSG:32632 "$name.asc" "$name-tile.tif"
  {
    echo "<VRTDataset rasterXSize=\"$n\" rasterYSize=\"$n\">"
    echo "  <SRS>EPSG:32632</SRS><GeoTransform>500000, 10, 0, 4650000, 0, -10</GeoTransform>"
    echo "  <VRTRasterBand dataType=\"$type\" band=\"1\"><NoDataValue>-9999</NoDataValue>"
    for ((y = 0; y < copies; y++)); do
      for ((x = 0; x < copies; x++)); do
        echo "    <SimpleSource><SourceFilename relativeToVRT=\"1\">$name-tile.tif</SourceFilename><SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"1000\" ySize=\"1000\"/><DstRect xOff=\"$((x * 1000))\" yOff=\"$((y * 1000))\" xSize=\"1000\" ySize=\"1000\"/></SimpleSource>"
      done
    done
    echo "  </VRTRasterBand></VRTDataset>"
  } > "$name.vrt"
  gdal_translate -q -co TILED=YES -co COMPRESS=DEFLATE -co BIGTIFF=IF_SAFER "$name.vrt" "$name.tif"
done
rm -f done-*; touch "done-$n"
fi

/usr/bin/time -v -o time.txt "$talven" run --level 3 --samples "$samples" --threads "$threads" \
  --lus lus.tif --table table.csv --ddn ddn.tif --slope slope.tif --format "$format" \
  --out-dir out --quiet
peak_kb=$(awk -F': ' '/Maximum resident set size/ {print $2}' time.txt)
wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {print $2}' time.txt)
awk -v kb="$peak_kb" -v wall="$wall" -v n="$n" -v s="$samples" -v t="$threads" -v f="$format" 'BEGIN {
  split(wall, p, ":"); secs = 0; for (i = 1; i <= length(p); i++) secs = secs * 60 + p[i]
  cells = n * n
  printf "level III, %d x %d, %d samples, %d threads, %s outputs\n", n, n, s, t, f
  printf "wall %s = %.1f s, %.1f ns per pixel\n", wall, secs, secs * 1e9 / cells
  printf "peak resident memory %.1f MiB (cells as doubles: %.1f MiB)\n", kb / 1024, cells * 52 / 1048576
}'
