// The steps of `talven-l prepare` on a 4000 x 4000 elevation model held in
// memory (bench_dem.h), without file input and output: slope, fill and
// routing, contributing area, Ddn. The whole command, files included, is
// measured by prepare_4000.sh.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "bench_dem.h"
#include "terrain/dem.h"
#include "terrain/fill.h"
#include "terrain/flow.h"
#include "terrain/slope.h"

namespace {

using namespace talven::terrain;

// Keeps two lazily built inputs for the whole process: the raw elevation model, and a routed set
// derived from it by filling, routing, accumulating area and marking channels. Slope and filling
// start from the raw model, while contributing area and Ddn start from the routed set, so each
// step is timed without the ones before it. The first benchmark that needs an input builds it
// before its timed loop.
const Dem& bench_dem() {
  static const Dem dem = [] {
    talven::real_grid g = talven::bench::make_bench_dem(4000);
    Dem d;
    d.ncols = g.ncols();
    d.nrows = g.nrows();
    d.cellsize = g.header.cellsize;
    // The mask follows the order of g.cells and must be built before the next line moves those
    // cells away. Exact comparison works because the generator stores the literal -9999.0.
    for (const double v : g.cells) d.nodata.push_back(v == -9999.0 ? 1 : 0);
    d.z = std::move(g.cells);
    return d;
  }();
  return dem;
}

struct Routed {
  Dem filled;
  FlowRouting routing;
  std::vector<std::uint32_t> cells;
  std::vector<std::uint8_t> channel;
};

const Routed& routed() {
  static const Routed r = [] {
    Routed out;
    // Works on a copy, so the shared model stays unfilled for the other benchmarks. The order of
    // the steps matters: the area count needs the directions from routing, and the channels need
    // the area count.
    out.filled = bench_dem();
    out.routing = fill_and_route(out.filled);
    out.cells = contributing_cells(out.filled, out.routing.direction);
    out.channel = channels_by_area(out.filled, out.cells, 100000.0);
    return out;
  }();
  return r;
}

void set_cells(benchmark::State& state) {
  state.SetItemsProcessed(state.iterations() *
                          static_cast<std::int64_t>(bench_dem().cell_count()));
}

void BM_HornSlope(benchmark::State& state) {
  const Dem& dem = bench_dem();
  for (auto _ : state) benchmark::DoNotOptimize(horn_slope(dem, -9999.0));
  set_cells(state);
}
BENCHMARK(BM_HornSlope)->Unit(benchmark::kMillisecond);

void BM_FillAndRoute(benchmark::State& state) {
  for (auto _ : state) {
    // Each iteration needs a fresh unfilled model, as a second pass over a filled one would
    // measure different work. The timer is paused because copying 16 million elevations and their
    // mask would otherwise be counted.
    state.PauseTiming();
    Dem dem = bench_dem();
    state.ResumeTiming();
    benchmark::DoNotOptimize(fill_and_route(dem));
  }
  set_cells(state);
}
BENCHMARK(BM_FillAndRoute)->Unit(benchmark::kMillisecond);

// The flood alone, on one thread and on two.
void BM_FillDepressions(benchmark::State& state) {
  for (auto _ : state) {
    state.PauseTiming();
    Dem dem = bench_dem();
    state.ResumeTiming();
    benchmark::DoNotOptimize(fill_depressions(dem, static_cast<int>(state.range(0))));
  }
  set_cells(state);
}
// Wall-clock time is used because the CPU time of the calling thread would leave out work done on
// a second thread.
BENCHMARK(BM_FillDepressions)->Arg(1)->Arg(2)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ContributingCells(benchmark::State& state) {
  const Routed& r = routed();
  for (auto _ : state) benchmark::DoNotOptimize(contributing_cells(r.filled, r.routing.direction));
  set_cells(state);
}
BENCHMARK(BM_ContributingCells)->Unit(benchmark::kMillisecond);

void BM_DdnLengths(benchmark::State& state) {
  const Routed& r = routed();
  // Declared outside the loop, so storage it has gained in one iteration can serve the next.
  std::vector<double> ddn;
  for (auto _ : state) {
    benchmark::DoNotOptimize(ddn_lengths(r.filled, r.routing.direction, r.channel, -9999.0, ddn));
  }
  set_cells(state);
}
BENCHMARK(BM_DdnLengths)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
