#!/usr/bin/env bash
# Side-by-side timing of our ESRI ASCII grid reader and writer against GDAL's
# gdal_translate on the same machine in the same run, and the peak memory of
# our reader and writer against the bytes of the cells themselves.
#
#   bench/grid_io_vs_gdal.sh [BUILD_DIR] [N] [REPEATS]
#
# BUILD_DIR (default: build) must be configured with -DTALVEN_BUILD_BENCH=ON
# and built; N (default 4000) is the side of the square test grids; each
# measurement is repeated REPEATS times (default 3) and the fastest kept.
# Needs gdal_translate (gdal-bin) and GNU time (/usr/bin/time).
#
# The work compared:
#   read real     ours: read the real grid into memory
#                 GDAL: ASCII grid -> GeoTIFF (Float64); the GeoTIFF write
#                       is a plain binary dump, so this is mostly the read
#   read integer  the same with the integer grid (Int32)
#   write real    ours: write a grid held in memory (the read is not timed)
#                 GDAL: GeoTIFF (Float64) -> ASCII grid with 6 decimals, the
#                       same text our writer produces; the GeoTIFF read is
#                       a plain binary load
#   read + write  ours and GDAL: ASCII grid -> ASCII grid, whole process
# GDAL's times are whole processes (start-up included, about 0.05 s).
# A ratio is GDAL's time over ours: 3.0 means three times GDAL's throughput.
set -euo pipefail

build_dir=${1:-build}
n=${2:-4000}
repeats=${3:-3}
tool="$build_dir/bench/grid_io_tool"

if [ ! -x "$tool" ]; then
  echo "grid_io_vs_gdal: $tool not found; configure $build_dir with -DTALVEN_BUILD_BENCH=ON and build it" >&2
  exit 2
fi
for program in gdal_translate /usr/bin/time; do
  if ! command -v "$program" >/dev/null; then
    echo "grid_io_vs_gdal: $program not found (install gdal-bin and time)" >&2
    exit 2
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-grid-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

# run LABEL COMMAND...: runs the command REPEATS times under GNU time and
# sets best_wall (seconds, fastest run), best_rss (kB, of that run) and
# best_inner (the "seconds" line the tool prints, if any).
run() {
  local label=$1
  shift
  best_wall=""
  best_rss=""
  best_inner=""
  local i
  for ((i = 1; i <= repeats; i++)); do
    local out="$work/out.txt" tv="$work/time.txt"
    if ! /usr/bin/time -v -o "$tv" "$@" >"$out" 2>"$work/err.txt"; then
      echo "grid_io_vs_gdal: $label failed:" >&2
      cat "$work/err.txt" >&2
      exit 1
    fi
    local wall rss inner
    wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {
             n = split($2, p, ":"); s = 0
             for (k = 1; k <= n; k++) s = s * 60 + p[k]
             printf "%.3f", s }' "$tv")
    rss=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tv")
    inner=$(awk '$1 == "seconds" { print $2 }' "$out")
    if [ -z "$best_wall" ] || awk -v a="$wall" -v b="$best_wall" 'BEGIN { exit !(a < b) }'; then
      best_wall=$wall
      best_rss=$rss
      best_inner=$inner
    fi
  done
}

ratio() { awk -v g="$1" -v o="$2" 'BEGIN { printf "%.2f", (o > 0 ? g / o : 0) }'; }
mb() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }

echo "Generating $n x $n test grids in $work ..."
"$tool" make-real "$work/real.asc" "$n" >/dev/null
"$tool" make-int "$work/int.asc" "$n" >/dev/null
gdal_translate -q -of GTiff -ot Float64 "$work/real.asc" "$work/real.tif"
real_mb=$(du -m "$work/real.asc" | cut -f1)
int_mb=$(du -m "$work/int.asc" | cut -f1)
cells=$((n * n))
real_bytes_kb=$((cells * 8 / 1024))
int_bytes_kb=$((cells * 4 / 1024))
echo "real grid: ${real_mb} MB of text, integer grid: ${int_mb} MB; best of $repeats runs"
# Both sides run in turn under the same conditions, but a busy machine
# stretches everything and spreads the figures: the load is shown for that.
echo "load average before: $(cut -d' ' -f1-3 /proc/loadavg)"
echo

# Our side.
run "our real read" "$tool" read-real "$work/real.asc"
ours_read_real=$best_wall; ours_read_real_rss=$best_rss
run "our integer read" "$tool" read-int "$work/int.asc"
ours_read_int=$best_wall; ours_read_int_rss=$best_rss
run "our real write" "$tool" write-real "$work/real.asc" "$work/ours_out.asc"
ours_write=$best_inner; ours_write_rss=$best_rss; ours_copy=$best_wall

# GDAL's side (AAIGRID_DATATYPE keeps the real grid in double precision, as
# ours; without it GDAL would read the values as 32-bit floats).
run "gdal real read" gdal_translate -q --config AAIGRID_DATATYPE Float64 -of GTiff -ot Float64 \
  "$work/real.asc" "$work/gdal_real.tif"
gdal_read_real=$best_wall
run "gdal integer read" gdal_translate -q -of GTiff -ot Int32 "$work/int.asc" "$work/gdal_int.tif"
gdal_read_int=$best_wall
run "gdal real write" gdal_translate -q -of AAIGrid -co DECIMAL_PRECISION=6 \
  "$work/real.tif" "$work/gdal_out.asc"
gdal_write=$best_wall
run "gdal read + write" gdal_translate -q --config AAIGRID_DATATYPE Float64 -of AAIGrid \
  -co DECIMAL_PRECISION=6 "$work/real.asc" "$work/gdal_copy.asc"
gdal_copy=$best_wall

printf '%-14s %10s %10s %8s   %s\n' "work" "ours (s)" "GDAL (s)" "ratio" "goal: ratio >= 3"
printf '%-14s %10s %10s %8s\n' "read real" "$ours_read_real" "$gdal_read_real" \
  "$(ratio "$gdal_read_real" "$ours_read_real")"
printf '%-14s %10s %10s %8s\n' "read integer" "$ours_read_int" "$gdal_read_int" \
  "$(ratio "$gdal_read_int" "$ours_read_int")"
printf '%-14s %10s %10s %8s\n' "write real" "$ours_write" "$gdal_write" \
  "$(ratio "$gdal_write" "$ours_write")"
printf '%-14s %10s %10s %8s   %s\n' "read + write" "$ours_copy" "$gdal_copy" \
  "$(ratio "$gdal_copy" "$ours_copy")" "(whole processes)"
echo "load average after:  $(cut -d' ' -f1-3 /proc/loadavg)"
echo
printf '%-22s %10s %12s %8s   %s\n' "peak memory (ours)" "RSS (MiB)" "cells (MiB)" "ratio" "goal: ratio <= 1.3"
printf '%-22s %10s %12s %8s\n' "read real" "$(mb "$ours_read_real_rss")" "$(mb "$real_bytes_kb")" \
  "$(ratio "$ours_read_real_rss" "$real_bytes_kb")"
printf '%-22s %10s %12s %8s\n' "read integer" "$(mb "$ours_read_int_rss")" "$(mb "$int_bytes_kb")" \
  "$(ratio "$ours_read_int_rss" "$int_bytes_kb")"
printf '%-22s %10s %12s %8s\n' "read + write real" "$(mb "$ours_write_rss")" "$(mb "$real_bytes_kb")" \
  "$(ratio "$ours_write_rss" "$real_bytes_kb")"

# Our read and write must give back the file the grid came from, byte for
# byte (the test grid was written by our writer): a check that the timed work
# was real.
if ! cmp -s "$work/ours_out.asc" "$work/real.asc"; then
  echo "warning: our write of the grid read back differs from the file it was read from" >&2
fi
