// One raster conversion per process, for the side-by-side comparison with
// gdal_translate in raster_io_vs_gdal.sh.
//
//   raster_io_tool make FILE N          write an N x N Float32 GeoTIFF (our sink)
//   raster_io_tool convert IN OUT H     read IN through a raster source in bands
//                                       of H rows, write OUT through the GeoTIFF
//                                       sink (and the input's SHA-256, as a run
//                                       does)
//   raster_io_tool convert-nohash IN OUT H   the same without the SHA-256
//   raster_io_tool compare A B          exit 0 when both rasters hold the same
//                                       header and cells
//
// Prints "seconds <t>" for the timed operation.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "data/error.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"

namespace {

using clock_type = std::chrono::steady_clock;

double seconds_since(clock_type::time_point start) {
  return std::chrono::duration<double>(clock_type::now() - start).count();
}

// A smooth field with values from about 0 to 2000 and a rim of no-data
// cells, like the grids of grid_io_tool.
void make(const std::string& path, int n) {
  talven::GridHeader h{n, n, 612340.0, 4181260.0, 20.0, -9999};
  auto sink = talven::RasterSink::create(path, talven::RasterFormat::gtiff, h, {});
  std::vector<double> row(static_cast<std::size_t>(n));
  for (int r = 1; r <= n; ++r) {
    for (int c = 1; c <= n; ++c) {
      const double dr = (r - 0.5 * n) / (0.5 * n);
      const double dc = (c - 0.5 * n) / (0.5 * n);
      row[c - 1] = dr * dr + dc * dc > 1.0
                       ? -9999.0
                       : 1000.0 + 700.0 * std::sin(r * 0.0123) * std::cos(c * 0.0071) +
                             0.001 * ((r * 7919 + c * 104729) % 1000);
    }
    sink->write_rows(r, 1, row.data());
  }
  sink->commit();
}

void convert(const std::string& in, const std::string& out, int height, bool hash) {
  talven::OpenOptions options;
  options.sha256 = hash;
  const auto source = talven::open_raster(in, talven::CellType::real, options);
  const talven::GridHeader& h = source->header();
  auto sink = talven::RasterSink::create(out, talven::RasterFormat::gtiff, h, source->georef());
  std::vector<double> band(static_cast<std::size_t>(height) * static_cast<std::size_t>(h.ncols));
  for (int first = 1; first <= h.nrows; first += height) {
    const int count = std::min(height, h.nrows - first + 1);
    source->read_rows(first, count, band.data());
    sink->write_rows(first, count, band.data());
  }
  sink->commit();
  if (hash) std::printf("sha256 %s\n", source->sha256().c_str());
}

bool same(const std::string& a, const std::string& b) {
  const auto ga = talven::read_real_raster(a);
  const auto gb = talven::read_real_raster(b);
  return ga.header == gb.header && ga.cells == gb.cells;
}

int usage() {
  std::fputs("usage: raster_io_tool make FILE N | convert[-nohash] IN OUT ROWS | compare A B\n",
             stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string op = argv[1];
  try {
    const auto start = clock_type::now();
    if (op == "make" && argc == 4) {
      make(argv[2], std::atoi(argv[3]));
    } else if ((op == "convert" || op == "convert-nohash") && argc == 5) {
      const int height = std::atoi(argv[4]);
      if (height < 1) return usage();
      convert(argv[2], argv[3], height, op == "convert");
    } else if (op == "compare" && argc == 4) {
      if (!same(argv[2], argv[3])) {
        std::fprintf(stderr, "raster_io_tool: %s and %s differ\n", argv[2], argv[3]);
        return 1;
      }
    } else {
      return usage();
    }
    std::printf("seconds %.3f\n", seconds_since(start));
  } catch (const talven::Error& e) {
    std::fprintf(stderr, "raster_io_tool: %s\n", e.what());
    return 1;
  }
  return 0;
}
