// The plot command: pictures drawn here (cells from their corners, the
// smallest value apart from no-data, the aspect kept, classes by their most
// frequent code, nothing left behind) and with the real gnuplot (failures,
// a private work folder, names that try to break out of the script's
// strings); run --png.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <thread>
#include <sstream>
#include <string>
#include <vector>

#include <QImage>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "cli/cli.h"
#include "data/output_files.h"
#include "data/stop.h"
#include "plot/map_picture.h"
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

// An empty TMPDIR of the test's own, to show that nothing is left in it.
// Qt keeps a per-user runtime folder, made under the temporary directory
// when XDG_RUNTIME_DIR is not set (as by every Qt program); it gets one of
// its own here.
struct PrivateTmp {
  test::TempDir dir;
  test::TempDir runtime;
  ScopedEnv tmpdir{"TMPDIR", dir.path().c_str()};
  ScopedEnv xdg{"XDG_RUNTIME_DIR", runtime.path().c_str()};
  std::string path() const { return dir.path(); }
};

// The names in a folder, sorted, separated by blanks.
std::string names_in(const std::string& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += (out.empty() ? "" : " ") + n;
  return out;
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
  // The plotter's matrix and script go to a private folder under TMPDIR,
  // removed afterwards: nothing is left there or beside the grid.
  const PrivateTmp tmp;
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--plotter", "gnuplot"});
    const Result r = run_cli(args);
    ASSERT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(png_size(dir.file(c.png)), std::make_pair(1024u, 768u)) << c.png;
    EXPECT_NE(r.out.find(dir.file(c.png)), std::string::npos) << r.out;
  }
  EXPECT_EQ(names_in(dir.path()), "lus.asc lus.png p.png ssy.asc ssy.png");
  EXPECT_EQ(names_in(tmp.path()), "");
}

TEST(PlotCommand, RelativeOutputAndSeparateWorkDirectory) {
  test::TempDir dir;
  const auto ssy = dir.write("ssy.asc", ssy_text);
  fs::create_directory(dir.file("work"));
  const fs::path before = fs::current_path();
  fs::current_path(dir.path());
  const Result r = run_cli({"plot", "--map", "psi", "--grid", "ssy.asc", "--png", "rel.png",
                            "--work-dir", "work", "--plotter", "gnuplot"});
  fs::current_path(before);
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(png_size(dir.file("rel.png")).first, 1024u);
  // The private folder was made in the work directory and removed.
  EXPECT_EQ(names_in(dir.file("work")), "");
  EXPECT_EQ(names_in(dir.path()), "rel.png ssy.asc work");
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

  const Result r = run_cli({"plot", "--map", "ssy", "--grid", work + "/ssy.asc", "--png",
                            work + "/m.png", "--plotter", "gnuplot", "--work-dir", work});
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
      run_cli({"plot", "--map", "ssy", "--grid", work + "/ssy.asc", "--png", work + "/m`x`.png",
               "--plotter", "gnuplot", "--work-dir", work});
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
      {"", {"plot", "--map", "psi", "--grid", ssy, "--png", png, "--plotter", "pdf"}, 2,
       {"--plotter", "pdf"}},
      {"", {"plot", "--map", "psi", "--grid", ssy, "--png", png, "--width", "299"}, 2,
       {"--width", "299"}},
      {"", {"plot", "--map", "psi", "--grid", ssy, "--png", png, "--width", "800", "--plotter",
            "gnuplot"}, 2, {"--width"}},
      {"", {"plot", "--map", "psi", "--grid", ssy, "--png", ssy}, 2, {"--grid", "ssy.asc"}},
      {"", {"plot", "--map", "lus", "--grid", ssy, "--png", png}, 1, {"ssy.asc"}},
  };
  const PrivateTmp tmp;
  for (const Case& c : cases) {
    const ScopedEnv env("TALVEN_GNUPLOT", c.plotter.c_str());
    std::vector<std::string> args = c.args;
    if (!c.plotter.empty()) args.insert(args.end(), {"--plotter", "gnuplot"});
    const Result r = run_cli(args);
    EXPECT_EQ(r.code, c.code) << r.err;
    for (const std::string& f : c.fragments) {
      EXPECT_NE(r.err.find(f), std::string::npos) << r.err;
    }
    EXPECT_FALSE(test::file_exists(png));
    EXPECT_EQ(names_in(tmp.path()), "") << args[2];
  }
  EXPECT_EQ(names_in(dir.path()), "ssy.asc");
}

// ---------------------------------------------------------------- drawn here

std::string grid_text(int ncols, int nrows, double cellsize, const std::vector<std::string>& rows) {
  std::string text = fmt::format(
      "ncols {}\nnrows {}\nxllcorner 612000\nyllcorner 4181000\ncellsize {}\nNODATA_value -9999\n",
      ncols, nrows, cellsize);
  for (const std::string& row : rows) text += row + "\n";
  return text;
}

GridHeader header_of(int ncols, int nrows, double cellsize) {
  GridHeader h;
  h.ncols = ncols;
  h.nrows = nrows;
  h.cellsize = cellsize;
  h.xllcorner = 612000;
  h.yllcorner = 4181000;
  return h;
}

// A 2 x 2 PSI map, log scale starting at its smallest value (0.001), one
// cell without data: each cell is one colour over the whole square it
// covers from its corner (a map shifted half a cell would show the next
// cell's colour, or none, near the square's edges); the smallest value is
// opaque and not the white of no-data, which is transparent.
TEST(PlotCommand, CellsAreSquaresFromTheirCornersAndNoDataIsTransparent) {
  test::TempDir dir;
  const PrivateTmp tmp;
  const auto grid = dir.write("psi.asc", grid_text(2, 2, 100, {"0.001 0.02", "0.9 -9999"}));
  const Result r = run_cli({"plot", "--map", "psi", "--grid", grid, "--png", dir.file("psi.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  // Nothing else anywhere: no plotter files, no temporaries.
  EXPECT_EQ(names_in(dir.path()), "psi.asc psi.png");
  EXPECT_EQ(names_in(tmp.path()), "");

  const QImage image(QString::fromStdString(dir.file("psi.png")));
  ASSERT_FALSE(image.isNull());
  const MapGeometry g = map_geometry(header_of(2, 2, 100), default_picture_width);
  ASSERT_EQ(image.width(), g.width);
  ASSERT_EQ(image.height(), g.height);
  EXPECT_EQ(g.map_w, g.map_h);  // square cells

  QRgb colours[2][2];
  for (int row = 0; row < 2; ++row) {
    for (int col = 0; col < 2; ++col) {
      const double x0 = g.map_x + col * g.map_w / 2.0;
      const double y0 = g.map_y + row * g.map_h / 2.0;
      const QRgb centre =
          image.pixel(static_cast<int>(x0 + g.map_w / 4.0), static_cast<int>(y0 + g.map_h / 4.0));
      colours[row][col] = centre;
      for (const double fx : {0.03, 0.5, 0.97}) {
        for (const double fy : {0.03, 0.5, 0.97}) {
          const int x = static_cast<int>(x0 + fx * g.map_w / 2.0);
          const int y = static_cast<int>(y0 + fy * g.map_h / 2.0);
          EXPECT_EQ(image.pixel(x, y), centre) << "cell " << row << "," << col << " at " << fx
                                               << "," << fy;
        }
      }
    }
  }
  EXPECT_EQ(qAlpha(colours[1][1]), 0);  // no data: transparent
  for (const QRgb c : {colours[0][0], colours[0][1], colours[1][0]}) EXPECT_EQ(qAlpha(c), 255);
  EXPECT_NE(colours[0][0] & 0xffffffu, 0xffffffu);  // the smallest value is not white
  EXPECT_NE(colours[0][0], colours[0][1]);
  EXPECT_NE(colours[0][1], colours[1][0]);
  EXPECT_NE(colours[0][0], colours[1][0]);
  // Around the map the picture is opaque.
  EXPECT_EQ(qAlpha(image.pixel(g.map_x - 3, g.map_y + g.map_h / 4)), 255);
  EXPECT_EQ(qAlpha(image.pixel(g.map_x + g.map_w / 2, g.map_y + g.map_h + 2)), 255);
}

// The length of the run of one colour through (x, y), across or down.
int run_length(const QImage& image, int x, int y, bool across) {
  const QRgb c = image.pixel(x, y);
  int n = 1;
  for (int k = 1; across ? x + k < image.width() : y + k < image.height(); ++k) {
    if (image.pixel(across ? x + k : x, across ? y : y + k) != c) break;
    ++n;
  }
  for (int k = 1; across ? x - k >= 0 : y - k >= 0; ++k) {
    if (image.pixel(across ? x - k : x, across ? y : y - k) != c) break;
    ++n;
  }
  return n;
}

// A 610 x 870 m map is drawn taller than wide, with equal scales: whether
// it is enlarged (61 x 87 cells) or reduced (610 x 870 cells).
TEST(PlotCommand, AspectIsKept) {
  test::TempDir dir;
  for (const double cellsize : {10.0, 1.0}) {
    const int ncols = static_cast<int>(610 / cellsize);
    const int nrows = static_cast<int>(870 / cellsize);
    std::string line;
    for (int c = 0; c < ncols; ++c) line += c == 0 ? "0.5" : " 0.5";
    const auto grid = dir.write("ssy.asc", grid_text(ncols, nrows, cellsize,
                                                     std::vector<std::string>(static_cast<std::size_t>(nrows), line)));
    const Result r = run_cli({"plot", "--map", "ssy", "--grid", grid, "--png", dir.file("ssy.png"),
                              "--width", "900"});
    ASSERT_EQ(r.code, 0) << r.err;
    const QImage image(QString::fromStdString(dir.file("ssy.png")));
    ASSERT_EQ(image.width(), 900);
    const MapGeometry g = map_geometry(header_of(ncols, nrows, cellsize), 900);
    const int x = g.map_x + g.map_w / 2;
    const int y = g.map_y + g.map_h / 2;
    const int wide = run_length(image, x, y, true);
    const int tall = run_length(image, x, y, false);
    EXPECT_GT(tall, wide) << cellsize;
    EXPECT_NEAR(static_cast<double>(wide) / tall, 610.0 / 870.0, 0.01) << wide << " x " << tall;
  }
}

// 3000 x 20 land units reduced about 3.4 times each way: code 7 in two cells
// of three, code 2 in the third. Every pixel shows 7, the most frequent code
// of its cells (their mean, 5.3, would be another class's colour).
TEST(PlotCommand, ClassMapsShowTheMostFrequentCode) {
  test::TempDir dir;
  std::vector<std::string> rows;
  for (int r = 0; r < 20; ++r) {
    std::string line;
    for (int c = 0; c < 3000; ++c) line += (r + c) % 3 == 0 ? " 2" : " 7";
    rows.push_back(line);
  }
  const auto grid = dir.write("lus.asc", grid_text(3000, 20, 10, rows));
  const Result r = run_cli({"plot", "--map", "lus", "--grid", grid, "--png", dir.file("lus.png")});
  ASSERT_EQ(r.code, 0) << r.err;
  const QImage image(QString::fromStdString(dir.file("lus.png")));
  const MapGeometry g = map_geometry(header_of(3000, 20, 10), default_picture_width);
  ASSERT_LT(g.bin_cols, 3000);
  const ColourScale scale = colour_scale(map_style(MapKind::lus), true, 2.0, 7.0);
  const QRgb seven = 0xff000000u | value_colour(scale, 7.0);
  ASSERT_NE(seven, 0xff000000u | value_colour(scale, 2.0));
  for (int y = g.map_y; y < g.map_y + g.map_h; ++y) {
    for (int x = g.map_x; x < g.map_x + g.map_w; ++x) {
      ASSERT_EQ(image.pixel(x, y), seven) << x << "," << y;
    }
  }
}

// A stop request (a signal) ends the plotter at once; its private folder
// goes with it and no picture is written.
TEST(PlotCommand, StopEndsThePlotterAndRemovesItsFolder) {
  test::TempDir dir;
  const auto ssy = dir.write("ssy.asc", ssy_text);
  const std::string marker = dir.file("started");
  const std::string plotter = dir.write("slow-plotter", "#!/bin/sh\ntouch \"$PLOT_MARKER\"\nexec sleep 120\n");
  fs::permissions(plotter, fs::perms::owner_all);
  const ScopedEnv env("TALVEN_GNUPLOT", plotter.c_str());
  const ScopedEnv where("PLOT_MARKER", marker.c_str());
  const PrivateTmp tmp;
  std::thread stopper([&] {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(100);
    while (!test::file_exists(marker) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    request_stop(SIGTERM);
  });
  const auto start = std::chrono::steady_clock::now();
  const Result r = run_cli({"plot", "--map", "ssy", "--grid", ssy, "--png", dir.file("m.png"),
                            "--plotter", "gnuplot"});
  stopper.join();
  clear_stop_request();
  EXPECT_EQ(r.code, 1) << r.err;
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(100));
  EXPECT_FALSE(test::file_exists(dir.file("m.png")));
  EXPECT_EQ(names_in(tmp.path()), "");
}

// run --png: the four pictures beside the grids; a run whose outputs cannot
// all be put in place leaves the earlier grids and pictures as they were.
TEST(PlotCommand, RunDrawsTheFourMapsWithItsGrids) {
  test::TempDir dir;
  const std::string demo = test::source_path("examples/demo/");
  const std::string out = dir.file("out");
  auto args = [&](const char* seed) {
    return std::vector<std::string>{"run", "--level", "3", "--lus", demo + "lus.asc", "--table",
                                    demo + "table.csv", "--ddn", demo + "ddn.asc", "--slope",
                                    demo + "slope.asc", "--samples", "10", "--seed", seed,
                                    "--out-dir", out, "--png", "--quiet"};
  };
  const Result first = run_cli(args("1"));
  ASSERT_EQ(first.code, 0) << first.err;
  const char* const names[] = {"idl", "psi", "sdrl", "ssy"};
  std::vector<std::string> before;
  for (const char* name : names) {
    const QImage image(QString::fromStdString(out + "/" + name + ".png"));
    ASSERT_FALSE(image.isNull()) << name;
    EXPECT_EQ(image.width(), default_picture_width);
    before.push_back(test::read_file(out + "/" + name + ".png"));
    before.push_back(test::read_file(out + "/" + name + ".grd"));
  }
  // Count the steps of putting the outputs in place, then fail the last.
  int steps = 0;
  set_replace_fault_for_tests([&](int step) {
    steps = std::max(steps, step + 1);
    return 0;
  });
  const Result counted = run_cli(args("2"));
  ASSERT_EQ(counted.code, 0) << counted.err;
  std::vector<std::string> second;
  for (const char* name : names) second.push_back(test::read_file(out + "/" + name + ".png"));
  EXPECT_NE(second[1], before[2]) << "another seed, another PSI picture";
  // Back to the first seed's outputs, then a run that fails at the end.
  set_replace_fault_for_tests(nullptr);
  ASSERT_EQ(run_cli(args("1")).code, 0);
  set_replace_fault_for_tests([&](int step) { return step == steps - 1 ? EIO : 0; });
  const Result failed = run_cli(args("3"));
  set_replace_fault_for_tests(nullptr);
  EXPECT_EQ(failed.code, 1) << failed.err;
  std::size_t k = 0;
  for (const char* name : names) {
    EXPECT_EQ(test::read_file(out + "/" + name + ".png"), before[k++]) << name;
    EXPECT_EQ(test::read_file(out + "/" + name + ".grd"), before[k++]) << name;
  }
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
}

#ifdef TALVEN_MPI_BINARY
// The MPI runner does not draw: --png is a usage error that says what to do.
TEST(PlotCommand, MpiRunRefusesPng) {
  test::TempDir dir;
  const std::string said = dir.file("said.txt");
  // Open MPI keeps some memory to the end: no leak report under the sanitizers.
  const std::string command = "env ASAN_OPTIONS=detect_leaks=0 " + std::string(TALVEN_MPI_BINARY) +
                              " run --level 1 --lus none.asc --table none.csv --png > '" + said +
                              "' 2>&1";
  const int status = std::system(command.c_str());
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  EXPECT_NE(test::read_file(said).find("--png is not drawn by talven-l-mpi run"),
            std::string::npos)
      << test::read_file(said);
}
#endif

}  // namespace
}  // namespace talven
