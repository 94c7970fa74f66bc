// Writes the N x N elevation model of the prepare benchmark (see
// bench_dem.h) as an ESRI ASCII grid, for bench/prepare_4000.sh.
//
//   make_bench_dem FILE N
#include <cstdio>
#include <cstdlib>

#include "bench_dem.h"
#include "data/error.h"
#include "data/grid_io.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_bench_dem FILE N\n");
    return 2;
  }
  const int n = std::atoi(argv[2]);
  if (n < 1 || n > talven::max_grid_dimension) {
    std::fprintf(stderr, "make_bench_dem: N must be 1..%d\n", talven::max_grid_dimension);
    return 2;
  }
  try {
    talven::write_real_grid(talven::bench::make_bench_dem(n), argv[1]);
  } catch (const talven::Error& e) {
    std::fprintf(stderr, "make_bench_dem: %s\n", e.what());
    return 1;
  }
  return 0;
}
