#!/usr/bin/env bash
# talven-l-mpi against talven-l on one machine: a level-III run of an
# N x N map (a quarter of it no-data) at S samples per pixel.
#
#   bench/mpi_level3.sh [BUILD_DIR] [N] [SAMPLES]
#
# Runs talven-l run --threads 1 and --threads 2, then mpirun -np 1 and -np 2
# talven-l-mpi run --threads 1 (and -np 1 once more with --bind-to none),
# each once; prints wall time, processor time and peak memory of each (of
# all processes for mpirun), the phases of each rank (TALVEN_MPI_PHASES),
# and checks that every grid has the same bytes.
# MPIRUN_OPTS (default: --mca pml ob1, Open MPI's shared-memory messaging,
# which spares the 0.2 s that probing for UCX's network devices costs each
# start on a machine without them) goes to every mpirun.
set -euo pipefail
build_dir=${1:-build}
n=${2:-2000}
samples=${3:-100}
work=$(mktemp -d "${TMPDIR:-/tmp}/talven-mpi-bench.XXXXXX")
trap 'rm -rf -- "$work"' EXIT

python3 - "$work" "$n" <<'PY'
import sys
work, n = sys.argv[1], int(sys.argv[2])
head = f"ncols {n}\nnrows {n}\nxllcorner 0\nyllcorner 0\ncellsize 25\nNODATA_value -9999\n"
with open(f"{work}/lus.asc", "w") as lus, open(f"{work}/ddn.asc", "w") as ddn, \
        open(f"{work}/slope.asc", "w") as slope:
    for f in (lus, ddn, slope):
        f.write(head)
    for r in range(n):
        # The northern quarter of the rows is no-data: it costs nothing.
        lus.write(" ".join("-9999" if r < n // 4 else str(1 + (r // 97 + c // 89) % 3)
                           for c in range(n)) + "\n")
        ddn.write(" ".join(f"{5 + (r * 7 + c * 3) % 900:.1f}" for c in range(n)) + "\n")
        slope.write(" ".join(f"{0.05 + ((r + 2 * c) % 61) / 100:.2f}" for c in range(n)) + "\n")
PY
cat > "$work/table.csv" <<'T'
0 5 28 36 0 0.4 0.5 1.5 17 19 0.3 1.1 2 3 50 2 20
1 8 25 34 0.1 0.5 0.8 2.0 16 18.5 0.2 0.9 0.3 0.7 120 0.5 50
0.5 3 30 40 0 0.3 0.4 1.2 18 20 0.5 1.4 5.5 2.5 30 4 10
T
inputs=(--level 3 --samples "$samples" --seed 99 --lus "$work/lus.asc" --table "$work/table.csv"
        --ddn "$work/ddn.asc" --slope "$work/slope.asc" --quiet)

measure() {  # name, command...
  local name=$1
  shift
  /usr/bin/time -f "%e %U %S %M" -o "$work/$name.time" "$@" 2>"$work/$name.err"
  read -r wall user sys rss <"$work/$name.time"
  printf "%-22s wall %7.2f s  cpu %7.2f s  peak %7.1f MiB\n" "$name" "$wall" \
    "$(echo "$user + $sys" | bc)" "$(echo "$rss / 1024" | bc -l)"
  grep '^phases' "$work/$name.err" || true
}

echo "level III, $n x $n, $samples samples, $(nproc) cores"
measure run-t1 "$build_dir/talven-l" run "${inputs[@]}" --threads 1 --out-dir "$work/t1"
measure run-t2 "$build_dir/talven-l" run "${inputs[@]}" --threads 2 --out-dir "$work/t2"
read -r -a mpirun_opts <<<"${MPIRUN_OPTS---mca pml ob1}"
for np in 1 2; do
  TALVEN_MPI_PHASES=1 measure "mpi-np$np-t1" mpirun --allow-run-as-root --oversubscribe \
    "${mpirun_opts[@]}" \
    -x TALVEN_MPI_PHASES -np "$np" "$build_dir/talven-l-mpi" run "${inputs[@]}" --threads 1 \
    --out-dir "$work/np$np"
done
# Open MPI binds one process to one core, where talven-l run --threads 1
# also reads and writes on the other core: the same without binding.
measure mpi-np1-t1-unbound mpirun --allow-run-as-root "${mpirun_opts[@]}" --bind-to none -np 1 \
  "$build_dir/talven-l-mpi" run "${inputs[@]}" --threads 1 --out-dir "$work/np1u"
for d in t2 np1 np1u np2; do
  for g in psi sdrl ssy idl; do cmp "$work/t1/$g.grd" "$work/$d/$g.grd"; done
done
echo "every grid has the same bytes"
