// Map pictures: the binning of a grid to the picture's pixels (band by band,
// on several threads), the colour of the smallest value, and axis labels.
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/grid.h"
#include "plot/map_picture.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

TEST(MapPicture, AxisLabelsArePlainCoordinates) {
  struct Case {
    double value;
    double step;
    const char* text;
  };
  const Case cases[] = {
      {5915200.0, 200.0, "5915200"},      // never 5.9152x10^6
      {4650000.0, 5000.0, "4650000"},
      {10000000.0, 1000000.0, "10000000"},
      {612500.0, 2500.0, "612500"},
      {1234567.25, 0.25, "1234567.25"},   // as many decimals as the step needs
      {12.0, 0.01, "12.00"},
      {0.5, 0.1, "0.5"},
      {-0.0, 10.0, "0"},
      {-1e-12, 0.5, "0.0"},
      {-250.0, 50.0, "-250"},
      {11.25, 0.05, "11.25"},             // degrees of a geographic system
  };
  for (const Case& c : cases) {
    EXPECT_EQ(axis_tick_label(c.value, c.step), c.text) << c.value << " step " << c.step;
  }
  double step = 0.0;
  const std::vector<double> ticks = nice_ticks(5915013.0, 5917480.0, 5, step);
  EXPECT_EQ(step, 500.0);
  EXPECT_EQ(ticks, (std::vector<double>{5915500.0, 5916000.0, 5916500.0, 5917000.0}));
}

// The scripts keep white for no-data; the smallest data value takes cyan,
// also where the log scale starts at it (gnuplot painted it white).
TEST(MapPicture, SmallestValueIsNotTheNoDataWhite) {
  struct Case {
    MapKind kind;
    bool classes;
    double smallest;
    double largest;
  };
  const Case cases[] = {
      {MapKind::psi, false, 0.001, 0.9},    // log, threshold below the smallest
      {MapKind::psi, false, 0.0, 0.9},      // log, threshold above it
      {MapKind::ssy, false, 0.5, 0.5},      // one value only
      {MapKind::param, false, 2.0, 40.0},   // linear
      {MapKind::lus, true, 1.0, 200.0},     // classes
  };
  for (const Case& c : cases) {
    const MapStyle style = map_style(c.kind, 0);
    const ColourScale scale = colour_scale(style, c.classes, c.smallest, c.largest);
    EXPECT_NE(value_colour(scale, c.smallest), 0xffffffu) << c.smallest;
    // Where the range starts at the smallest value, it takes the cyan stop.
    if (!style.logscale || style.threshold <= c.smallest) {
      EXPECT_EQ(value_colour(scale, c.smallest), 0x00ffffu) << c.smallest;
    }
    EXPECT_EQ(value_colour(scale, c.largest), c.largest > c.smallest ? 0xff0000u : 0x00ffffu);
  }
}

// 3000 rows of 20 cells into 10 x 30 bins: each bin covers 100 rows and two
// columns. Real cells: the row number, columns 0 and 1 no-data, column 2
// no-data in every second row, one data cell in the block of bin row 7 of
// the first two columns.
real_grid pattern_grid() {
  real_grid g;
  GridHeader h;
  h.ncols = 20;
  h.nrows = 3000;
  h.cellsize = 10.0;
  h.xllcorner = 500000.0;
  h.yllcorner = 4600000.0;
  g.reset(h);
  for (std::int32_t r = 1; r <= h.nrows; ++r) {
    for (std::int32_t c = 1; c <= h.ncols; ++c) {
      double v = r - 1;
      if (c <= 2 || (c == 3 && r % 2 == 0)) v = h.nodata_value;
      g.at(r, c) = v;
    }
  }
  g.at(750, 1) = 1234.0;
  return g;
}

TEST(MapPicture, RealBinsAreMeansOfTheCellsTheyCoverInAnyBands) {
  const real_grid g = pattern_grid();
  for (const std::int32_t band : {1, 7, 512, 3000}) {
    MapBins bins;
    bins.reset(10, 30, false);
    MapBinner binner(g.header, bins);
    for (std::int32_t row = 1; row <= g.header.nrows; row += band) {
      const std::int32_t count = std::min(band, g.header.nrows - row + 1);
      binner.add_rows(g.row_data(row), count);
    }
    binner.merge();
    for (std::int32_t b = 0; b < 30; ++b) {
      const double rows_mean = 100.0 * b + 49.5;
      const double first = bins.mean[static_cast<std::size_t>(b) * 10];
      if (b == 7) {
        EXPECT_EQ(first, 1234.0);  // one data cell is enough
      } else {
        EXPECT_TRUE(std::isnan(first)) << "bin row " << b;
      }
      // Column 2 has data in the odd rows of the grid (even from 0).
      EXPECT_DOUBLE_EQ(bins.mean[static_cast<std::size_t>(b) * 10 + 1],
                       (2.0 * rows_mean + (100.0 * b + 49.0)) / 3.0)
          << "bin row " << b;
      for (std::int32_t c = 2; c < 10; ++c) {
        EXPECT_DOUBLE_EQ(bins.mean[static_cast<std::size_t>(b) * 10 + static_cast<std::size_t>(c)],
                         rows_mean);
      }
    }
    EXPECT_EQ(bins.smallest, 0.0);
    EXPECT_EQ(bins.largest, 2999.0);
    EXPECT_EQ(bins.data_cells, 3000 * 18 - 1500 + 1);
  }
}

TEST(MapPicture, ClassBinsTakeTheMostFrequentCode) {
  // Each bin of 100 x 2 cells: 120 cells of code 1 + b % 3, 80 of code 9
  // (their mean would be another code's colour); bin row 4 has no data but
  // one cell of code 9 in its first bin.
  GridHeader h;
  h.ncols = 20;
  h.nrows = 3000;
  h.cellsize = 10.0;
  integer_grid g;
  g.reset(h);
  for (std::int32_t r = 1; r <= h.nrows; ++r) {
    const std::int32_t b = (r - 1) / 100;
    for (std::int32_t c = 1; c <= h.ncols; ++c) {
      g.at(r, c) = b == 4 ? h.nodata_value : ((r - 1) % 100 < 60 ? 1 + b % 3 : 9);
    }
  }
  g.at(450, 2) = 9;
  MapBins bins;
  bins.reset(10, 30, true);
  MapBinner binner(h, bins);
  for (std::int32_t row = 1; row <= h.nrows; row += 64) {
    binner.add_rows(g.row_data(row), std::min(64, h.nrows - row + 1));
  }
  binner.merge();
  for (std::int32_t b = 0; b < 30; ++b) {
    for (std::int32_t c = 0; c < 10; ++c) {
      const std::size_t i = static_cast<std::size_t>(b) * 10 + static_cast<std::size_t>(c);
      if (b == 4) {
        EXPECT_EQ(bins.filled[i], c == 0 ? 1 : 0) << c;
        if (c == 0) {
          EXPECT_EQ(bins.code[i], 9);
        }
      } else {
        ASSERT_EQ(bins.filled[i], 1);
        EXPECT_EQ(bins.code[i], 1 + b % 3) << "bin row " << b;
      }
    }
  }
  EXPECT_EQ(bins.class_cells.size(), 4u);
  EXPECT_EQ(bins.class_cells.at(9), 29 * 800 + 1);
}

// The same map read from an ESRI ASCII grid and from a GeoTIFF, on one and
// on two threads, band by band (512 rows at a time at most): the same bins
// as the whole grid put in the bins by hand.
TEST(MapPicture, RastersAreBinnedTheSameWhateverTheReading) {
  const real_grid g = pattern_grid();
  const GridHeader& h = g.header;
  test::TempDir dir;
  std::string text = fmt::format("ncols {}\nnrows {}\nxllcorner {}\nyllcorner {}\ncellsize {}\n"
                                 "NODATA_value {}\n",
                                 h.ncols, h.nrows, h.xllcorner, h.yllcorner, h.cellsize,
                                 h.nodata_value);
  std::vector<double> cells;
  for (std::int32_t r = 1; r <= h.nrows; ++r) {
    for (std::int32_t c = 1; c <= h.ncols; ++c) {
      text += fmt::format("{} ", g.at(r, c));
      cells.push_back(g.at(r, c));
    }
    text += '\n';
  }
  const std::string asc = dir.write("psi.asc", text);
  test::TestRaster tif(h.ncols, h.nrows, GDT_Float32, {cells}, {-9999.0});
  tif.gt = {h.xllcorner, h.cellsize, 0.0, h.yllcorner + h.cellsize * h.nrows, 0.0, -h.cellsize};
  tif.options = {"TILED=YES", "BLOCKXSIZE=16", "BLOCKYSIZE=16", "COMPRESS=DEFLATE"};
  test::make_raster(dir.file("psi.tif"), tif);

  const MapGeometry geometry = map_geometry(h, 1200);
  ASSERT_LT(geometry.bin_rows, h.nrows);  // the grid is reduced
  // By hand: each cell to the bin holding its centre.
  std::vector<double> sums(static_cast<std::size_t>(geometry.bin_cols) * geometry.bin_rows);
  std::vector<int> counts(sums.size());
  for (std::int32_t r = 0; r < h.nrows; ++r) {
    for (std::int32_t c = 0; c < h.ncols; ++c) {
      const double v = g.at(r + 1, c + 1);
      if (v == h.nodata_value) continue;
      const auto bx = static_cast<std::size_t>(std::floor((c + 0.5) * geometry.bin_cols / h.ncols));
      const auto by = static_cast<std::size_t>(std::floor((r + 0.5) * geometry.bin_rows / h.nrows));
      sums[by * static_cast<std::size_t>(geometry.bin_cols) + bx] += v;
      counts[by * static_cast<std::size_t>(geometry.bin_cols) + bx] += 1;
    }
  }
  struct Case {
    std::string raster;
    int threads;
  };
  const Case cases[] = {{asc, 1}, {asc, 2}, {dir.file("psi.tif"), 1}, {dir.file("psi.tif"), 2}};
  for (const Case& c : cases) {
    MapDescription map;
    MapGeometry got;
    const MapBins bins = bin_raster(c.raster, MapKind::psi, 0, 1200, c.threads, map, got);
    ASSERT_EQ(bins.cols, geometry.bin_cols);
    ASSERT_EQ(bins.rows, geometry.bin_rows);
    EXPECT_FALSE(bins.classes);
    EXPECT_EQ(map.header.nrows, h.nrows);
    for (std::size_t i = 0; i < sums.size(); ++i) {
      if (counts[i] == 0) {
        EXPECT_TRUE(std::isnan(bins.mean[i])) << c.raster << " bin " << i;
      } else {
        EXPECT_NEAR(bins.mean[i], sums[i] / counts[i], 1e-9) << c.raster << " bin " << i;
      }
    }
    EXPECT_EQ(bins.largest, 2999.0);
  }
}

}  // namespace
}  // namespace talven
