/*
 * Drives the command line through run_cli and judges it by exit code, printed text and files left
 * behind. One test pins the exact bytes of a parameter grid; the other walks a table of command
 * lines that print help, are misused or fail to load a file. Both write the same small maps and
 * table into a temporary directory of their own first, because the command lines hold the paths of
 * those files.
 */
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "test_support.h"

namespace talven {
namespace {

using Result = test::CliResult;
using test::run_cli;

// Units 1 and 2 with one no-data cell, at the top right.
const char* const lus_text =
    "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 10\nNODATA_value -9999\n"
    "1 2 -9999\n2 1 1\n";
// The no-data cell sits at the bottom left, where the map above has unit 2, so each input masks a
// different cell.
const char* const ddn_text =
    "ncols 3\nnrows 2\nxllcorner 0\nyllcorner 0\ncellsize 10\nNODATA_value -9999\n"
    "100 200 300\n-9999 40 50\n";

// One record a line, values parted by blanks. Order matters: the first record serves cells coded
// 1, the second those coded 2.
std::string table_text() {
  return "0 5 30 35 0 0.3 0.5 1.5 17 19 0.1 0.8 2 3 50 2 20\n"
         "1 6 28 33 0 0.4 0.5 1.0 16 18 0.2 0.9 2 2 80 1 10\n";
}

TEST(CommandLine, ParamGridWritesTheGrid) {
  test::TempDir dir;
  const auto lus = dir.write("lus.asc", lus_text);
  const auto table = dir.write("t.csv", table_text());
  const auto ddn = dir.write("ddn.asc", ddn_text);
  const auto out = dir.file("alpha.grd");
  const Result r = run_cli({"param-grid", "--level", "2", "--lus", lus, "--table", table, "--ddn",
                            ddn, "--column", "15", "--out", out});
  ASSERT_EQ(r.code, 0) << r.err;
  // The fifteenth values of the records, 50 and 80, replace units 1 and 2. A cell without data in
  // either input comes out as -9999, so the bottom-left 2 does not become 80. Padding and CRLF
  // line ends are compared too.
  EXPECT_EQ(test::read_file(out),
            "Ncols        3\r\nNrows        2\r\nxllcorner         0.0000000\r\n"
            "yllcorner         0.0000000\r\ncellsize     10.00\r\nNODATA_value      -9999\r\n"
            "       50.000000       80.000000     -9999\r\n"
            "     -9999       50.000000       50.000000\r\n");
}

// Each row: a command line, its exit code and a fragment of what it prints.
// Usage errors (exit 2) read nothing; load failures exit 1 naming the file.
TEST(CommandLine, ExitCodesAndMessages) {
  test::TempDir dir;
  const auto lus = dir.write("lus.asc", lus_text);
  const auto table = dir.write("t.csv", table_text());
  // Commas do not part values, so the whole of '1,2,3' is one token, quoted as such in the
  // expected message.
  const auto bad_table = dir.write("bad.csv", "1,2,3\n");
  // Shared by the rows and never created: a row that succeeded in writing it would make the later
  // failure rows fail too.
  const auto out = dir.file("p.grd");
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {{}, 0, "param-grid"},
      {{"--help"}, 0, "param-grid"},
      {{"frobnicate"}, 2, "frobnicate"},
      // A mistyped command is named, and the commands listed.
      {{"runn", "--level", "2"}, 2,
       "unknown command 'runn'; the commands are param-grid, plot, run, check, validate, prepare"},
      // Each option's kind or choices, as a user reads them.
      {{"run", "--help"}, 0, "--format asc|gtiff"},
      {{"run", "--help"}, 0, "--samples N"},
      {{"run", "--help"}, 0, "--lus FILE REQUIRED"},
      {{"run", "--help"}, 0, "--out-dir DIR"},
      {{"prepare", "--help"}, 0, "--channel-area NUMBER"},
      {{"validate", "--help"}, 0, "--psi FILE"},
      {{"param-grid", "--lus", lus}, 2, "--level is required"},
      {{"param-grid", "--level", "4", "--lus", lus, "--table", table, "--column", "0", "--out", out},
       2, "--level '4' is not a whole number in 0..3"},
      {{"param-grid", "--level", "0x1", "--lus", lus, "--table", table, "--column", "0", "--out", out},
       2, "--level '0x1'"},
      {{"param-grid", "--level", "1", "--lus", lus, "--table", table, "--column", "18", "--out", out},
       2, "--column '18' is not a whole number in 0..17"},
      {{"param-grid", "--level", "2", "--lus", lus, "--table", table, "--column", "1", "--out", out},
       2, "--ddn is needed"},
      {{"param-grid", "--level", "1", "--lus", dir.file("none.asc"), "--table", table, "--column",
        "1", "--out", out},
       1, "none.asc: cannot open the file"},
      {{"param-grid", "--level", "1", "--lus", lus, "--table", bad_table, "--column", "1", "--out",
        out},
       1, "bad.csv: line 1, column 1: '1,2,3' is not a number"},
      {{"param-grid", "--level", "1", "--lus", lus, "--table", table, "--column", "1", "--out",
        dir.path()},
       1, "is a directory"},
  };
  for (const Case& c : cases) {
    const Result r = run_cli(c.args);
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.code, c.code) << line << "\n" << r.err;
    // Both streams are joined, so a row need not say which one carries its fragment.
    EXPECT_NE((r.out + r.err).find(c.fragment), std::string::npos)
        << line << "\n  out: " << r.out << "\n  err: " << r.err;
    if (c.code != 0) {
      EXPECT_FALSE(test::file_exists(out)) << line;
    }
    // Nothing of the parser's workings.
    for (const char* internal : {"TEXT", "ENUM", "->", "not expected"}) {
      // The search is case-sensitive and matches inside words, and it covers the help rows too:
      // help text with "CONTEXT" in it would fail on "TEXT".
      EXPECT_EQ((r.out + r.err).find(internal), std::string::npos) << line << "\n" << r.out << r.err;
    }
  }
}

}  // namespace
}  // namespace talven
