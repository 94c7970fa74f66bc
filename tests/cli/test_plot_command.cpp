// The plot command with the real gnuplot: PNG pictures, failures, and a work
// directory whose name tries to break out of the script's strings.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "cli/cli.h"
#include "test_support.h"

namespace talven {
namespace {

namespace fs = std::filesystem;

using Result = test::CliResult;
using test::run_cli;

using test::ScopedEnv;

const char* const lus_text =
    "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 25\nNODATA_value -9999\n"
    "1 2 2 -9999\n1 1 3 3\n-9999 2 3 3\n";
const char* const ssy_text =
    "ncols 4\nnrows 3\nxllcorner 1000\nyllcorner 2000\ncellsize 25\nNODATA_value -9999\n"
    "0.5 12.25 0 -9999\n3.5 0.001 40 7\n-9999 1 2 3\n";

// Width and height of a PNG file, or {0, 0} when it is not one.
std::pair<std::uint32_t, std::uint32_t> png_size(const std::string& path) {
  const std::string data = test::read_file(path);
  const std::string signature = "\x89PNG\r\n\x1a\n";
  if (data.size() < 24 || data.compare(0, 8, signature) != 0 || data.compare(12, 4, "IHDR") != 0) {
    return {0, 0};
  }
  auto be32 = [&](std::size_t at) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) v = v << 8 | static_cast<unsigned char>(data[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

std::vector<std::string> files_named_like(const std::string& root, const std::string& prefix) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.path().filename().string().rfind(prefix, 0) == 0) found.push_back(entry.path());
  }
  return found;
}

TEST(PlotCommand, DrawsPngMapsWithGnuplot) {
  test::TempDir dir;
  const auto lus = dir.write("lus.asc", lus_text);
  const auto ssy = dir.write("ssy.asc", ssy_text);
  struct Case {
    std::vector<std::string> args;
    std::string png;
  };
  const Case cases[] = {
      {{"plot", "--map", "lus", "--grid", lus, "--png", dir.file("lus.png")}, "lus.png"},
      {{"plot", "--map", "ssy", "--grid", ssy, "--png", dir.file("ssy.png")}, "ssy.png"},
      {{"plot", "--map", "param", "--grid", ssy, "--column", "14", "--png", dir.file("p.png")},
       "p.png"},
  };
  for (const Case& c : cases) {
    const Result r = run_cli(c.args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(png_size(dir.file(c.png)), std::make_pair(1024u, 768u)) << c.png;
    EXPECT_NE(r.out.find(dir.file(c.png)), std::string::npos) << r.out;
  }
  EXPECT_TRUE(test::file_exists(dir.file("matrixplot.tmp")));
  EXPECT_TRUE(test::file_exists(dir.file("output.gnuplot.plt")));
}

TEST(PlotCommand, RelativeOutputAndSeparateWorkDirectory) {
  test::TempDir dir;
  const auto ssy = dir.write("ssy.asc", ssy_text);
  fs::create_directory(dir.file("work"));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const Result r = run_cli({"plot", "--map", "psi", "--grid", "ssy.asc", "--png", "rel.png",
                            "--work-dir", "work"});
  fs::current_path(before);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(png_size(dir.file("rel.png")).first, 1024u);
  EXPECT_TRUE(test::file_exists(dir.file("work/output.gnuplot.plt")));
  EXPECT_FALSE(test::file_exists(dir.file("output.gnuplot.plt")));
}

// If the directory name were written into the script unescaped, the line
// 'cd "<root>/a"; system "touch pwned"' would enter <root>/a and create a file
// there; the plotter directory gets the same treatment.
TEST(PlotCommand, DirectoryNamesCannotInjectCommands) {
  test::TempDir dir;
  const std::string work = dir.file("a\"; system \"touch pwned");
  const std::string tools = dir.file("b\"; system \"touch pwned2");
  fs::create_directory(dir.file("a"));
  fs::create_directory(work);
  fs::create_directory(tools);
  fs::create_symlink("/usr/bin/gnuplot", tools + "/gnuplot");
  const ScopedEnv env("TALVEN_GNUPLOT", (tools + "/gnuplot").c_str());
  test::write_file(work + "/ssy.asc", ssy_text);

  const Result r =
      run_cli({"plot", "--map", "ssy", "--grid", work + "/ssy.asc", "--png", work + "/m.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(png_size(work + "/m.png"), std::make_pair(1024u, 768u));
  EXPECT_EQ(files_named_like(dir.path(), "pwned"), std::vector<std::string>{});
  EXPECT_EQ(files_named_like(fs::current_path(), "pwned"), std::vector<std::string>{});
}

// gnuplot runs backquoted text as a shell command even inside a
// double-quoted string; the plotter starts in its own directory, where such a
// command would leave its file.
TEST(PlotCommand, BackquotesInPathsAreNotRun) {
  test::TempDir dir;
  const std::string work = dir.file("c`touch pwned3`");
  fs::create_directory(work);
  fs::create_directory(dir.file("tools"));
  fs::create_symlink("/usr/bin/gnuplot", dir.file("tools/gnuplot"));
  const ScopedEnv env("TALVEN_GNUPLOT", dir.file("tools/gnuplot").c_str());
  test::write_file(work + "/ssy.asc", ssy_text);

  const Result r =
      run_cli({"plot", "--map", "ssy", "--grid", work + "/ssy.asc", "--png", work + "/m`x`.png"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(png_size(work + "/m`x`.png"), std::make_pair(1024u, 768u));
  EXPECT_EQ(files_named_like(dir.path(), "pwned"), std::vector<std::string>{});
}

// Each row: the plotter, a command line, the exit code and fragments of the
// message.
TEST(PlotCommand, FailuresAndUsageErrors) {
  test::TempDir dir;
  const auto ssy = dir.write("ssy.asc", ssy_text);
  const auto png = dir.file("m.png");
  struct Case {
    std::string plotter;
    std::vector<std::string> args;
    int code;
    std::vector<std::string> fragments;
  };
  const Case cases[] = {
      {"/nonexistent/bin/gnuplot", {"plot", "--map", "ssy", "--grid", ssy, "--png", png}, 1,
       {"/nonexistent/bin/gnuplot", "No such file or directory"}},
      {"/usr/bin/false", {"plot", "--map", "ssy", "--grid", ssy, "--png", png}, 1,
       {"/usr/bin/false", "exit status 1"}},
      {"", {"plot", "--map", "ssy", "--grid", dir.file("none.asc"), "--png", png}, 1,
       {"none.asc"}},
      {"", {"plot", "--map", "dem", "--grid", ssy, "--png", png}, 2, {"--map", "dem"}},
      {"", {"plot", "--map", "param", "--grid", ssy, "--png", png}, 2, {"--column"}},
      {"", {"plot", "--map", "param", "--grid", ssy, "--column", "18", "--png", png}, 2,
       {"--column"}},
      {"", {"plot", "--map", "psi", "--grid", ssy, "--column", "3", "--png", png}, 2,
       {"--column"}},
      {"", {"plot", "--map", "psi", "--grid", ssy}, 2, {"--png"}},
  };
  for (const Case& c : cases) {
    const ScopedEnv env("TALVEN_GNUPLOT", c.plotter.c_str());
    const Result r = run_cli(c.args);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& f : c.fragments) {
      EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
    }
    EXPECT_FALSE(test::file_exists(png));
  }
}

}  // namespace
}  // namespace talven
