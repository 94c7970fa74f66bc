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
# The write is timed inside the tool ("write real": the write alone) and as
# a whole process that reads and writes ("read + write").
# Needs gdal_translate (gdal-bin) and GNU time (/usr/bin/time).
#
# The work compared:
#   read real     ours: read the real grid into memory
#                 GDAL: ASCII grid -> GeoTIFF (Float64); the GeoTIFF write
#                       is a plain binary dump, so this is mostly the read
#   read integer  the same with the integer grid (Int32)
#   write real    ours: write a grid held in memory (the read is not timed)
#                 GDAL: GeoTIFF (Float64) -> ASCII grid with 6 decimals, as
#                       ours (GDAL pads no fields, so its file is a little
#                       smaller); the GeoTIFF read is a plain binary load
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

# measure NAME COMMAND...: runs the command once under GNU time and keeps,
# per NAME, the fastest run: wall[NAME] (seconds), rss[NAME] (kB, of that
# run) and inner[NAME] (the "seconds" line the tool prints, if any).
declare -A wall rss inner
measure() {
  local name=$1
  shift
  local out="$work/out.txt" tv="$work/time.txt"
  if ! /usr/bin/time -v -o "$tv" "$@" >"$out" 2>"$work/err.txt"; then
    echo "grid_io_vs_gdal: $name failed:" >&2
    cat "$work/err.txt" >&2
    exit 1
  fi
  local w r i
  w=$(awk -F': ' '/Elapsed \(wall clock\)/ {
        n = split($2, p, ":"); s = 0
        for (k = 1; k <= n; k++) s = s * 60 + p[k]
        printf "%.3f", s }' "$tv")
  r=$(awk -F': ' '/Maximum resident set size/ { print $2 }' "$tv")
  i=$(awk '$1 == "seconds" { print $2 }' "$out")
  if [ -z "${wall[$name]:-}" ] || awk -v a="$w" -v b="${wall[$name]}" 'BEGIN { exit !(a < b) }'; then
    wall[$name]=$w
    rss[$name]=$r
    inner[$name]=$i
  fi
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

# Each repetition runs every measurement once, ours and GDAL's in turn, so
# that a change in the machine's load touches both sides alike. GDAL is told
# to keep the real grid in double precision, as ours (AAIGRID_DATATYPE);
# without it GDAL would read the values as 32-bit floats.
for ((rep = 1; rep <= repeats; rep++)); do
  measure ours_read_real "$tool" read-real "$work/real.asc"
  measure gdal_read_real gdal_translate -q --config AAIGRID_DATATYPE Float64 -of GTiff \
    -ot Float64 "$work/real.asc" "$work/gdal_real.tif"
  measure ours_read_int "$tool" read-int "$work/int.asc"
  measure gdal_read_int gdal_translate -q -of GTiff -ot Int32 "$work/int.asc" "$work/gdal_int.tif"
  measure ours_write "$tool" write-real "$work/real.asc" "$work/ours_out.asc"
  measure gdal_write gdal_translate -q -of AAIGrid -co DECIMAL_PRECISION=6 \
    "$work/real.tif" "$work/gdal_out.asc"
  measure gdal_copy gdal_translate -q --config AAIGRID_DATATYPE Float64 -of AAIGrid \
    -co DECIMAL_PRECISION=6 "$work/real.asc" "$work/gdal_copy.asc"
done
ours_read_real=${wall[ours_read_real]}; ours_read_real_rss=${rss[ours_read_real]}
ours_read_int=${wall[ours_read_int]}; ours_read_int_rss=${rss[ours_read_int]}
ours_write=${inner[ours_write]}; ours_write_rss=${rss[ours_write]}; ours_copy=${wall[ours_write]}
gdal_read_real=${wall[gdal_read_real]}
gdal_read_int=${wall[gdal_read_int]}
gdal_write=${wall[gdal_write]}
gdal_copy=${wall[gdal_copy]}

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
