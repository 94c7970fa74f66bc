// The per-pixel cost of the run's summary and PSI standard-error bands: one
// 4000-cell row at a time, as the run hands them over.
#include <cstdint>
#include <vector>

#include <benchmark/benchmark.h>

#include "analysis/summary.h"
#include "analysis/uncertainty.h"

namespace {

// Builds one synthetic row before timing starts and hands the same arrays to the measured call in
// each iteration, so the cost of making the data stays out of the result. No array holds the -9999
// that both calls are given. The reported rate counts cells, not rows.
constexpr std::size_t row_cells = 4000;

struct Row {
  std::vector<std::int32_t> lus;
  std::vector<double> psi, sdrl, ssy, idl;
  explicit Row(std::int32_t units) : lus(row_cells), psi(row_cells), sdrl(row_cells),
                                     ssy(row_cells), idl(row_cells) {
    for (std::size_t i = 0; i < row_cells; ++i) {
      // Units come in runs of 37 neighbouring cells and then wrap: with 100 units, cell 3699 gets
      // unit 100 and cell 3700 gets unit 1 again. units is a divisor and must be at least 1.
      lus[i] = 1 + static_cast<std::int32_t>((i / 37) % static_cast<std::size_t>(units));
      psi[i] = static_cast<double>((i * 7919) % 201) / 200.0;
      sdrl[i] = 0.001 + static_cast<double>((i * 104729) % 1000) / 1001.0;
      ssy[i] = 12.5 * psi[i] * sdrl[i];
      idl[i] = psi[i] * sdrl[i];
    }
  }
};

void BM_SummaryAddRows(benchmark::State& state) {
  const auto level = static_cast<std::int32_t>(state.range(0));
  const Row row(100);
  // Built once, so the row is added to the same accumulator in each iteration; the 100 matches the
  // highest unit number in the row.
  talven::SummaryAccumulator summary(level, 100, 20.0, 200, std::vector<double>(100, 0.25));
  for (auto _ : state) {
    summary.add_rows(row.lus.data(), row.psi.data(), row.sdrl.data(), row.ssy.data(),
                     row.idl.data(), row_cells, -9999);
  }
  benchmark::DoNotOptimize(summary.csv());
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(row_cells));
}
BENCHMARK(BM_SummaryAddRows)->Arg(1)->Arg(3);

void BM_PsiSeRows(benchmark::State& state) {
  const Row row(1);
  std::vector<double> out(row_cells);
  for (auto _ : state) {
    talven::psi_se_rows(row.psi.data(), row_cells, -9999, 200, out.data());
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(row_cells));
}
BENCHMARK(BM_PsiSeRows);

}  // namespace

BENCHMARK_MAIN();
