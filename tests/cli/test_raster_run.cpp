// Runs from rasters in any format: GeoTIFF and VRT inputs give the values of
// the same maps as ESRI ASCII, GeoTIFF outputs keep where the maps lie, the
// band height changes no byte, maps that do not lie together are refused,
// and the command line has no size limit.
#include <cmath>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using test::make_raster;
using test::read_back;
using test::TempDir;
using test::TestRaster;

// Small and odd on purpose of the band test: seven rows divide evenly into bands of 1 and 7, while
// bands of 3 give 3, 3 and 1, so a short last band is covered too.
constexpr int ncols = 9;
constexpr int nrows = 7;

// A map of three units with no-data holes, its Ddn and slope; values that
// Float32 holds exactly, so a GeoTIFF carries the same numbers.
struct Maps {
  // Cells are stored row by row from the top, so row r, column c is element r * ncols + c, the
  // order that ascii() reads back.
  std::vector<double> lus, ddn, slope;
  Maps() {
    for (int r = 0; r < nrows; ++r) {
      for (int c = 0; c < ncols; ++c) {
        // Units cycle through 1..3 to match the three rows of table_text. Row 0, column 0 gives 0
        // % 13 == 0 and is a hole; row 0, column 1 gives 1 + 1 % 3 = 2.
        lus.push_back((r * 5 + c * 3) % 13 == 0 ? -9999 : 1 + (r + c) % 3);
        // The holes follow another pattern than those of lus, so some cells have a unit but no
        // Ddn: row 1, column 5 gives 5 % 11 == 5. Values are multiples of 0.5, up to 12.5 * 9 + 24
        // = 136.5.
        ddn.push_back((r * c) % 11 == 5 ? -9999 : 12.5 * (c + 1) + 4 * r);
        // Steps of an eighth from 0.25 to 1.25, with no holes.
        slope.push_back(0.125 * ((r * 3 + c) % 9) + 0.25);
      }
    }
  }
};

// ESRI ASCII names the lower left corner where a geotransform names the upper left, so yllcorner
// is the top less the map's height: 4650000 - 30 * 7 = 4649790. With any other value the two forms
// of a map would not lie together.
std::string ascii(const std::vector<double>& cells) {
  // The corner of the GeoTIFFs' geotransform (500000, 4650000, 30 m cells).
  std::string text = fmt::format(
      "ncols {}\nnrows {}\nxllcorner 500000\nyllcorner {}\ncellsize 30\nNODATA_value -9999\n",
      ncols, nrows, 4650000 - 30 * nrows);
  for (int r = 0; r < nrows; ++r) {
    for (int c = 0; c < ncols; ++c) text += fmt::format("{} ", cells[r * ncols + c]);
    text += "\n";
  }
  return text;
}

// One line of 17 fields for each land unit, the first line being unit 1. The maps use codes 1 to
// 3, so a line removed here would leave cells with a code outside the table.
const char* const table_text =
    "0 5 28 36 0 0.4 0.5 1.5 17 19 0.3 1.1 2 3 50 2 20\n"
    "1 6 26 34 0 0.5 0.5 1.0 16 18 0.2 0.9 2 2 80 1 10\n"
    "0 4 30 38 0.1 0.3 0.8 1.2 18 20 0.4 1.3 3 2 60 1.5 15\n";

// Writes each of the three maps twice, as ESRI ASCII and as GeoTIFF, from one Maps object. A test
// can therefore compare runs that differ in input format alone.
class RasterRun : public testing::Test {
 protected:
  void SetUp() override {
    const Maps m;
    table = dir.write("table.csv", table_text);
    lus_asc = dir.write("lus.asc", ascii(m.lus));
    ddn_asc = dir.write("ddn.asc", ascii(m.ddn));
    slope_asc = dir.write("slope.asc", ascii(m.slope));
    lus_tif = dir.file("lus.tif");
    ddn_tif = dir.file("ddn.tif");
    slope_tif = dir.file("slope.tif");
    make_raster(lus_tif, {ncols, nrows, GDT_Int16, {m.lus}, {-9999}});
    make_raster(ddn_tif, {ncols, nrows, GDT_Float32, {m.ddn}, {-9999}});
    make_raster(slope_tif, {ncols, nrows, GDT_Float32, {m.slope}, {-9999}});
  }
  // Level, sample count and seed are fixed here so that two runs over the same maps can be
  // compared byte for byte. A test's own options go in through more, at the end of the command
  // line.
  test::CliResult run(const std::string& lus, const std::string& ddn, const std::string& slope,
                      const std::string& out, std::vector<std::string> more = {}) {
    std::vector<std::string> args{"run", "--level", "3", "--lus", lus, "--table", table,
                                  "--ddn", ddn, "--slope", slope, "--samples", "40",
                                  "--seed", "11", "--out-dir", out, "--quiet"};
    args.insert(args.end(), more.begin(), more.end());
    return test::run_cli(args);
  }

  TempDir dir;
  std::string table, lus_asc, ddn_asc, slope_asc, lus_tif, ddn_tif, slope_tif;
};

// Base names without extension, since the tests look for .grd or .tif depending on --format.
const char* const grids[] = {"psi", "sdrl", "ssy", "idl"};

TEST_F(RasterRun, GeotiffInputsGiveTheOutputsOfAsciiInputs) {
  ASSERT_EQ(run(lus_asc, ddn_asc, slope_asc, dir.file("a")).code, 0);
  const auto r = run(lus_tif, ddn_tif, slope_tif, dir.file("t"));
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* g : grids) {
    EXPECT_EQ(test::read_file(dir.file(std::string("t/") + g + ".grd")),
              test::read_file(dir.file(std::string("a/") + g + ".grd")))
        << g;
  }
  EXPECT_EQ(test::read_file(dir.file("t/summary.csv")), test::read_file(dir.file("a/summary.csv")));
  // The GeoTIFF map's reference system goes beside the ASCII outputs, and
  // the manifest says how each input was read.
  EXPECT_TRUE(test::file_exists(dir.file("t/psi.prj")));
  // An ESRI ASCII grid carries no reference system, so the run has none to pass on.
  EXPECT_FALSE(test::file_exists(dir.file("a/psi.prj")));
  const std::string manifest = test::read_file(dir.file("t/run-manifest.txt"));
  EXPECT_NE(manifest.find("format GTiff crs "), std::string::npos) << manifest;
  EXPECT_NE(manifest.find("output format: asc"), std::string::npos) << manifest;
}

TEST_F(RasterRun, GeotiffOutputsKeepValuesNodataAndPlace) {
  // The ASCII run is the reference for the values; it has the same seed and sample count as the
  // GeoTIFF run below.
  ASSERT_EQ(run(lus_asc, ddn_asc, slope_asc, dir.file("a")).code, 0);
  const auto r = run(lus_tif, ddn_tif, slope_tif, dir.file("t"), {"--format", "gtiff", "--uncertainty"});
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* g : grids) {
    SCOPED_TRACE(g);
    const test::ReadBack tif = read_back(dir.file(std::string("t/") + g + ".tif"));
    ASSERT_EQ(tif.ncols, ncols);
    ASSERT_EQ(tif.nrows, nrows);
    EXPECT_TRUE(tif.has_nodata);
    EXPECT_EQ(tif.nodata, -9999.0);
    // Origin x, cell width, row rotation, origin y, column rotation, cell height. The height is
    // negative because rows run south from the upper left corner. The comparison is exact, so the
    // place must come through without rounding.
    EXPECT_EQ(tif.gt, (std::array<double, 6>{500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0}));
    EXPECT_TRUE(test::same_crs(tif.crs_wkt, test::utm32_wkt()));
    // The ASCII grid holds 6 decimals; the GeoTIFF the nearest Float32.
    const std::string text = test::read_file(dir.file(std::string("a/") + g + ".grd"));
    std::istringstream in(text);
    std::string word;
    // Six header lines of a name and a value make 12 words; after them the stream stands at the
    // first cell, in the same row order as tif.cells.
    for (int i = 0; i < 12; ++i) in >> word;  // the header
    for (std::size_t i = 0; i < tif.cells.size(); ++i) {
      double v = 0;
      in >> v;
      // The absolute part covers rounding to 6 decimals, at most 5e-7, and the relative part
      // covers Float32, which rounds by about 6e-8 of the value. For v = 100 the allowance is
      // 1.01e-4.
      EXPECT_NEAR(tif.cells[i], v, 1e-6 + 1e-6 * std::fabs(v)) << i;
    }
  }
  EXPECT_TRUE(test::file_exists(dir.file("t/psi_se.tif")));
  EXPECT_NE(test::read_file(dir.file("t/run-manifest.txt")).find("output format: gtiff"),
            std::string::npos);
}

TEST_F(RasterRun, BandHeightChangesNoByte) {
  for (const bool tif : {false, true}) {
    const std::string& lus = tif ? lus_tif : lus_asc;
    const std::string& ddn = tif ? ddn_tif : ddn_asc;
    const std::string& slope = tif ? slope_tif : slope_asc;
    // The reference run has no --band-rows. The second pass of the outer loop writes it again from
    // the GeoTIFFs, so banded runs are compared with a run of the same input format.
    ASSERT_EQ(run(lus, ddn, slope, dir.file("whole")).code, 0);
    for (const char* rows : {"1", "7", "3"}) {
      // Threads vary together with the bands because both change the order in which cells are
      // worked on, and neither may reach the results.
      for (const char* threads : {"1", "2"}) {
        // Rows and threads are one digit each, so the names stay distinct: 3 rows on 2 threads go
        // to b32.
        const std::string out = dir.file(std::string("b") + rows + threads);
        const auto r = run(lus, ddn, slope, out, {"--band-rows", rows, "--threads", threads});
        ASSERT_EQ(r.code, 0) << r.err;
        for (const char* g : grids) {
          EXPECT_EQ(test::read_file(out + "/" + g + ".grd"),
                    test::read_file(dir.file(std::string("whole/") + g + ".grd")))
              << g << " bands of " << rows << ", " << threads << " threads";
        }
      }
    }
  }
}

TEST_F(RasterRun, MapsThatDoNotLieTogetherAreRefused) {
  const Maps m;
  // The three rasters below hold the same Ddn values as the fixture's; only their place differs,
  // so a refusal can come from nothing else.
  TestRaster shifted{ncols, nrows, GDT_Float32, {m.ddn}, {-9999}};
  shifted.gt[0] += 30.0;  // one cell east
  make_raster(dir.file("shifted.tif"), shifted);
  TestRaster other{ncols, nrows, GDT_Float32, {m.ddn}, {-9999}};
  // UTM zone 33 instead of 32: the geotransform numbers still agree with the land-unit map, so
  // only a comparison of reference systems can tell the two apart.
  other.epsg = 32633;
  make_raster(dir.file("other.tif"), other);
  TestRaster close{ncols, nrows, GDT_Float32, {m.ddn}, {-9999}};
  // That is 3e-6 m, large enough to change the stored double at 500000, so the accepted case is
  // truly unequal and needs a tolerance.
  close.gt[0] += 30.0 * 1e-7;  // within a millionth of a cell
  make_raster(dir.file("close.tif"), close);
  struct Case {
    std::string ddn;
    int code;
    const char* fragment;
  };
  // The refused cases must stay ahead of the accepted one: all share one output folder, and the
  // accepted run leaves a psi.grd there that would fail the absence check of a later refusal.
  const Case cases[] = {
      {dir.file("shifted.tif"), 1, "shifted.tif: the Ddn grid does not lie where the land-unit map"},
      {dir.file("other.tif"), 1, "other.tif: the Ddn grid does not lie where the land-unit map"},
      {dir.file("close.tif"), 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ddn);
    const std::string out = dir.file("out");
    const auto r = run(lus_tif, c.ddn, slope_tif, out);
    EXPECT_EQ(r.code, c.code) << r.err;
    // The accepted case has an empty fragment, which find() locates at position 0, so this line
    // passes for it whatever stderr holds.
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    if (c.code != 0) {
      EXPECT_FALSE(test::file_exists(out + "/psi.grd"));
    }
    // The check command must reach the same verdict as the run, here at level 2, which takes no
    // slope map.
    const auto check = test::run_cli({"check", "--level", "2", "--lus", lus_tif, "--table", table,
                                      "--ddn", c.ddn});
    EXPECT_EQ(check.code, c.code) << check.out;
  }
}

// A VRT that repeats a small GeoTIFF makes a map wider than the 4000
// columns of the desktop workspace; the command line runs it.
TEST_F(RasterRun, NoSizeLimitOnTheCommandLine) {
  const int w = 410, h = 6, copies = 10;
  std::vector<double> tile;
  // Codes stay in 1..3, the units of table_text.
  for (int i = 0; i < w * h; ++i) tile.push_back(1 + i % 3);
  make_raster(dir.file("tile.tif"), {w, h, GDT_Int16, {tile}, {-9999}});
  std::string vrt = fmt::format(
      "<VRTDataset rasterXSize=\"{}\" rasterYSize=\"{}\">\n"
      "  <GeoTransform>500000, 30, 0, 4650000, 0, -30</GeoTransform>\n"
      "  <VRTRasterBand dataType=\"Int16\" band=\"1\">\n    <NoDataValue>-9999</NoDataValue>\n",
      w * copies, h);
  // Each copy reads the whole tile and places it w columns further on: offsets 0, 410, up to 3690.
  // The path is relative to the VRT, so tile.tif must lie in the same folder.
  for (int k = 0; k < copies; ++k) {
    vrt += fmt::format(
        "    <SimpleSource><SourceFilename relativeToVRT=\"1\">tile.tif</SourceFilename>"
        "<SourceBand>1</SourceBand><SrcRect xOff=\"0\" yOff=\"0\" xSize=\"{}\" ySize=\"{}\"/>"
        "<DstRect xOff=\"{}\" yOff=\"0\" xSize=\"{}\" ySize=\"{}\"/></SimpleSource>\n",
        w, h, k * w, w, h);
  }
  vrt += "  </VRTRasterBand>\n</VRTDataset>\n";
  const std::string lus = dir.write("wide.vrt", vrt);
  const auto r = test::run_cli({"run", "--level", "1", "--lus", lus, "--table", table,
                                "--out-dir", dir.file("wide"), "--format", "gtiff", "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  const test::ReadBack psi = read_back(dir.file("wide/psi.tif"));
  EXPECT_EQ(psi.ncols, 4100);
  EXPECT_EQ(psi.nrows, h);
  // Cell 4099 is the last of the first row and 4099 - 410 = 3689 is the same tile column one copy
  // earlier, so both have the same unit and must have the same result.
  EXPECT_EQ(psi.cells[4099], psi.cells[4099 - w]);  // the tile repeats
}

}  // namespace
}  // namespace talven
