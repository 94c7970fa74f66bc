#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/error.h"
#include "data/grid_io.h"
#include "terrain/dem.h"
#include "terrain/fill.h"
#include "terrain/flow.h"
#include "terrain/slope.h"
#include "test_support.h"

namespace talven::terrain {
namespace {

// No-data in the fixtures below.
constexpr double X = -9999.0;
// Flow direction codes.
constexpr int E = 1, SE = 2, S = 4, SW = 8, W = 16, NW = 32, N = 64, NE = 128;

using Rows = std::vector<std::vector<double>>;

Dem make_dem(double cellsize, const Rows& rows) {
  Dem dem;
  dem.nrows = static_cast<std::int32_t>(rows.size());
  dem.ncols = static_cast<std::int32_t>(rows.front().size());
  dem.cellsize = cellsize;
  for (const auto& row : rows) {
    for (const double v : row) {
      dem.z.push_back(v == X ? 0.0 : v);
      dem.nodata.push_back(v == X ? 1 : 0);
    }
  }
  return dem;
}

// z = z0 + a x + b y on an nrows x ncols grid, x east and y north of the
// south-west cell centre.
Dem plane(std::int32_t nrows, std::int32_t ncols, double cellsize, double a, double b) {
  Rows rows(static_cast<std::size_t>(nrows), std::vector<double>(static_cast<std::size_t>(ncols)));
  for (std::int32_t r = 0; r < nrows; ++r) {
    for (std::int32_t c = 0; c < ncols; ++c) {
      rows[r][c] = 100.0 + a * cellsize * c + b * cellsize * (nrows - 1 - r);
    }
  }
  return make_dem(cellsize, rows);
}

std::vector<int> codes(const FlowRouting& routing) {
  return std::vector<int>(routing.direction.begin(), routing.direction.end());
}

// What every routing must give: each data cell's path stays on data cells,
// never climbs the filled model, and ends within the cell count at an
// outlet, which is an edge cell of the data; the contributing cells of the
// outlets add up to the data cells.
void expect_sound_routing(const Dem& filled, const FlowRouting& routing) {
  const std::size_t cells = filled.cell_count();
  const auto nc = static_cast<std::size_t>(filled.ncols);
  std::size_t data = 0;
  std::uint64_t outlet_sum = 0;
  const std::vector<std::uint32_t> count = contributing_cells(filled, routing.direction);
  for (std::size_t i = 0; i < cells; ++i) {
    if (!filled.is_data(i)) {
      EXPECT_EQ(routing.direction[i], 0) << "no-data cell " << i;
      EXPECT_EQ(count[i], 0u);
      continue;
    }
    ++data;
    std::size_t c = i;
    std::size_t steps = 0;
    while (routing.direction[c] != 0) {
      const int k = d8_index(routing.direction[c]);
      const auto r = static_cast<std::int32_t>(c / nc) + d8_row_step[k];
      const auto col = static_cast<std::int32_t>(c % nc) + d8_col_step[k];
      ASSERT_TRUE(r >= 0 && r < filled.nrows && col >= 0 && col < filled.ncols) << "cell " << c;
      const std::size_t next = static_cast<std::size_t>(r) * nc + static_cast<std::size_t>(col);
      ASSERT_TRUE(filled.is_data(next)) << "cell " << c << " drains into no-data";
      ASSERT_LE(filled.z[next], filled.z[c]) << "cell " << c << " drains uphill";
      c = next;
      ASSERT_LE(++steps, cells) << "the path from cell " << i << " does not end";
    }
    const auto r = static_cast<std::int32_t>(c / nc);
    const auto col = static_cast<std::int32_t>(c % nc);
    bool edge = r == 0 || col == 0 || r == filled.nrows - 1 || col == filled.ncols - 1;
    for (int k = 0; k < 8 && !edge; ++k) {
      const std::size_t j = static_cast<std::size_t>(r + d8_row_step[k]) * nc +
                            static_cast<std::size_t>(col + d8_col_step[k]);
      edge = !filled.is_data(j);
    }
    EXPECT_TRUE(edge) << "the path from cell " << i << " ends inside the data at cell " << c;
    if (c == i) outlet_sum += count[i];
  }
  EXPECT_EQ(outlet_sum, data);
}

TEST(HornSlope, PlanesAndEdges) {
  // A plane rising 0.3 east and 0.4 north: 0.5 everywhere, except at the
  // four corners, where gdaldem's edge rule (the column itself beyond the
  // map on the first and last rows) halves the east gradient.
  const double corner = std::sqrt(0.15 * 0.15 + 0.4 * 0.4);
  const Dem dem = plane(4, 5, 10.0, 0.3, 0.4);
  const std::vector<double> s = horn_slope(dem, X);
  for (std::int32_t r = 0; r < 4; ++r) {
    for (std::int32_t c = 0; c < 5; ++c) {
      const bool is_corner = (r == 0 || r == 3) && (c == 0 || c == 4);
      EXPECT_NEAR(s[r * 5 + c], is_corner ? corner : 0.5, 1e-12) << r << "," << c;
    }
  }
  struct Case {
    const char* name;
    Dem dem;
    std::vector<double> expected;
  };
  const Case cases[] = {
      // One row and one column: the line's own gradient at every cell.
      {"one row", make_dem(10.0, {{5, 4, 3, 2, 3}}), {0.1, 0.1, 0.1, 0.0, 0.1}},
      {"one column", make_dem(2.0, {{1}, {2}, {4}}), {0.5, 0.75, 1.0}},
      {"one cell", make_dem(2.0, {{7}}), {0.0}},
      // A no-data neighbour takes the centre's elevation: at the centre,
      // east = 2, p = ((3 + 2 x 2 + 3) - (1 + 2 x 1 + 1)) / 8 = 0.75, q = 0.
      {"no-data neighbour", make_dem(1.0, {{1, 2, 3}, {1, 2, X}, {1, 2, 3}}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<double> got = horn_slope(c.dem, X);
    if (c.expected.empty()) {
      EXPECT_NEAR(got[4], 0.75, 1e-12);
      EXPECT_EQ(got[5], X);
      continue;
    }
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.expected[i], 1e-12) << i;
  }
}

// Our slope against gdaldem's on DEMs with relief and no-data cells at
// corners, edges and inside, edge cells included.
TEST(HornSlope, EqualsGdaldemSlopePercentOverHundred) {
  if (std::system("command -v gdaldem > /dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdaldem is not installed";
  }
  struct Case {
    int nrows, ncols;
    double cellsize;
    std::vector<std::pair<int, int>> holes;
  };
  const Case cases[] = {
      {23, 31, 12.5, {{0, 0}, {0, 7}, {5, 0}, {22, 30}, {10, 10}, {10, 11}, {11, 10}, {22, 4}}},
      {2, 6, 3.0, {}},
      {6, 2, 3.0, {{5, 1}}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(fmt::format("{} x {}", k.nrows, k.ncols));
    test::TempDir dir;
    std::string text = fmt::format(
        "ncols {}\nnrows {}\nxllcorner 500000\nyllcorner 4000000\ncellsize {}\n"
        "NODATA_value -9999\n",
        k.ncols, k.nrows, k.cellsize);
    for (int r = 0; r < k.nrows; ++r) {
      for (int c = 0; c < k.ncols; ++c) {
        bool hole = false;
        for (const auto& [hr, hc] : k.holes) hole = hole || (hr == r && hc == c);
        const double z = 250.0 + 40.0 * std::sin(0.31 * c) * std::cos(0.23 * r) + 1.7 * r -
                         0.9 * c + 0.05 * r * c;
        text += hole ? std::string("-9999") : fmt::format("{:.3f}", z);
        text += c + 1 < k.ncols ? " " : "\n";
      }
    }
    const std::string dem_path = dir.write("dem.asc", text);
    const std::string gdal_path = dir.file("slope.asc");
    const std::string command = "gdaldem slope -p -compute_edges -q -of AAIGrid '" + dem_path +
                                "' '" + gdal_path + "' > /dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
    const real_grid gdal = read_real_grid(gdal_path);
    real_grid input = read_real_grid(dem_path);
    Dem dem;
    dem.ncols = input.ncols();
    dem.nrows = input.nrows();
    dem.cellsize = input.header.cellsize;
    for (const double v : input.cells) dem.nodata.push_back(v == X ? 1 : 0);
    dem.z = std::move(input.cells);
    const std::vector<double> ours = horn_slope(dem, X);
    ASSERT_EQ(gdal.cells.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
      if (dem.nodata[i]) {
        EXPECT_TRUE(is_nodata(gdal.cells[i], gdal.header.nodata_value)) << i;
        EXPECT_EQ(ours[i], X);
        continue;
      }
      // gdaldem rounds the elevations (below 300 here) to single precision,
      // 2^-24 of their size, and Horn's weights add up to at most 3 x 8.
      const double tolerance = 3.0 * 300.0 * 0x1p-24 / k.cellsize + 1e-6 * ours[i];
      EXPECT_NEAR(ours[i], gdal.cells[i] / 100.0, tolerance)
          << "row " << i / dem.ncols + 1 << ", column " << i % dem.ncols + 1;
    }
  }
}

TEST(FillAndRoute, KnownDirectionsAndFill) {
  struct Case {
    const char* name;
    Dem dem;
    std::vector<int> direction;
    std::uint64_t filled_cells;
    double fill_volume;
    std::uint64_t flat_cells;
    std::vector<double> filled;  // empty: unchanged
  };
  const Case cases[] = {
      // A closed pit inside a rim, spilling through the low cell of the
      // southern edge. The pit is raised to the rim's 6; the cells of the
      // 3 x 3 flat with no lower neighbour drain one step closer to the
      // row beside the spill (of two such neighbours, the first from east
      // clockwise).
      {"closed pit",
       make_dem(10.0, {{9, 9, 9, 9, 9},  //
                       {9, 6, 6, 6, 9},
                       {9, 6, 2, 6, 9},
                       {9, 6, 6, 6, 9},
                       {9, 9, 3, 9, 9}}),
       {SE, S, S, S, SW,  //
        E, SE, SE, S, W,  //
        E, SE, SE, S, W,  //
        E, SE, S, SW, W,  //
        NE, E, 0, W, NW},
       1, 400.0, 6,
       {9, 9, 9, 9, 9, 9, 6, 6, 6, 9, 9, 6, 6, 6, 9, 9, 6, 6, 6, 9, 9, 9, 3, 9, 9}},
      // The pit cell at 0.5 is raised to the outlet's 1 and queued at that
      // level while the lowest seed waiting is the corner at 10; the 2 it
      // reaches must still be taken before the corner, so that the 5 drains
      // through it and the pit to the outlet and keeps its elevation (it
      // was once raised to the corner's 10).
      {"reached below the next seed",
       make_dem(10.0, {{20, 1, 20, 20, 20},  //
                       {20, 0.5, 20, 20, 20},
                       {20, 20, 2, 20, 20},
                       {20, 20, 20, 5, 20},
                       {20, 20, 20, 20, 10}}),
       {E, 0, W, 0, 0,    //
        E, N, W, SW, 0,   //
        NE, N, NW, W, SW,  //
        0, NE, N, NW, W,   //
        0, 0, NE, N, NW},
       1, 50.0, 1,
       {20, 1, 20, 20, 20, 20, 1, 20, 20, 20, 20, 20, 2, 20, 20, 20, 20, 20, 5, 20, 20, 20, 20,
        20, 10}},
      // A plane sinking towards the south-east: diagonal flow.
      {"diagonal",
       make_dem(5.0, {{8, 7, 6, 5}, {7, 6, 5, 4}, {6, 5, 4, 3}}),
       {SE, SE, SE, S, SE, SE, SE, S, E, E, E, 0},
       0, 0.0, 0, {}},
      // Ties: east before south, west before north, and a cardinal step
      // over a diagonal of the same slope is impossible, so only equal
      // cardinal drops tie.
      {"tie east south",
       make_dem(1.0, {{9, 9, 9}, {9, 5, 4}, {9, 4, 9}}),
       {SE, S, S, E, E, 0, E, 0, W},
       0, 0.0, 0, {}},
      {"tie west north",
       make_dem(1.0, {{9, 4, 9}, {4, 5, 9}, {9, 9, 9}}),
       {E, 0, W, 0, W, W, N, N, NW},
       0, 0.0, 0, {}},
      // A perfect flat: the edge cells are outlets, each inner cell drains
      // to the first edge cell beside it from east clockwise.
      {"flat",
       make_dem(1.0, {{3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}, {3, 3, 3, 3, 3}}),
       {0, 0, 0, 0, 0,    //
        0, SW, NW, E, 0,  //
        0, SE, SE, E, 0,  //
        0, 0, 0, 0, 0},
       0, 0.0, 6, {}},
      // A cone around a no-data hole: the hole's neighbours are outlets.
      {"no-data hole",
       make_dem(1.0, {{2, 2, 2, 2, 2}, {2, 1, 1, 1, 2}, {2, 1, X, 1, 2}, {2, 1, 1, 1, 2},
                      {2, 2, 2, 2, 2}}),
       {SE, S, S, S, SW,  //
        E, 0, 0, 0, W,    //
        E, 0, 0, 0, W,    //
        E, 0, 0, 0, W,    //
        NE, N, N, N, NW},
       0, 0.0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dem dem = c.dem;
    const FlowRouting routing = fill_and_route(dem);
    EXPECT_EQ(codes(routing), c.direction);
    EXPECT_EQ(routing.filled_cells, c.filled_cells);
    EXPECT_DOUBLE_EQ(routing.fill_volume, c.fill_volume);
    EXPECT_EQ(routing.flat_cells, c.flat_cells);
    EXPECT_EQ(dem.z, c.filled.empty() ? c.dem.z : c.filled);
    expect_sound_routing(dem, routing);
  }
}

// The filled model by its definition, slowly: a cell's filled elevation is
// the lowest, over the paths from it to an edge cell of the data, of the
// highest elevation on the path (its own included).
std::vector<double> filled_by_definition(const Dem& dem) {
  const auto nc = static_cast<std::size_t>(dem.ncols);
  std::vector<double> w(dem.z.size(), HUGE_VAL);
  auto edge = [&](std::size_t i) {
    const auto r = static_cast<std::int32_t>(i / nc);
    const auto c = static_cast<std::int32_t>(i % nc);
    if (r == 0 || c == 0 || r == dem.nrows - 1 || c == dem.ncols - 1) return true;
    for (int k = 0; k < 8; ++k) {
      if (!dem.is_data(static_cast<std::size_t>(r + d8_row_step[k]) * nc +
                       static_cast<std::size_t>(c + d8_col_step[k]))) {
        return true;
      }
    }
    return false;
  };
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (dem.is_data(i) && edge(i)) w[i] = dem.z[i];
  }
  for (bool changed = true; changed;) {
    changed = false;
    for (std::size_t i = 0; i < w.size(); ++i) {
      if (!dem.is_data(i)) continue;
      const auto r = static_cast<std::int32_t>(i / nc);
      const auto c = static_cast<std::int32_t>(i % nc);
      for (int k = 0; k < 8; ++k) {
        const std::int32_t rr = r + d8_row_step[k];
        const std::int32_t cc = c + d8_col_step[k];
        if (rr < 0 || rr >= dem.nrows || cc < 0 || cc >= dem.ncols) continue;
        const std::size_t j = static_cast<std::size_t>(rr) * nc + static_cast<std::size_t>(cc);
        if (!dem.is_data(j)) continue;
        const double through = std::max(dem.z[i], w[j]);
        if (through < w[i]) {
          w[i] = through;
          changed = true;
        }
      }
    }
  }
  return w;
}

// Random surfaces full of pits and flats, with negative elevations, both
// zeros, and no-data: the fill is the filled model by its definition, and
// every path drains to the edge of the data.
TEST(FillAndRoute, RandomSurfacesDrain) {
  std::mt19937 engine(20240611);
  for (int trial = 0; trial < 120; ++trial) {
    SCOPED_TRACE(trial);
    const int nrows = 1 + static_cast<int>(engine() % 30);
    const int ncols = 1 + static_cast<int>(engine() % 30);
    // Few levels (many flats) and many (slopes climbed above the flood's
    // level, beside lower cells not reached yet).
    const int levels = 1 + static_cast<int>(engine() % (trial % 4 < 2 ? 6 : 40));
    const bool holes = trial % 2 == 1;
    Rows rows(nrows, std::vector<double>(ncols));
    for (auto& row : rows) {
      for (double& v : row) {
        const int level = static_cast<int>(engine() % levels) - levels / 2;
        v = level == 0 && engine() % 2 == 0 ? -0.0 : 0.5 * level;
        if (holes && engine() % 9 == 0) v = X;
      }
    }
    rows[0][0] = 0.0;  // at least one data cell
    Dem dem = make_dem(2.0, rows);
    const Dem original = dem;
    const std::vector<double> expected = filled_by_definition(dem);
    const FlowRouting routing = fill_and_route(dem);
    for (std::size_t i = 0; i < dem.z.size(); ++i) {
      if (dem.is_data(i)) {
        EXPECT_EQ(dem.z[i], expected[i]) << i;
      }
    }
    expect_sound_routing(dem, routing);
    // Filled in strips of any height: regions started by every cell of
    // the strips' inner rows, then raised to their spill elevations.
    for (const std::int32_t height : {1, 2, 3, 7}) {
      SCOPED_TRACE(fmt::format("strips of {} rows", height));
      Dem strips = original;
      const FillSummary fill = fill_depressions(strips, 2, height);
      for (std::size_t i = 0; i < strips.z.size(); ++i) {
        if (strips.is_data(i)) {
          EXPECT_EQ(strips.z[i], expected[i]) << i;
        }
      }
      EXPECT_EQ(fill.filled_cells, routing.filled_cells);
      EXPECT_EQ(fill.fill_volume, routing.fill_volume);
    }
  }
}

TEST(ContributingCells, RefusesCycles) {
  Dem dem = make_dem(1.0, {{1, 1}, {1, 1}});
  // East, south, west, north around the square.
  EXPECT_THROW(contributing_cells(dem, {E, S, N, W}), Error);
  EXPECT_THROW(contributing_cells(dem, {N, 0, 0, 0}), Error);  // off the map
}

// Ddn on planes and valleys with channels by contributing area.
TEST(Ddn, KnownLengths) {
  struct Case {
    const char* name;
    Dem dem;
    double channel_area;
    std::vector<std::uint32_t> cells;  // empty: not checked
    std::vector<double> ddn;
    std::uint64_t channel_cells;
    std::uint64_t unreached;
  };
  const Case cases[] = {
      // A plane falling 0.1 to the south: every column drains south, and
      // the southern row, draining 4 cells each, is the channel.
      {"tilted plane", plane(4, 3, 10.0, 0.0, 0.1), 400.0,
       {1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4},
       {30, 30, 30, 20, 20, 20, 10, 10, 10, 0, 0, 0}, 3, 0},
      // A V-shaped valley whose floor (column 3) falls south: the flanks
      // drain across to the floor, 7 cells join the floor on each row.
      {"V valley",
       [] {
         Rows rows(4, std::vector<double>(7));
         for (int r = 0; r < 4; ++r) {
           for (int c = 0; c < 7; ++c) rows[r][c] = 10.0 * std::abs(c - 3) + 1.0 * (3 - r);
         }
         return make_dem(20.0, rows);
       }(),
       7 * 400.0,
       {1, 2, 3, 7, 3, 2, 1, 1, 2, 3, 14, 3, 2, 1, 1, 2, 3, 21, 3, 2, 1, 1, 2, 3, 28, 3, 2, 1},
       {60, 40, 20, 0, 20, 40, 60, 60, 40, 20, 0, 20, 40, 60,
        60, 40, 20, 0, 20, 40, 60, 60, 40, 20, 0, 20, 40, 60},
       4, 0},
      // A diagonal path: sqrt(2) cell sizes a step.
      {"diagonal", make_dem(5.0, {{8, 7, 6, 5}, {7, 6, 5, 4}, {6, 5, 4, 3}}), 12 * 25.0, {},
       {10 * std::sqrt(2.0) + 5, 10 * std::sqrt(2.0), 5 * std::sqrt(2.0) + 5, 10,
        5 * std::sqrt(2.0) + 10, 5 * std::sqrt(2.0) + 5, 5 * std::sqrt(2.0), 5, 15, 10, 5, 0},
       1, 0},
      // No channel is reached before the no-data hole: each path ends at
      // the hole's ring, which has no direction; every cell is unreached.
      {"no-data hole",
       make_dem(1.0, {{2, 2, 2, 2, 2}, {2, 1, 1, 1, 2}, {2, 1, X, 1, 2}, {2, 1, 1, 1, 2},
                      {2, 2, 2, 2, 2}}),
       1000.0, {},
       {std::sqrt(2.0), 1, 1, 1, std::sqrt(2.0), 1, 0, 0, 0, 1, 1, 0, X, 0, 1,
        1, 0, 0, 0, 1, std::sqrt(2.0), 1, 1, 1, std::sqrt(2.0)},
       0, 24},
      // One row draining west to east along a 5 m cell line; the channel
      // starts where 3 cells have joined.
      {"one row", make_dem(5.0, {{9, 8, 7, 6, 5}}), 75.0, {1, 2, 3, 4, 5},
       {10, 5, 0, 0, 0}, 3, 0},
      {"one column", make_dem(5.0, {{9}, {8}, {7}, {6}, {5}}), 75.0, {1, 2, 3, 4, 5},
       {10, 5, 0, 0, 0}, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Dem dem = c.dem;
    const FlowRouting routing = fill_and_route(dem);
    const std::vector<std::uint32_t> cells = contributing_cells(dem, routing.direction);
    if (!c.cells.empty()) {
      EXPECT_EQ(cells, c.cells);
    }
    const std::vector<std::uint8_t> channel = channels_by_area(dem, cells, c.channel_area);
    std::vector<double> ddn;
    const DdnSummary summary = ddn_lengths(dem, routing.direction, channel, X, ddn);
    ASSERT_EQ(ddn.size(), c.ddn.size());
    for (std::size_t i = 0; i < ddn.size(); ++i) EXPECT_NEAR(ddn[i], c.ddn[i], 1e-9) << i;
    EXPECT_EQ(summary.channel_cells, c.channel_cells);
    EXPECT_EQ(summary.unreached, c.unreached);
  }
}

TEST(CheckDem, RefusesWhatTheFunctionsCannotTake) {
  struct Case {
    const char* name;
    Dem dem;
    const char* fragment;
  };
  Dem nan_cell = make_dem(1.0, {{1, 2}, {3, 4}});
  nan_cell.z[3] = std::nan("");
  Dem short_z = make_dem(1.0, {{1, 2}, {3, 4}});
  short_z.z.pop_back();
  Dem zero_cell = make_dem(1.0, {{1, 2}});
  zero_cell.cellsize = 0.0;
  const Case cases[] = {
      {"all no-data", make_dem(1.0, {{X, X}, {X, X}}), "no data cell"},
      {"not finite", nan_cell, "row 2, column 2: the elevation is not a finite number"},
      {"sizes", short_z, "3 elevations"},
      {"cell size", zero_cell, "cell size 0"},
      {"empty", Dem{}, "holds no cell"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    try {
      check_dem(c.dem);
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  EXPECT_EQ(check_dem(make_dem(1.0, {{1, X}, {3, 4}})), 3u);
}

}  // namespace
}  // namespace talven::terrain
