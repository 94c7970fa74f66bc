// In-process cost of the grid readers and writer on a 1000 x 1000 grid.
// The side-by-side comparison with GDAL on a 4000 x 4000 grid is
// grid_io_vs_gdal.sh.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <string>

#include "data/grid_io.h"
#include "data/number_text.h"
#include "data/text_file.h"

namespace {

// Times the readers and the writer on files in the temporary directory. The two readers share a
// pair of input files that is made on first use and removed at program exit, while the writer
// benchmark makes and removes its own output. Each benchmark prepares its input before its loop
// and takes the file size after it, so neither step is timed.
constexpr int side = 1000;

std::string scratch(const char* name) {
  return (std::filesystem::temp_directory_path() / name).string();
}

talven::real_grid sample_grid() {
  talven::real_grid g;
  talven::GridHeader h;
  h.ncols = side;
  h.nrows = side;
  h.cellsize = 20.0;
  g.reset(h);
  for (int r = 1; r <= side; ++r) {
    for (int c = 1; c <= side; ++c) {
      // The -9999 cells lie on diagonals where r + c is a multiple of 97, about one cell in a
      // hundred; the other values stay within -1000 to 1000.
      g.at(r, c) = (r + c) % 97 == 0 ? -9999.0 : 1000.0 * std::sin(r * 0.013) * std::cos(c * 0.007);
    }
  }
  return g;
}

// Files shared by the reading benchmarks, written once.
struct Files {
  std::string real = scratch("talven_bench_real.asc");
  std::string integer = scratch("talven_bench_int.asc");
  Files() {
    talven::write_real_grid(sample_grid(), real);
    talven::AtomicFile file(integer);
    std::string& out = file.buffer();
    // The header is literal text, so its two counts must be changed together with side.
    out += "ncols 1000\nnrows 1000\nxllcorner 0\nyllcorner 0\ncellsize 20\nNODATA_value -9999\n";
    for (int r = 0; r < side; ++r) {
      for (int c = 0; c < side; ++c) {
        // Codes form 10 x 10 blocks: r = 25, c = 40 gives 1 + (2 + 4) = 7. The largest is 1 + 99 +
        // 99 = 199, so the remainder by 1000 never wraps at this size.
        talven::append_whole(out, (r + c) % 97 == 0 ? -9999 : 1 + (r / 10 + c / 10) % 1000, 7);
      }
      out += "\n";
      file.flush_if_full();
    }
    file.commit();
  }
  ~Files() {
    std::remove(real.c_str());
    std::remove(integer.c_str());
  }
};

const Files& files() {
  // Constructed at the first call, so a run that selects only the writer benchmark never creates
  // these files.
  static const Files f;
  return f;
}

void BM_read_real_grid(benchmark::State& state) {
  const std::string& path = files().real;
  for (auto _ : state) {
    // The grid is created and destroyed inside the loop, so allocating and freeing its cells is
    // part of the measured time.
    auto g = talven::read_real_grid(path);
    benchmark::DoNotOptimize(g.cells.data());
  }
  state.SetItemsProcessed(state.iterations() * side * side);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_read_real_grid)->Unit(benchmark::kMillisecond);

void BM_read_integer_grid(benchmark::State& state) {
  const std::string& path = files().integer;
  for (auto _ : state) {
    auto g = talven::read_integer_grid(path);
    benchmark::DoNotOptimize(g.cells.data());
  }
  state.SetItemsProcessed(state.iterations() * side * side);
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
}
BENCHMARK(BM_read_integer_grid)->Unit(benchmark::kMillisecond);

void BM_write_real_grid(benchmark::State& state) {
  const talven::real_grid g = sample_grid();
  const std::string path = scratch("talven_bench_out.asc");
  for (auto _ : state) talven::write_real_grid(g, path);
  state.SetItemsProcessed(state.iterations() * side * side);
  // Each iteration writes the same grid to the same path, so the size of the last file stands for
  // all of them. It must be read before the file is removed.
  state.SetBytesProcessed(state.iterations() *
                          static_cast<std::int64_t>(std::filesystem::file_size(path)));
  std::remove(path.c_str());
}
BENCHMARK(BM_write_real_grid)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
