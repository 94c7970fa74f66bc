// Matrix export of a full-size real grid against the grid writer on the same
// grid: both format every cell with 14 or 6 decimals and write ~300 MB.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <benchmark/benchmark.h>

#include "data/grid_io.h"
#include "plot/plotgraph.h"

namespace {

// Builds one pseudo-random 4000 x 4000 grid on first use and shares it between the two benchmarks,
// so both format identical cells. Each benchmark fetches the grid before its loop, writes
// repeatedly to one scratch path, and then lets report_size turn the final file's size into a byte
// rate and delete the file.
const talven::real_grid& full_grid() {
  static const talven::real_grid grid = [] {
    talven::real_grid g;
    g.reset({4000, 4000, 612000.0, 4181000.0, 10.0, -9999});
    // The shift and xor steps map zero to zero, so the seed must not be 0. Being fixed, it gives
    // the same grid in every run.
    std::uint64_t state = 88172645463325252ULL;
    for (double& cell : g.cells) {
      state ^= state << 13;
      state ^= state >> 7;
      state ^= state << 17;
      // Dropping 11 bits leaves 53, which a double holds exactly, so u lies in [0, 1) and never
      // reaches 1.
      const double u = static_cast<double>(state >> 11) * 0x1.0p-53;
      // About 5% no-data, the rest spread over five decades.
      cell = u < 0.05 ? -9999.0 : 1e-4 * static_cast<double>(state % 100000) * u;
    }
    return g;
  }();
  return grid;
}

std::string scratch(const char* name) {
  // An empty TMPDIR counts as unset; otherwise the path would start at the root directory.
  const char* dir = std::getenv("TMPDIR");
  return std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/" + name;
}

// Must run after the timed loop, when the file exists. If stat fails, the byte rate and file_MB
// are left out, and the unlink is still tried.
void report_size(benchmark::State& state, const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * st.st_size);
    state.counters["file_MB"] = static_cast<double>(st.st_size) / 1e6;
  }
  ::unlink(path.c_str());
}

void BM_export_real_grid_matrix(benchmark::State& state) {
  const talven::real_grid& grid = full_grid();
  const std::string path = scratch("bench_matrixplot.tmp");
  for (auto _ : state) talven::export_real_grid_matrix(grid, path, true, 0.00001);
  report_size(state, path);
}

void BM_write_real_grid(benchmark::State& state) {
  const talven::real_grid& grid = full_grid();
  const std::string path = scratch("bench_grid.grd");
  for (auto _ : state) talven::write_real_grid(grid, path);
  report_size(state, path);
}

BENCHMARK(BM_export_real_grid_matrix)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_write_real_grid)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
