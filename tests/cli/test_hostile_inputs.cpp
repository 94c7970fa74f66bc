// Whatever comes in, every command fails with exit 1 and a message naming
// the file and the cause, leaves earlier outputs as they were and no
// temporary file behind, and does not hang.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/grid_io.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using test::TempDir;

class HostileInputs : public testing::Test {
 protected:
  void SetUp() override {
    const std::string g = test::source_path("tests/engine/golden/level3/");
    for (const char* f : {"lus.asc", "table.csv", "ddn.asc", "slope.asc"}) {
      test::write_file(dir.file(f), test::read_file(g + f));
    }
    ::mkdir(dir.file("out").c_str(), 0755);
    for (const char* f : outputs) test::write_file(dir.file(std::string("out/") + f), "old");
  }

  // The four inputs, one of them replaced.
  struct Inputs {
    std::string lus, table, ddn, slope;
  };
  Inputs inputs() const {
    return {dir.file("lus.asc"), dir.file("table.csv"), dir.file("ddn.asc"),
            dir.file("slope.asc")};
  }

  std::vector<std::vector<std::string>> commands(const Inputs& in, bool grid_case) const {
    const std::string out = dir.file("out");
    std::vector<std::vector<std::string>> list = {
        {"run", "--level", "3", "--lus", in.lus, "--table", in.table, "--ddn", in.ddn, "--slope",
         in.slope, "--out-dir", out, "--samples", "10", "--quiet", "--threads", "2"},
        {"check", "--level", "3", "--lus", in.lus, "--table", in.table, "--ddn", in.ddn,
         "--slope", in.slope},
        {"param-grid", "--level", "2", "--lus", in.lus, "--table", in.table, "--ddn", in.ddn,
         "--column", "6", "--out", out + "/param.grd"},
    };
    if (grid_case) {
      list.push_back({"plot", "--map", "lus", "--grid", in.lus, "--png", out + "/lus.png",
                      "--work-dir", out});
      list.push_back({"plot", "--map", "ddn", "--grid", in.ddn, "--png", out + "/ddn.png",
                      "--work-dir", out});
    }
    return list;
  }

  void expect_outputs_untouched() const {
    for (const char* f : outputs) {
      EXPECT_EQ(test::read_file(dir.file(std::string("out/") + f)), "old") << f;
    }
    EXPECT_FALSE(test::file_exists(dir.file("out/param.grd")));
    EXPECT_FALSE(test::file_exists(dir.file("out/lus.png")));
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
  }

  static constexpr const char* outputs[5] = {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd",
                                             "run-manifest.txt"};
  TempDir dir;
};

std::string header(const std::string& ncols, const std::string& nrows,
                   const std::string& cellsize = "25") {
  return "ncols " + ncols + "\nnrows " + nrows + "\nxllcorner 0\nyllcorner 0\ncellsize " +
         cellsize + "\nNODATA_value -9999\n";
}

TEST_F(HostileInputs, EveryCommandFailsCleanly) {
  struct Case {
    std::string name;
    char input;  // 'l' the LUS grid, 'd' the Ddn grid, 't' the table
    std::function<std::string(const TempDir&)> make;  // returns the hostile file's path
    std::string fragment;
  };
  auto text = [](const std::string& name, const std::string& content) {
    return [name, content](const TempDir& d) { return d.write(name, content); };
  };
  std::string utf16;
  for (char c : header("4", "3") + "1 1 2 -9999\n2 3 1 1\n-9999 2 2 3\n") {
    utf16 += c;
    utf16 += '\0';
  }
  std::string garbage;
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919 + 13) % 256);
  std::string long_token = "0 5 28 36 0 0.4 0.5 1.5 17 19 0.3 1.1 2 3 50 2 ";
  long_token += std::string(200000, '7') + "\n";
  std::string many_records;
  for (int i = 0; i < 1001; ++i) many_records += "0 5 28 36 0 0.4 0.5 1.5 17 19 0.3 1.1 2 3 50 2 20\n";

  const std::vector<Case> cases = {
      {"empty file", 'l', text("empty.asc", ""), "empty.asc: the file is empty"},
      {"directory", 'l', [](const TempDir& d) {
         ::mkdir(d.file("adir").c_str(), 0755);
         return d.file("adir");
       }, "adir: is a directory"},
      {"fifo", 'l', [](const TempDir& d) {
         ::mkfifo(d.file("fifo").c_str(), 0644);
         return d.file("fifo");
       }, "fifo: is not a regular file"},
      {"device", 'd', [](const TempDir&) { return std::string("/dev/zero"); },
       "/dev/zero: is not a regular file"},
      {"5 GB sparse file", 'l', [](const TempDir& d) {
         const std::string p = d.write("sparse.asc", "");
         EXPECT_EQ(::truncate(p.c_str(), 5LL << 30), 0);
         return p;
       }, "sparse.asc: line 1, column 1: holds a NUL byte"},
      {"binary garbage", 'd', text("garbage.asc", garbage), "garbage.asc:"},
      {"UTF-16 text", 'l', text("utf16.asc", utf16), "utf16.asc: line 1, column 2: holds a NUL byte"},
      {"very long line", 'l', text("long.asc", std::string(3 << 20, 'x')),
       "long.asc: line 1: the line is longer than"},
      {"very long token", 't', text("long.csv", long_token), "long.csv: line 1, column 48: a token longer than"},
      {"4001 columns", 'l', text("wide.asc", header("4001", "3")), 
       // The command line reads any size; plot keeps the workspace's limit.
       "wide.asc: line 1: ncols 4001 exceeds the limit of 4000|wide.asc: line 7: the file ends"},
      {"negative rows", 'l', text("neg.asc", header("4", "-3")), "neg.asc: line 2: nrows -3 is negative"},
      {"zero rows", 'l', text("zero.asc", header("4", "0")), "has no cells (0 rows, 4 columns)"},
      {"cell size 0", 'd', text("cell0.asc", header("4", "3", "0")), "cell0.asc: line 5: cellsize 0 must be positive"},
      {"negative cell size", 'l', text("cellneg.asc", header("4", "3", "-25")), "cellneg.asc: line 5: cellsize -25 must be positive"},
      {"NaN cell", 'd', text("nan.asc", header("4", "3") + "1 2 3 4\n5 nan 7 8\n9 10 11 12\n"), "nan.asc: line 8, column 3: 'nan' is not a number"},
      {"inf cell", 'd', text("inf.asc", header("4", "3") + "1 2 3 4\n5 6 7 8\n9 10 11 -inf\n"), "inf.asc: line 9, column 9: '-inf' is not a number"},
      {"4000 x 4000 header, 10 values", 'l', text("short.asc", header("4000", "4000") + "1 2 3 4 5 6 7 8 9 10\n"), "short.asc: the header declares 4000 rows of 4000 values"},
      {"1001 records", 't', text("many.csv", many_records), "many.csv: line 1001: more than 1000 land-unit records"},
      {"comma table", 't', text("comma.csv", "0,5,28,36,0,0.4,0.5,1.5,17,19,0.3,1.1,2,3,50,2,20\n"), "comma.csv: line 1, column 1:"},
      {"NaN in table", 't', text("nan.csv", "0 5 28 36 0 0.4 0.5 1.5 17 19 0.3 1.1 2 3 50 2 NaN\n"), "nan.csv: line 1, column 48: 'NaN' is not a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Inputs in = inputs();
    const std::string hostile = c.make(dir);
    (c.input == 'l' ? in.lus : c.input == 'd' ? in.ddn : in.table) = hostile;
    for (const auto& args : commands(in, c.input != 't')) {
      if (args[0] == "plot" && args[4] != hostile) continue;  // plots one grid only
      const auto start = std::chrono::steady_clock::now();
      const test::CliResult r = test::run_cli(args);
      const auto seconds =
          std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      EXPECT_EQ(r.code, 1) << args[0] << "\n" << r.out << r.err;
      const std::string said = r.err + r.out;  // check lists its problems on stdout
      bool found = false;  // a fragment or one of its '|' alternatives
      for (std::size_t at = 0; at != std::string::npos;) {
        const std::size_t bar = std::string(c.fragment).find('|', at);
        const std::string one = std::string(c.fragment).substr(at, bar == std::string::npos ? bar : bar - at);
        found = found || said.find(one) != std::string::npos;
        at = bar == std::string::npos ? bar : bar + 1;
      }
      EXPECT_TRUE(found) << args[0] << ": " << said;
      EXPECT_NE(said.find(hostile + ":"), std::string::npos) << args[0] << ": " << said;
      EXPECT_LT(seconds, 20.0) << args[0] << " took too long: it must fail fast";
      expect_outputs_untouched();
    }
  }
}

// Outputs that cannot be written: a directory where a grid should go, an
// output directory below a plain file, and a file-size limit that stops the
// write half-way (as a full disk would).
TEST_F(HostileInputs, OutputsThatCannotBeWritten) {
  const Inputs in = inputs();
  ::unlink(dir.file("out/psi.grd").c_str());
  ::mkdir(dir.file("out/psi.grd").c_str(), 0755);
  test::CliResult r = test::run_cli({"run", "--level", "1", "--lus", in.lus, "--table", in.table,
                                     "--out-dir", dir.file("out"), "--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("psi.grd: cannot write the file: it is a directory"), std::string::npos)
      << r.err;
  ::rmdir(dir.file("out/psi.grd").c_str());
  test::write_file(dir.file("out/psi.grd"), "old");

  r = test::run_cli({"run", "--level", "1", "--lus", in.lus, "--table", in.table, "--out-dir",
                     dir.file("out/psi.grd/sub"), "--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("psi.grd/sub"), std::string::npos) << r.err;
  expect_outputs_untouched();

  // The demo catchment's grids are about 1 MB each; allow 64 kB per file.
  const std::string demo = test::source_path("examples/demo/");
  const std::string cmd = "ulimit -f 64; '" + std::string(TALVEN_BINARY) +
                          "' run --level 1 --lus '" + demo + "lus.asc' --table '" + demo +
                          "table.csv' --out-dir '" + dir.file("out") + "' --quiet 2>'" +
                          dir.file("err.txt") + "'";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
  const std::string err = test::read_file(dir.file("err.txt"));
  EXPECT_NE(err.find("cannot write the file: File too large"), std::string::npos) << err;
  expect_outputs_untouched();
}

// Odd names work, and a missing one is named readably.
TEST_F(HostileInputs, NamesWithBlanksQuotesNewlinesAndNonAscii) {
  const std::string odd = "a b \"q\" 'x'\nz \u00e9\u5730";
  ::mkdir(dir.file(odd).c_str(), 0755);
  for (const char* f : {"lus.asc", "table.csv"}) {
    test::write_file(dir.file(odd + "/" + f), test::read_file(dir.file(f)));
  }
  test::CliResult r =
      test::run_cli({"run", "--level", "1", "--lus", dir.file(odd + "/lus.asc"), "--table",
                     dir.file(odd + "/table.csv"), "--out-dir", dir.file(odd + "/out"), "--quiet"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(test::file_exists(dir.file(odd + "/out/psi.grd")));

  r = test::run_cli({"run", "--level", "1", "--lus", dir.file(odd + "/none.asc"), "--table",
                     dir.file(odd + "/table.csv"), "--out-dir", dir.file("out"), "--quiet"});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("a b \"q\" 'x'\\nz \u00e9\u5730/none.asc: cannot open the file"),
            std::string::npos)
      << r.err;
  expect_outputs_untouched();
}

// ---------------------------------------------------------------------------
// Maps whose no-data code an output value can take, and maps in reference
// systems a run cannot pair or use.

class HostileMaps : public testing::Test {
 protected:
  // The demo's land-unit map with its no-data cells (and, with masked, the
  // cells of that unit too) given the code.
  std::string demo_lus(const std::string& name, const std::string& code, int masked = 0) const {
    const std::string text = test::read_file(test::source_path("examples/demo/lus.asc"));
    std::string out;
    std::size_t line = 0;
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = text.find('\n', at);
      if (end == std::string::npos) end = text.size();
      const std::string l = text.substr(at, end - at);
      at = end + 1;
      ++line;
      if (line <= 5) {
        out += l + "\n";
        continue;
      }
      if (line == 6) {
        out += "NODATA_value " + code + "\n";
        continue;
      }
      std::string row;
      for (std::size_t p = 0; p < l.size();) {
        const std::size_t q = std::min(l.find(' ', p), l.size());
        std::string word = l.substr(p, q - p);
        p = q + 1;
        if (word.empty()) continue;
        if (word == "-9999" || (masked != 0 && word == std::to_string(masked))) word = code;
        row += (row.empty() ? "" : " ") + word;
      }
      out += row + "\n";
    }
    return dir.write(name, out);
  }

  test::CliResult run(const std::string& lus, const std::string& out,
                      std::vector<std::string> extra = {}) const {
    const std::string demo = test::source_path("examples/demo/");
    std::vector<std::string> args = {"run", "--level", "2", "--lus", lus, "--table",
                                     demo + "table.csv", "--ddn", demo + "ddn.asc", "--out-dir",
                                     dir.file(out), "--quiet", "--threads", "2"};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::run_cli(args);
  }

  TempDir dir;
};

// A no-data code of 0 or 1 is a PSI value: the outputs take -9999 instead
// (the map's code still marks its no-data cells), so the summary and the
// grids are those of the same map with the code -9999. A code a Float32
// cannot hold takes -9999 in GeoTIFF outputs, chosen before the run.
TEST_F(HostileMaps, NoDataCodesAnOutputCanTake) {
  const std::string demo = test::source_path("examples/demo/");
  ASSERT_EQ(run(demo + "lus.asc", "ref", {"--uncertainty"}).code, 0);
  ASSERT_EQ(run(demo_lus("no1.asc", "-9999", 1), "ref1").code, 0);
  // The demo's map as a Byte GeoTIFF with no-data 0, lying where the demo lies.
  {
    const integer_grid lus = read_integer_grid(demo_lus("lus0.asc", "0"));
    test::TestRaster tif(lus.ncols(), lus.nrows(), GDT_Byte,
                         {std::vector<double>(lus.cells.begin(), lus.cells.end())}, {0.0});
    tif.gt = {lus.header.xllcorner, 20.0, 0.0,
              lus.header.yllcorner + 20.0 * lus.header.nrows, 0.0, -20.0};
    tif.with_crs = false;
    test::make_raster(dir.file("lus0.tif"), tif);
  }
  struct Case {
    std::string name;
    std::string lus;
    std::vector<std::string> extra;
    std::string reference;  // the run whose summary (and grids) it must give
    std::string code;       // the manifest's output no-data code
    bool same_grids;        // the reference's grid files, byte for byte
  };
  const std::vector<Case> cases = {
      {"ESRI ASCII, code 0", demo_lus("lus0.asc", "0"), {"--uncertainty"}, "ref", "-9999", true},
      {"ESRI ASCII, code 1 (unit 1 is no-data)", demo_lus("lus1.asc", "1"), {}, "ref1", "-9999",
       true},
      {"Byte GeoTIFF, no-data 0", dir.file("lus0.tif"), {}, "ref", "-9999", true},
      {"code -2147483647, ESRI ASCII outputs keep it", demo_lus("big.asc", "-2147483647"), {},
       "ref", "-2147483647", false},
      {"code -2147483647, GeoTIFF outputs", demo_lus("big.asc", "-2147483647"),
       {"--format", "gtiff"}, "ref", "-9999", false},
  };
  int k = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string out = "out" + std::to_string(k++);
    const test::CliResult r = run(c.lus, out, c.extra);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(test::read_file(dir.file(out + "/summary.csv")),
              test::read_file(dir.file(c.reference + "/summary.csv")));
    EXPECT_NE(test::read_file(dir.file(out + "/run-manifest.txt"))
                  .find("\noutput no-data code: " + c.code + "\n"),
              std::string::npos);
    if (c.same_grids) {
      for (const char* g : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd"}) {
        EXPECT_EQ(test::read_file(dir.file(out + "/" + g)),
                  test::read_file(dir.file(c.reference + "/" + g)))
            << g;
      }
    }
    if (c.extra == std::vector<std::string>{"--uncertainty"}) {
      EXPECT_EQ(test::read_file(dir.file(out + "/psi_se.grd")),
                test::read_file(dir.file("ref/psi_se.grd")));
    }
    if (!c.extra.empty() && c.extra[0] == "--format") {
      const test::ReadBack psi = test::read_back(dir.file(out + "/psi.tif"));
      EXPECT_TRUE(psi.has_nodata);
      EXPECT_EQ(psi.nodata, -9999.0);
    }
  }
  // The summary the issue quotes: unit 1 and all pixels of the demo.
  const std::string summary = test::read_file(dir.file("out0/summary.csv"));
  EXPECT_NE(summary.find("\n1,563,"), std::string::npos) << summary;
  EXPECT_NE(summary.find("\nall,50402,"), std::string::npos) << summary;

  // param-grid: the cohesion (column 0, 1 kPa here) and ru minimum (column
  // 4), whatever their values, never become no-data.
  for (const char* column : {"0", "4"}) {
    for (const std::string& code : {std::string("-9999"), std::string("0")}) {
      const test::CliResult r = test::run_cli(
          {"param-grid", "--level", "1", "--lus", demo_lus("p" + code + ".asc", code), "--table",
           demo + "table.csv", "--column", column, "--out", dir.file("param" + code + ".grd")});
      ASSERT_EQ(r.code, 0) << r.err;
    }
    EXPECT_EQ(test::read_file(dir.file("param0.grd")), test::read_file(dir.file("param-9999.grd")))
        << column;
  }
}

// A geographic reference system: refused before anything is read by run,
// check and param-grid, naming the file that gives it, as prepare does.
TEST_F(HostileMaps, GeographicMapsAreRefused) {
  test::TestRaster lus(20, 10, GDT_Int32, {std::vector<double>(200, 1.0)}, {-9999.0});
  lus.gt = {12.0, 0.0002, 0.0, 46.0, 0.0, -0.0002};
  lus.epsg = 4326;
  test::make_raster(dir.file("lus.tif"), lus);
  test::TestRaster ddn(20, 10, GDT_Float32, {std::vector<double>(200, 50.0)}, {-9999.0});
  ddn.gt = lus.gt;
  ddn.epsg = 4326;
  test::make_raster(dir.file("ddn.tif"), ddn);
  const std::string table = test::source_path("examples/demo/table.csv");
  const std::string out = dir.file("out");
  const std::vector<std::vector<std::string>> commands = {
      {"run", "--level", "2", "--lus", dir.file("lus.tif"), "--table", table, "--ddn",
       dir.file("ddn.tif"), "--out-dir", out, "--quiet"},
      {"check", "--level", "2", "--lus", dir.file("lus.tif"), "--table", table, "--ddn",
       dir.file("ddn.tif")},
      {"param-grid", "--level", "2", "--lus", dir.file("lus.tif"), "--table", table, "--ddn",
       dir.file("ddn.tif"), "--column", "0", "--out", dir.file("param.grd")},
  };
  for (const auto& args : commands) {
    const test::CliResult r = test::run_cli(args);
    EXPECT_EQ(r.code, 1) << args[0] << r.out << r.err;
    const std::string said = r.out + r.err;
    EXPECT_NE(said.find("lus.tif: the reference system is geographic (degrees, WGS 84)"),
              std::string::npos)
        << args[0] << said;
    EXPECT_NE(said.find("ddn.tif: the reference system is geographic"), std::string::npos)
        << args[0] << said;
  }
  EXPECT_FALSE(test::file_exists(out));
  EXPECT_FALSE(test::file_exists(dir.file("param.grd")));
}

// One reference system written three ways (GeoTIFF keys, the .prj prepare
// writes, the .prj of GDAL's AAIGrid driver) is one system; two systems are
// never one, however written.
TEST_F(HostileMaps, ReferenceSystemsComparedByMeaning) {
  if (std::system("command -v gdal_translate >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdal_translate is not installed";
  }
  const int systems[] = {2169, 2193, 32633, 32634, 2056, 27700, 3035};
  const std::string table = test::source_path("examples/demo/table.csv");
  // Per system: the LUS map as GeoTIFF and as GDAL's AAIGrid; Ddn as
  // GeoTIFF, as prepare's and as GDAL's AAIGrid.
  std::map<int, std::vector<std::string>> lus;
  std::map<int, std::vector<std::string>> ddn;
  std::vector<double> z(12 * 10);
  for (std::size_t i = 0; i < z.size(); ++i) z[i] = 100.0 + 3.0 * double(i % 12) + 2.0 * double(i / 12);
  for (const int epsg : systems) {
    const std::string e = dir.file(std::to_string(epsg));
    test::TestRaster map(12, 10, GDT_Int32, {std::vector<double>(120, 1.0)}, {-9999.0});
    map.epsg = epsg;
    test::make_raster(e + "-lus.tif", map);
    test::TestRaster dem(12, 10, GDT_Float32, {z}, {-9999.0});
    dem.epsg = epsg;
    test::make_raster(e + "-dem.tif", dem);
    const std::string cmd = "gdal_translate -q -of AAIGrid '" + e + "-lus.tif' '" + e +
                            "-lus.asc' && gdal_translate -q -of AAIGrid '" + e + "-dem.tif' '" +
                            e + "-gdal.asc'";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    const test::CliResult p = test::run_cli({"prepare", "--dem", e + "-dem.tif", "--out-dir",
                                             e + "-prep", "--channel-area", "2000"});
    ASSERT_EQ(p.code, 0) << p.err;
    ASSERT_TRUE(test::file_exists(e + "-prep/ddn.prj"));
    lus[epsg] = {e + "-lus.tif", e + "-lus.asc"};
    ddn[epsg] = {e + "-dem.tif", e + "-prep/ddn.asc", e + "-gdal.asc"};
  }
  auto check = [&](const std::string& l, const std::string& d) {
    return test::run_cli({"check", "--level", "2", "--lus", l, "--table", table, "--ddn", d});
  };
  for (const int epsg : systems) {
    for (const std::string& l : lus[epsg]) {
      for (const std::string& d : ddn[epsg]) {
        const test::CliResult r = check(l, d);
        EXPECT_EQ(r.code, 0) << l << " with " << d << "\n" << r.out;
        EXPECT_EQ(r.out.find("reference system"), std::string::npos) << r.out;
      }
    }
  }
  for (const auto& [a, b] : {std::pair{32633, 32634}, std::pair{2169, 2056}, std::pair{2193, 27700},
                             std::pair{3035, 2169}}) {
    for (const std::string& l : lus[a]) {
      for (const std::string& d : ddn[b]) {
        const test::CliResult r = check(l, d);
        EXPECT_EQ(r.code, 1) << l << " with " << d;
        EXPECT_NE(r.out.find("the coordinate reference system differs"), std::string::npos)
            << l << " with " << d << "\n" << r.out;
      }
    }
  }
}

// ---------------------------------------------------------------------------
// A crash and an abort: workers still simulating when a run fails, threads
// the system does not give. Each command runs as a process of its own, so
// that a crash is seen as one.

// Exit code of a shell command line, or 128 + the signal that ended it.
int shell_status(const std::string& command) {
  const int status = std::system(command.c_str());
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  return WIFSIGNALED(status) ? 128 + WTERMSIG(status) : -1;
}

std::string quoted(const std::string& word) {
  std::string out = "'";
  for (const char c : word) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string command_line(const std::vector<std::string>& args) {
  std::string line = quoted(TALVEN_BINARY);
  for (const std::string& a : args) line += " " + quoted(a);
  return line;
}

class CrashAndAbort : public testing::Test {
 protected:
  // The demo's maps tiled to ncols x nrows: large enough that the check
  // reads for a while with the workers already simulating its first bands.
  void tile_demo(int ncols, int nrows) {
    for (const char* name : {"lus.asc", "ddn.asc", "slope.asc"}) {
      const std::string text = test::read_file(test::source_path(std::string("examples/demo/") + name));
      std::vector<std::vector<std::string>> rows;
      std::string head;
      std::size_t at = 0;
      for (int line = 0; at < text.size(); ++line) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string row = text.substr(at, end - at);
        at = end + 1;
        if (line < 6) {
          if (line >= 2) head += row + "\n";
          continue;
        }
        std::vector<std::string> cells;
        for (std::size_t i = 0; i < row.size();) {
          const std::size_t j = std::min(row.find(' ', i), row.size());
          if (j > i) cells.push_back(row.substr(i, j - i));
          i = j + 1;
        }
        if (!cells.empty()) rows.push_back(std::move(cells));
      }
      std::string out = "ncols " + std::to_string(ncols) + "\nnrows " + std::to_string(nrows) +
                        "\n" + head;
      for (int r = 0; r < nrows; ++r) {
        const auto& row = rows[static_cast<std::size_t>(r) % rows.size()];
        for (int c = 0; c < ncols; ++c) {
          if (c > 0) out += ' ';
          out += row[static_cast<std::size_t>(c) % row.size()];
        }
        out += '\n';
      }
      test::write_file(dir.file(name), out);
    }
    test::write_file(dir.file("table.csv"), test::read_file(test::source_path("examples/demo/table.csv")));
  }

  std::vector<std::string> level3(const std::string& out_dir) const {
    return {"run", "--level", "3", "--lus", dir.file("lus.asc"), "--table", dir.file("table.csv"),
            "--ddn", dir.file("ddn.asc"), "--slope", dir.file("slope.asc"), "--quiet",
            "--out-dir", out_dir};
  }

  TempDir dir;
};

// The output check fails after the check of the inputs has started the
// workers on the first bands of a 1000 x 1000 map: they are stopped and
// joined before the maps they read and the values they write are freed.
TEST_F(CrashAndAbort, WorkersStartedByTheCheckWhenTheOutputsCannotBeWritten) {
  tile_demo(1000, 1000);
  test::write_file(dir.file("plain"), "a file");
  ::mkdir(dir.file("out").c_str(), 0755);
  ::mkdir(dir.file("out/psi.grd").c_str(), 0755);
  struct Case {
    std::string out_dir;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {dir.file("plain/out"), "plain"},
      {dir.file("out"), "psi.grd"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = level3(c.out_dir);
    args.insert(args.end(), {"--samples", "3000", "--threads", "2"});
    const int code = shell_status(command_line(args) + " 2>" + quoted(dir.file("err.txt")));
    const std::string err = test::read_file(dir.file("err.txt"));
    EXPECT_EQ(code, 1) << c.out_dir << ": " << err;
    EXPECT_NE(err.find(c.fragment), std::string::npos) << err;
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
  }
}

// Threads the system refuses (a huge --threads under a memory limit, a
// process limit that leaves none at all): the run goes on with those that
// started, or on the calling thread, says so once, and writes the bytes of
// a run on one thread.
TEST_F(CrashAndAbort, ThreadsTheSystemRefuses) {
  tile_demo(300, 240);
  ::chmod(dir.path().c_str(), 0777);
  for (const char* f : {"lus.asc", "ddn.asc", "slope.asc", "table.csv"}) {
    ::chmod(dir.file(f).c_str(), 0644);
  }
  struct Run {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> outputs;
  };
  const std::vector<std::string> grids = {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd",
                                          "summary.csv"};
  std::vector<Run> runs = {
      {"level3", level3(""), grids},
      {"level2",
       {"run", "--level", "2", "--generator", "2", "--lus", dir.file("lus.asc"), "--table",
        dir.file("table.csv"), "--ddn", dir.file("ddn.asc"), "--quiet", "--out-dir", ""},
       grids},
      {"prepare",
       {"prepare", "--dem", test::source_path("examples/demo/dem.asc"), "--channel-area",
        "40000", "--all", "--out-dir", ""},
       {"slope.asc", "ddn.asc", "filled.asc", "flowdir.asc", "area.asc", "channels.asc"}},
  };
  runs[0].args.insert(runs[0].args.end() - 3, {"--samples", "10"});  // --out-dir last

  // Limits, each with the shell words that set it.
  struct Limit {
    std::string name;
    std::string prefix;  // before the command
    bool available;
  };
  std::vector<Limit> limits;
#if !defined(__SANITIZE_ADDRESS__)
  // The address sanitizer maps far more than any limit of this kind allows.
  limits.push_back({"memory", "ulimit -v 1500000; exec ", true});
#endif
  // No other thread at all. The limit binds root only once it is another
  // user (root's own processes are not counted against it).
  const bool prlimit = shell_status("command -v prlimit >/dev/null") == 0;
#if defined(__SANITIZE_ADDRESS__)
  // The leak check at the end needs a thread of its own.
  const std::string env = "env ASAN_OPTIONS=detect_leaks=0 ";
#else
  const std::string env = "env ";
#endif
  if (::geteuid() == 0) {
    limits.push_back({"processes",
                      "exec " + env +
                          "setpriv --reuid=65534 --regid=65534 --clear-groups prlimit --nproc=1 ",
                      prlimit && shell_status("command -v setpriv >/dev/null") == 0});
  } else {
    limits.push_back({"processes", "exec " + env + "prlimit --nproc=1 ", prlimit});
  }

  for (Run& run : runs) {
    const std::string one = dir.file(run.name + "-one");
    std::vector<std::string> args = run.args;
    args.back() = one;
    args.insert(args.end(), {"--threads", "1"});
    ASSERT_EQ(shell_status(command_line(args)), 0) << run.name;
    for (const Limit& limit : limits) {
      if (!limit.available) continue;
      const std::string many = dir.file(run.name + "-" + limit.name);
      ::mkdir(many.c_str(), 0777);
      ::chmod(many.c_str(), 0777);
      args = run.args;
      args.back() = many;
      args.insert(args.end(), {"--threads", "200000"});
      const std::string err_file = dir.file(run.name + "-" + limit.name + ".err");
      const int code = shell_status("(" + limit.prefix + command_line(args) + ") 2>" +
                                    quoted(err_file));
      const std::string err = test::read_file(err_file);
      const std::string label = run.name + " under the " + limit.name + " limit";
      ASSERT_EQ(code, 0) << label << ": " << err;
      for (const std::string& g : run.outputs) {
        EXPECT_EQ(test::read_file(many + "/" + g), test::read_file(one + "/" + g)) << label << ": " << g;
      }
      // Said once, with the number of threads that ran (at level II there
      // are threads for the table's units only, and prepare has a thread for
      // each range of rows, which a memory limit gives).
      if (run.name != "level3" && limit.name == "memory") continue;
      const std::string said = "warning: the system started ";
      const std::size_t at = err.find(said);
      EXPECT_NE(at, std::string::npos) << label << ": " << err;
      EXPECT_EQ(err.find(said, at + 1), std::string::npos) << label << ": " << err;
      EXPECT_NE(err.find(" threads asked for ("), std::string::npos) << err;
      EXPECT_EQ(err.find("terminate"), std::string::npos) << err;
    }
  }
}

// Option values a newcomer writes otherwise: letter case, an empty value.
TEST(HostileCommandLines, FormatAndChannelArea) {
  TempDir dir;
  const std::string lus = test::source_path("tests/engine/golden/level1_gen1/lus.asc");
  const std::string table = test::source_path("tests/engine/golden/level1_gen1/table.csv");
  const std::string dem = test::source_path("examples/demo/dem.asc");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string fragment;
    std::string absent;  // must not be said
  };
  const std::vector<Case> cases = {
      {{"run", "--level", "1", "--lus", lus, "--table", table, "--out-dir", dir.file("a"),
        "--quiet", "--format", "GTiff"},
       0, "", "FAILED"},
      {{"run", "--level", "1", "--lus", lus, "--table", table, "--out-dir", dir.file("b"),
        "--quiet", "--format", "ASC"},
       0, "", "FAILED"},
      {{"run", "--level", "1", "--lus", lus, "--table", table, "--out-dir", dir.file("c"),
        "--format", "tiff"},
       2, "--format: 'tiff' is not asc or gtiff", "{"},
      {{"prepare", "--dem", dem, "--out-dir", dir.file("d"), "--format", "gtif"},
       2, "--format 'gtif' is not asc or gtiff", "{"},
      {{"prepare", "--dem", dem, "--out-dir", dir.file("e"), "--channel-area", ""},
       2, "--channel-area '' is not a positive number", ""},
  };
  for (const Case& c : cases) {
    const test::CliResult r = test::run_cli(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
    EXPECT_NE((r.out + r.err).find(c.fragment), std::string::npos) << line << "\n" << r.out << r.err;
    if (!c.absent.empty()) {
      EXPECT_EQ((r.out + r.err).find(c.absent), std::string::npos) << line << "\n" << r.out << r.err;
    }
  }
  EXPECT_TRUE(test::file_exists(dir.file("a/psi.tif")));
  EXPECT_TRUE(test::file_exists(dir.file("b/psi.grd")));
  EXPECT_FALSE(test::file_exists(dir.file("d")));
  EXPECT_FALSE(test::file_exists(dir.file("e")));
}

// A DEM in degrees without a reference system is named, with what to do;
// a name with a line end keeps every manifest line one line.
TEST(HostileNames, DegreesWithoutReferenceAndLineEndsInNames) {
  TempDir dir;
  std::string dem = "ncols 5\nnrows 4\nxllcorner 6.1\nyllcorner 49.6\ncellsize 0.0002\n"
                    "NODATA_value -9999\n";
  for (int r = 0; r < 4; ++r) dem += "300 301 303 306 310\n";
  const std::string odd = dir.file("dem\nin degrees.asc");
  test::write_file(odd, dem);
  test::CliResult r = test::run_cli(
      {"prepare", "--dem", odd, "--out-dir", dir.file("out"), "--channel-area", "1e-7"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.err.find("warning: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("look like degrees"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("give the grid a .prj"), std::string::npos) << r.err;
  // Every line of a manifest is "field: value".
  auto expect_one_line_each = [](const std::string& manifest, std::size_t fields) {
    std::size_t lines = 0;
    for (std::size_t at = 0; at < manifest.size(); ++lines) {
      const std::size_t end = manifest.find('\n', at);
      ASSERT_NE(end, std::string::npos) << manifest;
      const std::string line = manifest.substr(at, end - at);
      EXPECT_NE(line.find(": "), std::string::npos) << "a line without a field: '" << line << "'";
      at = end + 1;
    }
    EXPECT_EQ(lines, fields) << manifest;
  };
  const std::string manifest = test::read_file(dir.file("out/prepare-manifest.txt"));
  expect_one_line_each(manifest, 13);
  EXPECT_NE(manifest.find("$'" + dir.path() + "/dem\\nin degrees.asc'"), std::string::npos)
      << manifest;

  // The run's manifest too, an output folder's name holding a line end.
  const std::string g = test::source_path("tests/engine/golden/level1_gen1/");
  r = test::run_cli({"run", "--level", "1", "--lus", g + "lus.asc", "--table", g + "table.csv",
                     "--out-dir", dir.file("run\nout"), "--quiet"});
  ASSERT_EQ(r.code, 0) << r.err;
  expect_one_line_each(test::read_file(dir.file("run\nout/run-manifest.txt")), 14);

  // In metres, or with a reference system: nothing to say.
  test::write_file(dir.file("metres.asc"),
                   "ncols 5\nnrows 4\nxllcorner 612340\nyllcorner 4181260\ncellsize 20\n"
                   "NODATA_value -9999\n" + dem.substr(dem.find("300")));
  r = test::run_cli({"prepare", "--dem", dir.file("metres.asc"), "--out-dir", dir.file("out2"),
                     "--channel-area", "1000"});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.err.find("degrees"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace talven
