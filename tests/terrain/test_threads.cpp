// The terrain functions and the prepare command on several threads: the
// same bytes as on one, the same first fault, and a stop still seen.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/error.h"
#include "data/raster_source.h"
#include "data/stop.h"
#include "terrain/dem.h"
#include "terrain/fill.h"
#include "terrain/flow.h"
#include "terrain/slope.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

const int thread_counts[] = {2, 3, 7};

// Rolling ground in whole quarter metres (ties, flats and pits), a plateau,
// a flat-floored pit and no-data holes: a disc, a block on the north-east
// corner and single cells about 1 % of them. Raw mt19937 outputs are the
// same on every platform, so the model is too.
struct ModelCell {
  double z;
  bool hole;
};
// Where the plateau, the pit and the disc start (top left, and centre).
struct Features {
  int plateau_row, plateau_col, pit_row, pit_col, disc_row, disc_col;
};
Features scaled_features(int nrows, int ncols) {
  return {nrows / 5, ncols / 2, 3 * nrows / 4, ncols / 5, nrows / 2, ncols / 2};
}
template <class Cell>
void rolling_model(int nrows, int ncols, std::uint32_t seed, const Features& f, Cell cell) {
  std::mt19937 noise(seed);
  const auto wave = [](int v, int period) {
    const int p = ((v % period) + period) % period;
    return p < period / 2 ? p : period - p;
  };
  for (int r = 0; r < nrows; ++r) {
    for (int c = 0; c < ncols; ++c) {
      const long quarters = 1600 + wave(7 * c + 3 * r, 200) + wave(5 * r - 2 * c, 150) +
                            (r + c) / 4 + static_cast<long>(noise() % 9);
      double z = 0.25 * static_cast<double>(quarters);
      const bool random_hole = noise() % 97 == 0;
      if (r >= f.plateau_row && r < f.plateau_row + 60 && c >= f.plateau_col &&
          c < f.plateau_col + 80) {
        z = 520.0;  // a plateau
      }
      if (r >= f.pit_row && r < f.pit_row + 50 && c >= f.pit_col && c < f.pit_col + 80) {
        z = 300.0;  // a flat-floored pit
      }
      const int dr = r - f.disc_row;
      const int dc = c - f.disc_col;
      const bool disc = dr * dr + dc * dc < 900;
      const bool corner = r < 40 && c >= ncols - 40;
      cell(r, c, ModelCell{z, disc || corner || random_hole});
    }
  }
}

terrain::Dem model_dem(int nrows, int ncols, std::uint32_t seed) {
  terrain::Dem dem;
  dem.nrows = nrows;
  dem.ncols = ncols;
  dem.cellsize = 10.0;
  rolling_model(nrows, ncols, seed, scaled_features(nrows, ncols), [&](int, int, ModelCell m) {
    dem.z.push_back(m.hole ? 0.0 : m.z);
    dem.nodata.push_back(m.hole ? 1 : 0);
  });
  return dem;
}

// Everything the terrain functions give for a model on a number of threads.
struct TerrainResults {
  std::vector<double> slope;
  std::vector<double> filled;
  terrain::FlowRouting routing;
  std::vector<std::uint32_t> cells;
  std::vector<std::uint8_t> channel;
  terrain::DdnSummary summary;
  std::vector<double> ddn;
};

TerrainResults run_terrain(terrain::Dem dem, int threads) {
  TerrainResults out;
  out.slope = terrain::horn_slope(dem, -9999.0, threads);
  out.routing = terrain::fill_and_route(dem, threads);
  out.filled = dem.z;
  out.cells = terrain::contributing_cells(dem, out.routing.direction, threads);
  out.channel = terrain::channels_by_area(dem, out.cells, 2000.0, threads);
  out.summary =
      terrain::ddn_lengths(dem, out.routing.direction, out.channel, -9999.0, out.ddn, threads);
  return out;
}

// Rolling models of several shapes (one column; narrow and tall; wide; one
// row) give every function the same results, to the bit, on any number of
// threads as on one.
TEST(TerrainThreads, SameResultsForAnyThreadCount) {
  const struct {
    int nrows, ncols;
  } shapes[] = {{40000, 1}, {900, 37}, {330, 420}, {1, 30000}};
  for (const auto& shape : shapes) {
    SCOPED_TRACE(fmt::format("{} x {}", shape.nrows, shape.ncols));
    const terrain::Dem dem = model_dem(shape.nrows, shape.ncols, 7);
    const TerrainResults one = run_terrain(dem, 1);
    if (shape.nrows > 2 && shape.ncols > 2) {
      ASSERT_GT(one.routing.filled_cells, 0u);
      ASSERT_GT(one.routing.flat_cells, 0u);
      ASSERT_GT(one.summary.channel_cells, 0u);
    }
    for (const int threads : thread_counts) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      const TerrainResults many = run_terrain(dem, threads);
      // Bit patterns: EXPECT_EQ on doubles would take -0 for 0.
      const auto bits = [](const std::vector<double>& v) {
        std::vector<std::uint64_t> b(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<std::uint64_t>(v[i]);
        return b;
      };
      EXPECT_EQ(bits(many.slope), bits(one.slope));
      EXPECT_EQ(bits(many.filled), bits(one.filled));
      EXPECT_EQ(many.routing.direction, one.routing.direction);
      EXPECT_EQ(many.routing.filled_cells, one.routing.filled_cells);
      EXPECT_EQ(std::bit_cast<std::uint64_t>(many.routing.fill_volume),
                std::bit_cast<std::uint64_t>(one.routing.fill_volume));
      EXPECT_EQ(many.routing.flat_cells, one.routing.flat_cells);
      EXPECT_EQ(many.routing.outlets, one.routing.outlets);
      EXPECT_EQ(many.cells, one.cells);
      EXPECT_EQ(many.channel, one.channel);
      EXPECT_EQ(bits(many.ddn), bits(one.ddn));
      EXPECT_EQ(many.summary.channel_cells, one.summary.channel_cells);
      EXPECT_EQ(many.summary.unreached, one.summary.unreached);
      EXPECT_EQ(many.summary.max_length, one.summary.max_length);
    }
  }
}

// Rows told final while the lengths are still being found hold their final
// bits from then on: a snapshot of them taken at each call is the whole
// result; the counts told grow to the last row.
TEST(TerrainThreads, LengthsToldFinalStayFinal) {
  terrain::Dem dem = model_dem(330, 420, 5);
  const TerrainResults one = run_terrain(dem, 1);
  dem.z = one.filled;
  const auto ncols = static_cast<std::size_t>(dem.ncols);
  for (const int threads : {1, 3, 7}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    std::vector<double> ddn;
    std::vector<double> snapshot(dem.cell_count(), 0.5);
    std::vector<std::int32_t> told;
    terrain::ddn_lengths(dem, one.routing.direction, one.channel, -9999.0, ddn, threads,
                         [&](std::int32_t rows) {
                           const std::size_t from =
                               told.empty() ? 0 : static_cast<std::size_t>(told.back()) * ncols;
                           told.push_back(rows);
                           terrain::read_final_rows(ddn, from,
                                                    static_cast<std::size_t>(rows) * ncols - from,
                                                    snapshot.data() + from);
                         });
    ASSERT_FALSE(told.empty());
    // The rows are told in as many calls as the order in which the ranges
    // end gives: a single one when the first range ends last, as a busy
    // machine may have it, so the count of calls is not checked.
    EXPECT_TRUE(std::is_sorted(told.begin(), told.end()));
    EXPECT_EQ(std::adjacent_find(told.begin(), told.end()), told.end());
    EXPECT_EQ(told.back(), dem.nrows);
    for (std::size_t i = 0; i < ddn.size(); ++i) {
      ASSERT_EQ(std::bit_cast<std::uint64_t>(snapshot[i]), std::bit_cast<std::uint64_t>(ddn[i]))
          << "cell " << i;
    }
    EXPECT_EQ(ddn, one.ddn);
  }
}

// A rolling model filled in strips of any height is the model filled in
// one strip (a single priority flood), to the bit, with the same count of
// raised cells and the same volume.
TEST(TerrainThreads, StripsOfAnyHeightFillAsOne) {
  const terrain::Dem dem = model_dem(330, 420, 11);
  terrain::Dem whole = dem;
  const terrain::FillSummary one = terrain::fill_depressions(whole, 1, dem.nrows);
  ASSERT_GT(one.filled_cells, 1000u);
  const auto bits = [](const std::vector<double>& v) {
    std::vector<std::uint64_t> b(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) b[i] = std::bit_cast<std::uint64_t>(v[i]);
    return b;
  };
  for (const std::int32_t height : {1, 2, 5, 64, 0}) {
    SCOPED_TRACE(fmt::format("strips of {} rows", height));
    terrain::Dem strips = dem;
    const terrain::FillSummary fill = terrain::fill_depressions(strips, 3, height);
    EXPECT_EQ(bits(strips.z), bits(whole.z));
    EXPECT_EQ(fill.filled_cells, one.filled_cells);
    EXPECT_EQ(std::bit_cast<std::uint64_t>(fill.fill_volume),
              std::bit_cast<std::uint64_t>(one.fill_volume));
  }
}

// A fault in several ranges of rows: the one named is the first in row
// order, as on one thread, whichever thread meets which first.
TEST(TerrainThreads, FirstFaultInRowOrder) {
  const int nrows = 900;
  // 442 rows a range: faults at the end of the first range and at the start
  // of the next two, so that the later ones are likely met first.
  const int ncols = 37;
  // Each call ten times: which range meets its fault first varies.
  const auto expect_cell = [](const auto& call, long row, long col, const char* cause) {
    for (const int threads : {1, 2, 3, 7, 2, 3, 7, 2, 3, 7, 2, 3, 7, 2, 3, 7, 2, 3, 7, 2, 3, 7,
                              2, 3, 7, 2, 3, 7, 2, 3, 7}) {
      SCOPED_TRACE(fmt::format("{} threads", threads));
      try {
        call(threads);
        ADD_FAILURE() << "no error";
      } catch (const Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(fmt::format("row {}, column {}: {}", row, col, cause)),
                  std::string::npos)
            << what;
      }
    }
  };

  terrain::Dem steep = model_dem(nrows, ncols, 3);
  steep.nodata.assign(steep.z.size(), 0);
  for (const int r : {886, 446, 440}) {
    steep.z[static_cast<std::size_t>(r) * ncols + 10] = 1e308;
    steep.z[static_cast<std::size_t>(r) * ncols + 11] = -1e308;
  }
  // The first window that holds one: row 439, column 9 (from 0).
  expect_cell([&](int threads) { terrain::horn_slope(steep, -9999.0, threads); }, 440, 10,
              "the slope gradient overflows");

  // Directions: all south, the last row east to the corner, which is the
  // outlet; pairs of cells pointing at each other in rows 886, 444 and 441
  // (from 0).
  terrain::Dem flat = model_dem(nrows, ncols, 3);
  flat.nodata.clear();
  std::vector<std::uint8_t> dir(flat.cell_count(), 4);
  for (int c = 0; c < ncols; ++c) dir[static_cast<std::size_t>(nrows - 1) * ncols + c] = 1;
  dir.back() = 0;
  for (const int r : {886, 444, 441}) {
    dir[static_cast<std::size_t>(r) * ncols + 20] = 1;   // east
    dir[static_cast<std::size_t>(r) * ncols + 21] = 16;  // west
  }
  expect_cell([&](int threads) { terrain::contributing_cells(flat, dir, threads); }, 442, 21,
              "the flow directions form a closed loop");
  const std::vector<std::uint8_t> channel(flat.cell_count(), 0);
  std::vector<double> ddn;
  // Cells above the loop drain into it: the first is the loop's column in
  // the first row.
  expect_cell([&](int threads) { terrain::ddn_lengths(flat, dir, channel, -1.0, ddn, threads); },
              1, 21, "the flow path from this cell never ends");

  // A direction off the data, in two ranges.
  std::vector<std::uint8_t> off = std::vector<std::uint8_t>(flat.cell_count(), 4);
  for (int c = 0; c < ncols; ++c) off[static_cast<std::size_t>(nrows - 1) * ncols + c] = 0;
  off[static_cast<std::size_t>(443) * ncols] = 16;  // west, off the map
  off[static_cast<std::size_t>(440) * ncols] = 32;  // north-west, off the map
  expect_cell([&](int threads) { terrain::contributing_cells(flat, off, threads); }, 441, 1,
              "the flow direction points off the map");
}

// A stop asked for before or while they run ends every function with a
// cancel, on any number of threads, and leaves no thread behind.
TEST(TerrainThreads, StopIsSeen) {
  terrain::Dem dem = model_dem(700, 300, 5);
  const TerrainResults done = run_terrain(dem, 1);
  struct Cleared {
    ~Cleared() { clear_stop_request(); }
  } cleared;
  request_stop();
  for (const int threads : {1, 3, 7}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    const auto expect_cancel = [](const auto& call) {
      try {
        call();
        ADD_FAILURE() << "not cancelled";
      } catch (const Error& e) {
        EXPECT_EQ(e.kind(), ErrorKind::cancelled) << e.what();
      }
    };
    expect_cancel([&] { terrain::horn_slope(dem, -9999.0, threads); });
    expect_cancel([&] {
      terrain::Dem copy = dem;
      terrain::fill_and_route(copy, threads);
    });
    terrain::Dem filled = dem;
    filled.z = done.filled;
    expect_cancel([&] { terrain::contributing_cells(filled, done.routing.direction, threads); });
    expect_cancel([&] { terrain::channels_by_area(filled, done.cells, 2000.0, threads); });
    std::vector<double> ddn;
    expect_cancel([&] {
      terrain::ddn_lengths(filled, done.routing.direction, done.channel, -9999.0, ddn, threads);
    });
  }
}

// The model of the command's tests: 530 rows of 520 cells of 10 m, as an
// ESRI ASCII grid.
const Features command_features{100, 300, 400, 100, 250, 250};
std::string command_model() {
  std::string text = fmt::format(
      "ncols 520\nnrows 530\nxllcorner 500000\nyllcorner 4600000\ncellsize 10\n"
      "NODATA_value -9999\n");
  rolling_model(530, 520, 26, command_features, [&](int, int c, ModelCell m) {
    text += fmt::format("{}{}", m.hole ? -9999.0 : m.z, c + 1 < 520 ? " " : "\n");
  });
  return text;
}

// The same model as a Float32 GeoTIFF (its elevations are whole quarter
// metres, which a float holds exactly) with these creation options.
void command_model_tiff(const std::string& path, std::vector<std::string> options) {
  std::vector<double> cells;
  rolling_model(530, 520, 26, command_features,
                [&](int, int, ModelCell m) { cells.push_back(m.hole ? -9999.0 : m.z); });
  test::TestRaster layout(520, 530, GDT_Float32, {cells}, {-9999.0});
  layout.gt = {500000.0, 10.0, 0.0, 4605300.0, 0.0, -10.0};
  layout.with_crs = false;
  layout.options = std::move(options);
  test::make_raster(path, layout);
}

std::string file_sha256(const std::string& path) {
  const std::atomic<bool> never{false};
  return plain_file_sha256(path, never);
}

// prepare --all on any number of threads writes the grids, to the byte,
// and prints the summary, given below as ESRI ASCII (slope and filled
// model as the command wrote them on one core before it took --threads;
// directions, areas, channels and lengths since flats drain by their steps
// to the way out); its GeoTIFFs are the same bytes on any number of
// threads.
TEST(PrepareThreads, SameOutputsAsOnOneCore) {
  const test::TempDir dir;
  const std::string dem = dir.write("dem.asc", command_model());
  const std::vector<std::pair<std::string, std::string>> digests = {
      {"slope.asc", "6cc2bf326db6d682a1b4334de713f6a8c371fe3658f443a40f2c4dd02d5db942"},
      {"filled.asc", "c34cf42432a33357f0bf68635a42b1968ed4a43bd074d7413c389cea1db963c4"},
      {"flowdir.asc", "2d593f75a957381ca49c11fb0c204754962ea304f59827c52af7cb96ca7e7938"},
      {"area.asc", "7c0664219c2ad47a9298603ea102d36898838ef80cdf8a8b8ee14c701931cce2"},
      {"channels.asc", "6d709fdbb9fa3104dc1589c49d09d71e3d4fe48f0846bbdb3ea8de0fa532d95b"},
      {"ddn.asc", "28303b016ec6c02ec8e287956b574679ea5596d14c098b2fc743f06ac6d36733"},
  };
  const std::string summary =
      "prepare: 530 rows x 520 columns, 268441 cells with data\n"
      "prepare: 20331 cells filled, 8690500.000 m3 added\n"
      "prepare: 28859 cells on flats given a drainage direction\n"
      "prepare: 2180 cells of channel (contributing area at least 20000 m2)\n"
      "prepare: 18404 cells drain off the map or into no-data without meeting a channel\n";
  std::vector<std::string> first_tiff;
  for (const int threads : {1, 2, 3, 7}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    const std::string asc = dir.file(fmt::format("asc{}", threads));
    const test::CliResult r =
        test::run_cli({"prepare", "--dem", dem, "--out-dir", asc, "--all", "--channel-area",
                       "20000", "--threads", std::to_string(threads)});
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out.substr(0, summary.size()), summary);
    for (const auto& [name, digest] : digests) {
      EXPECT_EQ(file_sha256(asc + "/" + name), digest) << name;
    }

    const std::string tif = dir.file(fmt::format("tif{}", threads));
    const test::CliResult t =
        test::run_cli({"prepare", "--dem", dem, "--out-dir", tif, "--all", "--channel-area",
                       "20000", "--format", "gtiff", "--threads", std::to_string(threads)});
    ASSERT_EQ(t.code, 0) << t.err;
    EXPECT_EQ(t.out.substr(0, summary.size()), summary);
    std::vector<std::string> tiff;
    for (const auto& [name, digest] : digests) {
      tiff.push_back(file_sha256(tif + "/" + name.substr(0, name.size() - 4) + ".tif"));
    }
    if (first_tiff.empty()) first_tiff = tiff;
    EXPECT_EQ(tiff, first_tiff);
  }
  // The model as GeoTIFFs: in one-row strips, read straight from the file,
  // and in compressed tiles, decoded on the threads.
  const std::string strips = dir.file("strips.tif");
  command_model_tiff(strips, {});
  const std::string tiles = dir.file("tiles.tif");
  command_model_tiff(tiles, {"TILED=YES", "BLOCKXSIZE=64", "BLOCKYSIZE=64", "COMPRESS=DEFLATE",
                             "PREDICTOR=3"});
  for (const std::string& model : {strips, tiles}) {
    for (const int threads : {1, 3}) {
      SCOPED_TRACE(fmt::format("{} on {} threads", model, threads));
      const std::string out = dir.file(fmt::format("from-tiff{}", threads));
      std::filesystem::remove_all(out);
      const test::CliResult r =
          test::run_cli({"prepare", "--dem", model, "--out-dir", out, "--all", "--channel-area",
                         "20000", "--threads", std::to_string(threads)});
      ASSERT_EQ(r.code, 0) << r.err;
      EXPECT_EQ(r.out.substr(0, summary.size()), summary);
      for (const auto& [name, digest] : digests) {
        EXPECT_EQ(file_sha256(out + "/" + name), digest) << name;
      }
    }
  }
}

// A model read in two bands (prepare reads about 2^20 cells at a time): on
// more than one thread the slope is found while the model is read, each row
// once the row below it is in; the grids are those of one thread, and an
// overflow in the second band is told at its first cell, as on one thread.
TEST(PrepareThreads, SlopeWhileTheModelIsRead) {
  const test::TempDir dir;
  const int nrows = 600;
  const int ncols = 2100;
  const auto model = [&](int steep_row) {
    std::string text = fmt::format(
        "ncols {}\nnrows {}\nxllcorner 500000\nyllcorner 4600000\ncellsize 10\n"
        "NODATA_value -9999\n",
        ncols, nrows);
    rolling_model(nrows, ncols, 11, scaled_features(nrows, ncols), [&](int r, int c, ModelCell m) {
      double z = m.hole ? -9999.0 : m.z;
      if (r == steep_row && c == 700) z = 1e308;
      if (r == steep_row && c == 701) z = -1e308;
      text += fmt::format("{}{}", z, c + 1 < ncols ? " " : "\n");
    });
    return text;
  };
  const std::string dem = dir.write("dem.asc", model(-1));
  const std::string steep = dir.write("steep.asc", model(560));
  for (const char* threads : {"1", "2", "3"}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    const std::string out = dir.file(std::string("out") + threads);
    const test::CliResult r = test::run_cli({"prepare", "--dem", dem, "--out-dir", out,
                                             "--channel-area", "20000", "--threads", threads});
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* name : {"slope.asc", "ddn.asc"}) {
      EXPECT_EQ(file_sha256(out + "/" + name), file_sha256(dir.file("out1/") + name)) << name;
    }
    const test::CliResult bad = test::run_cli(
        {"prepare", "--dem", steep, "--out-dir", dir.file("bad"), "--threads", threads});
    EXPECT_EQ(bad.code, 1);
    // The first window holding one: row 559, column 699 (from 0).
    EXPECT_NE(bad.err.find(steep + ": row 560, column 700: the slope gradient overflows"),
              std::string::npos)
        << bad.err;
    EXPECT_FALSE(test::file_exists(dir.file("bad")));
  }
}

// The output folder is made before the fill, so that the slope grid is
// written meanwhile; a run that fails takes away the folders it made (and
// only those), and a folder that cannot be made is told only once the model
// has passed, as when it was made last.
TEST(PrepareThreads, FoldersMadeForAFailedRunGo) {
  const test::TempDir dir;
  const std::string dem = dir.write("dem.asc", command_model());
  const std::string kept = dir.file("kept");
  test::write_file(dir.file("kept-file"), "");
  std::filesystem::create_directory(kept);
  for (const char* threads : {"1", "3"}) {
    SCOPED_TRACE(fmt::format("{} threads", threads));
    for (const std::string& out : {dir.file("a/b/c"), kept + "/new"}) {
      const test::CliResult r = test::run_cli({"prepare", "--dem", dem, "--out-dir", out,
                                               "--channel-area", "1e12", "--threads", threads});
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find("no cell reaches the channel area"), std::string::npos) << r.err;
    }
    EXPECT_FALSE(test::file_exists(dir.file("a")));
    EXPECT_TRUE(std::filesystem::is_directory(kept));
    EXPECT_FALSE(test::file_exists(kept + "/new"));

    const std::string under_file = dir.file("kept-file/out");
    test::CliResult r = test::run_cli({"prepare", "--dem", dem, "--out-dir", under_file,
                                       "--channel-area", "1e12", "--threads", threads});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("no cell reaches the channel area"), std::string::npos) << r.err;
    r = test::run_cli({"prepare", "--dem", dem, "--out-dir", under_file, "--threads", threads});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(under_file + ": the output directory cannot be created"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
}  // namespace talven
