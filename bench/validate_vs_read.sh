#!/usr/bin/env bash
# Whole-process time and peak memory of `talven-l validate` on two N x N
# grids against a process that only reads the same two grids the same way
# (validation_tool read). validate should take at most twice the reading.
#
#   bench/validate_vs_read.sh [BUILD_DIR] [N] [REPEATS] [STEPS]
#
# BUILD_DIR (default: build) must be configured with -DTALVEN_BUILD_BENCH=ON
# and have the targets talven-l and validation_tool built; N (default 4000)
# is the side of the grids; each measurement is repeated REPEATS times
# (default 3) and the fastest kept; the PSI takes values k / STEPS (default
# 200, a level-III map of 200 samples; 1000000 gives as many distinct values
# as a 6-decimal grid can hold). Needs GNU time (/usr/bin/time).
set -euo pipefail

build_dir=${1:-build}
n=${2:-4000}
repeats=${3:-3}
steps=${4:-200}
tool="$build_dir/bench/validation_tool"
talven="$build_dir/talven-l"
for program in "$tool" "$talven"; do
  if [ ! -x "$program" ]; then
    echo "validate_vs_read: $program not found; configure $build_dir with -DTALVEN_BUILD_BENCH=ON and build talven-l and validation_tool" >&2
    exit 2
  fi
done
if [ ! -x /usr/bin/time ]; then
  echo "validate_vs_read: /usr/bin/time not found (install time)" >&2
  exit 2
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
"$tool" make "$work/psi.grd" "$work/slides.grd" "$n" "$steps"

# Fastest of REPEATS runs: prints "<seconds> <peak KiB>".
measure() {
  local best="" best_kib=""
  for _ in $(seq "$repeats"); do
    /usr/bin/time -f "%e %M" -o "$work/time" "$@" >/dev/null
    read -r seconds kib <"$work/time"
    if [ -z "$best" ] || awk -v a="$seconds" -v b="$best" 'BEGIN { exit !(a < b) }'; then
      best=$seconds
      best_kib=$kib
    fi
  done
  echo "$best $best_kib"
}

read -r read_s read_kib < <(measure "$tool" read "$work/psi.grd" "$work/slides.grd")
read -r validate_s validate_kib < <(measure "$talven" validate --psi "$work/psi.grd" \
  --inventory "$work/slides.grd" --out-dir "$work")
"$talven" validate --psi "$work/psi.grd" --inventory "$work/slides.grd" --out-dir "$work" |
  grep -v "^validate: wrote"

printf '%-10s %9s %12s\n' "process" "seconds" "peak MiB"
printf '%-10s %9s %12s\n' "read" "$read_s" "$((read_kib / 1024))"
printf '%-10s %9s %12s\n' "validate" "$validate_s" "$((validate_kib / 1024))"
awk -v v="$validate_s" -v r="$read_s" 'BEGIN { printf "validate / read: %.2f (limit 2)\n", v / r }'
