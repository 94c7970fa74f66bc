#!/usr/bin/env bash
# What the hydrology costs: a level-III run with --recharge, --area and
# --hydrology against the same run without them, 1000 x 1000 cells, 200
# samples per pixel, whole processes (start-up, reading, checking and
# writing included), run in turn A B A B ... so that a drift of the
# machine's speed touches both; prints each pair and the median ratio.
#
#   bench/hydrology_level3.sh [BUILD_DIR] [PAIRS] [THREADS]
#
# The inputs are made here (python3): 7 land units in bands, slopes 0.02 to
# 1.2, contributing areas from one cell to 10^6 m^2 (so that some pixels
# are saturated and others not), a transmissivity range per unit.
set -euo pipefail
build_dir=${1:-build}
pairs=${2:-5}
threads=${3:-$(nproc)}
talven="$build_dir/talven-l"
[ -x "$talven" ] || { echo "hydrology_level3: no $talven (build it first)" >&2; exit 2; }
work=$(mktemp -d "${TMPDIR:-/tmp}/talven-hydrology.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

python3 - "$work" <<'PY'
import os, sys
work = sys.argv[1]
n = 1000
head = f"ncols {n}\nnrows {n}\nxllcorner 0\nyllcorner 0\ncellsize 20\nNODATA_value -9999\n"
def write(name, cell):
    with open(os.path.join(work, name), "w") as f:
        f.write(head)
        for r in range(n):
            f.write(" ".join(cell(r, c) for c in range(n)) + "\n")
write("lus.asc", lambda r, c: "-9999" if (r * 31 + c * 17) % 97 == 0 else str(1 + (r // 50 + c // 125) % 7))
write("ddn.asc", lambda r, c: f"{(r * 13 + c * 7) % 1500 + 0.5:.1f}")
write("slope.asc", lambda r, c: f"{0.02 + ((r * 7 + c * 3) % 119) / 100:.2f}")
write("area.asc", lambda r, c: f"{400.0 * (1 + ((r * 11 + c * 5) % 2500)):.1f}")
with open(os.path.join(work, "table.csv"), "w") as f:
    for u in range(7):
        f.write(f"{1 + u} {6 + u} {24 + u} {34 + u} 0.1 0.45 0.6 1.8 17 20 0.02 1.2 2 3 "
                f"{100 + 40 * u} 2 {10 + 5 * u}\n")
with open(os.path.join(work, "hydrology.csv"), "w") as f:
    f.write("unit,transmissivity_min,transmissivity_max\n")
    for u in range(7):
        f.write(f"{1 + u},{0.5 * (1 + u)},{5.0 * (1 + u)}\n")
PY

common=(run --level 3 --samples 200 --seed 2024 --threads "$threads" --quiet
        --lus "$work/lus.asc" --table "$work/table.csv" --ddn "$work/ddn.asc"
        --slope "$work/slope.asc")
with_hydrology=("${common[@]}" --area "$work/area.asc" --hydrology "$work/hydrology.csv"
                --recharge 80 --out-dir "$work/wet")
without=("${common[@]}" --out-dir "$work/dry")

seconds() {  # wall seconds of one whole run
  /usr/bin/time -f %e -o "$work/time.txt" "$talven" "$@" >/dev/null
  cat "$work/time.txt"
}
seconds "${with_hydrology[@]}" >/dev/null  # warm-up: files in the page cache
seconds "${without[@]}" >/dev/null
ratios=()
echo "level III, 1000 x 1000, 200 samples, $threads threads: wall seconds"
for i in $(seq 1 "$pairs"); do
  a=$(seconds "${with_hydrology[@]}")
  b=$(seconds "${without[@]}")
  ratio=$(awk -v a="$a" -v b="$b" 'BEGIN { printf "%.3f", a / b }')
  ratios+=("$ratio")
  echo "pair $i: hydrology $a s, without $b s, ratio $ratio"
done
printf '%s\n' "${ratios[@]}" | sort -n |
  awk '{ r[NR] = $1 } END { m = NR % 2 ? r[(NR + 1) / 2] : (r[NR / 2] + r[NR / 2 + 1]) / 2
                            printf "median ratio hydrology / without: %.3f (%d pairs)\n", m, NR }'
