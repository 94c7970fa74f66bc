// talven-l run and check with the hydrology options: wetness from recharge,
// contributing area and transmissivity.
#include <algorithm>
#include <cmath>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/trig.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using Result = test::CliResult;
using test::run_cli;

// The cells of an ESRI ASCII grid written by a run, row after row.
std::vector<double> grid_cells(const std::string& path) {
  std::istringstream in(test::read_file(path));
  std::string line;
  for (int i = 0; i < 6; ++i) std::getline(in, line);
  std::vector<double> cells;
  for (double v; in >> v;) cells.push_back(v);
  return cells;
}

class HydrologyRun : public testing::Test {
 protected:
  void SetUp() override {
    const std::string g = test::source_path("tests/engine/golden/level3/");
    lus = dir.write("lus.asc", test::read_file(g + "lus.asc"));
    table = dir.write("table.csv", test::read_file(g + "table.csv"));
    ddn = dir.write("ddn.asc", test::read_file(g + "ddn.asc"));
    slope = dir.write("slope.asc", test::read_file(g + "slope.asc"));
    // The map's grid (4 x 3, cells of 25 m); a no-data area on a pixel of unit 2.
    area = dir.write("area.asc",
                     "ncols 4\nnrows 3\nxllcorner 1000.5\nyllcorner 2000.25\ncellsize 25\n"
                     "NODATA_value -9999\n"
                     "625 1250 -9999 5000\n625 625 2500 10000\n625 3125 625 625\n");
    hydrology = dir.write("hydrology.csv",
                          "unit,transmissivity_min,transmissivity_max\n1,2,2\n2,0.5,5\n3,1,10\n");
  }
  std::vector<std::string> base(const std::string& out, const std::string& recharge) const {
    return {"run",      "--level",   "3",       "--lus",     lus,       "--table",
            table,      "--ddn",     ddn,       "--slope",   slope,     "--samples",
            "200",      "--seed",    "31",      "--quiet",   "--out-dir", out,
            "--area",   area,        "--hydrology", hydrology, "--recharge", recharge};
  }
  test::TempDir dir;
  std::string lus, table, ddn, slope, area, hydrology;
};

// W of a pixel whose transmissivity is fixed, by the model's formula.
double wetness_of(double recharge, double a, double cell, double t, double gradient) {
  const double q = ((recharge / 1000.0) * (a / cell)) / (t * sin_deg(atan_deg(gradient)));
  return q < 1.0 ? q : 1.0;
}

TEST_F(HydrologyRun, WetnessOfFixedTransmissivityAndMasks) {
  const Result r = run_cli(base(dir.file("out"), "10"));
  ASSERT_EQ(r.code, 0) << r.err;
  const std::vector<double> w = grid_cells(dir.file("out/wetness.grd"));
  const std::vector<double> psi = grid_cells(dir.file("out/psi.grd"));
  ASSERT_EQ(w.size(), 12u);
  // Unit 1 (T = 2): row 1 columns 1 and 2 (gradients 0.45 and 0.8),
  // row 2 column 3 (gradient 0.004, taken as 0.005: saturated).
  EXPECT_NEAR(w[0], wetness_of(10, 625, 25, 2, 0.45), 5e-7);
  EXPECT_NEAR(w[0], 0.304607, 1e-6);  // 0.125 x sqrt(1 + 0.45^2) / 0.45
  EXPECT_NEAR(w[1], wetness_of(10, 1250, 25, 2, 0.8), 5e-7);
  EXPECT_EQ(w[6], 1.0);
  // No-data where PSI is: no-data codes of the map, of the slope, of the area.
  for (std::size_t i : {2u, 3u, 5u, 8u}) {
    EXPECT_EQ(w[i], -9999.0) << i;
    EXPECT_EQ(psi[i], -9999.0) << i;
  }
  for (std::size_t i = 0; i < w.size(); ++i) {
    if (psi[i] != -9999.0) {
      EXPECT_TRUE(w[i] >= 0.0 && w[i] <= 1.0) << i;
    }
  }
  const std::string manifest = test::read_file(dir.file("out/run-manifest.txt"));
  for (const std::string& fragment :
       {std::string("recharge: 10 mm/day\n"), "input area: " + area + " size ",
        "input hydrology: " + hydrology + " size 64 sha256 "}) {
    EXPECT_NE(manifest.find(fragment), std::string::npos) << fragment << "\n" << manifest;
  }
}

// With no recharge every sample's ru is 0: the run is the run without the
// hydrology whose table has ru 0 for every unit, to the byte.
TEST_F(HydrologyRun, ZeroRechargeEqualsATableWithRuZero) {
  std::istringstream in(test::read_file(table));
  std::string dry_text;
  for (std::string line; std::getline(in, line);) {
    std::istringstream words(line);
    std::vector<std::string> w;
    for (std::string x; words >> x;) w.push_back(x);
    w[4] = w[5] = "0";
    for (const std::string& x : w) dry_text += x + " ";
    dry_text += "\n";
  }
  const std::string dry_table = dir.write("dry.csv", dry_text);
  std::vector<std::string> wet = base(dir.file("wet"), "0");
  wet.push_back("--uncertainty");
  // The same map without the no-data area cell: the area masks a pixel.
  test::write_file(area,
                   "ncols 4\nnrows 3\nxllcorner 1000.5\nyllcorner 2000.25\ncellsize 25\n"
                   "NODATA_value -9999\n"
                   "625 1250 625 5000\n625 625 2500 10000\n625 3125 625 625\n");
  ASSERT_EQ(run_cli(wet).code, 0);
  std::vector<std::string> dry(wet.begin(), wet.end() - 7);
  dry[6] = dry_table;
  dry[17] = dir.file("dry");
  dry.push_back("--uncertainty");
  const Result r = run_cli(dry);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "psi_se.grd", "summary.csv"}) {
    EXPECT_EQ(test::read_file(dir.file(std::string("wet/") + f)),
              test::read_file(dir.file(std::string("dry/") + f)))
        << f;
  }
  EXPECT_FALSE(test::file_exists(dir.file("dry/wetness.grd")));
  for (double w : grid_cells(dir.file("wet/wetness.grd"))) EXPECT_TRUE(w == 0.0 || w == -9999.0);
}

// The same seed draws the same numbers whatever the recharge, so no
// pixel's PSI falls as the recharge grows.
TEST_F(HydrologyRun, PsiNeverFallsAsTheRechargeGrows) {
  std::vector<double> last(12, -1e300);
  std::vector<double> last_w(12, -1e300);
  for (const char* recharge : {"0", "2", "10", "40", "150", "1000"}) {
    SCOPED_TRACE(recharge);
    const std::string out = dir.file(std::string("r") + recharge);
    ASSERT_EQ(run_cli(base(out, recharge)).code, 0);
    const std::vector<double> psi = grid_cells(out + "/psi.grd");
    const std::vector<double> w = grid_cells(out + "/wetness.grd");
    for (std::size_t i = 0; i < psi.size(); ++i) {
      EXPECT_GE(psi[i], last[i]) << i;
      EXPECT_GE(w[i], last_w[i]) << i;
    }
    last = psi;
    last_w = w;
  }
  // At 1000 mm a day every unmasked pixel is saturated, and fails more
  // often than dry.
  for (std::size_t i = 0; i < 12; ++i) EXPECT_TRUE(last_w[i] == 1.0 || last_w[i] == -9999.0);
  EXPECT_GT(grid_cells(dir.file("r1000/psi.grd"))[0], grid_cells(dir.file("r0/psi.grd"))[0]);
}

TEST_F(HydrologyRun, ThreadsAndBandsDoNotChangeTheBytes) {
  std::vector<std::string> one = base(dir.file("one"), "25");
  one.insert(one.end(), {"--threads", "1", "--uncertainty"});
  ASSERT_EQ(run_cli(one).code, 0);
  std::vector<std::string> many = base(dir.file("many"), "25");
  many.insert(many.end(), {"--threads", "3", "--band-rows", "1", "--uncertainty"});
  ASSERT_EQ(run_cli(many).code, 0);
  for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "psi_se.grd", "wetness.grd",
                        "summary.csv"}) {
    EXPECT_EQ(test::read_file(dir.file(std::string("one/") + f)),
              test::read_file(dir.file(std::string("many/") + f)))
        << f;
  }
}

// The options come together and at level 3 only: usage errors, exit 2.
TEST_F(HydrologyRun, UsageErrors) {
  struct Case {
    std::vector<std::string> drop;  // options left out
    const char* level;
    const char* fragment;
  };
  const std::vector<Case> cases = {
      {{"--area", "--hydrology"}, "3", "come together"},
      {{"--recharge"}, "3", "come together"},
      {{"--hydrology"}, "3", "come together"},
      {{}, "2", "level 3 only"},
      {{}, "1", "per-pixel areas"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args;
    const std::vector<std::string> all = base(dir.file("out"), "10");
    for (std::size_t i = 0; i < all.size(); ++i) {
      if (std::find(c.drop.begin(), c.drop.end(), all[i]) != c.drop.end()) {
        ++i;
        continue;
      }
      args.push_back(all[i]);
    }
    args[2] = c.level;
    const Result r = run_cli(args);
    EXPECT_EQ(r.code, 2) << c.fragment << r.err;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
  }
  for (const char* recharge : {"-1", "abc", "inf", "nan", "1e999", "1,5", ""}) {
    const Result r = run_cli(base(dir.file("out"), recharge));
    EXPECT_EQ(r.code, 2) << recharge << r.err;
    EXPECT_NE(r.err.find("--recharge"), std::string::npos) << r.err;
  }
  EXPECT_FALSE(test::file_exists(dir.file("out")));
}

// Problems of the hydrology's inputs: check lists each with the others,
// run fails with exit 1 naming the file and the place, writing nothing.
TEST_F(HydrologyRun, ProblemsOfTheInputs) {
  const std::string header = "unit,transmissivity_min,transmissivity_max\n";
  const std::string grid_head =
      "ncols 4\nnrows 3\nxllcorner 1000.5\nyllcorner 2000.25\ncellsize 25\nNODATA_value -9999\n";
  struct Case {
    const char* name;
    std::string hydrology;  // "" keeps the good one; "missing" names no file
    std::string area;       // "" keeps the good one
    std::vector<std::string> fragments;
  };
  const std::vector<Case> cases = {
      {"missing file", "missing", "", {"missing.csv"}},
      {"wrong header", "unit,tmin,tmax\n1,1,2\n", "", {"h.csv: line 1: the header is"}},
      {"unit without a row", header + "1,2,2\n3,1,10\n", "",
       {"h.csv: land unit 2 is used by the map but has no row"}},
      {"min above max", header + "1,2,2\n2,5,0.5\n3,1,10\n", "",
       {"h.csv: line 3: unit 2: the transmissivity bounds 5 and 0.5"}},
      {"min zero", header + "1,0,2\n2,0.5,5\n3,1,10\n", "",
       {"h.csv: line 2: unit 1: the transmissivity bounds 0 and 2"}},
      {"area on another grid", "",
       "ncols 4\nnrows 2\nxllcorner 1000.5\nyllcorner 2000.25\ncellsize 25\nNODATA_value -9999\n"
       "1 1 1 1\n1 1 1 1\n",
       {"a.asc: the area grid has 2 rows and 4 columns"}},
      {"negative area", "", grid_head + "625 -3 -9999 5000\n625 625 -1 10000\n625 3125 625 625\n",
       {"a.asc: row 1, column 2: the contributing area -3 is not", "(first of 2 such cells)"}},
      {"two problems at once", header + "1,2,2\n3,1,10\n",
       grid_head + "625 -3 -9999 5000\n625 625 2500 10000\n625 3125 625 625\n",
       {"land unit 2 is used by the map but has no row", "row 1, column 2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = base(dir.file("out"), "10");
    if (c.hydrology == "missing") {
      args[21] = dir.file("missing.csv");
    } else if (!c.hydrology.empty()) {
      args[21] = dir.write("h.csv", c.hydrology);
    }
    if (!c.area.empty()) args[19] = dir.write("a.asc", c.area);
    const Result run = run_cli(args);
    EXPECT_EQ(run.code, 1) << run.err;
    std::vector<std::string> check = args;
    check[0] = "check";
    const Result listed = run_cli(check);
    EXPECT_EQ(listed.code, 1) << listed.out;
    for (const std::string& f : c.fragments) {
      EXPECT_NE(run.err.find(f), std::string::npos) << f << "\n" << run.err;
      EXPECT_NE(listed.out.find(f), std::string::npos) << f << "\n" << listed.out;
    }
    EXPECT_FALSE(test::file_exists(dir.file("out")));
  }
}

// An area in a GeoTIFF can hold what ESRI ASCII text cannot give. NaN is
// the no-data of GDAL's floating-point rasters: it masks the pixel as the
// no-data code does. An infinity is refused at its cell by run and check.
TEST_F(HydrologyRun, AGeoTiffAreaHoldingNanOrInfinity) {
  const double inf = std::numeric_limits<double>::infinity();
  const auto area_tif = [&](const std::string& name, double cell) {
    test::TestRaster r(4, 3, GDT_Float64,
                       {{625, 1250, -9999, 5000, 625, 625, 2500, cell, 625, 3125, 625, 625}},
                       {-9999});
    r.gt = {1000.5, 25.0, 0.0, 2075.25, 0.0, -25.0};
    r.with_crs = false;
    const std::string path = dir.file(name);
    test::make_raster(path, r);
    return path;
  };
  std::vector<std::string> args = base(dir.file("nan"), "10");
  args[19] = area_tif("nan.tif", std::numeric_limits<double>::quiet_NaN());
  ASSERT_EQ(run_cli(args).code, 0);
  args = base(dir.file("nodata"), "10");
  args[19] = area_tif("nodata.tif", -9999);
  ASSERT_EQ(run_cli(args).code, 0);
  for (const char* name : {"psi.grd", "wetness.grd", "ssy.grd"}) {
    const std::vector<double> masked = grid_cells(dir.file("nan/") + name);
    ASSERT_EQ(masked.size(), 12u);
    EXPECT_EQ(masked[7], -9999.0) << name;
    EXPECT_EQ(masked, grid_cells(dir.file("nodata/") + name)) << name;
  }
  for (const double bad : {inf, -inf}) {
    SCOPED_TRACE(bad);
    args = base(dir.file("out"), "10");
    args[19] = area_tif("inf.tif", bad);
    const Result run = run_cli(args);
    EXPECT_EQ(run.code, 1) << run.err;
    args[0] = "check";
    const Result listed = run_cli(args);
    EXPECT_EQ(listed.code, 1) << listed.out;
    const std::string where =
        fmt::format("inf.tif: row 2, column 4: {} (band 1) is not a finite number", bad);
    EXPECT_NE(run.err.find(where), std::string::npos) << run.err;
    EXPECT_NE(listed.err.find(where), std::string::npos) << listed.err;
    EXPECT_FALSE(test::file_exists(dir.file("out")));
  }
}

}  // namespace
}  // namespace talven
