#!/usr/bin/env bash
# Side-by-side timing of a whole `talven-l prepare` process against the same
# chain of whole `saga_cmd` processes (SAGA GIS) on the same DEM, on the same
# machine in the same run, then a rough comparison of the two chains' slope
# and Ddn grids to show that like is timed against like.
#
#   bench/prepare_vs_saga.sh [BUILD_DIR] [N]
#
# BUILD_DIR (default build) must be configured with -DTALVEN_BUILD_BENCH=ON and
# have talven-l and make_bench_dem built; N (default 4000) is the side of the
# square DEM with relief that bench/prepare_4000.sh times. Environment:
#   RUNS=3         pairs of runs (prepare, then the SAGA chain), alternated so
#                  a drift in the machine's speed touches both alike
#   SAGA_CORES=0   processors SAGA may use (saga_cmd --cores); 0: all of them
#                  (its OpenMP default). prepare runs on one thread.
#   CHANNEL_AREA=100000  channel threshold, m^2, for both chains
#   MINSLOPE=0.1   SAGA's fill gradient across flats, degrees (its default)
#
# SAGA is not a dependency of the project (scripts/install-deps.sh leaves it
# out); install it for this benchmark only, on Debian 12 (SAGA 8.5):
#   apt-get install -y --no-install-recommends saga
# Also needs GNU time (/usr/bin/time) and python3 (standard library only).
#
# The SAGA chain, one saga_cmd process per tool as a user would run it, each
# reading and writing SAGA grids (.sgrd/.sdat, binary Float32) in a work folder:
#   io_grid 1          Import ESRI Arc/Info Grid (the same .asc prepare reads)
#   ta_preprocessor 5  Fill Sinks XXL (Wang & Liu), MINSLOPE degrees
#   ta_hydrology 0     Flow Accumulation (Top-Down), D8, in cell area (m^2)
#   grid_calculus 1    Grid Calculator: channel = area >= CHANNEL_AREA, else
#                      no-data (the threshold prepare applies; SAGA's Channel
#                      Network tool traces and prunes, which prepare does not)
#   ta_channels 4      Overland Flow Distance to Channel Network, D8
#   ta_morphometry 0   Slope, Aspect, Curvature, least squares fitted plane
#                      (Horn 1981), percent rise, on the DEM as given
# prepare writes ESRI ASCII grids (slope.asc and ddn.asc), which costs it more
# than SAGA's binary grids cost SAGA.
set -euo pipefail

build_dir=${1:-build}
n=${2:-4000}
runs=${RUNS:-3}
channel_area=${CHANNEL_AREA:-100000}
minslope=${MINSLOPE:-0.1}
tool="$build_dir/bench/make_bench_dem"
talven="$build_dir/talven-l"
[ -x "$tool" ] || { echo "prepare_vs_saga: build $tool first (-DTALVEN_BUILD_BENCH=ON)" >&2; exit 2; }
[ -x "$talven" ] || { echo "prepare_vs_saga: build $talven first" >&2; exit 2; }
command -v saga_cmd >/dev/null || {
  echo "prepare_vs_saga: saga_cmd not found (apt-get install -y --no-install-recommends saga)" >&2
  exit 2
}
[ -x /usr/bin/time ] || { echo "prepare_vs_saga: needs GNU time (/usr/bin/time)" >&2; exit 2; }
case $n in '' | *[!0-9]*) echo "prepare_vs_saga: N must be a whole number" >&2; exit 2 ;; esac
case $runs in '' | *[!0-9]* | 0) echo "prepare_vs_saga: RUNS must be a positive whole number" >&2; exit 2 ;; esac
case $channel_area in '' | *[!0-9.]*) echo "prepare_vs_saga: CHANNEL_AREA must be a number" >&2; exit 2 ;; esac
case $minslope in '' | *[!0-9.]*) echo "prepare_vs_saga: MINSLOPE must be a number" >&2; exit 2 ;; esac
saga_cores=${SAGA_CORES:-0}
case $saga_cores in '' | *[!0-9]*) echo "prepare_vs_saga: SAGA_CORES must be a whole number" >&2; exit 2 ;; esac

work=$(mktemp -d "${TMPDIR:-/tmp}/talven-vs-saga.XXXXXX")
trap 'rm -rf -- "$work"' EXIT
"$tool" "$work/dem.asc" "$n"

# The SAGA chain as one script: DEM (.asc), a fresh output folder, the
# channel area, the fill gradient and the processors (0: SAGA's default).
cat >"$work/saga_chain.sh" <<'EOF'
set -eu
dem=$1 out=$2 area=$3 minslope=$4 cores=$5
mkdir -p "$out"
if [ "$cores" -gt 0 ]; then
  s() { saga_cmd --cores="$cores" --flags=s "$@" >/dev/null; }
else
  s() { saga_cmd --flags=s "$@" >/dev/null; }
fi
s io_grid 1 -FILE "$dem" -GRID "$out/dem.sgrd"
s ta_preprocessor 5 -ELEV "$out/dem.sgrd" -FILLED "$out/filled.sgrd" -MINSLOPE "$minslope"
s ta_hydrology 0 -ELEVATION "$out/filled.sgrd" -FLOW "$out/area.sgrd" -METHOD 0 -FLOW_UNIT 1
s grid_calculus 1 -GRIDS "$out/area.sgrd" -FORMULA "ifelse(g1<$area,nodata(),1)" -TYPE 7 \
  -RESULT "$out/channels.sgrd"
s ta_channels 4 -ELEVATION "$out/filled.sgrd" -CHANNELS "$out/channels.sgrd" -METHOD 0 \
  -DISTANCE "$out/distance.sgrd" -DISTVERT "$out/distvert.sgrd" -DISTHORZ "$out/disthorz.sgrd"
s ta_morphometry 0 -ELEVATION "$out/dem.sgrd" -SLOPE "$out/slope.sgrd" -ASPECT "$out/aspect.sgrd" \
  -METHOD 2 -UNIT_SLOPE 2
EOF
# One timed whole process: wall, user, system seconds and peak resident KiB
# (of the largest single process) appended to FILE.
timed() {
  local file=$1
  shift
  /usr/bin/time -f '%e %U %S %M' -o "$work/t.txt" "$@" >"$work/log.txt" 2>&1 || {
    echo "prepare_vs_saga: failed: $*" >&2
    cat "$work/log.txt" >&2
    exit 1
  }
  tail -n 1 "$work/t.txt" >>"$file"
}

echo "DEM $n x $n, channels at $channel_area m^2, $runs pairs of runs; load: $(uptime | sed 's/.*load/load/')"
: >"$work/prepare.txt"
: >"$work/saga.txt"
for ((i = 1; i <= runs; i++)); do
  rm -rf -- "$work/out" "$work/saga"
  timed "$work/prepare.txt" "$talven" prepare --dem "$work/dem.asc" --out-dir "$work/out" \
    --channel-area "$channel_area"
  timed "$work/saga.txt" sh "$work/saga_chain.sh" "$work/dem.asc" "$work/saga" \
    "$channel_area" "$minslope" "$saga_cores"
done
echo "after the runs: $(uptime | sed 's/.*load/load/')"

# Untimed: prepare on SAGA's own filled DEM (no pits, no flats left), so that
# what remains between the two Ddn grids is routing and distance convention,
# not the fill. Exported with 6 decimals, as the fill's gradient steps are
# millimetres; the no-data code is written back as the whole number it is.
saga_cmd --flags=s io_grid 0 -GRID "$work/saga/filled.sgrd" -FILE "$work/saga_filled.asc" \
  -PREC 6 >/dev/null
sed -i '1,6s/^\(NODATA_VALUE[[:space:]]*-\{0,1\}[0-9]*\)\.0*[[:space:]]*$/\1/I' "$work/saga_filled.asc"
"$talven" prepare --dem "$work/saga_filled.asc" --out-dir "$work/out_on_saga_fill" \
  --channel-area "$channel_area" --all >/dev/null

python3 - "$work" "$n" <<'EOF'
import array, math, statistics, sys

work, n = sys.argv[1], int(sys.argv[2])

def rows_of(name):
    return [list(map(float, l.split())) for l in open(f"{work}/{name}")]

prep, saga = rows_of("prepare.txt"), rows_of("saga.txt")
def mmm(values, fmt="{:.2f}"):
    v = sorted(values)
    return "/".join(fmt.format(x) for x in (v[0], statistics.median(v), v[-1]))
print("whole processes, min/median/max over the runs:")
for label, rows in (("talven-l prepare", prep), ("SAGA chain (6 saga_cmd)", saga)):
    wall = [r[0] for r in rows]
    cpu = [r[1] + r[2] for r in rows]
    print(f"  {label:24s} wall {mmm(wall)} s, cpu {mmm(cpu)} s, "
          f"cpu/wall {mmm([c / w for c, w in zip(cpu, wall)])}, "
          f"peak {mmm([r[3] / 1024 for r in rows], '{:.0f}')} MiB")
ratio = [s[0] / p[0] for p, s in zip(prep, saga)]
print(f"  wall-time ratio SAGA / prepare, pair by pair: {mmm(ratio, '{:.1f}')}")

# Grids of the last run. ESRI ASCII rows run north to south; SAGA's .sdat
# (Float32, little-endian, TOPTOBOTTOM = FALSE) south to north.
def read_asc(path):
    with open(path) as f:
        head = {}
        for _ in range(6):
            k, v = f.readline().split()
            head[k.lower()] = float(v)
        vals = array.array("d", map(float, f.read().split()))
    nodata = head.get("nodata_value")
    return vals, nodata

def read_sdat(stem):
    meta = {}
    for line in open(stem + ".sgrd"):
        if "=" in line:
            k, v = line.split("=", 1)
            meta[k.strip()] = v.strip()
    assert meta["DATAFORMAT"] == "FLOAT" and meta["TOPTOBOTTOM"] == "FALSE"
    raw = array.array("f")
    raw.frombytes(open(stem + ".sdat", "rb").read())
    nodata = float(meta["NODATA_VALUE"].split(";")[0])
    out = array.array("f")
    for r in range(n - 1, -1, -1):
        out.extend(raw[r * n:(r + 1) * n])
    return out, nodata

def border_mask(values, nodata):
    # 1 on data cells of the map's edge or next to a no-data cell (of their
    # eight neighbours): where the two chains' edge conventions differ.
    rows = []
    full = (1 << n) - 1
    for r in range(n):
        m = 0
        row = values[r * n:(r + 1) * n]
        for c, v in enumerate(row):
            if v == nodata:
                m |= 1 << c
        rows.append(m)
    mask = bytearray(n * n)
    for r in range(n):
        near = 0
        for rr in (r - 1, r, r + 1):
            if 0 <= rr < n:
                m = rows[rr]
                near |= m | (m << 1) | (m >> 1)
        if r in (0, n - 1):
            near = full
        near |= 1 | (1 << (n - 1))
        near &= full & ~rows[r]
        c = 0
        while near:
            if near & 1:
                mask[r * n + c] = 1
            near >>= 1
            c += 1
    return mask

def compare(what, ours, ours_nd, theirs, theirs_nd, scale, border):
    both = only_ours = only_theirs = 0
    cells, close = [0, 0], [0, 0]
    sx = sy = sxx = syy = sxy = 0.0
    for a, b, e in zip(ours, theirs, border):
        a_ok, b_ok = a != ours_nd, b != theirs_nd
        if a_ok and b_ok:
            b *= scale
            both += 1
            sx += a; sy += b; sxx += a * a; syy += b * b; sxy += a * b
            cells[e] += 1
            if abs(a - b) <= 0.01 * max(abs(a), abs(b)):
                close[e] += 1
        elif a_ok:
            only_ours += 1
        elif b_ok:
            only_theirs += 1
    cov = sxy / both - (sx / both) * (sy / both)
    r = cov / math.sqrt((sxx / both - (sx / both) ** 2) * (syy / both - (sy / both) ** 2))
    share = lambda k: 100 * close[k] / cells[k] if cells[k] else float("nan")
    print(f"  {what}: {both} cells in both, {100 * sum(close) / both:.1f} % within 1 % "
          f"({share(0):.1f} % of {cells[0]} inner cells, {share(1):.1f} % of {cells[1]} "
          f"cells on the edge of the data), correlation {r:.4f}, mean {sx / both:.4g} (prepare) "
          f"vs {sy / both:.4g} (SAGA); a value only in prepare's {only_ours}, only in SAGA's "
          f"{only_theirs}")

dem, dem_nd = read_asc(f"{work}/dem.asc")
border = border_mask(dem, dem_nd)
del dem
print("last run's grids, prepare vs SAGA:")
slope, slope_nd = read_asc(f"{work}/out/slope.asc")
compare("slope (tangent; SAGA's percent / 100)", slope, slope_nd,
        *read_sdat(f"{work}/saga/slope"), 0.01, border)
del slope
saga_dist = read_sdat(f"{work}/saga/disthorz")
ddn, ddn_nd = read_asc(f"{work}/out/ddn.asc")
compare("Ddn vs SAGA's horizontal overland flow distance (m)", ddn, ddn_nd, *saga_dist, 1.0, border)
print("prepare run on SAGA's filled DEM (untimed), vs the SAGA chain:")
ddn, ddn_nd = read_asc(f"{work}/out_on_saga_fill/ddn.asc")
compare("Ddn vs SAGA's horizontal overland flow distance (m)", ddn, ddn_nd, *saga_dist, 1.0, border)
del ddn, saga_dist
ours, ours_nd = read_asc(f"{work}/out_on_saga_fill/channels.asc")
theirs, theirs_nd = read_sdat(f"{work}/saga/channels")
counts = [0, 0, 0]
for a, b in zip(ours, theirs):
    a_ch, b_ch = a == 1, b != theirs_nd
    if a_ch or b_ch:
        counts[(not b_ch) + 2 * (not a_ch)] += 1
print(f"  channel cells: {counts[0]} in both, {counts[1]} only in prepare's, {counts[2]} only in SAGA's")
EOF
