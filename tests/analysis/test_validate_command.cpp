// talven-l validate end to end: the printed AUC, validation.csv, the
// pictures through the real gnuplot, and failures that write nothing.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "test_support.h"

namespace talven {
namespace {

namespace fs = std::filesystem;
using test::run_cli;

std::string grid_text(int ncols, int nrows, const std::string& cells, double xll = 1000.0,
                      double cellsize = 25.0) {
  return "ncols " + std::to_string(ncols) + "\nnrows " + std::to_string(nrows) +
         "\nxllcorner " + std::to_string(xll) + "\nyllcorner 2000\ncellsize " +
         std::to_string(cellsize) + "\nNODATA_value -9999\n" + cells;
}

// The 3 x 3 map of the ROC tests: AUC 0.5, four thresholds.
const std::string psi_cells = "0.9 0.9 0.5\n0.5 0.5 0.2\n0.2 0.1 -9999\n";
const std::string inventory_cells = "1 0 0\n1 0 0\n0 1 1\n";
const std::string expected_csv =
    "psi,fpr,tpr,area_share,slide_share\n"
    "0.9,0.2,0.3333333333333333,0.25,0.3333333333333333\n"
    "0.5,0.6,0.6666666666666666,0.625,0.6666666666666666\n"
    "0.2,1,0.6666666666666666,0.875,0.6666666666666666\n"
    "0.1,1,1,1,1\n";

std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
  const std::string data = test::read_file(path);
  if (data.size() < 24 || data.compare(1, 3, "PNG") != 0 || data.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

TEST(ValidateCommand, PrintsTheAucAndWritesTheCurve) {
  test::TempDir dir;
  const auto psi = dir.write("psi.asc", grid_text(3, 3, psi_cells));
  const auto inventory = dir.write("slides.asc", grid_text(3, 3, inventory_cells));
  const auto r = run_cli({"validate", "--psi", psi, "--inventory", inventory, "--out-dir",
                          dir.file("out/new")});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_NE(r.out.find("\nAUC 0.500000\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("8 cells, 3 landslide cells, 5 stable cells"), std::string::npos) << r.out;
  EXPECT_EQ(test::read_file(dir.file("out/new/validation.csv")), expected_csv);
  EXPECT_FALSE(test::file_exists(dir.file("out/new/roc.png")));

  // The default output directory is the current one.
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const auto here = run_cli({"validate", "--psi", "psi.asc", "--inventory", "slides.asc"});
  fs::current_path(before);
  ASSERT_EQ(here.code, 0) << here.err;
  EXPECT_EQ(test::read_file(dir.file("validation.csv")), expected_csv);
}

TEST(ValidateCommand, DrawsBothPicturesWithGnuplot) {
  test::TempDir dir;
  // Names that would end a gnuplot string or run a command if pasted in
  // unescaped; the plotter starts in its own directory, where "touch" would
  // leave a file, and the output directory is checked too.
  const std::string odd = "a\"b`touch pwned`";
  const auto psi = dir.write(odd + ".asc", grid_text(3, 3, psi_cells));
  const auto inventory = dir.write("slides.asc", grid_text(3, 3, inventory_cells));
  fs::create_directory(dir.file(odd));
  fs::create_directory(dir.file("tools"));
  fs::create_symlink("/usr/bin/gnuplot", dir.file("tools/gnuplot"));
  const test::ScopedEnv env("TALVEN_GNUPLOT", dir.file("tools/gnuplot").c_str());

  const auto r = run_cli({"validate", "--psi", psi, "--inventory", inventory, "--out-dir",
                          dir.file(odd), "--png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(png_size(dir.file(odd + "/roc.png")), std::make_pair(1024u, 768u));
  EXPECT_EQ(png_size(dir.file(odd + "/success-rate.png")), std::make_pair(1024u, 768u));
  EXPECT_EQ(test::read_file(dir.file(odd + "/validation.csv")), expected_csv);
  for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
    EXPECT_NE(entry.path().filename().string(), "pwned") << entry.path();
  }
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
}

// Each row: the grids (text, or empty for a missing file), extra arguments,
// the exit code and fragments of the message. Nothing may be written, and an
// earlier validation.csv stays as it was.
TEST(ValidateCommand, FailuresWriteNothing) {
  struct Case {
    const char* name;
    std::string psi;
    std::string inventory;
    std::vector<std::string> extra;
    int code;
    std::vector<std::string> fragments;
  };
  const std::string psi = grid_text(3, 3, psi_cells);
  const std::string inventory = grid_text(3, 3, inventory_cells);
  const Case cases[] = {
      {"other size", psi, grid_text(3, 2, "1 0 0\n1 0 0\n"), {}, 1,
       {"inventory.asc", "does not lie on the cells", "3 columns x 2 rows"}},
      {"shifted", psi, grid_text(3, 3, inventory_cells, 1025.0), {}, 1,
       {"inventory.asc", "does not lie on the cells", "(1025, 2000)"}},
      {"other cell size", psi, grid_text(3, 3, inventory_cells, 1000.0, 30.0), {}, 1,
       {"inventory.asc", "cell size 30"}},
      {"no slide", psi, grid_text(3, 3, "0 0 0\n0 0 0\n0 0 0\n"), {}, 1,
       {"inventory.asc", "no landslide cell", "undefined"}},
      {"no stable", psi, grid_text(3, 3, "1 1 1\n1 1 1\n1 1 -9999\n"), {}, 1,
       {"inventory.asc", "no stable cell", "undefined"}},
      {"psi above 1", grid_text(3, 3, "0.9 0.9 0.5\n0.5 1.5 0.2\n0.2 0.1 -9999\n"), inventory,
       {}, 1, {"psi.asc", "row 2, column 2", "1.5 is outside 0..1"}},
      {"psi below 0", grid_text(3, 3, "0.9 0.9 0.5\n0.5 0.5 0.2\n0.2 -0.1 -9999\n"), inventory,
       {}, 1, {"psi.asc", "row 3, column 2", "outside 0..1"}},
      {"missing psi", "", inventory, {}, 1, {"psi.asc"}},
      {"broken inventory", psi, grid_text(3, 3, "1 0 0\n1 x 0\n0 1 1\n"), {}, 1,
       {"inventory.asc", "'x'"}},
      {"no plotter", psi, inventory, {"--png"}, 1, {"plotter"}},
      {"empty out dir", psi, inventory, {"--out-dir", ""}, 2, {"--out-dir"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const test::ScopedEnv env("TALVEN_GNUPLOT", "/nonexistent/talven-test-gnuplot");
    fs::create_directory(dir.file("out"));
    test::write_file(dir.file("out/validation.csv"), "earlier\n");
    if (!c.psi.empty()) dir.write("psi.asc", c.psi);
    dir.write("inventory.asc", c.inventory);
    std::vector<std::string> args = {"validate", "--psi", dir.file("psi.asc"), "--inventory",
                                     dir.file("inventory.asc"), "--out-dir", dir.file("out")};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const auto r = run_cli(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& f : c.fragments) {
      EXPECT_NE(r.err.find(f), std::string::npos) << "'" << f << "' not in: " << r.err;
    }
    EXPECT_EQ(r.out.find("AUC"), std::string::npos) << r.out;
    EXPECT_EQ(test::read_file(dir.file("out/validation.csv")), "earlier\n");
    EXPECT_FALSE(test::file_exists(dir.file("out/roc.png")));
    EXPECT_FALSE(test::file_exists(dir.file("out/success-rate.png")));
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
  }
}

// A .prj file of an EPSG system in one of gdalsrsinfo's forms ("wkt1",
// GDAL's WKT; "wkt_esri", ESRI's, as prepare writes it), on one line.
void write_prj(const std::string& path, const std::string& form, int epsg) {
  const std::string cmd = "gdalsrsinfo -o " + form + " EPSG:" + std::to_string(epsg) +
                          " | tr -d '\\n' > '" + path + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

// Which file is to blame: a PSI grid without a cell with data is named (not
// the inventory), and an inventory in another reference system than the
// PSI grid is refused as run refuses such a pair; one system written in two
// dialects is one system.
TEST(ValidateCommand, NamesTheCulprit) {
  if (std::system("command -v gdalsrsinfo >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "gdalsrsinfo is not installed";
  }
  struct Prj {
    const char* form;  // "" for no .prj
    int epsg;
  };
  struct Case {
    const char* name;
    std::string psi_cells;
    Prj psi_prj;
    Prj inventory_prj;
    int code;
    std::string fragment;  // of stderr, when the code is 1
  };
  const std::string no_data = "-9999 -9999 -9999\n-9999 -9999 -9999\n-9999 -9999 -9999\n";
  const Case cases[] = {
      {"PSI without data", no_data, {"", 0}, {"", 0}, 1,
       "psi.asc: the PSI grid has no cell with data"},
      {"UTM 34N over 33N", psi_cells, {"wkt1", 32633}, {"wkt1", 32634}, 1,
       "inventory.asc: the inventory does not lie where the PSI grid"},
      {"EPSG:2169 against 2056", psi_cells, {"wkt_esri", 2169}, {"wkt1", 2056}, 1,
       "inventory.asc: the inventory does not lie where the PSI grid"},
      {"EPSG:2193, GDAL's and ESRI's WKT", psi_cells, {"wkt1", 2193}, {"wkt_esri", 2193}, 0, ""},
      {"EPSG:32633, ESRI's and GDAL's WKT", psi_cells, {"wkt_esri", 32633}, {"wkt1", 32633}, 0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    dir.write("psi.asc", grid_text(3, 3, c.psi_cells));
    dir.write("inventory.asc", grid_text(3, 3, inventory_cells));
    if (*c.psi_prj.form != 0) write_prj(dir.file("psi.prj"), c.psi_prj.form, c.psi_prj.epsg);
    if (*c.inventory_prj.form != 0) {
      write_prj(dir.file("inventory.prj"), c.inventory_prj.form, c.inventory_prj.epsg);
    }
    const auto r = run_cli({"validate", "--psi", dir.file("psi.asc"), "--inventory",
                            dir.file("inventory.asc"), "--out-dir", dir.file("out")});
    EXPECT_EQ(r.code, c.code) << r.err;
    if (c.code == 0) {
      EXPECT_EQ(test::read_file(dir.file("out/validation.csv")), expected_csv);
      continue;
    }
    EXPECT_NE(r.err.find(dir.path() + "/" + c.fragment), std::string::npos) << r.err;
    EXPECT_FALSE(test::file_exists(dir.file("out/validation.csv")));
  }
}

TEST(ValidateCommand, UsageErrors) {
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"validate"},
           {"validate", "--psi", "p.asc"},
           {"validate", "--inventory", "i.asc"},
           {"validate", "--psi", "p.asc", "--inventory", "i.asc", "--colour"},
       }) {
    const auto r = run_cli(args);
    EXPECT_EQ(r.code, 2) << args.size();
    EXPECT_FALSE(r.err.empty());
  }
  const auto help = run_cli({"--help"});
  EXPECT_NE(help.out.find("validate"), std::string::npos);
}

}  // namespace
}  // namespace talven
