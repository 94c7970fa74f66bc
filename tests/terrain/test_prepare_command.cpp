#include <algorithm>
#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/grid_io.h"
#include "test_support.h"

namespace talven {
namespace {

using Rows = std::vector<std::vector<double>>;

std::string grid_text(const Rows& rows, double cellsize, double xll = 612340.0,
                      double yll = 4181260.0) {
  std::string text = fmt::format(
      "ncols {}\nnrows {}\nxllcorner {}\nyllcorner {}\ncellsize {}\nNODATA_value -9999\n",
      rows.front().size(), rows.size(), xll, yll, cellsize);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      text += fmt::format("{}{}", row[c], c + 1 < row.size() ? " " : "\n");
    }
  }
  return text;
}

// A V-shaped valley of 20 m cells whose floor (column 4) falls south: the
// flanks drain across to the floor, which gathers 7 cells a row.
Rows valley() {
  Rows rows(4, std::vector<double>(7));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 7; ++c) rows[r][c] = 300.0 + 10.0 * std::abs(c - 3) + 1.0 * (3 - r);
  }
  return rows;
}

// The sorted names in a directory.
std::vector<std::string> names_in(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

const char* const projected_wkt =
    "PROJCS[\"WGS_1984_UTM_Zone_33N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",15.0],PARAMETER[\"Scale_Factor\",0.9996],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";

class PrepareCommand : public testing::Test {
 protected:
  void SetUp() override { dem = dir.write("dem.asc", grid_text(valley(), 20.0)); }
  test::TempDir dir;
  std::string dem;
};

TEST_F(PrepareCommand, WritesGridsOnTheDemGridWithManifestAndSummary) {
  const std::string out = dir.file("out");
  const test::CliResult r =
      test::run_cli({"prepare", "--dem", dem, "--out-dir", out, "--channel-area", "2800", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* line :
       {"prepare: 4 rows x 7 columns, 28 cells with data\n",
       "prepare: 0 cells filled, 0.000 m3 added\n",
        "prepare: 4 cells of channel (contributing area at least 2800 m2)\n",
        "prepare: 0 cells drain off the map or into no-data without meeting a channel\n"}) {
    EXPECT_NE(r.out.find(line), std::string::npos) << line << r.out;
  }
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"area.asc", "channels.asc", "ddn.asc",
                                                       "filled.asc", "flowdir.asc",
                                                       "prepare-manifest.txt", "slope.asc"}));

  const real_grid input = read_real_grid(dem);
  struct Expected {
    const char* file;
    std::vector<double> row;  // the first row; every row is the same but area
  };
  const Expected expected[] = {
      {"ddn.asc", {60, 40, 20, 0, 20, 40, 60}},
      {"flowdir.asc", {1, 1, 1, 4, 16, 16, 16}},
      {"channels.asc", {0, 0, 0, 1, 0, 0, 0}},
      {"area.asc", {400, 800, 1200, 2800, 1200, 800, 400}},
      {"filled.asc", {333, 323, 313, 303, 313, 323, 333}},
  };
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.file);
    const real_grid g = read_real_grid(out + "/" + e.file);
    EXPECT_EQ(g.header.ncols, 7);
    EXPECT_EQ(g.header.nrows, 4);
    EXPECT_EQ(g.header.xllcorner, input.header.xllcorner);
    EXPECT_EQ(g.header.yllcorner, input.header.yllcorner);
    EXPECT_EQ(g.header.cellsize, input.header.cellsize);
    for (int c = 1; c <= 7; ++c) EXPECT_NEAR(g.at(1, c), e.row[c - 1], 1e-6) << c;
  }
  // The floor of the last row drains 28 cells.
  EXPECT_EQ(read_real_grid(out + "/area.asc").at(4, 4), 28 * 400.0);
  // Flanks: 10 m over 20 m across the valley, 1 m over 20 m along it.
  EXPECT_NEAR(read_real_grid(out + "/slope.asc").at(2, 2), std::hypot(0.5, 0.05), 1e-6);

  const std::string manifest = test::read_file(out + "/prepare-manifest.txt");
  for (const std::string& fragment :
       {std::string("program: talven-l "), "command: talven-l prepare --dem " + dem,
        std::string("channel area: 2800 m2\n"), std::string("format: asc\n"),
        std::string("all: yes\n"), "input dem: " + dem + " size ",
        std::string("output: ddn.asc\n"), std::string("end: ")}) {
    EXPECT_NE(manifest.find(fragment), std::string::npos) << fragment << "\n" << manifest;
  }
  EXPECT_EQ(manifest.find("input channels"), std::string::npos);

  // Without --all: slope, Ddn and the manifest only.
  const std::string plain = dir.file("plain");
  ASSERT_EQ(
      test::run_cli({"prepare", "--dem", dem, "--out-dir", plain, "--channel-area", "2800"}).code,
      0);
  EXPECT_EQ(names_in(plain),
            (std::vector<std::string>{"ddn.asc", "prepare-manifest.txt", "slope.asc"}));
}


TEST_F(PrepareCommand, ReferenceSystem) {
  // A projected system: its .prj goes beside every grid, byte for byte.
  test::write_file(dir.file("dem.prj"), projected_wkt);
  const std::string out = dir.file("out");
  ASSERT_EQ(test::run_cli({"prepare", "--dem", dem, "--out-dir", out, "--channel-area", "2800"})
                .code,
            0);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"ddn.asc", "ddn.prj", "prepare-manifest.txt",
                                                      "slope.asc", "slope.prj"}));
  EXPECT_EQ(test::read_file(out + "/slope.prj"), projected_wkt);
  EXPECT_EQ(test::read_file(out + "/ddn.prj"), projected_wkt);
  const std::string manifest = test::read_file(out + "/prepare-manifest.txt");
  EXPECT_NE(manifest.find("input dem-prj: " + dir.file("dem.prj")), std::string::npos) << manifest;

  // Geographic systems, as WKT and in the old .prj form, are refused.
  for (const char* prj :
       {"GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\",6378137.0,"
        "298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\",0.0174532925199433]]",
        "  geogcrs[\"WGS 84\", ...]", "Projection    GEOGRAPHIC\nDatum         WGS84\n"}) {
    SCOPED_TRACE(prj);
    test::write_file(dir.file("dem.prj"), prj);
    const std::string refused = dir.file("refused");
    const test::CliResult r = test::run_cli({"prepare", "--dem", dem, "--out-dir", refused});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(dir.file("dem.prj") + ": the reference system is geographic (degrees)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("gdalwarp"), std::string::npos) << r.err;
    EXPECT_FALSE(test::file_exists(refused));
  }
}

TEST_F(PrepareCommand, UsageErrorsExitTwoAndTouchNothing) {
  const std::string out = dir.file("out");
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {{"--channel-area", "0"}, "--channel-area '0' is not a positive number of square metres"},
      {{"--channel-area", "-5"}, "--channel-area '-5'"},
      {{"--channel-area", "ten"}, "--channel-area 'ten'"},
      {{"--channel-area", "inf"}, "--channel-area 'inf'"},
      {{"--channel-area", "nan"}, "--channel-area 'nan'"},
      {{"--channel-area", "1e400"}, "--channel-area '1e400'"},
      {{"--format", "tif"}, "--format 'tif' is not asc or gtiff"},
      {{"--format", "gtiff"}, "GeoTIFF output needs the GDAL raster layer"},
      {{"--channel-area", "5000", "--channels", dem}, "excludes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    std::vector<std::string> args = {"prepare", "--dem", dem, "--out-dir", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::CliResult r = test::run_cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    EXPECT_FALSE(test::file_exists(out));
  }
  const test::CliResult empty = test::run_cli({"prepare", "--dem", dem, "--out-dir", ""});
  EXPECT_EQ(empty.code, 2);
  EXPECT_NE(empty.err.find("--out-dir is empty"), std::string::npos) << empty.err;
  EXPECT_EQ(test::run_cli({"prepare", "--out-dir", out}).code, 2);
  EXPECT_EQ(test::run_cli({"prepare", "--dem", dem}).code, 2);
  EXPECT_FALSE(test::file_exists(out));
}

// Bad inputs: exit 1 with the file and the cause, nothing written, earlier
// outputs kept, no temporary left.
TEST_F(PrepareCommand, FailuresExitOneAndWriteNothing) {
  const Rows all_nodata = {{-9999, -9999}, {-9999, -9999}};
  const std::string channels_elsewhere =
      dir.write("shifted.asc", grid_text(Rows(4, std::vector<double>(7, 1.0)), 20.0, 612360.0));
  const std::string channels_coarse =
      dir.write("coarse.asc", grid_text(Rows(4, std::vector<double>(7, 1.0)), 25.0));
  const std::string channels_shape =
      dir.write("shape.asc", grid_text(Rows(7, std::vector<double>(4, 1.0)), 20.0));
  Rows zero_marks(4, std::vector<double>(7, 0.0));
  zero_marks[0][0] = -9999;
  const std::string channels_none = dir.write("none.asc", grid_text(zero_marks, 20.0));
  std::filesystem::create_directory(dir.file("a-directory.asc"));
  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {"missing", {"--dem", dir.file("missing.asc")}, dir.file("missing.asc")},
      {"directory", {"--dem", dir.file("a-directory.asc")}, dir.file("a-directory.asc")},
      {"no data",
       {"--dem", dir.write("nodata.asc", grid_text(all_nodata, 10.0))},
       "nodata.asc: the elevation model has no data cell"},
      {"not a number",
       {"--dem", dir.write("text.asc", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\n"
                                       "cellsize 1\nNODATA_value -9999\n1 x\n")},
       "text.asc: line 7, column 3: 'x' is not a number"},
      {"cells not square",
       {"--dem", dir.write("dxdy.asc", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\n"
                                       "dx 10\ndy 20\nNODATA_value -9999\n1 2\n")},
       "dxdy.asc: the cells are not square (10 m wide, 20 m high)"},
      {"too high a channel area",
       {"--dem", dem, "--channel-area", "11200.5"},
       "dem.asc: no cell reaches the channel area of 11200.5 m2: the largest contributing area "
       "is 11200 m2 (28 cells)"},
      {"channels shifted", {"--dem", dem, "--channels", channels_elsewhere},
       "shifted.asc: the channel raster is not on the elevation model's grid"},
      {"channels coarse", {"--dem", dem, "--channels", channels_coarse}, "coarse.asc: "},
      {"channels shape", {"--dem", dem, "--channels", channels_shape}, "shape.asc: "},
      {"no channel marked", {"--dem", dem, "--channels", channels_none},
       "none.asc: no data cell of the elevation model is a channel"},
  };
  const std::string keep = dir.file("keep");
  std::filesystem::create_directory(keep);
  for (const char* f : {"slope.asc", "ddn.asc", "prepare-manifest.txt"}) {
    test::write_file(keep + "/" + f, "old");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const std::string& out : {keep, dir.file("new")}) {
      std::vector<std::string> args = {"prepare", "--out-dir", out, "--all"};
      args.insert(args.end(), c.args.begin(), c.args.end());
      const test::CliResult r = test::run_cli(args);
      EXPECT_EQ(r.code, 1);
      EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(names_in(keep),
              (std::vector<std::string>{"ddn.asc", "prepare-manifest.txt", "slope.asc"}));
    EXPECT_EQ(test::read_file(keep + "/slope.asc"), "old");
    EXPECT_FALSE(test::file_exists(dir.file("new")));
    EXPECT_TRUE(test::leftover_temporaries(dir.path()).empty());
  }
}

// The default channel area, 10 ha: a plane of 1 ha cells falling south,
// whose southern row drains columns of 10 cells.
TEST_F(PrepareCommand, DefaultChannelArea) {
  Rows rows(10, std::vector<double>(3));
  for (int r = 0; r < 10; ++r) rows[r] = {200.0 - 5 * r, 200.0 - 5 * r, 200.0 - 5 * r};
  const std::string plane = dir.write("plane.asc", grid_text(rows, 100.0));
  const std::string out = dir.file("out");
  const test::CliResult r = test::run_cli({"prepare", "--dem", plane, "--out-dir", out});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("prepare: 3 cells of channel (contributing area at least 100000 m2)"),
            std::string::npos)
      << r.out;
  EXPECT_NE(test::read_file(out + "/prepare-manifest.txt").find("channel area: 100000 m2\n"),
            std::string::npos);
  const real_grid ddn = read_real_grid(out + "/ddn.asc");
  for (int row = 1; row <= 10; ++row) EXPECT_EQ(ddn.at(row, 2), 100.0 * (10 - row)) << row;
}

// The outputs keep the DEM's geometry even where the grids of a run would
// round it (a cell size of 0.125 m), and their no-data code never collides
// with a value: a DEM whose code is 1 gets -9999 in the grids whose values
// are never negative (flow direction 1 and channel 1 are values there).
TEST_F(PrepareCommand, OutputsKeepTheGridAndAClearNoDataCode) {
  Rows rows = valley();
  rows[0][6] = 1;
  std::string text = grid_text(rows, 0.125, 500000.123456789, 4000000.5);
  text.replace(text.find("NODATA_value -9999"), 18, "NODATA_value 1");
  const std::string fine = dir.write("fine.asc", text);
  const std::string out = dir.file("out");
  const test::CliResult r =
      test::run_cli({"prepare", "--dem", fine, "--out-dir", out, "--channel-area", "0.1", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  const real_grid input = read_real_grid(fine);
  for (const char* name : {"slope", "ddn", "flowdir", "area", "channels", "filled"}) {
    SCOPED_TRACE(name);
    const real_grid g = read_real_grid(out + "/" + name + ".asc");
    GridHeader expected = input.header;
    if (std::string(name) != "filled") expected.nodata_value = -9999;
    EXPECT_EQ(g.header, expected);
    EXPECT_TRUE(is_nodata(g.at(1, 7), g.header.nodata_value));
    EXPECT_FALSE(is_nodata(g.at(1, 1), g.header.nodata_value));
  }
}

// Channels from a raster: non-zero, non-no-data cells; the rest routes to them.
TEST_F(PrepareCommand, ChannelRaster) {
  // A plane falling 0.1 to the south, channel cells marked on its
  // south-western part only: the other columns leave the map unmet.
  Rows plane(4, std::vector<double>(5));
  Rows marks(4, std::vector<double>(5, 0.0));
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 5; ++c) plane[r][c] = 50.0 + 1.0 * (3 - r);
  }
  marks[3][0] = 1;
  marks[3][1] = -2.5;  // any non-zero value
  marks[2][2] = 7;
  marks[3][3] = -9999;  // no-data: not a channel
  const std::string plane_dem = dir.write("plane.asc", grid_text(plane, 10.0));
  const std::string marks_path = dir.write("marks.asc", grid_text(marks, 10.0));
  const std::string out = dir.file("out");
  const test::CliResult r = test::run_cli(
      {"prepare", "--dem", plane_dem, "--out-dir", out, "--channels", marks_path, "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("prepare: 3 cells of channel (from " + marks_path + ")"), std::string::npos)
      << r.out;
  // Columns 4 and 5 end at the southern edge unmet, and so does the cell
  // below the channel cell of column 3: 9 cells.
  EXPECT_NE(r.out.find("prepare: 9 cells drain off the map or into no-data without meeting a "
                       "channel"),
            std::string::npos)
      << r.out;
  const real_grid ddn = read_real_grid(out + "/ddn.asc");
  const std::vector<double> expected = {30, 30, 20, 30, 30,  //
                                        20, 20, 10, 20, 20,  //
                                        10, 10, 0,  10, 10,  //
                                        0,  0,  0,  0,  0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(ddn.cells[i], expected[i], 1e-9) << i;
  }
  const real_grid channels = read_real_grid(out + "/channels.asc");
  EXPECT_EQ(channels.at(4, 2), 1.0);
  EXPECT_EQ(channels.at(4, 4), 0.0);
  EXPECT_NE(test::read_file(out + "/prepare-manifest.txt").find("input channels: " + marks_path),
            std::string::npos);
}

// The demo DEM through prepare, then a level-III run on what it wrote.
TEST(PrepareDemo, DemToLevelThreeRun) {
  test::TempDir dir;
  const std::string prepared = dir.file("prepared");
  test::CliResult r = test::run_cli({"prepare", "--dem", test::source_path("examples/demo/dem.asc"),
                                     "--out-dir", prepared, "--channel-area", "40000"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("50402 cells with data"), std::string::npos) << r.out;
  // make_demo.py computed the demo's ddn.asc on its own (D8 on the same
  // filled DEM, 4 ha channels, its own order for equal slopes): the lengths
  // agree to its one decimal except where equal slopes part the paths.
  const real_grid ours = read_real_grid(prepared + "/ddn.asc");
  const real_grid script = read_real_grid(test::source_path("examples/demo/ddn.asc"));
  ASSERT_EQ(ours.cells.size(), script.cells.size());
  std::size_t data = 0;
  std::size_t agree = 0;
  for (std::size_t i = 0; i < ours.cells.size(); ++i) {
    if (is_nodata(script.cells[i], script.header.nodata_value)) {
      EXPECT_TRUE(is_nodata(ours.cells[i], ours.header.nodata_value)) << i;
      continue;
    }
    ++data;
    if (std::fabs(ours.cells[i] - script.cells[i]) <= 0.06) ++agree;
  }
  EXPECT_GE(static_cast<double>(agree), 0.95 * static_cast<double>(data))
      << agree << " of " << data;
  r = test::run_cli({"run", "--level", "3", "--lus", test::source_path("examples/demo/lus.asc"),
                     "--table", test::source_path("examples/demo/table.csv"), "--slope",
                     prepared + "/slope.asc", "--ddn", prepared + "/ddn.asc", "--samples", "10",
                     "--threads", "2", "--out-dir", dir.file("run"), "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd"}) {
    EXPECT_TRUE(test::file_exists(dir.file("run/") + f)) << f;
  }
}

}  // namespace
}  // namespace talven
