// Whatever comes in, every command fails with exit 1 and a message naming
// the file and the cause, leaves earlier outputs as they were and no
// temporary file behind, and does not hang.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace talven
