/*
 * Runs the prepare command end to end on small made-up elevation models and checks its exit code,
 * messages, grids and manifest. Grid text or a GeoTIFF layout is built in memory, written to a
 * temporary directory and passed by path to run_cli; the files left behind are then compared with
 * hand-worked values, a twin run or the stored demo grids. gtest builds a new fixture for each
 * test, whose SetUp writes the valley model before the body runs. Exit code 0 means success, 1 a
 * bad input and 2 bad usage, and failing runs are also checked for leaving no new output.
 */
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "data/georef.h"
#include "data/grid_io.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using Rows = std::vector<std::vector<double>>;

// Builds ESRI ASCII grid text. The first row is the northernmost, while xll and yll give the
// south-west corner, so the top edge follows from the row count: 4 rows of 20 m put it at 4181260
// + 80 = 4181340, the origin quoted in the error messages below. rows must not be empty, and its
// rows need equal lengths, because ncols is taken from the first one. A cell becomes no-data
// simply by holding -9999, the code the header names.
std::string grid_text(const Rows& rows, double cellsize, double xll = 612340.0,
                      double yll = 4181260.0) {
  std::string text = fmt::format(
      "ncols {}\nnrows {}\nxllcorner {}\nyllcorner {}\ncellsize {}\nNODATA_value -9999\n",
      rows.front().size(), rows.size(), xll, yll, cellsize);
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The last cell of a row is followed directly by the newline. GeoTiffOutputs relies on this
      // when it searches for "-9999\n" to find a no-data cell in the last column.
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
    // Row 0 becomes 333 323 313 303 313 323 333, and each row further south is 1 m lower. From a
    // flank cell the drop straight across is 10 m over 20 m (0.5), against 11 m over 28.3 m on the
    // diagonal (about 0.39), so the steepest way leads across to the floor and not down the
    // valley. Changing these constants changes the expected directions, areas and distances in
    // several tests.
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
  // directory_iterator gives no fixed order, so sorting is what lets callers compare the result
  // with a literal list, itself written in sorted order.
  std::sort(names.begin(), names.end());
  return names;
}

// A projected system in the ESRI form of WKT, without any EPSG code. ReferenceSystem expects the
// manifest to call it "WGS 84 / UTM zone 33N", a name that does not occur in this text.
const char* const projected_wkt =
    "PROJCS[\"WGS_1984_UTM_Zone_33N\",GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\","
    "SPHEROID[\"WGS_1984\",6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],"
    "UNIT[\"Degree\",0.0174532925199433]],PROJECTION[\"Transverse_Mercator\"],"
    "PARAMETER[\"False_Easting\",500000.0],PARAMETER[\"False_Northing\",0.0],"
    "PARAMETER[\"Central_Meridian\",15.0],PARAMETER[\"Scale_Factor\",0.9996],"
    "PARAMETER[\"Latitude_Of_Origin\",0.0],UNIT[\"Meter\",1.0]]";

// Holds the temporary directory and the path of the valley model in it. No .prj is written beside
// dem.asc, so a test that needs a reference system has to add one itself. Each cell covers 400 m2,
// which makes the 2800 m2 used as channel area in many tests exactly 7 cells, or one full row of
// the valley.
class PrepareCommand : public testing::Test {
 protected:
  void SetUp() override { dem = dir.write("dem.asc", grid_text(valley(), 20.0)); }
  test::TempDir dir;
  std::string dem;
};

// The channel area equals what the floor cell of the first row gathers, 7 x 400 = 2800 m2, so the
// run also tests that the threshold is inclusive: with a strict comparison that cell would drop
// out and 3 channel cells would be reported instead of 4.
TEST_F(PrepareCommand, WritesGridsOnTheDemGridWithManifestAndSummary) {
  const std::string out = dir.file("out");
  const test::CliResult r =
      test::run_cli({"prepare", "--dem", dem, "--out-dir", out, "--channel-area", "2800", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Each fragment ends in a newline, so the end of the line is checked too. Nothing is filled
  // because the valley has no pit: flank cells fall towards the floor, and the floor falls to the
  // southern edge. All 28 cells meet the channel, hence 0 unmet.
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
  // Distances count 20 m steps to the floor, so the outermost cell has 3 x 20 = 60. Direction 1
  // points east, 4 south and 16 west. Area grows by 400 m2 per cell along a flank, and the floor
  // adds both flanks and itself: 1200 + 1200 + 400 = 2800. Further south the floor also receives
  // the rows above, which is why only the first row is compared here.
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
    // at() counts rows and columns from 1, while the expected vector counts from 0.
    for (int c = 1; c <= 7; ++c) EXPECT_NEAR(g.at(1, c), e.row[c - 1], 1e-6) << c;
  }
  // The floor of the last row drains 28 cells.
  EXPECT_EQ(read_real_grid(out + "/area.asc").at(4, 4), 28 * 400.0);
  // Flanks: 10 m over 20 m across the valley, 1 m over 20 m along it.
  EXPECT_NEAR(read_real_grid(out + "/slope.asc").at(2, 2), std::hypot(0.5, 0.05), 1e-6);

  const std::string manifest = test::read_file(out + "/prepare-manifest.txt");
  // Fragments without a closing newline match just the start of an entry, so what follows, such as
  // the text after the program name or the input's size, is left open.
  for (const std::string& fragment :
       {std::string("program: talven-l "), "command: talven-l prepare --dem " + dem,
        std::string("channel area: 2800 m2\n"), std::string("format: asc\n"),
        std::string("all: yes\n"), "input dem: " + dem + " size ",
        std::string("output: ddn.asc\n"), std::string("end: ")}) {
    EXPECT_NE(manifest.find(fragment), std::string::npos) << fragment << "\n" << manifest;
  }
  // No channel raster was passed, so the manifest must not list one; ChannelRaster checks the
  // opposite case.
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
  // A projected system: its ESRI form goes beside every grid.
  test::write_file(dir.file("dem.prj"), projected_wkt);
  const std::string out = dir.file("out");
  ASSERT_EQ(test::run_cli({"prepare", "--dem", dem, "--out-dir", out, "--channel-area", "2800"})
                .code,
            0);
  EXPECT_EQ(names_in(out), (std::vector<std::string>{"ddn.asc", "ddn.prj", "prepare-manifest.txt",
                                                      "slope.asc", "slope.prj"}));
  // The model's system as the program reads it serves as the reference for both checks below. The
  // first compares the exact text of each output .prj; the second reads that file again and
  // compares the systems, which would notice an ESRI form that no longer describes the same one.
  const std::string model_crs = read_prj_beside(dem);
  for (const char* prj : {"/slope.prj", "/ddn.prj"}) {
    SCOPED_TRACE(prj);
    EXPECT_EQ(test::read_file(out + prj), esri_prj_text(model_crs));
    EXPECT_TRUE(test::same_crs(read_prj_beside(out + prj), model_crs));
  }
  const std::string manifest = test::read_file(out + "/prepare-manifest.txt");
  EXPECT_NE(manifest.find("input dem-prj: " + dir.file("dem.prj")), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("reference system: WGS 84 / UTM zone 33N\n"), std::string::npos)
      << manifest;

  // Geographic systems, in the ESRI and OGC forms of WKT and in the old
  // .prj form, are refused before anything is written.
  for (const std::string& prj :
       {std::string("GEOGCS[\"GCS_WGS_1984\",DATUM[\"D_WGS_1984\",SPHEROID[\"WGS_1984\","
                    "6378137.0,298.257223563]],PRIMEM[\"Greenwich\",0.0],UNIT[\"Degree\","
                    "0.0174532925199433]]"),
        test::utm32_wkt(4326), std::string("Projection    GEOGRAPHIC\nDatum         WGS84\n"
                                           "Units         DD\n")}) {
    SCOPED_TRACE(prj);
    // Overwrites the same dem.prj, so each pass sees one geographic form beside an otherwise good
    // model. The run has no --channel-area, and the default of 100000 m2 is more than the valley's
    // 11200 m2 could reach, which would also end in exit code 1. The message is therefore what
    // shows that the reference system caused the refusal.
    test::write_file(dir.file("dem.prj"), prj);
    const std::string refused = dir.file("refused");
    const test::CliResult r = test::run_cli({"prepare", "--dem", dem, "--out-dir", refused});
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(dir.file("dem.prj") + ": the reference system is geographic (degrees"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("gdalwarp"), std::string::npos) << r.err;
    // The output directory itself must be absent, not merely empty.
    EXPECT_FALSE(test::file_exists(refused));
  }
}

TEST_F(PrepareCommand, UsageErrorsExitTwoAndTouchNothing) {
  const std::string out = dir.file("out");
  struct Case {
    std::vector<std::string> args;
    std::string fragment;
  };
  // Each entry is added to a command line that is otherwise complete, so the extra option is the
  // cause of the error. The values cover the edges of parsing: "inf" and "nan" are valid spellings
  // of a double but not usable areas, 1e400 is beyond the range of a double, and 2147483648 is one
  // more than the largest accepted thread count. The 5000 and dem pair is refused for the
  // combination, not for either value.
  const std::vector<Case> cases = {
      {{"--channel-area", "0"}, "--channel-area '0' is not a positive number of square metres"},
      {{"--channel-area", "-5"}, "--channel-area '-5'"},
      {{"--channel-area", "ten"}, "--channel-area 'ten'"},
      {{"--channel-area", "inf"}, "--channel-area 'inf'"},
      {{"--channel-area", "nan"}, "--channel-area 'nan'"},
      {{"--channel-area", "1e400"}, "--channel-area '1e400'"},
      {{"--format", "tif"}, "--format 'tif' is not asc or gtiff"},
      {{"--channel-area", "5000", "--channels", dem}, "excludes"},
      {{"--threads", "0"}, "--threads '0' is not a whole number in 1..2147483647"},
      {{"--threads", "two"}, "--threads 'two' is not a whole number"},
      {{"--threads", "2147483648"}, "--threads '2147483648'"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fragment);
    std::vector<std::string> args = {"prepare", "--dem", dem, "--out-dir", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const test::CliResult r = test::run_cli(args);
    EXPECT_EQ(r.code, 2);
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    // The cases share one output path, so a single case that created it would make the later ones
    // fail here as well; look at the first failing trace.
    EXPECT_FALSE(test::file_exists(out));
  }
  // An empty value needs its own run because the loop always passes a usable directory. The two
  // runs after it leave out one required option each.
  const test::CliResult empty = test::run_cli({"prepare", "--dem", dem, "--out-dir", ""});
  EXPECT_EQ(empty.code, 2);
  EXPECT_NE(empty.err.find("--out-dir is empty"), std::string::npos) << empty.err;
  EXPECT_EQ(test::run_cli({"prepare", "--out-dir", out}).code, 2);
  EXPECT_EQ(test::run_cli({"prepare", "--dem", dem}).code, 2);
  EXPECT_FALSE(test::file_exists(out));
}

// The valley as a GeoTIFF raster on the same grid as grid_text's default.
test::TestRaster valley_tiff(const Rows& rows, GDALDataType type = GDT_Float64) {
  std::vector<double> cells;
  for (const auto& row : rows) cells.insert(cells.end(), row.begin(), row.end());
  test::TestRaster layout(static_cast<int>(rows.front().size()), static_cast<int>(rows.size()), type,
                      {cells}, {-9999.0});
  // A geotransform starts at the top-left corner, whereas the ASCII header gives the lower-left
  // one, so the height of the grid is added: 4181260 + 20 x 4 = 4181340. The cell height is
  // negative because rows run south.
  layout.gt = {612340.0, 20.0, 0.0, 4181260.0 + 20.0 * static_cast<double>(rows.size()), 0.0, -20.0};
  return layout;
}

// Bad inputs: exit 1 with the file and the cause, nothing written, earlier
// outputs kept, no temporary left.
TEST_F(PrepareCommand, FailuresExitOneAndWriteNothing) {
  const Rows all_nodata = {{-9999, -9999}, {-9999, -9999}};
  // Moved east by 20 m, exactly one cell. Size and cell size still match the model, so only the
  // origin can reveal the mismatch.
  const std::string channels_elsewhere =
      dir.write("shifted.asc", grid_text(Rows(4, std::vector<double>(7, 1.0)), 20.0, 612360.0));
  // Has the model's 4 x 7 size and lower-left corner but cells of 25 m, so a check of the row and
  // column counts alone would accept it.
  const std::string channels_coarse =
      dir.write("coarse.asc", grid_text(Rows(4, std::vector<double>(7, 1.0)), 25.0));
  // Seven rows of four hold 28 cells like the model, so comparing the number of cells would not be
  // enough; rows and columns have to be compared separately.
  const std::string channels_shape =
      dir.write("shape.asc", grid_text(Rows(7, std::vector<double>(4, 1.0)), 20.0));
  // One cell holds the no-data code, which is not zero. If prepare tested for non-zero without
  // looking at no-data, it would take that cell for a channel and the run would not fail as
  // expected.
  Rows zero_marks(4, std::vector<double>(7, 0.0));
  zero_marks[0][0] = -9999;
  const std::string channels_none = dir.write("none.asc", grid_text(zero_marks, 20.0));
  std::filesystem::create_directory(dir.file("a-directory.asc"));

  // GeoTIFFs: a model in degrees (EPSG:4326), a channel raster a cell off
  // the model's grid, and a model and channel raster in two UTM zones.
  test::TestRaster degrees = valley_tiff(valley());
  degrees.epsg = 4326;
  degrees.gt = {8.0, 0.0002, 0.0, 46.0, 0.0, -0.0002};
  const std::string geographic = dir.file("degrees.tif");
  test::make_raster(geographic, degrees);
  test::TestRaster off_grid = valley_tiff(Rows(4, std::vector<double>(7, 1.0)));
  // Without a reference system in the raster, the one-cell shift in its geotransform is the
  // difference left to report.
  off_grid.with_crs = false;
  off_grid.gt[0] += 20.0;
  const std::string channels_off = dir.file("off.tif");
  test::make_raster(channels_off, off_grid);
  const std::string utm32_dem = dir.file("utm32.tif");
  test::make_raster(utm32_dem, valley_tiff(valley()));
  test::TestRaster zone33 = valley_tiff(Rows(4, std::vector<double>(7, 1.0)));
  // The geotransform stays that of the zone 32 model, so the two rasters agree in every number and
  // differ in their reference system alone.
  zone33.epsg = 32633;
  const std::string channels_zone33 = dir.file("zone33.tif");
  test::make_raster(channels_zone33, zone33);

  struct Case {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> fragments;
  };
  // Building this list also writes the small files it names, through dir.write. The "too high"
  // case sits just above the limit: the lowest floor cell drains all 28 cells, 28 x 400 = 11200
  // m2, so 11200.5 is reached by none. Most other cases give no channel area, and their fragments
  // make sure the failure is the one meant and not some other exit with code 1.
  const std::vector<Case> cases = {
      {"missing", {"--dem", dir.file("missing.asc")}, {dir.file("missing.asc")}},
      {"directory", {"--dem", dir.file("a-directory.asc")}, {dir.file("a-directory.asc")}},
      {"no data",
       {"--dem", dir.write("nodata.asc", grid_text(all_nodata, 10.0))},
       {"nodata.asc: the elevation model has no data cell"}},
      {"not a number",
       {"--dem", dir.write("text.asc", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\n"
                                       "cellsize 1\nNODATA_value -9999\n1 x\n")},
       {"text.asc: line 7, column 3: 'x' is not a number"}},
      {"cells not square",
       {"--dem", dir.write("dxdy.asc", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\n"
                                       "dx 10\ndy 20\nNODATA_value -9999\n1 2\n")},
       {"dxdy.asc: the cells are not square (10 m wide, 20 m high)"}},
      {"too high a channel area",
       {"--dem", dem, "--channel-area", "11200.5"},
       {"dem.asc: no cell reaches the channel area of 11200.5 m2: the largest contributing area "
        "is 11200 m2 (28 cells)"}},
      {"geographic GeoTIFF",
       {"--dem", geographic},
       {geographic + ": the reference system is geographic (degrees, WGS 84)", "gdalwarp"}},
      {"channels shifted",
       {"--dem", dem, "--channels", channels_elsewhere},
       {"shifted.asc: the channel raster does not lie where the elevation model " + dem +
        " lies (the model's first): the geotransform differs: origin (612340, 4181340) against "
        "(612360, 4181340)"}},
      {"channels coarse",
       {"--dem", dem, "--channels", channels_coarse},
       {"coarse.asc: the channel raster does not lie where the elevation model " + dem,
        "cell size 20 x -20 against 25 x -25"}},
      {"channels shape",
       {"--dem", dem, "--channels", channels_shape},
       {"shape.asc: the channel raster does not lie where the elevation model " + dem,
        "the size differs: 7 columns x 4 rows against 4 columns x 7 rows"}},
      {"channels GeoTIFF off the grid",
       {"--dem", dem, "--channels", channels_off},
       {"off.tif: the channel raster does not lie where the elevation model " + dem +
        " lies (the model's first): the geotransform differs: origin (612340, 4181340) against "
        "(612360, 4181340)"}},
      {"channels GeoTIFF in another zone",
       {"--dem", utm32_dem, "--channels", channels_zone33},
       {"zone33.tif: the channel raster does not lie where the elevation model " + utm32_dem,
        "the coordinate reference system differs: WGS 84 / UTM zone 32N against WGS 84 / UTM "
        "zone 33N"}},
      {"no channel marked",
       {"--dem", dem, "--channels", channels_none},
       {"none.asc: no data cell of the elevation model is a channel"}},
  };
  // A directory that already holds outputs of an earlier run, under the names prepare itself uses.
  // Their content "old" shows whether a failing run replaced one of them.
  const std::string keep = dir.file("keep");
  std::filesystem::create_directory(keep);
  for (const char* f : {"slope.asc", "ddn.asc", "prepare-manifest.txt"}) {
    test::write_file(keep + "/" + f, "old");
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every bad input is tried on the directory with earlier outputs and on one that does not
    // exist yet, in both formats, because the two have different things to preserve.
    for (const std::string& out : {keep, dir.file("new")}) {
      for (const char* format : {"asc", "gtiff"}) {
        std::vector<std::string> args = {"prepare", "--out-dir", out, "--all", "--format", format};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const test::CliResult r = test::run_cli(args);
        EXPECT_EQ(r.code, 1);
        for (const std::string& fragment : c.fragments) {
          EXPECT_NE(r.err.find(fragment), std::string::npos) << fragment << "\n" << r.err;
        }
        // The summary goes to stdout, so a failed run must not have printed any part of it.
        EXPECT_EQ(r.out, "");
      }
    }
    // The complete listing is compared, so a stray .tif or .prj from one of the runs is noticed as
    // well as a missing file.
    EXPECT_EQ(names_in(keep),
              (std::vector<std::string>{"ddn.asc", "prepare-manifest.txt", "slope.asc"}));
    EXPECT_EQ(test::read_file(keep + "/slope.asc"), "old");
    EXPECT_FALSE(test::file_exists(dir.file("new")));
    EXPECT_TRUE(test::leftover_temporaries(dir.path()).empty());
  }
}

// A GeoTIFF model gives the grids its ESRI ASCII twin gives, whatever marks
// its no-data cells (the band's no-data value, whole or not, or NaN without
// one) and whichever band holds it.
TEST_F(PrepareCommand, GeoTiffModelGivesTheAsciiModelsGrids) {
  Rows rows = valley();
  rows[1][6] = -9999;  // a no-data cell on the eastern edge
  const std::string ascii = dir.write("twin.asc", grid_text(rows, 20.0));
  test::write_file(dir.file("twin.prj"), esri_prj_text(test::utm32_wkt()));
  // The ASCII run supplies the reference files for every GeoTIFF variant below. If it fails there
  // is nothing to compare with, hence the ASSERT.
  const std::string expected = dir.file("expected");
  test::CliResult r = test::run_cli(
      {"prepare", "--dem", ascii, "--out-dir", expected, "--channel-area", "2800", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;

  const std::string float64 = dir.file("float64.tif");
  test::make_raster(float64, valley_tiff(rows));
  // Float32 without a no-data value: the cell is NaN.
  Rows with_nan = rows;
  with_nan[1][6] = std::nan("");
  test::TestRaster nan_layout = valley_tiff(with_nan, GDT_Float32);
  // With an empty list make_raster sets no no-data value on the band, which leaves NaN as the only
  // mark of the missing cell.
  nan_layout.nodata.clear();
  const std::string float32 = dir.file("float32.tif");
  test::make_raster(float32, nan_layout);
  // Float32 whose no-data value is the lowest float, as many DEMs have.
  const double lowest = -std::numeric_limits<float>::max();
  Rows with_lowest = rows;
  with_lowest[1][6] = lowest;
  test::TestRaster lowest_layout = valley_tiff(with_lowest, GDT_Float32);
  lowest_layout.nodata = {lowest};
  const std::string float32_lowest = dir.file("lowest.tif");
  test::make_raster(float32_lowest, lowest_layout);
  // The model in band 2, after a band of something else.
  test::TestRaster two_bands = valley_tiff(rows);
  // Band 1 is a constant 5 over all 28 cells. Reading it by mistake would give a flat model
  // without a missing cell, so the data count and the grids would both differ.
  two_bands.bands.insert(two_bands.bands.begin(), std::vector<double>(28, 5.0));
  // make_raster looks up one no-data value per band, so the inserted band needs its own entry.
  two_bands.nodata = {-9999.0, -9999.0};
  const std::string banded = dir.file("bands.tif");
  test::make_raster(banded, two_bands);

  // The "#2" after the path selects the band; the plain paths leave it out.
  for (const std::string& model : {float64, float32, float32_lowest, banded + "#2"}) {
    SCOPED_TRACE(model);
    const std::string out = dir.file("out");
    // All models write to the same directory. Clearing it first keeps files of the previous model
    // from passing the comparison in place of missing ones.
    std::filesystem::remove_all(out);
    r = test::run_cli(
        {"prepare", "--dem", model, "--out-dir", out, "--channel-area", "2800", "--all"});
    ASSERT_EQ(r.code, 0) << r.err;
    // One of the 28 cells is no-data. A mark that was not recognised would show up here as 28.
    EXPECT_NE(r.out.find("prepare: 4 rows x 7 columns, 27 cells with data\n"), std::string::npos)
        << r.out;
    for (const char* name : {"slope", "ddn", "filled", "flowdir", "area", "channels"}) {
      SCOPED_TRACE(name);
      // The same header, the same no-data cell and the same values, byte
      // for byte.
      EXPECT_EQ(test::read_file(out + "/" + name + ".asc"),
                test::read_file(expected + "/" + name + ".asc"));
      EXPECT_TRUE(test::same_crs(read_prj_beside(out + "/" + name + ".asc"), test::utm32_wkt()));
    }
    const std::string manifest = test::read_file(out + "/prepare-manifest.txt");
    EXPECT_NE(manifest.find("dem format: GTiff\n"), std::string::npos) << manifest;
    EXPECT_NE(manifest.find("reference system: WGS 84 / UTM zone 32N\n"), std::string::npos)
        << manifest;
    EXPECT_NE(manifest.find("input dem: "), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(model), std::string::npos) << manifest;
  }
  // The slope and Ddn values themselves, on the western flank.
  const real_grid ddn = read_real_grid(expected + "/ddn.asc");
  // The missing cell lies in the second row, so the first row still gathers 7 cells and its floor
  // is a channel. The corner cell therefore keeps its three steps of 20 m.
  EXPECT_NEAR(ddn.at(1, 1), 60.0, 1e-9);
  EXPECT_TRUE(is_nodata(ddn.at(2, 7), ddn.header.nodata_value));
  EXPECT_NEAR(read_real_grid(expected + "/slope.asc").at(2, 2), std::hypot(0.5, 0.05), 1e-6);
}

// --format gtiff: every grid as a GeoTIFF on the model's grid, with its
// values (as 32-bit floats), no-data code, geotransform and reference system.
TEST_F(PrepareCommand, GeoTiffOutputs) {
  Rows rows = valley();
  // The missing cell is the last of the first row, index 6 in the flat cells vector. That row now
  // gathers only 6 x 400 = 2400 m2, so the 2800 m2 channel starts at the second row.
  rows[0][6] = -9999;
  const std::string model = dir.write("model.asc", grid_text(rows, 20.0));
  test::write_file(dir.file("model.prj"), esri_prj_text(test::utm32_wkt()));
  const std::string asc = dir.file("asc");
  const std::string tif = dir.file("tif");
  for (const auto& [format, out] : {std::pair{"asc", asc}, std::pair{"gtiff", tif}}) {
    const test::CliResult r = test::run_cli({"prepare", "--dem", model, "--out-dir", out,
                                             "--channel-area", "2800", "--all", "--format", format});
    ASSERT_EQ(r.code, 0) << r.err;
  }
  EXPECT_EQ(names_in(tif), (std::vector<std::string>{"area.tif", "channels.tif", "ddn.tif",
                                                       "filled.tif", "flowdir.tif",
                                                       "prepare-manifest.txt", "slope.tif"}));
  // Written out by hand and not taken from the ASCII run, with the top edge at 4181260 + 4 x 20;
  // it is compared exactly.
  const std::array<double, 6> gt = {612340.0, 20.0, 0.0, 4181340.0, 0.0, -20.0};
  for (const char* name : {"slope", "ddn", "filled", "flowdir", "area", "channels"}) {
    SCOPED_TRACE(name);
    const real_grid want = read_real_grid(asc + "/" + name + ".asc");
    const test::ReadBack got = test::read_back(tif + "/" + name + ".tif");
    EXPECT_EQ(got.ncols, 7);
    EXPECT_EQ(got.nrows, 4);
    EXPECT_EQ(got.gt, gt);
    EXPECT_TRUE(test::same_crs(got.crs_wkt, test::utm32_wkt()));
    ASSERT_TRUE(got.has_nodata);
    EXPECT_EQ(got.nodata, -9999.0);
    ASSERT_EQ(got.cells.size(), want.cells.size());
    // The ASCII grid holds 6 decimals, the GeoTIFF a 32-bit float.
    for (std::size_t i = 0; i < got.cells.size(); ++i) {
      // The fixed part allows for rounding to 6 decimals, at most 5e-7. The relative part allows
      // for the 24-bit significand of a float, whose rounding error is about 6e-8 of the value.
      EXPECT_NEAR(got.cells[i], want.cells[i], 1e-6 + 1e-7 * std::fabs(want.cells[i])) << i;
    }
    EXPECT_EQ(got.cells[6], -9999.0);
  }
  EXPECT_NE(test::read_file(tif + "/prepare-manifest.txt").find("output: ddn.tif\n"),
            std::string::npos);

  // A no-data code that a 32-bit float cannot hold: the ASCII grids keep
  // it, the GeoTIFFs use -9999.
  std::string text = grid_text(rows, 20.0);
  // The header has to be changed before the cell. Afterwards the first "-9999\n" in the text is
  // the missing cell at the end of the first row; in the other order the search would hit the
  // header line again. The counts are the lengths replaced: 18 characters here, and 5 below, which
  // leaves the newline in place. The nearest 32-bit float to -2147483647 is -2147483648, so the
  // code would change in a GeoTIFF.
  text.replace(text.find("NODATA_value -9999"), 18, "NODATA_value -2147483647");
  text.replace(text.find("-9999\n"), 5, "-2147483647");
  const std::string odd = dir.write("odd.asc", text);
  for (const char* format : {"asc", "gtiff"}) {
    SCOPED_TRACE(format);
    const std::string out = dir.file(std::string("odd-") + format);
    const test::CliResult r = test::run_cli({"prepare", "--dem", odd, "--out-dir", out,
                                             "--channel-area", "2800", "--all", "--format", format});
    ASSERT_EQ(r.code, 0) << r.err;
    const bool gtiff = std::string(format) == "gtiff";
    // Only the file of the current format exists, so the other reader's result is an empty object.
    // The conditionals below must keep choosing by the same flag, since index 6 does not exist in
    // the empty one.
    const real_grid filled = gtiff ? real_grid{} : read_real_grid(out + "/filled.asc");
    const test::ReadBack filled_tif = gtiff ? test::read_back(out + "/filled.tif") : test::ReadBack{};
    const double code = gtiff ? filled_tif.nodata : filled.header.nodata_value;
    const double cell = gtiff ? filled_tif.cells[6] : filled.cells[6];
    EXPECT_EQ(code, gtiff ? -9999.0 : -2147483647.0);
    // Header and cell must agree, or the missing cell would be read as an elevation.
    EXPECT_EQ(cell, code);
  }
}

// --progress-lines: "PROGRESS <percent>" lines on stderr, rising, from 0 to
// 100 once everything is written; none without the option, and no 100 when
// the command fails.
TEST_F(PrepareCommand, ProgressLines) {
  const auto percents = [](const std::string& err) {
    std::vector<int> values;
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      int percent = -1;
      char rest = 0;
      // The %c catches anything after the number: "PROGRESS 40" converts one item and passes,
      // while "PROGRESS 40%" converts two and fails. An empty line or other text on stderr fails
      // as well, so this also checks that nothing but progress was printed.
      EXPECT_EQ(std::sscanf(line.c_str(), "PROGRESS %d%c", &percent, &rest), 1) << line;
      values.push_back(percent);
    }
    return values;
  };
  // The first pass writes the default outputs, the second every grid as GeoTIFF, so the steps are
  // checked for a short and a long list of files.
  for (const std::vector<std::string>& extra :
       {std::vector<std::string>{}, {"--all", "--format", "gtiff"}}) {
    std::vector<std::string> args = {"prepare",        "--dem",  dem,  "--out-dir",
                                     dir.file("out"), "--channel-area", "2800", "--progress-lines"};
    args.insert(args.end(), extra.begin(), extra.end());
    const test::CliResult r = test::run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    const std::vector<int> values = percents(r.err);
    // Together with the strict rise below, three values mean that at least one report falls
    // between 0 and 100.
    ASSERT_GE(values.size(), 3u) << r.err;
    EXPECT_EQ(values.front(), 0);
    EXPECT_EQ(values.back(), 100);
    // adjacent_find with greater_equal looks for a neighbour pair that falls or repeats, so
    // finding none proves a strict rise: 0 10 10 100 would fail on the repeated 10.
    EXPECT_TRUE(std::adjacent_find(values.begin(), values.end(), std::greater_equal<>()) ==
                values.end())
        << r.err;
  }
  const test::CliResult quiet =
      test::run_cli({"prepare", "--dem", dem, "--out-dir", dir.file("quiet"), "--channel-area",
                     "2800"});
  ASSERT_EQ(quiet.code, 0);
  EXPECT_EQ(quiet.err, "");

  const test::CliResult failed =
      test::run_cli({"prepare", "--dem", dem, "--out-dir", dir.file("failed"), "--channel-area",
                     "1e9", "--progress-lines"});
  EXPECT_EQ(failed.code, 1);
  // The error text shares stderr with the progress lines and would fail the parser, so the output
  // is cut where the message starts.
  const std::string progress = failed.err.substr(0, failed.err.find("talven-l: error"));
  const std::vector<int> values = percents(progress);
  ASSERT_FALSE(values.empty()) << failed.err;
  // The 1e9 m2 asked for is far above the valley's 11200 m2, so the run fails after it has begun
  // to report. A final 100 would tell a caller that the outputs are complete.
  EXPECT_LT(values.back(), 100);
  EXPECT_NE(failed.err.find("no cell reaches the channel area"), std::string::npos) << failed.err;
}

// The default channel area, 10 ha: a plane of 1 ha cells falling south,
// whose southern row drains columns of 10 cells.
TEST_F(PrepareCommand, DefaultChannelArea) {
  Rows rows(10, std::vector<double>(3));
  // Every cell is 5 m lower than the one to its north, and the steepest way is straight south (5 m
  // over 100 m, against 141 m on the diagonal). The three columns stay separate, and row r,
  // counted from 0, drains r + 1 cells. Only the last row reaches 10 x 10000 = 100000 m2, which
  // gives 3 channel cells and tests equality with the default once more.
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
  // Distance is counted down the column to the last row: 9 steps of 100 m, or 900, from the first
  // row and 0 in the tenth.
  for (int row = 1; row <= 10; ++row) EXPECT_EQ(ddn.at(row, 2), 100.0 * (10 - row)) << row;
}

// The outputs keep the DEM's geometry even where the grids of a run would
// round it (a cell size of 0.125 m), and their no-data code never collides
// with a value: a DEM whose code is 1 gets -9999 in the grids whose values
// are never negative (flow direction 1 and channel 1 are values there).
TEST_F(PrepareCommand, OutputsKeepTheGridAndAClearNoDataCode) {
  Rows rows = valley();
  // The 1 becomes a no-data cell once the header's code is changed to 1 below.
  rows[0][6] = 1;
  std::string text = grid_text(rows, 0.125, 500000.123456789, 4000000.5);
  text.replace(text.find("NODATA_value -9999"), 18, "NODATA_value 1");
  const std::string fine = dir.write("fine.asc", text);
  const std::string out = dir.file("out");
  // A cell covers 0.125 x 0.125 = 0.015625 m2. The first row has 6 data cells and 0.09375 m2, just
  // short of 0.1; the second floor cell gathers 13 cells, about 0.2 m2, and so starts the channel.
  const test::CliResult r =
      test::run_cli({"prepare", "--dem", fine, "--out-dir", out, "--channel-area", "0.1", "--all"});
  ASSERT_EQ(r.code, 0) << r.err;
  const real_grid input = read_real_grid(fine);
  for (const char* name : {"slope", "ddn", "flowdir", "area", "channels", "filled"}) {
    SCOPED_TRACE(name);
    const real_grid g = read_real_grid(out + "/" + name + ".asc");
    GridHeader expected = input.header;
    // Only the filled elevations keep the model's own code. Apart from the code, the header must
    // equal the input's in full, including the corner with its nine decimals.
    if (std::string(name) != "filled") expected.nodata_value = -9999;
    EXPECT_EQ(g.header, expected);
    // Column 7 is the missing cell and column 1 a valid one. That valid cell drains east,
    // direction 1, so with the model's code kept in flowdir it would be taken for no-data.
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
    // Each step south drops 1 m over 10 m, so every column drains straight down on its own and the
    // effect of each mark stays in its column.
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
  // Columns 1 and 2 reach a channel in the last row, column 3 already in the third, where its
  // count returns to 0. Unmet cells are measured to the last cell before the edge, which is why
  // columns 4 and 5 read 30, 20, 10, 0 just like the columns with a channel; the summary line
  // above is what tells them apart.
  const std::vector<double> expected = {30, 30, 20, 30, 30,  //
                                        20, 20, 10, 20, 20,  //
                                        10, 10, 0,  10, 10,  //
                                        0,  0,  0,  0,  0};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(ddn.cells[i], expected[i], 1e-9) << i;
  }
  const real_grid channels = read_real_grid(out + "/channels.asc");
  // The marks are normalised on output: -2.5 is written as 1, and the no-data mark of column 4 as
  // 0, because the model has data there.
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
  // The loop indexes both grids with one counter, so differing sizes have to stop the test here.
  ASSERT_EQ(ours.cells.size(), script.cells.size());
  std::size_t data = 0;
  std::size_t agree = 0;
  for (std::size_t i = 0; i < ours.cells.size(); ++i) {
    // Cells without data in the stored grid must be without data here too. They are left out of
    // the count, so they cannot raise the share of agreement.
    if (is_nodata(script.cells[i], script.header.nodata_value)) {
      EXPECT_TRUE(is_nodata(ours.cells[i], ours.header.nodata_value)) << i;
      continue;
    }
    ++data;
    // A value rounded to one decimal is off by up to 0.05; the 0.06 leaves a little room beyond
    // that.
    if (std::fabs(ours.cells[i] - script.cells[i]) <= 0.06) ++agree;
  }
  // At least 95 % of the data cells must agree; the rest is the allowance for paths that part at
  // equal slopes.
  EXPECT_GE(static_cast<double>(agree), 0.95 * static_cast<double>(data))
      << agree << " of " << data;
  // Feeds the slope and ddn files just written to the run command, together with the demo's own
  // land-use grid and table. This shows that prepare's default outputs, without --all, are
  // accepted as they are.
  r = test::run_cli({"run", "--level", "3", "--lus", test::source_path("examples/demo/lus.asc"),
                     "--table", test::source_path("examples/demo/table.csv"), "--slope",
                     prepared + "/slope.asc", "--ddn", prepared + "/ddn.asc", "--samples", "10",
                     "--threads", "2", "--out-dir", dir.file("run"), "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Checks just that the result grids exist; their values are not compared here.
  for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd"}) {
    EXPECT_TRUE(test::file_exists(dir.file("run/") + f)) << f;
  }
}

}  // namespace
}  // namespace talven
