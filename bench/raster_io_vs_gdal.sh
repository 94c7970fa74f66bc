#!/usr/bin/env bash
# Side-by-side timing of a GeoTIFF -> GeoTIFF conversion through our raster
# source and GeoTIFF sink against gdal_translate doing the same conversion,
# on the same machine in the same run, with the peak memory of each.
#
#   bench/raster_io_vs_gdal.sh [BUILD_DIR] [N] [REPEATS]
#
# BUILD_DIR (default: build) must be configured with -DTALVEN_BUILD_BENCH=ON
# and have raster_io_tool built; N (default 4000) is the side of the square
# test raster; each measurement is repeated REPEATS times (default 3) and the
# fastest kept. Needs gdal_translate (gdal-bin) and GNU time (/usr/bin/time).
#
# The input is an N x N Float32 GeoTIFF, 256 x 256 tiles, DEFLATE with
# predictor 3 (written by our sink). The work compared, whole processes:
#   ours          read in bands of 256 rows (GDAL windows), write through the
#                 GeoTIFF sink, and the input's SHA-256 on a second thread,
#                 as a run reads its inputs
#   ours, no hash the same without the SHA-256
#   ours, 1 row   bands of one row, no hash: the cost of small bands
#   GDAL          gdal_translate -ot Float32 -co TILED=YES -co COMPRESS=DEFLATE
#                 -co PREDICTOR=3
# A ratio is GDAL's time over ours: above 1 means ours is faster. The
# processor time of "ours" includes the hashing thread's.
set -euo pipefail

build_dir=${1:-build}
n=${2:-4000}
repeats=${3:-3}
tool="$build_dir/bench/raster_io_tool"

if [ ! -x "$tool" ]; then
  echo "raster_io_vs_gdal: $tool not found; configure $build_dir with -DTALVEN_BUILD_BENCH=ON and build raster_io_tool" >&2
  exit 2
fi
for program in gdal_translate /usr/bin/time; do
  if ! command -v "$program" >/dev/null; then
    echo "raster_io_vs_gdal: $program not found (install gdal-bin and time)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-raster-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# measure NAME COMMAND...: runs the command once under GNU time and keeps,
# per NAME, the fastest run: wall[NAME] (seconds) and rss[NAME] (kB), and the
# least processor time (user + system, seconds) cpu[NAME]: on a busy machine
# the processor time moves less than the wall time.
declare -A wall rss cpu
measure() {
  local name=$1
  shift
  local tv="$work/time.txt"
  if ! /usr/bin/time -v -o "$tv" "$@" >"$work/out.txt" 2>"$work/err.txt"; then
    echo "raster_io_vs_gdal: $name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
  local w r c
  c=$(awk -F': ' '/User time/ { u = $2 } /System time/ { s = $2 } END { printf "%.3f", u + s }' "$tv")
  if [ -z "${cpu[$name]:-}" ] || awk -v a="$c" -v b="${cpu[$name]}" 'BEGIN { exit !(a < b) }'; then
    cpu[$name]=$c
  fi
  w=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, p, ":"); s = 0
        for (k = 1; k <= n; k++) s = s * 60 + p[k]
        printf "%.3f", s }' "$tv")
  r=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tv")
  if [ -z "${wall[$name]:-}" ] || awk -v a="$w" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
    wall[$name]=$w
    rss[$name]=$r
  fi
}

ratio() { awk -v g="$1" -v o="$2" 'BEGIN { printf "%.2f", (o > 0 ? g / o : 0) }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "Generating an $n x $n Float32 GeoTIFF in $work ..."
"$tool" make "$work/in.tif" "$n" >/dev/null
echo "input: $(du -m "$work/in.tif" | cut -f1) MB; best of $repeats runs"
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

gdal_cmd=(gdal_translate -q -of GTiff -ot Float32 -co TILED=YES -co COMPRESS=DEFLATE
          -co PREDICTOR=3 "$work/in.tif" "$work/gdal.tif")
for ((rep = 1; rep <= repeats; rep++)); do
  measure ours "$tool" convert "$work/in.tif" "$work/ours.tif" 256
  measure ours_nohash "$tool" convert-nohash "$work/in.tif" "$work/ours_nohash.tif" 256
  measure ours_row "$tool" convert-nohash "$work/in.tif" "$work/ours_row.tif" 1
  rm -f "$work/gdal.tif"
  measure gdal "${gdal_cmd[@]}"
done

printf '%-14s %9s %10s %9s %10s %10s\n' "work" "wall (s)" "GDAL/ours" "CPU (s)" "GDAL/ours" \
  "RSS (MiB)"
for name in ours ours_nohash ours_row gdal; do
  printf '%-14s %9s %10s %9s %10s %10s\n' "$name" "${wall[$name]}" \
    "$(ratio "${wall[gdal]}" "${wall[$name]}")" "${cpu[$name]}" \
    "$(ratio "${cpu[gdal]}" "${cpu[$name]}")" "$(mb "${rss[$name]}")"
done
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo "GDAL's command: gdal_translate -q -of GTiff -ot Float32 -co TILED=YES -co COMPRESS=DEFLATE -co PREDICTOR=3 IN OUT"
echo "sizes (MB): ours $(du -m "$work/ours.tif" | cut -f1), GDAL $(du -m "$work/gdal.tif" | cut -f1)"

# The conversions must agree cell for cell: a check that the timed work was
# real and the same on both sides.
for f in ours ours_nohash ours_row; do
  if ! "$tool" compare "$work/$f.tif" "$work/gdal.tif" >/dev/null; then
    echo "warning: $f.tif and GDAL's output differ" >&2
  fi
done
