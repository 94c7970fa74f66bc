// Test grids for the validate benchmark, and the read-only baseline it is
// measured against (validate_vs_read.sh).
//
//   validation_tool make PSI INVENTORY N [STEPS]
//                                          write an N x N PSI grid (values
//                                          k / STEPS, default 200, a no-data
//                                          rim) and an inventory on the same
//                                          cells
//   validation_tool read PSI INVENTORY     read both grids band by band as
//                                          validate does, and nothing else
//
// "read" prints a checksum of the cells so that no reading can be skipped.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "analysis/grid_bands.h"
#include "data/error.h"
#include "data/grid_io.h"

namespace {

talven::GridHeader square_header(int n) {
  talven::GridHeader h;
  h.ncols = n;
  h.nrows = n;
  h.xllcorner = 612340.0;
  h.yllcorner = 4181260.0;
  h.cellsize = 20.0;
  h.nodata_value = -9999;
  return h;
}

bool outside(int r, int c, int n) {
  const double dr = (r - 0.5 * n) / (0.5 * n);
  const double dc = (c - 0.5 * n) / (0.5 * n);
  return dr * dr + dc * dc > 1.0;
}

// A smooth susceptibility field in steps of 1/steps (200: a level-III map of
// 200 samples per pixel; 1000000: as many distinct values as a grid file of
// 6 decimals holds), and landslides where a hash of the cell falls below
// the PSI, so that the map has some skill.
void make(const std::string& psi_path, const std::string& inventory_path, int n, int steps) {
  talven::real_grid psi;
  talven::real_grid inventory;
  psi.reset(square_header(n));
  inventory.reset(square_header(n));
  for (int r = 1; r <= n; ++r) {
    for (int c = 1; c <= n; ++c) {
      if (outside(r, c, n)) {
        psi.at(r, c) = -9999.0;
        inventory.at(r, c) = -9999.0;
        continue;
      }
      const double field = 0.5 + 0.45 * std::sin(r * 0.0123) * std::cos(c * 0.0071);
      const long k = std::lround(steps * field) + (r * 7919L + c * 104729L) % 7 - 3;
      psi.at(r, c) = static_cast<double>(std::clamp(k, 0L, static_cast<long>(steps))) / steps;
      const double u = ((static_cast<std::uint64_t>(r) * 2654435761u + c * 40503u) % 100000) / 1e5;
      inventory.at(r, c) = u < 0.1 * psi.at(r, c) ? 1.0 : 0.0;
    }
  }
  talven::write_real_grid(psi, psi_path);
  talven::write_real_grid(inventory, inventory_path);
}

double read_both(const std::string& psi_path, const std::string& inventory_path) {
  talven::GridBands psi(psi_path);
  talven::GridBands inventory(inventory_path);
  double checksum = 0.0;
  talven::GridBand a;
  talven::GridBand b;
  while (psi.next(64, a) && inventory.next(64, b)) {
    const std::size_t cells = static_cast<std::size_t>(a.rows) * psi.header().ncols;
    for (std::size_t i = 0; i < cells; ++i) checksum += a.cells[i] + b.cells[i];
  }
  return checksum;
}

int usage() {
  std::fputs("usage: validation_tool make PSI INVENTORY N [STEPS] | read PSI INVENTORY\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) return usage();
  const std::string op = argv[1];
  try {
    if (op == "make" && (argc == 5 || argc == 6)) {
      const int n = std::atoi(argv[4]);
      const int steps = argc == 6 ? std::atoi(argv[5]) : 200;
      if (n < 1 || n > talven::max_grid_dimension || steps < 1) return usage();
      make(argv[2], argv[3], n, steps);
    } else if (op == "read" && argc == 4) {
      std::printf("checksum %.6f\n", read_both(argv[2], argv[3]));
    } else {
      return usage();
    }
  } catch (const talven::Error& e) {
    std::fprintf(stderr, "validation_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
