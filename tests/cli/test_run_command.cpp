/*
 * Runs the command line's run and check commands and judges them by exit code, output streams and
 * the files left behind. Golden scenarios are compared with stored results, while the other
 * file-based tests work on copies of the level 3 scenario in a temporary folder, so they can spoil
 * an input freely. Those tests start from one shared argument list and overwrite entries by
 * position, which ties them to its order. Exit code 0 stands for success, 1 for a run or check
 * that failed or was cancelled, and 2 for wrong usage. The signal test alone starts the built
 * program through a shell, because it needs a process to signal.
 */
#include <sys/wait.h>

#include <cstdlib>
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

// Splits on white space alone and knows no quotes, so an argument in args.txt cannot contain a
// space.
std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// The log with the millisecond field of every unit line replaced by #ms#.
std::string mask_milliseconds(const std::string& log) {
  std::string out;
  std::istringstream in(log);
  for (std::string line; std::getline(in, line);) {
    // Fields are parted by two tabs and the time is the second field, so "1\t\t12\t\t0.5" becomes
    // "1\t\t#ms#\t\t0.5". A line with one such separator must have another, as substr() throws on
    // npos. Lines without any pass unchanged.
    const auto first = line.find("\t\t");
    if (first != std::string::npos) {
      const auto second = line.find("\t\t", first + 2);
      line = line.substr(0, first + 2) + "#ms#" + line.substr(second);
    }
    out += line + "\n";
  }
  return out;
}

// Scenarios computed by tests/engine/golden/make_golden.py, an independent
// calculation: the four grids and the log must match byte for byte.
TEST(RunCommand, GoldenScenarios) {
  for (const char* name : {"level1_gen1", "level2_gen1", "level2_gen2", "level3"}) {
    SCOPED_TRACE(name);
    const std::string g = test::source_path(std::string("tests/engine/golden/") + name + "/");
    test::TempDir dir;
    std::vector<std::string> args = {"run"};
    // The scenario's options come straight after "run", and the manifest check below looks for
    // "run --level", so args.txt has to begin with --level.
    for (const auto& w : words(test::read_file(g + "args.txt"))) args.push_back(w);
    args.insert(args.end(), {"--lus", g + "lus.asc", "--table", g + "table.csv"});
    // A scenario's level decides which maps its folder holds, so the optional maps are passed only
    // where they exist.
    if (test::file_exists(g + "ddn.asc")) args.insert(args.end(), {"--ddn", g + "ddn.asc"});
    if (test::file_exists(g + "slope.asc")) args.insert(args.end(), {"--slope", g + "slope.asc"});
    args.insert(args.end(), {"--out-dir", dir.file("out"), "--log", dir.file("log.txt")});
    const Result r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    for (const char* grid : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd"}) {
      EXPECT_EQ(test::read_file(dir.file("out/") + grid), test::read_file(g + grid)) << grid;
    }
    const std::string log = test::read_file(dir.file("log.txt"));
    // Both sides are masked because the time a unit takes differs from run to run; all other
    // bytes, line ends included, must match.
    EXPECT_EQ(mask_milliseconds(log), mask_milliseconds(test::read_file(g + "log.txt")));
    // The same lines on stdout, without the CR.
    std::string crlf_free = log;
    std::erase(crlf_free, '\r');
    // No masking here: the log file and stdout come from the same run, so even the times agree.
    EXPECT_EQ(r.out, crlf_free);
    const std::string manifest = test::read_file(dir.file("out/run-manifest.txt"));
    // The explicit std::string in each entry gives the braced list a single element type, without
    // which the loop would not compile.
    for (const std::string& fragment :
         {std::string("command: talven-l run --level"), std::string("seed: "),
          "input lus: " + g + "lus.asc size ", std::string(" sha256 "), std::string("end: ")}) {
      EXPECT_NE(manifest.find(fragment), std::string::npos) << fragment << "\n" << manifest;
    }
  }
}

// Each test gets its own copies of the level 3 golden inputs, so overwriting a table or map cannot
// reach the source tree or another test.
class RunCommandFiles : public testing::Test {
 protected:
  void SetUp() override {
    const std::string g = test::source_path("tests/engine/golden/level3/");
    lus = dir.write("lus.asc", test::read_file(g + "lus.asc"));
    table = dir.write("table.csv", test::read_file(g + "table.csv"));
    ddn = dir.write("ddn.asc", test::read_file(g + "ddn.asc"));
    slope = dir.write("slope.asc", test::read_file(g + "slope.asc"));
    // Only a path: the folder is not created here, which lets tests show that a refused command
    // created nothing.
    out = dir.file("out");
    test::write_file(dir.file("out.keep"), "");
  }
  // Tests rely on these positions: 6 is the table path, 12 the output folder, and 14 the first
  // argument a test appends. Inserting an option before the end shifts them all.
  std::vector<std::string> base(const std::string& level) const {
    return {"run", "--level", level, "--lus", lus, "--table", table, "--ddn", ddn, "--slope",
            slope, "--out-dir", out, "--quiet"};
  }
  test::TempDir dir;
  std::string lus, table, ddn, slope, out;
};

// Usage errors exit 2 and read or create nothing.
TEST_F(RunCommandFiles, UsageErrors) {
  struct Case {
    std::vector<std::string> extra;
    std::string fragment;
  };
  // Values just past a limit, such as 9 and 10001 for 10..10000 or 4294967296 = 2^32 for the seed,
  // and spellings that a lenient number parser would accept: a sign, a hexadecimal prefix, a
  // leading space.
  const std::vector<Case> cases = {
      {{"--samples", "9"}, "--samples '9' is not a whole number in 10..10000"},
      {{"--samples", "10001"}, "--samples '10001'"},
      {{"--seed", "4294967296"}, "--seed '4294967296'"},
      {{"--seed", "-1"}, "--seed '-1'"},
      {{"--seed", "0x10"}, "--seed '0x10'"},
      {{"--threads", "0"}, "--threads '0'"},
      {{"--generator", "3"}, "--generator '3'"},
      {{"--generator", " 1"}, "--generator"},
  };
  for (const Case& c : cases) {
    // The base arguments are valid at level 3, so the appended option is the only thing wrong.
    std::vector<std::string> args = base("3");
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    const Result r = run_cli(args);
    EXPECT_EQ(r.code, 2) << c.fragment;
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
  }
  // In turn: an unknown level, level 2 without Ddn, level 3 without slope, --table without its
  // value, and check at level 2 without Ddn. The fourth also names a missing map and still has to
  // exit 2, not the 1 of a file that cannot be read.
  const std::vector<std::vector<std::string>> more = {
      {"run", "--level", "4", "--lus", lus, "--table", table, "--out-dir", out},
      {"run", "--level", "2", "--lus", lus, "--table", table, "--out-dir", out},
      {"run", "--level", "3", "--lus", lus, "--table", table, "--ddn", ddn, "--out-dir", out},
      {"run", "--level", "1", "--lus", dir.file("missing.asc"), "--table", "--out-dir", out},
      {"check", "--level", "2", "--lus", lus, "--table", table},
  };
  for (const auto& args : more) EXPECT_EQ(run_cli(args).code, 2) << args[2];
  // Checked once after all the cases, since none of them may create the folder.
  EXPECT_FALSE(test::file_exists(out));
}

TEST_F(RunCommandFiles, FailuresExitOneAndKeepOldOutputs) {
  test::TempDir keep;
  struct Case {
    std::string name;
    std::string table_text;
    std::string lus_text;
    std::string fragment;
  };
  const std::string good_table = test::read_file(table);
  const std::string good_lus = test::read_file(lus);
  // Only the first line, unit 1, is replaced. Two factors of 1e200 give 1e400, beyond the largest
  // double of about 1.8e308, although each value alone can be read.
  std::string overflow_table = good_table;
  // Unit 1's unit weights and depths so large that their product overflows.
  overflow_table.replace(0, overflow_table.find('\n'),
                         "0 5 28 36 0 0.4 1e200 1e200 1e200 1e200 0.3 1.1 2 3 50 2 20");
  // The failures arise at different stages: in the calculation, in a cell's code, in comparing map
  // shapes and in opening a file. Rows and columns in the messages count from 1, so the 9 in the
  // second data line is row 2, column 3.
  const std::vector<Case> cases = {
      {"overflow", overflow_table, good_lus, "overflow"},
      {"code", good_table,
       "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 25\nNODATA_value -9999\n"
       "1 1 2 -9999\n2 3 9 1\n-9999 2 2 3\n",
       "row 2, column 3: land-unit code 9 is outside 1..3"},
      {"shape", good_table,
       "ncols 3\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 25\nNODATA_value -9999\n"
       "1 1 2\n2 3 1\n-9999 2 2\n",
       "the Ddn grid has 3 rows and 4 columns, the land-unit map 3 rows and 3 columns"},
      {"missing file", "", "", "missing.csv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "run-manifest.txt"}) {
      test::write_file(keep.file(f), "old");
    }
    std::vector<std::string> args = base("3");
    if (c.name == "missing file") {
      // Only the path changes here; the table and map of the case before stay on disk.
      args[6] = dir.file("missing.csv");
    } else {
      test::write_file(table, c.table_text);
      // Both inputs are rewritten in each case, so a fault from an earlier case cannot cause the
      // next failure.
      test::write_file(lus, c.lus_text);
    }
    args[12] = keep.path();
    // The log goes to dir, not to keep, so that the listing below holds nothing but outputs.
    args.insert(args.end(), {"--samples", "10", "--log", dir.file("run.log")});
    const Result r = run_cli(args);
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find(c.fragment), std::string::npos) << r.err;
    for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "run-manifest.txt"}) {
      EXPECT_EQ(test::read_file(keep.file(f)), "old") << f;
    }
    // The full listing also catches files that no name above covers, such as a temporary or a new
    // summary.csv.
    EXPECT_EQ(keep.listing(), "idl.grd\npsi.grd\nrun-manifest.txt\nsdrl.grd\nssy.grd\n");
  }
}

TEST_F(RunCommandFiles, CheckListsProblemsWithoutRunning) {
  Result r = run_cli({"check", "--level", "3", "--lus", lus, "--table", table, "--ddn", ddn,
                      "--slope", slope});
  EXPECT_EQ(r.code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("check: 0 errors, 0 warnings"), std::string::npos) << r.out;
  // Two errors and a warning, all listed.
  std::string bad = test::read_file(table);
  // Three fields of unit 1 change: the sixth from 0.4 to 1.4, the fifteenth, the return period,
  // from 50 to 0, and the last, the runout length, from 20 to 0. That makes three findings, and a
  // check that stopped at the first would miss the others.
  bad.replace(0, bad.find('\n'), "0 5 28 36 0 1.4 0.5 1.5 17 19 0.3 1.1 2 3 0 2 0");
  test::write_file(table, bad);
  r = run_cli({"check", "--level", "2", "--lus", lus, "--table", table, "--ddn", ddn});
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.out.find("error: "), std::string::npos);
  EXPECT_NE(r.out.find("land unit 1: the return period is 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("land unit 1: the runout length is 0"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("warning: "), std::string::npos);
  EXPECT_NE(r.out.find("check: 2 errors, 1 warning"), std::string::npos) << r.out;
  EXPECT_FALSE(test::file_exists(dir.file("psi.grd")));
  EXPECT_FALSE(test::file_exists(out));
}

TEST_F(RunCommandFiles, ResultsDependOnlyOnTheSeed) {
  std::vector<std::string> args = base("3");
  // These land at positions 14 to 17, so the seed's value is args[15], which is changed further
  // down.
  args.insert(args.end(), {"--seed", "99", "--samples", "10"});
  ASSERT_EQ(run_cli(args).code, 0);
  const std::string first = test::read_file(out + "/psi.grd");
  args[12] = dir.file("again");
  // Appended last, so that args.back() is the thread count from here on.
  args.insert(args.end(), {"--threads", "2"});
  ASSERT_EQ(run_cli(args).code, 0);
  EXPECT_EQ(test::read_file(dir.file("again/psi.grd")), first);
  args.back() = "1";
  args[15] = "100";  // another seed
  args[12] = dir.file("other");
  ASSERT_EQ(run_cli(args).code, 0);
  // Guards the equality above: if the seed had no effect, results would agree across thread counts
  // and prove nothing.
  EXPECT_NE(test::read_file(dir.file("other/psi.grd")), first);
}

// An output that cannot be written stops the run before it simulates
// anything: no log line, no file.
TEST_F(RunCommandFiles, UnwritableOutputsStopTheRunBeforeItStarts) {
  // A regular file used as the parent of the output folder, so the folder cannot be created
  // whatever rights the user has.
  const std::string plain = dir.write("plain", "x");
  std::vector<std::string> args = base("2");
  args[12] = plain + "/out";
  const Result r = run_cli(args);
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find(plain + "/out/psi.grd: " + plain + " is not a folder"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.out, "");  // not one land unit ran
}

// --uncertainty adds psi_se.grd and changes nothing else; every run writes
// summary.csv beside the grids.
TEST_F(RunCommandFiles, UncertaintyChangesNothingElse) {
  for (const char* level : {"2", "3"}) {
    std::vector<std::string> args = base(level);
    args.insert(args.end(), {"--samples", "10", "--seed", "7"});
    args[12] = dir.file(std::string("plain") + level);
    const Result plain = run_cli(args);
    ASSERT_EQ(plain.code, 0) << plain.err;
    args[12] = dir.file(std::string("se") + level);
    // Added at the end, so position 12 still names the output folder; folder and option are the
    // only differences between the two runs.
    args.push_back("--uncertainty");
    const Result with = run_cli(args);
    ASSERT_EQ(with.code, 0) << with.err;
    // Masked because these are two separate runs with their own times.
    EXPECT_EQ(mask_milliseconds(with.out), mask_milliseconds(plain.out));
    for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "summary.csv"}) {
      EXPECT_EQ(test::read_file(dir.file(std::string("se") + level + "/" + f)),
                test::read_file(dir.file(std::string("plain") + level + "/" + f)))
          << f;
    }
    EXPECT_TRUE(test::file_exists(dir.file(std::string("se") + level + "/psi_se.grd")));
    EXPECT_FALSE(test::file_exists(dir.file(std::string("plain") + level + "/psi_se.grd")));
    EXPECT_EQ(test::read_file(dir.file(std::string("plain") + level + "/summary.csv")).substr(0, 5),
              "unit,");
  }
}

// A run stopped by SIGTERM (a user's Ctrl-C, a cancel in QGIS) ends as a
// cancel: exit 1, the earlier outputs kept, no temporary left.
TEST_F(RunCommandFiles, SignalStopsTheRunAndLeavesNothing) {
  // Hides the fixture's out, which is a path; this one is a folder that exists and holds an
  // earlier result.
  test::TempDir out;
  test::write_file(out.file("psi.grd"), "old");
  // The demo catchment at 10000 samples a pixel takes seconds.
  const std::string demo = std::string(TALVEN_SOURCE_DIR) + "/examples/demo/";
  const std::vector<std::string> args{
      "run", "--level", "3", "--lus", demo + "lus.asc", "--table", demo + "table.csv",
      "--ddn", demo + "ddn.asc", "--slope", demo + "slope.asc", "--samples", "10000",
      "--threads", "1", "--quiet", "--out-dir", out.path()};
  // With exec the background shell becomes the program itself, so $! is the program's process id
  // and the signal does not stop at a shell in between. The single quotes keep spaces in paths
  // together, but a path must not contain a single quote.
  std::string cmd = "exec '" + std::string(TALVEN_BINARY) + "'";
  for (const std::string& a : args) cmd += " '" + a + "'";
  // wait passes on the program's exit code, which becomes the status of the whole command. Had the
  // signal killed the program outright, the shell would report 128 + 15 = 143, so an exit code of
  // 1 shows that it was handled. The run must outlast the one-second sleep, hence the large sample
  // count and single thread.
  cmd += " 2>" + dir.file("err.txt") + " & pid=$!; sleep 1; kill -TERM $pid; wait $pid";
  const int status = std::system(cmd.c_str());
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(test::read_file(dir.file("err.txt")).find("cancelled"), std::string::npos)
      << test::read_file(dir.file("err.txt"));
  // Stderr went to dir, so anything listed beside psi.grd would have been left by the run.
  EXPECT_EQ(out.listing(), "psi.grd\n");
  EXPECT_EQ(test::read_file(out.file("psi.grd")), "old");
}

// Other programs follow a run through PROGRESS lines and ask the version.
TEST_F(RunCommandFiles, ProgressLinesAndVersion) {
  std::vector<std::string> args = base("3");
  // The base arguments already hold --quiet, so this also shows that repeating it is accepted and
  // that it does not silence the progress lines.
  args.insert(args.end(), {"--samples", "10", "--progress-lines", "--quiet"});
  const Result r = run_cli(args);
  ASSERT_EQ(r.code, 0) << r.err;
  // Progress has to be the first thing on stderr, as the nine characters compared include the
  // space before the number.
  EXPECT_EQ(r.err.substr(0, 9), "PROGRESS ");
  EXPECT_NE(r.err.find("PROGRESS 100\n"), std::string::npos) << r.err;
  const Result v = run_cli({"--version"});
  EXPECT_EQ(v.code, 0);
  EXPECT_EQ(v.out.substr(0, 9), "talven-l ");
}

// Calls the usage function directly, without going through a command line.
TEST(RunCommand, UsageListsTheCommands) {
  const std::string text = cli::usage();
  EXPECT_NE(text.find("run"), std::string::npos);
  EXPECT_NE(text.find("check"), std::string::npos);
}

}  // namespace
}  // namespace talven
