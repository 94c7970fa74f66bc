/*
 * Exercises the path from a grid to a running plotter: a grid is exported as a text matrix with a
 * header of nine "#" lines, a gnuplot object reads that header back and writes a script from it,
 * and a launcher starts the plotter on that script. The matrix must therefore be on disk before a
 * script can be written. Expected texts are compared byte for byte, so blanks and number formats
 * count. Most cases put a recording launcher in place of a real process, while the last tests
 * start real programs and look for unreaped children. Several tests also compare the working
 * directory before and after, because it is shared by the whole process.
 */
#include "plot/plotgraph.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "build_config.h"
#include "data/error.h"
#include "test_support.h"

namespace talven {
namespace {

// Cells are given row by row, the first row on top. The header values are columns, rows, lower
// left x and y, cell size and no-data value. The nine-digit code is wider than the eight-character
// columns that the smaller numbers get in the matrix.
integer_grid small_int_grid() {
  integer_grid g;
  g.reset({3, 2, 100.0, 200.0, 10.0, -9999});
  g.cells = {1, 12, -9999, 5, -9999, 123456789};
  return g;
}

// Data from -9999.00001 (just outside the no-data tolerance) to 3.5, a zero
// and a negative value; -9999.0000004 is no-data.
real_grid small_real_grid() {
  real_grid g;
  g.reset({3, 2, -50.5, 0.25, 2.5, -9999});
  g.cells = {0.2, 0.0, -9999.0000004, 3.5, -1.0, -9999.00001};
  return g;
}

// Stands in for a real process start: it keeps the arguments of each call in order, so a test can
// check what would have been started, or that nothing was.
struct RecordingLauncher : PlotLauncher {
  struct Call {
    std::string executable, argument, working_dir;
  };
  std::vector<Call> calls;
  void launch(const std::string& executable, const std::string& argument,
              const std::string& working_dir) override {
    calls.push_back({executable, argument, working_dir});
  }
};

using test::ScopedEnv;

// Gives an empty string when getcwd fails, for instance on a path longer than the buffer. Tests
// call it before and after an action to show that the directory did not change.
std::string cwd() {
  char buffer[4096];
  return ::getcwd(buffer, sizeof buffer) != nullptr ? buffer : "";
}

// The newline that ends the text adds no empty last entry, so back() is the last written line.
// Indexes count from 0, one less than the line number in the file.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The extents run over cell steps, one fewer than the cells: x from 100 to 100 + (3 - 1) * 10 =
// 120, y from 200 to 200 + (2 - 1) * 10 = 210. After them come zmin, zmax and the cell size.
TEST(MatrixExport, IntegerGridByteForByte) {
  test::TempDir dir;
  export_int_grid_matrix(small_int_grid(), dir.file("m.tmp"));
  // zmin = 1 - 1; no-data cells take it; a value filling its whole field
  // still gets a blank before it.
  EXPECT_EQ(test::read_file(dir.file("m.tmp")),
            "#my grid\n#0\n#100\n#120\n#200\n#210\n#0\n#123456789\n#10\n"
            "       1      12       0\n"
            "       5       0 123456789\n");
  // The export may leave nothing beside its target, such as a helper file.
  EXPECT_EQ(dir.listing(), "m.tmp\n");
}

// The same grid in both modes. Linear: zmin is the smallest value less 0.001, so -9999.00001 gives
// -9999.00101; the no-data cell takes zmin, and zero and negative cells are written as 0.0. Log:
// cells below the threshold are raised to it, and no-data takes a zmin that lies below the
// threshold, which keeps it apart from the raised cells.
TEST(MatrixExport, RealGridBothModesByteForByte) {
  test::TempDir dir;
  const real_grid g = small_real_grid();
  const std::string header_extents = "#my grid\n#1\n#-50.5\n#-45.5\n#0.25\n#2.75\n";

  export_real_grid_matrix(g, dir.file("lin.tmp"), false, 0.0);
  EXPECT_EQ(test::read_file(dir.file("lin.tmp")),
            header_extents + "#-9999.00101\n#3.5\n#2.5\n"
            "   0.20000000000000  0.0   -9999.00101\n"
            "   3.50000000000000  0.0  0.0\n");

  // Threshold above the smallest value: zmin = threshold / 1.2.
  export_real_grid_matrix(g, dir.file("log.tmp"), true, 0.00001);
  EXPECT_EQ(test::read_file(dir.file("log.tmp")),
            header_extents + "#8.33333333333333e-06\n#3.5\n#2.5\n"
            "   0.20000000000000   0.00001000000000   8.33333333333333e-06\n"
            "   3.50000000000000   0.00001000000000   0.00001000000000\n");

  // Smallest value above the threshold: zmin is that value.
  real_grid high;
  // Two columns and one row give x from 0 to 1 and y from 0 to 0. With a single data value, zmin
  // and zmax are both 0.5, and the no-data cell is written as 0.5 too.
  high.reset({2, 1, 0.0, 0.0, 1.0, -9999});
  high.cells = {0.5, -9999.0};
  export_real_grid_matrix(high, dir.file("high.tmp"), true, 0.01);
  EXPECT_EQ(test::read_file(dir.file("high.tmp")),
            "#my grid\n#1\n#0\n#1\n#0\n#0\n#0.5\n#0.5\n#1\n"
            "   0.50000000000000   0.5\n");
}

// A grid without cells is no error: the nine header lines are written and no rows follow. A target
// in a directory that does not exist throws, and the listing shows that no directory or file was
// created on the way.
TEST(MatrixExport, EmptyGridGivesHeaderOnlyAndUnwritableTargetLeavesNothing) {
  test::TempDir dir;
  real_grid empty;
  empty.reset({0, 0, 1.0, 2.0, 5.0, -9999});
  export_real_grid_matrix(empty, dir.file("e.tmp"), false, 0.0);
  EXPECT_EQ(lines_of(test::read_file(dir.file("e.tmp"))).size(), 9u);
  EXPECT_THROW(export_real_grid_matrix(small_real_grid(), dir.file("no/such/m.tmp"), false, 0.0),
               Error);
  EXPECT_EQ(dir.listing(), "e.tmp\n");
}

// Numbers carry at most 15 significant digits without trailing zeros, and turn to exponent form
// when very large or small. The matrix header and the script both rely on this form.
TEST(PlotNumbers, GeneralFormatAndGnuplotStrings) {
  const std::vector<std::pair<double, std::string>> numbers = {
      {0.001, "0.001"},  {100.0, "100"},       {-1.001, "-1.001"},
      {1e20, "1e+20"},   {1.0 / 3.0, "0.333333333333333"}, {8.33333333333333e-06, "8.33333333333333e-06"},
      {123456789012345678.0, "1.23456789012346e+17"}};
  for (const auto& [value, text] : numbers) EXPECT_EQ(general_number(value), text) << text;

  // Inside double quotes gnuplot reads backslash escapes and runs text between backticks as a
  // command. Quotes and backslashes are therefore escaped, while newlines and backticks become
  // octal codes, so that any text stays one string on one script line.
  const std::vector<std::pair<std::string, std::string>> strings = {
      {"plain", "\"plain\""},
      {"a\"; system \"touch pwned", "\"a\\\"; system \\\"touch pwned\""},
      {"C:\\data\\x", "\"C:\\\\data\\\\x\""},
      {"line\nbreak", "\"line\\012break\""},
      {"a`touch pwned`", "\"a\\140touch pwned\\140\""},
  };
  for (const auto& [text, quoted] : strings) EXPECT_EQ(gnuplot_string(text), quoted);
}

// Each row: kind, log scale, zmin, zmax and the fraction expected.
TEST(PlotScript, PaletteFraction) {
  struct Case {
    int kind;
    bool log;
    double zmin, zmax, expected;
  };
  // Kind 0 is an integer grid and gives 1 / (zmax - zmin), so 0 to 12 gives 1/12. Kind 1 is a real
  // grid: a range up to about 0.001 gives the fixed fraction 0.001, otherwise it is 0.001 / range
  // when linear and (1.2 * zmin - zmin) / range when log. The result is not limited here: the log
  // row from 1.0 to 1.00100002 gives about 200.
  const Case cases[] = {
      {0, false, 0.0, 12.0, 1.0 / 12.0},
      {0, true, 0.0, 4.0, 0.25},                                // integer ignores log
      {1, true, 2.0, 2.00100001, 0.001},                        // flat, log
      {1, false, 2.0, 2.001, 0.001},                            // one value, linear
      {1, false, 0.0, 0.00100002, 0.001 / 0.00100002},          // just above, linear
      {1, true, 1.0, 1.00100002, (1.0 * 1.2 - 1.0) / (1.00100002 - 1.0)},  // just above, log
      {1, true, 0.00001 / 1.2, 1.0, (0.00001 / 1.2 * 1.2 - 0.00001 / 1.2) / (1.0 - 0.00001 / 1.2)},
  };
  for (const Case& c : cases) {
    // Compared exactly, so the expected expressions must keep the same order of operations as the
    // function; an algebraically equal form may differ in the last bit.
    EXPECT_EQ(palette_fraction(c.kind, c.log, c.zmin, c.zmax), c.expected)
        << c.kind << " " << c.log << " " << c.zmin << " " << c.zmax;
  }
  // An integer range of zero would divide by zero. An exported integer matrix has zmin one below
  // its smallest code, so its range is at least 1.
  EXPECT_THROW(palette_fraction(0, false, 3.0, 3.0), Error);
}

class PlotScriptTest : public ::testing::Test {
 protected:
  // Exports the small grid, builds a script for it and returns the text. The matrix is written
  // first because the script takes the grid type, extents, range and cell size from its header.
  std::string script_for(std::int32_t terminal, bool integer, bool log,
                         const std::string& output = {}) {
    const std::string matrix = dir_.file("matrixplot.tmp");
    if (integer) export_int_grid_matrix(small_int_grid(), matrix);
    else export_real_grid_matrix(small_real_grid(), matrix, log, log ? 0.00001 : 0.0);
    gnuplot_options o;
    // Comes before the assignments below, so that those values are the ones that stay.
    reset_plot_options(o, terminal);
    // Title and label are handed over already quoted and go into the script as they are. The blank
    // after the "C" label is why two blanks stand before "at" in the expected script.
    o.title = "\"T\"";
    o.cblabel = "\"C\" ";
    o.logscale = log;
    o.output_file = output;
    // The plotter directory becomes the font path in the script; its blank shows that the path is
    // quoted.
    gnuplot plot("/opt/gp dir", "gnuplot", matrix);
    plot.set_options(o);
    plot.write_script_in(dir_.path(), "output.gnuplot.plt");
    const std::string text = test::read_file(dir_.file("output.gnuplot.plt"));
    // The file and the text kept in the object must be the same, since tests use either one.
    EXPECT_EQ(text, plot.script_text());
    return text;
  }
  test::TempDir dir_;
};

TEST_F(PlotScriptTest, RealLogScriptLineForLine) {
  const std::string before = cwd();
  const std::string text = script_for(1, false, true);
  EXPECT_EQ(cwd(), before);
  // The cyan stop is (1.2 * zmin - zmin) / (zmax - zmin) with zmin = 8.33333333333333e-06 and zmax
  // = 3.5, about 4.7619e-07. In the splot line x grows with the column from -50.5, while y falls
  // with the row from 2.75, because the first matrix row is the top of the map. The matrix is
  // named without its directory, which works because of the "cd" line above.
  const std::string expected =
      "# Gnuplot script file for plotting ESRI (Ascii) grid file: " + dir_.file("matrixplot.tmp") +
      "\n"
      "# Generated automatically by TALVEN-L " + std::string(build::version) + " \n"
      "#\n"
      "reset\n"
      "cd  \"" + dir_.path() + "\" \n"
      "set fontpath \"/opt/gp dir\"\n"
      "set terminal wxt  font 'arial,8'  size 1024,768 title\"T\"\n"
      "set autoscale \n"
      "set title \"T\"\n"
      "set label  " + gnuplot_string(build::credit_product) +
      "   at screen 0.01,0.05  font \"arial,7\"\n"
      "set label  " + gnuplot_string(build::credit_home) +
      "   at screen 0.01,0.02  font \"arial,7\"\n"
      "set xlabel \"X coordinate - m \"\n"
      "set ylabel \"Y coordinate - m \"\n"
      "unset key\n"
      "set tic scale 1\n"
      "\n"
      "# Color runs from white to red\n"
      "set palette model RGB defined ( 0.0 \"white\",4.76191609980023e-07 \"cyan\", 0.1 \"blue\" , "
      "0.3 \"green\", 0.8 \"yellow\", 1 \"red\" )\n"
      "set logscale cb\n"
      "set cbrange [8.33333333333333e-06:3.5]\n"
      "set label \"C\"  at screen 0.90,0.90\n"
      "# unset cbtics\n"
      "\n"
      "set view map\n"
      "splot \"matrixplot.tmp\" matrix using (-50.5+2.5*$1):(2.75-2.5*$2):3 with image \n"
      "pause mouse close \n";
  EXPECT_EQ(text, expected);
}

TEST_F(PlotScriptTest, IntegerAndLinearPalettes) {
  // Terminal 2 has a font and a terminal line but no output line, which puts the palette at index
  // 17. Without a log scale the colour range follows directly at index 18.
  const auto int_lines = lines_of(script_for(2, true, false));
  EXPECT_EQ(int_lines[17],
            "set palette model RGB defined ( 0.0 \"white\",8.10000007371e-09 \"cyan\", 0.25 "
            "\"blue\" , 0.5 \"green\", 0.75 \"yellow\", 1 \"red\" )")
      << "1 / (123456789 - 0)";
  EXPECT_EQ(int_lines[18], "set cbrange [0:123456789]");
  EXPECT_EQ(int_lines.back(), "splot \"matrixplot.tmp\" matrix using (100+10*$1):(210-10*$2):3 with image ");

  const auto lin_lines = lines_of(script_for(2, false, false));
  // The cyan stop is 0.001 / (3.5 + 9999.00101), about 9.9975e-08. Linear palettes have their
  // inner stops at 0.25, 0.5 and 0.75, log palettes at 0.1, 0.3 and 0.8.
  EXPECT_EQ(lin_lines[17],
            "set palette model RGB defined ( 0.0 \"white\",9.9974996153487e-08 \"cyan\", 0.25 "
            "\"blue\" , 0.5 \"green\", 0.75 \"yellow\", 1 \"red\" )");
  EXPECT_EQ(lin_lines[18], "set cbrange [-9999.00101:3.5]");

  // Codes 1 to 3: 1 / 3 would put cyan after the blue stop, which gnuplot
  // refuses; it is kept at the blue stop.
  integer_grid three;
  three.reset({3, 1, 0.0, 0.0, 1.0, -9999});
  three.cells = {1, 2, 3};
  export_int_grid_matrix(three, dir_.file("three.tmp"));
  gnuplot plot("/usr/bin", "gnuplot", dir_.file("three.tmp"));
  // No options are set on this object, so the script is built from its defaults.
  plot.write_script_in(dir_.path(), "three.plt");
  EXPECT_NE(plot.script_text().find("( 0.0 \"white\",0.25 \"cyan\", 0.25 \"blue\""),
            std::string::npos);
}

// Each row: terminal code, the lines between "cd" and "set autoscale", the
// y-label line and whether the script ends with the pause line.
TEST_F(PlotScriptTest, TerminalBlocks) {
  struct Case {
    std::int32_t terminal;
    std::vector<std::string> block;
    std::string ylabel;
    bool pause;
  };
  const std::string font = "set fontpath \"/opt/gp dir\"";
  const std::string out = "set output \"/tmp/o \\\"x\\\".png\"";
  const std::string ylabel = "set ylabel \"Y coordinate - m \"";
  const std::string margin = "set lmargin 16";  // room for the y label in a picture
  // Codes 0 to 2 are windows and ignore the output file; of these, 0 and 1 end with a pause and 2
  // does not. Codes 3 to 6 write to the output file, whose quotes are escaped. A code outside 0 to
  // 6 is no error: the script just has no terminal block.
  const Case cases[] = {
      {0, {font, "set terminal x11  font 'arial,8'  size 1024,768 title\"T\""},
       "set label \"Y coordinate - m \" at screen 0.05,0.85", true},
      {1, {font, "set terminal wxt  font 'arial,8'  size 1024,768 title\"T\""}, ylabel, true},
      {2, {font, "set terminal wxt  font 'arial,8'  size 1024,768 title\"T\""}, ylabel, false},
      {3, {"set terminal postscript", out}, ylabel, false},
      {4, {font, "set terminal png font 'arial,10' size 1024,768", out, margin}, ylabel, false},
      {5, {font, "set terminal jpeg font 'arial,10' size 1024,768", out, margin}, ylabel, false},
      {6, {font, "set terminal gif font 'arial,10' size 1024,768", out, margin}, ylabel, false},
      {7, {}, ylabel, false},
      {-1, {}, ylabel, false},
  };
  for (const Case& c : cases) {
    const auto lines = lines_of(script_for(c.terminal, false, true, "/tmp/o \"x\".png"));
    // Skips the three comment lines, "reset" and "cd", which are the same for each terminal.
    std::size_t i = 5;
    std::vector<std::string> block;
    while (i < lines.size() && lines[i] != "set autoscale ") block.push_back(lines[i++]);
    EXPECT_EQ(block, c.block) << c.terminal;
    // The y label stands five lines after "set autoscale": title, two credit labels and x label
    // come between. The check guards the index below and ends the test if the script is too short.
    ASSERT_GT(lines.size(), i + 6);
    EXPECT_EQ(lines[i + 5], c.ylabel) << c.terminal;
    EXPECT_EQ(lines.back() == "pause mouse close ", c.pause) << c.terminal;
  }
}

TEST_F(PlotScriptTest, BadMatrixHeaderWritesNoScript) {
  // The sixth line should hold the upper y extent but is not a number. The error has to name that
  // line, counted from 1.
  const std::string matrix = dir_.write("matrixplot.tmp", "#my grid\n#1\n#0\n#1\n#0\n#x1\n");
  gnuplot plot("/usr/bin", "gnuplot", matrix);
  try {
    plot.write_script_in(dir_.path(), "output.gnuplot.plt");
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::format);
    EXPECT_NE(std::string(e.what()).find("line 6"), std::string::npos) << e.what();
  }
  // A failed header leaves no script behind, and run() on the same object throws before it reaches
  // the launcher.
  EXPECT_FALSE(test::file_exists(dir_.file("output.gnuplot.plt")));
  RecordingLauncher launcher;
  EXPECT_THROW(plot.run(launcher), Error);
  EXPECT_TRUE(launcher.calls.empty());
}

TEST(ShowPlot, WritesFilesAndStartsThePlotterOnTheScript) {
  test::TempDir dir;
  // The blank in the path shows that it is passed on whole and not split into arguments.
  const ScopedEnv env("TALVEN_GNUPLOT", "/opt/plot tools/bin/gp");
  const std::string before = cwd();
  RecordingLauncher launcher;
  const real_grid psi = small_real_grid();
  show_plot(dir.path(), 0, MapKind::psi, 0, nullptr, &psi, launcher);
  EXPECT_EQ(cwd(), before);
  ASSERT_EQ(launcher.calls.size(), 1u);
  EXPECT_EQ(launcher.calls[0].executable, "/opt/plot tools/bin/gp");
  // The script is passed with its directory, because the plotter starts in its own directory and
  // would not find a bare file name.
  EXPECT_EQ(launcher.calls[0].argument, dir.file("output.gnuplot.plt"));
  EXPECT_EQ(launcher.calls[0].working_dir, "/opt/plot tools/bin");
  EXPECT_EQ(dir.listing(), "matrixplot.tmp\noutput.gnuplot.plt\n");

  const auto lines = lines_of(test::read_file(dir.file("output.gnuplot.plt")));
  // PSI: its colour-bar label carries a blank after the quote, so two
  // blanks before "at"; terminal 0 puts the y label on the screen.
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "set label \"PSI (-)\"  at screen 0.90,0.90"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "set title \"Landslide probability (PSI) (-)\""),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "set label \"Y coordinate - m \" at screen 0.05,0.85"),
            lines.end());
  const auto matrix = lines_of(test::read_file(dir.file("matrixplot.tmp")));
  // Index 9 is the first row after the nine header lines. The PSI style is log with threshold
  // 0.00001, so the zero cell is raised to the threshold and the no-data cell takes threshold /
  // 1.2.
  EXPECT_EQ(matrix[9], "   0.20000000000000   0.00001000000000   8.33333333333333e-06");
}

// Each call has one thing wrong: no grid, a grid without cells, a parameter column past the end, a
// directory that does not exist. All four must throw before anything is started, and the directory
// must stay empty, so a bad request leaves no half-made plot.
TEST(ShowPlot, NothingStartsWhenThereIsNoMapOrFilesCannotBeWritten) {
  test::TempDir dir;
  RecordingLauncher launcher;
  EXPECT_THROW(show_plot(dir.path(), 1, MapKind::lus, 0, nullptr, nullptr, launcher), Error);
  const integer_grid empty;
  EXPECT_THROW(show_plot(dir.path(), 1, MapKind::lus, 0, &empty, nullptr, launcher), Error);
  const real_grid grid = small_real_grid();
  // The grid itself is good, so only the column can cause the error: 17 has a style, 18 has none.
  EXPECT_THROW(show_plot(dir.path(), 1, MapKind::param, 18, nullptr, &grid, launcher), Error);
  EXPECT_THROW(show_plot(dir.file("missing"), 1, MapKind::ssy, 0, nullptr, &grid, launcher), Error);
  EXPECT_TRUE(launcher.calls.empty());
  EXPECT_EQ(dir.listing(), "");
}

// Each row: the map, its column, the scale and threshold the dialog uses.
TEST(ShowPlot, MapStyles) {
  struct Case {
    MapKind kind;
    int column;
    std::string title, cblabel;
    bool log;
    double threshold;
  };
  // The texts carry their own gnuplot quotes and go into the script unchanged, so odd blanks
  // inside or outside the quotes are part of what is checked. Log maps have a threshold above
  // zero, since a log scale cannot start at zero.
  const Case cases[] = {
      {MapKind::lus, 0, "\"Land Unit system (LUS) map\"", "\"LUS Code\"", false, 0.0},
      {MapKind::ddn, 0, "\"Average connectivity distance Ddn (m)\"", "\" Ddn(m)\"", true, 5.0},
      {MapKind::slope, 0, "\"Local Slope gradient\"", "\" Slope (-)\"", true, 0.0005},
      {MapKind::psi, 0, "\"Landslide probability (PSI) (-)\"", "\"PSI (-)\" ", true, 0.00001},
      {MapKind::sdrl, 0, "\"Sediment delivery ratio  by landslides (-)\"", "\"SDRL (-)\"", true,
       0.00001},
      {MapKind::ssy, 0, "\"Specific sediment yield (SSY) [Mg/ha/yr]\"", "\"SSY [Mg/ha/yr]\"", true,
       0.01},
      {MapKind::idl, 0, "\"Index of Degradation by Landslides (IDL)  IDL=PSI*SDRL\"", "\"IDL\"",
       true, 0.00001},
      {MapKind::param, 0, "\"Alpha parameter (slope spectrum) (-)\"", "\"Alpha (-)\"", false, 0.0},
      {MapKind::param, 6, "\"phi'min (MIN angle of internal friction - (deg)) \"",
       "\"phi'min (deg)\"", false, 0.0},
      {MapKind::param, 14, "\"Ddn* (Computed average connectivity distance - m)\"", "\"Ddn*(m)\"",
       true, 5.0},
      {MapKind::param, 17, "\"dt (Landslide annual frequency - years) \"", "\"dt (years)\"", false,
       0.0},
  };
  for (const Case& c : cases) {
    const MapStyle s = map_style(c.kind, c.column);
    EXPECT_EQ(s.title, c.title);
    EXPECT_EQ(s.cblabel, c.cblabel);
    EXPECT_EQ(s.logscale, c.log) << c.title;
    EXPECT_EQ(s.threshold, c.threshold) << c.title;
    // Only the land unit map is read from the integer grid; the others use the real grid.
    EXPECT_EQ(s.integer_grid, c.kind == MapKind::lus);
  }
  EXPECT_THROW(map_style(MapKind::param, -1), Error);
}

TEST(PlotterLocation, BuildSettingOrEnvironment) {
  {
    // Lives in its own block so that this setting has ended before the next one is made. The path
    // is split at its last slash into directory and program name.
    const ScopedEnv env("TALVEN_GNUPLOT", "/usr/local/bin/gnuplot5");
    const PlotterLocation where = plotter_location();
    EXPECT_EQ(where.dir, "/usr/local/bin");
    EXPECT_EQ(where.exe, "gnuplot5");
    EXPECT_EQ(where.path(), "/usr/local/bin/gnuplot5");
  }
  const ScopedEnv env("TALVEN_GNUPLOT", "");
  EXPECT_EQ(plotter_location().dir, build::gnuplot_dir);
  EXPECT_EQ(plotter_location().exe, build::gnuplot_exe);
}

// Children of this process that have ended but were not reaped.
int zombie_children() {
  // Scans /proc and counts entries in state Z whose parent is this process. Without /proc the
  // count is 0.
  int count = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (dirent* e = ::readdir(proc)) {
    std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
    std::string text;
    // Entries that are not processes have no readable stat file, and a process may end between the
    // listing and the read; both are passed over.
    if (!std::getline(stat, text)) continue;
    // The program name stands in parentheses and may itself hold blanks or a ")". Only after the
    // last ")" do the fields split cleanly, with the state first and the parent's id second.
    const auto close = text.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long ppid = 0;
    rest >> state >> ppid;
    if (state == 'Z' && ppid == ::getpid()) ++count;
  }
  ::closedir(proc);
  return count;
}

// launch() returns without waiting for the program, so the test has to look for its effect.
TEST(SystemLauncher, StartsDetachedInTheGivenDirectoryAndLeavesNoZombie) {
  test::TempDir dir;
  const std::string before = cwd();
  // touch with a relative name: the file lands in the child's directory.
  system_launcher().launch("/usr/bin/touch", "started", dir.path());
  EXPECT_EQ(cwd(), before);
  // Waits at most 200 * 10 ms = 2 s and stops as soon as the file is there.
  for (int i = 0; i < 200 && !test::file_exists(dir.file("started")); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(test::file_exists(dir.file("started")));
  // The file can appear just before touch exits. The pause gives it time to end, as only an ended
  // child could show up as a zombie.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(zombie_children(), 0);
}

TEST(SystemLauncher, ReportsWhatCouldNotBeStarted) {
  test::TempDir dir;
  struct Case {
    std::string executable, working_dir, fragments[2];
  };
  // The three ways to fail are a program that does not exist, a working directory that does not
  // exist (the message names both paths) and a directory given as the program, which the system
  // refuses to execute.
  const Case cases[] = {
      {"/nonexistent/bin/gnuplot", dir.path(), {"/nonexistent/bin/gnuplot", "No such file"}},
      {"/usr/bin/touch", dir.file("gone"), {"/usr/bin/touch", dir.file("gone")}},
      {dir.path(), dir.path(), {dir.path(), "Permission denied"}},
  };
  for (const Case& c : cases) {
    try {
      system_launcher().launch(c.executable, "x", c.working_dir);
      // Records the failure without leaving the test, so the remaining cases still run.
      ADD_FAILURE() << "no error for " << c.executable;
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::plotter);
      for (const std::string& f : c.fragments) {
        EXPECT_NE(std::string(e.what()).find(f), std::string::npos) << e.what();
      }
    }
  }
  // A failed start must not leave an unreaped child either.
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(dir.listing(), "");
}

// Unlike the launcher, run_and_wait stays until the program ends and turns a non-zero exit into an
// Error holding the status and what was written to standard error. The first part needs a gnuplot
// installed at /usr/bin.
TEST(RunAndWait, ReportsExitStatusAndStandardError) {
  test::TempDir dir;
  const std::string script = dir.write("bad.plt", "this_is_no_command\n");
  try {
    run_and_wait("/usr/bin/gnuplot", script, dir.path());
    FAIL() << "no error";
  } catch (const Error& e) {
    const std::string what = e.what();
    EXPECT_EQ(e.kind(), ErrorKind::plotter);
    EXPECT_NE(what.find("exit status 1"), std::string::npos) << what;
    EXPECT_NE(what.find("this_is_no_command"), std::string::npos) << what;
  }
  EXPECT_THROW(run_and_wait("/nonexistent/gnuplot", script, dir.path()), Error);

  // A relative plotter path names a file of the caller's directory even
  // though the child runs elsewhere.
  std::filesystem::create_directory(dir.file("bin"));
  // The child runs in "bin", so a path looked up from there would mean bin/bin/true, which does
  // not exist. The call succeeds only if the path is resolved against the caller's directory.
  std::filesystem::create_symlink("/usr/bin/true", dir.file("bin/true"));
  const auto before = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  EXPECT_NO_THROW(run_and_wait("bin/true", "x", dir.file("bin")));
  // The current directory belongs to the whole process and must be put back for later tests.
  // EXPECT_NO_THROW catches an exception from the call, so this line is reached even when the
  // check fails.
  std::filesystem::current_path(before);
  EXPECT_EQ(zombie_children(), 0);
}

}  // namespace
}  // namespace talven
