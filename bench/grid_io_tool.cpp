// Runs one grid file operation and reports how long it took, for the
// side-by-side comparison with GDAL in grid_io_vs_gdal.sh. One operation per
// process, so that the caller can measure the peak memory of each alone.
//
//   grid_io_tool make-real FILE N      write an N x N real grid (our writer)
//   grid_io_tool make-int FILE N       write an N x N integer grid
//   grid_io_tool read-real FILE        read a real grid
//   grid_io_tool read-int FILE         read an integer grid
//   grid_io_tool write-real IN OUT     read IN, then write it to OUT (only
//                                      the write is timed)
//
// Prints "seconds <t>" (the timed operation) and a checksum of the cells.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "data/error.h"
#include "data/grid_io.h"
#include "data/number_text.h"
#include "data/text_file.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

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

// A smooth field with values from about 0 to 2000 and a rim of no-data
// cells, so that every code path of the writer and readers is exercised.
bool outside(int r, int c, int n) {
  const double dr = (r - 0.5 * n) / (0.5 * n);
  const double dc = (c - 0.5 * n) / (0.5 * n);
  return dr * dr + dc * dc > 1.0;
}

void make_real(const std::string& path, int n) {
  talven::real_grid g;
  g.reset(square_header(n));
  for (int r = 1; r <= n; ++r) {
    for (int c = 1; c <= n; ++c) {
      g.at(r, c) = outside(r, c, n)
                       ? -9999.0
                       : 1000.0 + 700.0 * std::sin(r * 0.0123) * std::cos(c * 0.0071) +
                             0.001 * ((r * 7919 + c * 104729) % 1000);
    }
  }
  talven::write_real_grid(g, path);
}

void make_int(const std::string& path, int n) {
  talven::AtomicFile file(path);
  std::string& out = file.buffer();
  out += fmt::format("ncols {}\nnrows {}\nxllcorner 612340.0\nyllcorner 4181260.0\n"
                     "cellsize 20.0\nNODATA_value -9999\n",
                     n, n);
  for (int r = 1; r <= n; ++r) {
    for (int c = 1; c <= n; ++c) {
      const int code = outside(r, c, n) ? -9999 : 1 + ((r / 37) * 13 + (c / 41)) % 1000;
      if (c > 1) out += ' ';
      talven::append_whole(out, code, 0);
    }
    out += '\n';
    file.flush_if_full();
  }
  file.commit();
}

template <class G>
double checksum(const G& g) {
  double sum = 0.0;
  for (const auto v : g.cells) sum += static_cast<double>(v);
  return sum;
}

int usage() {
  std::fputs("usage: grid_io_tool make-real|make-int FILE N | read-real|read-int FILE | "
             "write-real IN OUT\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string op = argv[1];
  try {
    if ((op == "make-real" || op == "make-int") && argc == 4) {
      const int n = std::atoi(argv[3]);
      if (n < 1 || n > talven::max_grid_dimension) return usage();
      const auto start = clock_type::now();
      if (op == "make-real") {
        make_real(argv[2], n);
      } else {
        make_int(argv[2], n);
      }
      std::printf("seconds %.3f\n", seconds_since(start));
    } else if (op == "read-real" && argc == 3) {
      const auto start = clock_type::now();
      const auto g = talven::read_real_grid(argv[2]);
      const double t = seconds_since(start);
      std::printf("seconds %.3f\nchecksum %.6f\n", t, checksum(g));
    } else if (op == "read-int" && argc == 3) {
      const auto start = clock_type::now();
      const auto g = talven::read_integer_grid(argv[2]);
      const double t = seconds_since(start);
      std::printf("seconds %.3f\nchecksum %.0f\n", t, checksum(g));
    } else if (op == "write-real" && argc == 4) {
      const auto g = talven::read_real_grid(argv[2]);
      const auto start = clock_type::now();
      talven::write_real_grid(g, argv[3]);
      std::printf("seconds %.3f\n", seconds_since(start));
    } else {
      return usage();
    }
  } catch (const talven::Error& e) {
    std::fprintf(stderr, "grid_io_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
