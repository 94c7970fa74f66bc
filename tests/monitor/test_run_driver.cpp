/*
 * Exercises the run driver end to end on tiny maps: the text of its log lines, the checks it makes
 * on inputs and outputs, whole runs at the three levels, and runs split into row pieces. Most
 * tests start from a fixture holding a valid 3 x 4 map and a table of three units, alter a few
 * values, and then either list the problems found or call run_simulation and look at its
 * callbacks, grids and files. The split-run test instead reads its own 9 x 4 map from disk and
 * compares pieces with one whole run. That comparison rests on one rule: a row's values depend on
 * how many random values the rows above it consumed, so a piece must be given that count as its
 * stream offset.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <clocale>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/grid_io.h"
#include "data/raster_source.h"
#include "engine/pixel_model.h"
#include "engine/trig.h"
#include "monitor/run_driver.h"
#include "test_support.h"

namespace talven {
namespace {

TEST(RunDriver, UnitLineFormats) {
  struct Case {
    Level level;
    std::int32_t unit;
    std::int64_t ms;
    double psi, sdrl, ssy;
    std::string expected;
  };
  // The field widths are minimums: 7 is padded to four places and 1234 to seven, while 12345 and
  // 123456789 are printed whole and push the line wider. Level two prints number signs in the last
  // two columns whatever values it is passed, here 9 and 9. The third case pins the sign of
  // negative zero and the rounding of 0.0005 up to 0.001.
  const Case cases[] = {
      {Level::two, 7, 1234, 0.25, 9, 9, "   7\t\t   1234\t\t0.250000\t\t#######\t\t#######"},
      {Level::one, 1000, 0, 0.5, 0.135335283, 1234.5678, "1000\t\t      0\t\t0.500000\t\t0.135335\t\t1234.568"},
      {Level::one, 12345, 123456789, -0.0, 1, 0.0005,
       "12345\t\t123456789\t\t-0.000000\t\t1.000000\t\t0.001"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(format_unit_line(c.level, c.unit, c.ms, c.psi, c.sdrl, c.ssy), c.expected);
  }
  // A line longer than 255 characters is cut.
  const std::string long_line = format_unit_line(Level::one, 1, 1, 1e300, 1e300, 1e300);
  // 1e300 has 301 digits before the decimal point, so the psi field alone runs past the limit and
  // the cut falls inside it.
  EXPECT_EQ(long_line.size(), 255u);
  // The start of the line is untouched by the cut: four places for the unit, two tabs, then the
  // first five of the six blanks that pad the milliseconds.
  EXPECT_EQ(long_line.substr(0, 11), "   1\t\t     ");
}

// Three units on a 3 x 4 map; every unit usable at every level.
class DriverFixture : public testing::Test {
 protected:
  // FailuresWriteNothing calls this again before each of its cases to undo the previous one, so it
  // has to assign every value those cases spoil. A case that alters another field needs that field
  // set here too.
  void SetUp() override {
    GridHeader h;
    h.ncols = 4;
    h.nrows = 3;
    h.cellsize = 25.0;
    state.lus_grid.reset(h);
    // Cells are stored row by row, so index i is row i / 4 + 1, column i % 4 + 1. Index 7 is row
    // 2, column 4. The tests below alter cells by index and expect messages that name the row and
    // column.
    state.lus_grid.cells = {1, 1, 2, -9999, 2, 3, 1, 1, -9999, 2, 2, 3};
    state.ddn_grid.reset(h);
    for (double& d : state.ddn_grid.cells) d = 120.0;
    state.slope_grid.reset(h);
    for (double& s : state.slope_grid.cells) s = 0.6;
    state.lus_file_name = "lus.asc";
    state.table_file_name = "table.csv";
    state.ddn_file_name = "ddn.asc";
    state.slope_file_name = "slope.asc";
    for (std::int32_t u = 1; u <= 3; ++u) {
      land_unit_record& r = state.land_unit_table[u];
      r.cohesion_min = 0;
      r.cohesion_max = 5;
      r.friction_min = 28;
      r.friction_max = 36;
      r.ru_max = 0.4;
      r.depth_min = 0.5;
      r.depth_max = 1.5;
      r.unit_weight_min = 17;
      r.unit_weight_max = 19;
      r.slope_min = 0.3;
      r.slope_max = 1.1;
      r.alpha = 2;
      r.beta = 3;
      r.runout_length = 50;
      r.mobility = 2;
      r.return_period = 20;
    }
    state.land_unit_table.count = 3;
    outputs = {dir.file("psi.grd"), dir.file("sdrl.grd"), dir.file("ssy.grd"),
               dir.file("idl.grd"), {}};
  }
  // Writes "old" to the four outputs, so a failed run can be seen to keep them.
  void write_old_outputs() {
    for (const auto* p : {&outputs.psi, &outputs.sdrl, &outputs.ssy, &outputs.idl}) {
      test::write_file(*p, "old");
    }
  }
  void expect_old_outputs() {
    for (const auto* p : {&outputs.psi, &outputs.sdrl, &outputs.ssy, &outputs.idl}) {
      EXPECT_EQ(test::read_file(*p), "old") << *p;
    }
    // Matching contents are not enough: a failed run must also leave no temporary file beside the
    // outputs.
    EXPECT_EQ(dir.listing().find(".tmp"), std::string::npos) << dir.listing();
  }
  // Runs the input check and keeps the messages of real errors only. Warnings are dropped, so a
  // test that expects an empty list still allows them.
  std::vector<std::string> errors(const RunSettings& settings) {
    std::vector<std::string> out;
    for (const Problem& p : check_inputs(state, settings)) {
      if (p.error) out.push_back(p.message());
    }
    return out;
  }

  // GoogleTest builds a new fixture object for each test, so files and altered inputs do not carry
  // over from one test to the next.
  test::TempDir dir;
  LoadedInputs state;
  OutputPaths outputs;
};

// Unit levels and the pixel level report through the same callbacks but in different units of
// work. The map has three rows and the table three units, so one expected progress sequence serves
// all the levels.
TEST_F(DriverFixture, LevelsReportLinesPhasesAndProgress) {
  for (const Level level : {Level::one, Level::two, Level::three}) {
    SCOPED_TRACE(number_of(level));
    std::vector<std::string> lines;
    std::vector<RunPhase> phases;
    std::vector<std::int64_t> progress;
    RunCallbacks callbacks;
    callbacks.log_line = [&](const std::string& l) { lines.push_back(l); };
    callbacks.phase = [&](RunPhase p) { phases.push_back(p); };
    callbacks.progress = [&](std::int64_t done, std::int64_t total) {
      progress.push_back(done);
      EXPECT_EQ(total, 3);  // 3 units or 3 pixel rows
    };
    RunSettings settings;
    settings.level = level;
    settings.pixel_samples = 50;
    OutputGrids results;
    run_simulation(state, settings, outputs, callbacks, &results);
    EXPECT_EQ(progress, (std::vector<std::int64_t>{1, 2, 3}));
    if (level == Level::three) {
      // Level three works by pixel and has no per-unit results to print, so its log is a single
      // fixed line.
      EXPECT_EQ(lines, std::vector<std::string>{level3_log_line});
      EXPECT_EQ(phases, (std::vector<RunPhase>{RunPhase::pixels, RunPhase::composing,
                                               RunPhase::done}));
    } else {
      ASSERT_EQ(lines.size(), 3u);
      EXPECT_EQ(lines[2].substr(0, 4), "   3");
      // Compares two truth values: the number signs must be there at level two and must be absent
      // at level one.
      EXPECT_EQ(lines[0].find("#######") != std::string::npos, level == Level::two) << lines[0];
      EXPECT_EQ(phases, (std::vector<RunPhase>{RunPhase::land_units, RunPhase::composing,
                                               RunPhase::done}));
    }
    EXPECT_EQ(results.psi.header, state.lus_grid.header);
    EXPECT_TRUE(test::file_exists(outputs.idl));
  }
}

// The desktop program's run of a map whose no-data code is 0: a unit whose
// PSI is 0 keeps its pixels, and the no-data cells of the outputs (grids
// and files) hold -9999, at every level.
TEST_F(DriverFixture, MapWithTheNoDataCodeZero) {
  // The cells and the header have to change together. With only the header changed, the old -9999
  // cells would count as unit codes outside 1..3.
  for (std::int32_t& code : state.lus_grid.cells) code = code == -9999 ? 0 : code;
  state.lus_grid.header.nodata_value = 0;
  state.land_unit_table[1].cohesion_min = 1000;  // never fails: PSI 0
  state.land_unit_table[1].cohesion_max = 1000;
  for (const Level level : {Level::one, Level::two, Level::three}) {
    SCOPED_TRACE(number_of(level));
    RunSettings settings;
    settings.level = level;
    settings.pixel_samples = 20;
    OutputGrids results;
    run_simulation(state, settings, outputs, {}, &results);
    for (const real_grid* grid : {&results.psi, &results.sdrl, &results.ssy, &results.idl}) {
      EXPECT_EQ(grid->header.nodata_value, -9999);
    }
    // Both kinds of cell could be mistaken for each other, since the input's no-data code and unit
    // 1's result are both 0. The output must tell them apart: -9999 where the code is 0, and 0.0
    // where it is 1.
    for (std::size_t i = 0; i < state.lus_grid.cells.size(); ++i) {
      const std::int32_t code = state.lus_grid.cells[i];
      if (code == 0) EXPECT_EQ(results.psi.cells[i], -9999.0) << i;
      if (code == 1) EXPECT_EQ(results.psi.cells[i], 0.0) << i;
    }
    // Reads the file back to show that it holds the same header code and exactly the same cell
    // values as the grids returned in memory.
    const real_grid written = read_real_grid(outputs.psi);
    EXPECT_EQ(written.header.nodata_value, -9999);
    EXPECT_EQ(written.cells, results.psi.cells);
  }
}

// Levels I and II simulate every unit 1..count, also units absent from the map.
TEST_F(DriverFixture, UnitsAbsentFromTheMapAreSimulated) {
  // No cell of the map has code 4, so the unit is reached only through the raised count. The
  // positive psi at the end shows that its result was stored in the table.
  state.land_unit_table[4] = state.land_unit_table[3];
  state.land_unit_table.count = 4;
  std::vector<std::string> lines;
  RunCallbacks callbacks;
  callbacks.log_line = [&](const std::string& l) { lines.push_back(l); };
  RunSettings settings;
  settings.level = Level::one;
  run_simulation(state, settings, outputs, callbacks);
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[3].substr(0, 4), "   4");
  EXPECT_GT(state.land_unit_table[4].psi, 0.0);
}

// A chunk of pixel rows run on a source skipped to its stream offset gives
// the cells of the serial run: the basis of splitting rows among workers.
TEST_F(DriverFixture, PixelRowsCanRunFromTheirStreamOffset) {
  // The inputs are gathered before the next two edits, yet the expected 6 unmasked pixels and the
  // angle of 1.4 depend on those edits. This works only because the structure refers to the
  // state's grids and does not copy them.
  const PixelInputs in{state.lus_grid, state.ddn_grid, state.slope_grid, state.land_unit_table,
                       "lus.asc"};
  state.slope_grid.cells[7] = 1.4;  // the last pixel of unit 1
  state.ddn_grid.cells[1] = -9999;  // masked pixels draw nothing
  real_grid serial;
  serial.reset(state.lus_grid.header);
  UniformSource source(31);
  for (std::int32_t row = 1; row <= 3; ++row) simulate_pixel_row(in, row, 25, source, serial);
  real_grid chunk;
  chunk.reset(state.lus_grid.header);
  UniformSource skipped(31);
  // Rows 1 and 2 have 3 and 4 coded pixels, and the masked one in row 1 leaves 6. At 5 values for
  // each of 25 samples that is 750 values to pass over before row 3. An offset wrong by one would
  // shift all of its draws.
  skipped.skip(pixel_row_draws(in, 1, 2, 25));
  EXPECT_EQ(pixel_row_draws(in, 1, 2, 25), 5u * 25u * 6u);  // 6 unmasked pixels
  simulate_pixel_row(in, 3, 25, skipped, chunk);
  for (std::int32_t col = 1; col <= 4; ++col) {
    EXPECT_EQ(chunk.at(3, col), serial.at(3, col)) << col;
  }
  // Equal next values show that row 3 also consumed the same number of draws in both runs, not
  // just that its cells agree.
  EXPECT_EQ(source.next_u32(), skipped.next_u32());
  // Each unit's slope angle is that of its last pixel in row order.
  record_pixel_slope_angles(in, state.land_unit_table);
  EXPECT_EQ(state.land_unit_table[1].slope_angle, atan_deg(1.4));
  EXPECT_EQ(state.land_unit_table[2].slope_angle, atan_deg(0.6));
}

// The same seed gives the same files whatever the thread count.
TEST_F(DriverFixture, ThreadCountDoesNotChangeTheResults) {
  RunSettings settings;
  settings.level = Level::three;
  settings.pixel_samples = 40;
  run_simulation(state, settings, outputs, {});
  // The second run writes to the same path, so the first result must be read into memory before it
  // starts.
  const std::string one = test::read_file(outputs.psi);
  settings.threads = 2;
  run_simulation(state, settings, outputs, {});
  EXPECT_EQ(test::read_file(outputs.psi), one);
}

TEST_F(DriverFixture, CheckListsEveryProblem) {
  RunSettings settings;
  settings.level = Level::two;
  EXPECT_TRUE(errors(settings).empty());
  state.land_unit_table[1].alpha = 0;
  state.land_unit_table[2].depth_min = state.land_unit_table[2].depth_max = 0;
  state.land_unit_table[3].slope_min = state.land_unit_table[3].slope_max = 0;
  state.land_unit_table[3].return_period = 0;
  state.land_unit_table[1].runout_length = 0;
  state.land_unit_table[2].friction_min = 95;  // warning
  state.land_unit_table[2].ru_max = 1.5;       // warning
  state.land_unit_table[3].cohesion_min = 9;   // min above max: warning
  // Code 7 is put in two cells but expected in one message, the one for its first cell in row
  // order. Code 0 is a different bad code and gets its own message.
  state.lus_grid.cells[0] = 7;
  state.lus_grid.cells[1] = 7;
  state.lus_grid.cells[2] = 0;
  const std::vector<std::string> e = errors(settings);
  const char* const fragments[] = {
      "lus.asc: row 1, column 1: land-unit code 7 is outside 1..3",
      "lus.asc: row 1, column 3: land-unit code 0 is outside 1..3",
      "table.csv: land unit 1: the slope spectrum's alpha (0)",
      "table.csv: land unit 2: the depth is 0 at both ends",
      "table.csv: land unit 3: the slope gradient is 0 at both ends",
      "table.csv: land unit 3: the return period is 0",
      "table.csv: land unit 1: the runout length is 0",
  };
  std::string all;
  for (const auto& m : e) all += m + "\n";
  // The exact count matters as much as the fragments: it rules out repeated messages and warnings
  // reported as errors.
  EXPECT_EQ(e.size(), std::size(fragments)) << all;
  for (const char* f : fragments) EXPECT_NE(all.find(f), std::string::npos) << f << "\n" << all;
  std::size_t warnings = 0;
  for (const Problem& p : check_inputs(state, settings)) warnings += p.error ? 0 : 1;
  // The four are two for friction 95 (outside the range, and above its maximum of 36), one for the
  // ru_max of 1.5, and one for a cohesion minimum of 9 above its maximum of 5.
  EXPECT_EQ(warnings, 4u);  // friction 95: outside 0..90 and above its maximum

  // Level III draws no slope fraction: alpha and the unit's slope bounds
  // are not errors there, and a masked pixel's code is not looked at.
  settings.level = Level::three;
  // Only the values that matter at level three are repaired. Unit 1 keeps alpha 0 and unit 3 keeps
  // slope bounds of 0, which is what shows that these are not errors here.
  state.land_unit_table[1].runout_length = 50;
  state.land_unit_table[3].return_period = 20;
  state.lus_grid.cells[0] = state.lus_grid.cells[1] = state.lus_grid.cells[2] = 1;
  // The maximum depth stays 0, so the minimum is now above it. That is not an error, because the
  // depth is no longer 0 at both ends.
  state.land_unit_table[2].depth_min = 0.5;
  // Unit 3 has two pixels, index 5 (row 2, column 2) and index 11 (row 3, column 4). One is masked
  // through the slope grid and the other through the Ddn grid, so a hole in either input is
  // enough.
  state.slope_grid.cells[5] = -9999;  // the only pixel of unit 3: now unused
  state.ddn_grid.cells[11] = -9999;
  // The streamed message is evaluated only when the expectation fails, so front() is not called on
  // an empty list.
  EXPECT_TRUE(errors(settings).empty()) << errors(settings).front();
}

TEST_F(DriverFixture, CheckComparesGridGeometry) {
  RunSettings settings;
  settings.level = Level::three;
  // A shifted corner still lets cells be paired by row and column, whereas the missing column set
  // up below does not.
  state.ddn_grid.header.xllcorner = 5;  // a warning only
  EXPECT_TRUE(errors(settings).empty());
  GridHeader h = state.lus_grid.header;
  h.ncols = 3;
  state.slope_grid.reset(h);
  const auto e = errors(settings);
  // Must stop the test on failure, because the next check indexes the first element.
  ASSERT_EQ(e.size(), 1u);
  EXPECT_NE(e[0].find("slope.asc: the slope grid has 3 rows and 3 columns"), std::string::npos)
      << e[0];
}

// A grid that cannot be paired with the map does not hide what the map and
// the table alone decide: codes without a record, and table values that
// make an arithmetic error certain for the units in use.
TEST_F(DriverFixture, CheckGoesOnAfterAShapeError) {
  RunSettings settings;
  settings.level = Level::two;
  GridHeader h = state.lus_grid.header;
  h.ncols = 3;
  state.ddn_grid.reset(h);
  state.land_unit_table[2].runout_length = 0;
  state.lus_grid.cells[0] = 9;
  // Three independent errors are expected together: the grid's shape, the code without a record,
  // and the runout length of unit 2, which the map uses. The search below does not depend on their
  // order.
  const auto e = errors(settings);
  std::string all;
  for (const auto& m : e) all += m + "\n";
  ASSERT_EQ(e.size(), 3u) << all;
  EXPECT_NE(all.find("ddn.asc: the Ddn grid has 3 rows and 3 columns"), std::string::npos) << all;
  EXPECT_NE(all.find("lus.asc: row 1, column 1: land-unit code 9 is outside 1..3"),
            std::string::npos) << all;
  EXPECT_NE(all.find("table.csv: land unit 2: the runout length is 0"), std::string::npos) << all;
}

// Outputs that cannot be written are found before anything is simulated.
TEST_F(DriverFixture, OutputsAreCheckedBeforeTheRun) {
  // Folders that do not exist yet are not a problem, even two levels deep.
  EXPECT_TRUE(check_outputs({outputs.psi, dir.file("new/deeper/ssy.grd")}).empty());
  // An ordinary file, used below as the parent of an output path so that the path cannot name a
  // file in a folder.
  test::write_file(dir.file("plain"), "x");
  struct Case {
    std::string path;
    const char* fragment;
  };
  const Case cases[] = {
      {dir.path(), "it is a directory"},
      {dir.file("plain/psi.grd"), "is not a folder"},
      {"", "an output file name is empty"},
  };
  for (const Case& c : cases) {
    const auto problems = check_outputs({c.path});
    ASSERT_EQ(problems.size(), 1u) << c.path;
    EXPECT_NE(problems[0].message().find(c.fragment), std::string::npos) << problems[0].message();
  }
  if (::geteuid() != 0) {  // root writes anywhere
    const std::string locked = dir.file("locked");
    // Mode 0500 lets the owner list and enter the folder but not create files in it.
    ASSERT_EQ(::mkdir(locked.c_str(), 0500), 0);
    const auto problems = check_outputs({locked + "/psi.grd"});
    ASSERT_EQ(problems.size(), 1u);
    EXPECT_NE(problems[0].message().find("is not writable"), std::string::npos);
  }
}

// Every failure leaves the existing outputs as they were.
TEST_F(DriverFixture, FailuresWriteNothing) {
  // The spoil functions are lambdas without captures, which is what lets them convert to plain
  // function pointers. They reach the inputs only through their argument.
  struct Case {
    const char* name;
    std::int32_t level;
    void (*spoil)(LoadedInputs&);
    ErrorKind kind;
    const char* fragment;
  };
  const Case cases[] = {
      {"unit weight x depth overflows to infinity", 1,
       [](LoadedInputs& s) {
         auto& r = s.land_unit_table[2];
         // The product is 1e400, beyond the largest double of about 1.8e308, although each factor
         // is finite.
         r.unit_weight_min = r.unit_weight_max = 1e200;
         r.depth_min = r.depth_max = 1e200;
       },
       ErrorKind::arithmetic, "table.csv: land unit 2: overflow"},
      {"slope range overflows", 2,
       [](LoadedInputs& s) {
         // Both bounds are finite, but their difference is 3e308, which overflows.
         s.land_unit_table[3].slope_min = -1.5e308;
         s.land_unit_table[3].slope_max = 1.5e308;
       },
       ErrorKind::arithmetic, "land unit 3: "},
      {"exponential overflows", 1, [](LoadedInputs& s) { s.land_unit_table[1].mobility = -1000; },
       ErrorKind::arithmetic, "land unit 1: overflow"},
      {"pixel overflow", 3,
       [](LoadedInputs& s) {
         // The expected message names row 2, column 2, which is the first pixel of unit 3 in row
         // order.
         auto& r = s.land_unit_table[3];
         r.unit_weight_min = r.unit_weight_max = 1e200;
         r.depth_min = r.depth_max = 1e200;
       },
       ErrorKind::arithmetic, "lus.asc: row 2, column 2: land unit 3: overflow"},
      {"code above the count", 2, [](LoadedInputs& s) { s.lus_grid.cells[4] = 4; },
       ErrorKind::limit, "row 2, column 1: land-unit code 4 is outside 1..3"},
      {"runout length 0 in use", 3, [](LoadedInputs& s) { s.land_unit_table[2].runout_length = 0; },
       ErrorKind::arithmetic, "the runout length is 0"},
      {"generator 2 with alpha 0", 2, [](LoadedInputs& s) { s.land_unit_table[1].alpha = 0; },
       ErrorKind::arithmetic, "alpha (0)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores the valid inputs, since the previous case spoiled the same state.
    SetUp();
    write_old_outputs();
    c.spoil(state);
    RunSettings settings;
    settings.level = *level_from_number(c.level);
    // The generator is chosen by the case's name: one that begins with "generator 2" runs the
    // inverse beta generator and the others the gamma ratio. Renaming a case can therefore change
    // what it tests.
    settings.generator = std::string(c.name).find("generator 2") == 0 ? Generator::inverse_beta
                                                                       : Generator::gamma_ratio;
    settings.pixel_samples = 20;
    try {
      run_simulation(state, settings, outputs, {});
      ADD_FAILURE() << "no error";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), c.kind) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
    expect_old_outputs();
  }
}

TEST_F(DriverFixture, CancellationStopsBetweenUnitsAndWritesNothing) {
  write_old_outputs();
  int polls = 0;
  std::vector<std::string> lines;
  RunCallbacks callbacks;
  // Answers yes to the second poll only. The first poll comes before unit 1 and the second before
  // unit 2, and a later one would get no, so the run must act on a single yes.
  callbacks.cancelled = [&] { return ++polls == 2; };
  callbacks.log_line = [&](const std::string& l) { lines.push_back(l); };
  RunSettings settings;
  settings.level = Level::one;
  try {
    run_simulation(state, settings, outputs, callbacks);
    FAIL() << "not cancelled";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::cancelled);
  }
  EXPECT_EQ(lines.size(), 1u);  // unit 1 ran, unit 2 did not
  expect_old_outputs();
}


// Parts of a split run count a share of the rows (keeping them), then run
// their own rows, which need not be the rows they counted: put together,
// they give the run of the whole map, whatever the band height and threads.
TEST_F(DriverFixture, PartsRunFromTheRowsTheirCensusKept) {
  const std::int32_t ncols = 4;
  const std::int32_t nrows = 9;
  std::string lus = "ncols 4\nnrows 9\nxllcorner 0\nyllcorner 0\ncellsize 25\nNODATA_value -9999\n";
  std::string ddn = lus;
  std::string slope = lus;
  for (std::int32_t r = 0; r < nrows; ++r) {
    for (std::int32_t c = 0; c < ncols; ++c) {
      // With c counted from 0, this masks indexes 3, 10, 17, 24 and 31, and the Ddn holes are at
      // 5, 16 and 27. The rows then have 3, 3, 3, 4, 2, 4, 2, 3 and 4 usable pixels. Because the
      // counts differ, an offset computed from the wrong rows shows up as different values.
      const bool masked = (r * ncols + c) % 7 == 3;
      lus += masked ? "-9999 " : std::to_string(1 + (r + c) % 3) + " ";
      ddn += (r * ncols + c) % 11 == 5 ? "-9999 " : std::to_string(40 + 13 * r + 7 * c) + " ";
      slope += std::to_string(0.3 + 0.05 * ((r + 2 * c) % 9)) + " ";
    }
    lus += "\n";
    ddn += "\n";
    slope += "\n";
  }
  const std::string lus_path = dir.write("lus.asc", lus);
  const std::string ddn_path = dir.write("ddn.asc", ddn);
  const std::string slope_path = dir.write("slope.asc", slope);
  struct Opened {
    RasterRowSource<std::int32_t> lus;
    RasterRowSource<double> ddn;
    RasterRowSource<double> slope;
  };
  // Opens the three files anew for each run, so no run depends on how far an earlier one read. The
  // run inputs hold only the addresses of these sources, so the returned object must outlive the
  // census and the run.
  auto open = [&] {
    return std::make_unique<Opened>(Opened{
        RasterRowSource<std::int32_t>(open_raster(lus_path, CellType::integer)),
        RasterRowSource<double>(open_raster(ddn_path, CellType::real)),
        RasterRowSource<double>(open_raster(slope_path, CellType::real))});
  };
  // Counts one range of rows, runs another, and copies the rows it ran into out. A census_rows_ of
  // 0 counts the whole map without keeping rows, and the run then gets no census at all. The
  // trailing underscore keeps the parameter from hiding the function census_rows, which is called
  // inside.
  auto run = [&](const RunSettings& settings, std::int32_t census_first, std::int32_t census_rows_,
                 std::int32_t first, std::int32_t rows, std::uint64_t offset,
                 std::array<real_grid, 4>& out) {
    const auto opened = open();
    const RunInputs in{&opened->lus, &opened->ddn, &opened->slope, &state.land_unit_table,
                       "table.csv", {}};
    std::array<std::unique_ptr<GridRowSink>, 4> sinks;
    std::array<real_grid, 4> part;
    for (std::size_t k = 0; k < 4; ++k) {
      sinks[k] = std::make_unique<GridRowSink>(part[k], opened->lus.header());
    }
    // No rows counted: the counts of the whole map, nothing kept.
    const RowCensus census = census_rows_ > 0
                                 ? census_rows(in, settings, census_first, census_rows_, true)
                                 : census_rows(in, settings, 1, nrows);
    // The kept rows may come back as several pieces, so their counts are summed. With nothing kept
    // the sum is 0, which equals census_rows_ in that case too.
    std::int32_t kept_rows = 0;
    for (const RowPiece& piece : census.kept) kept_rows += piece.count;
    EXPECT_EQ(kept_rows, census_rows_);
    run_rows(in, settings, first, rows, offset,
             {sinks[0].get(), sinks[1].get(), sinks[2].get(), sinks[3].get()}, {},
             census_rows_ > 0 ? &census : nullptr);
    for (std::size_t k = 0; k < 4; ++k) {
      // Sized on first use only, so rows copied by an earlier call with the same grids would
      // survive. Just the rows that were run are copied, and the comparison below must stay within
      // them.
      if (out[k].cells.empty()) out[k].reset(opened->lus.header());
      for (std::int32_t r = first; r < first + rows; ++r) {
        for (std::int32_t c = 1; c <= ncols; ++c) out[k].at(r, c) = part[k].at(r, c);
      }
    }
    return census;
  };

  RunSettings settings;
  settings.level = Level::three;
  settings.pixel_samples = 30;
  settings.seed = 77;
  std::array<real_grid, 4> whole;
  // The reference run: all nine rows from offset 0. Its census covers the whole map, and every
  // later offset is computed from it, because a part's own census may not include the rows above
  // the part.
  const RowCensus all = run(settings, 1, 0, 1, nrows, 0, whole);
  // The stream offset of a row is the usable pixels above it, times 5 values, times the samples.
  // For row 5 that is 3 + 3 + 3 + 4 = 13 pixels, and 13 * 5 * 30 = 1950 values. Row 1 gives 0. Row
  // numbers start at 1 and the counts at index 0.
  auto draws_before = [&](std::int32_t row) {
    std::uint64_t n = 0;
    for (std::int32_t r = 1; r < row; ++r) n += all.unmasked[static_cast<std::size_t>(r - 1)];
    return n * 5u * static_cast<std::uint64_t>(settings.pixel_samples);
  };
  // Parts as (census first, census rows, run first, run rows): the run's
  // rows inside, beyond, before and around the rows counted.
  const std::int32_t parts[][4] = {{1, 4, 1, 6}, {5, 5, 7, 3}, {1, 9, 3, 4},
                                   {6, 2, 2, 8}, {4, 3, 1, 9}, {9, 1, 9, 1}};
  for (const std::int32_t band_rows : {0, 1, 2, 4}) {
    for (const int threads : {1, 2}) {
      settings.band_rows = band_rows;
      settings.threads = threads;
      for (const auto& p : parts) {
        SCOPED_TRACE(testing::Message() << "band rows " << band_rows << ", threads " << threads
                                        << ", census " << p[0] << "+" << p[1] << ", run "
                                        << p[2] << "+" << p[3]);
        std::array<real_grid, 4> split;
        run(settings, p[0], p[1], p[2], p[3], draws_before(p[2]), split);
        for (std::size_t k = 0; k < 4; ++k) {
          for (std::int32_t r = p[2]; r < p[2] + p[3]; ++r) {
            for (std::int32_t c = 1; c <= ncols; ++c) {
              ASSERT_EQ(split[k].at(r, c), whole[k].at(r, c)) << "output " << k << " row " << r
                                                               << " column " << c;
            }
          }
        }
      }
    }
  }

  // Pieces of rows run as one pipeline, each from its own stream offset:
  // the sinks get exactly the pieces' rows, in order, with the whole run's
  // values, whether their rows were kept by a census of the same pieces or
  // read (passing over the rows between them).
  struct RowsSink : RowSink {
    // Must be set before the run, because it is the stride used to cut the block of values into
    // rows. Left at 0, the rows would be recorded empty.
    std::int32_t ncols = 0;
    std::vector<std::pair<std::int32_t, std::vector<double>>> rows;
    void write_rows(std::int32_t first, std::int32_t count, const double* values) override {
      for (std::int32_t r = 0; r < count; ++r) {
        // The rows lie one after another in the block: with first 5 and count 3, rows 5, 6 and 7
        // start at values 0, 4 and 8. They are copied, so the record does not rely on the caller's
        // buffer afterwards.
        const double* row = values + static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols);
        rows.emplace_back(first + r, std::vector<double>(row, row + ncols));
      }
    }
  };
  // Pieces are pairs of first row and row count, in rising order. The layouts cover gaps between
  // pieces, two pieces that touch (row 2, then rows 3 and 4), a piece of no rows, and the whole
  // map as one piece.
  const std::vector<std::vector<std::pair<std::int32_t, std::int32_t>>> layouts = {
      {{1, 2}, {5, 3}, {9, 1}}, {{2, 1}, {3, 2}, {7, 2}}, {{4, 0}, {6, 3}}, {{1, 9}}};
  for (const std::int32_t band_rows : {0, 1, 2}) {
    for (const int threads : {1, 3}) {
      for (const bool keep : {false, true}) {
        for (std::size_t l = 0; l < layouts.size(); ++l) {
          SCOPED_TRACE(testing::Message() << "band rows " << band_rows << ", threads " << threads
                                          << ", keep " << keep << ", layout " << l);
          settings.band_rows = band_rows;
          settings.threads = threads;
          std::vector<RowPiece> pieces;
          std::vector<std::int32_t> expected_rows;
          for (const auto& [first, count] : layouts[l]) {
            // A piece carries its own offset, since the draws of the rows in a gap have to be
            // passed over. The empty piece at row 4 gets one as well but adds no expected rows.
            pieces.push_back({first, count, draws_before(first)});
            for (std::int32_t r = first; r < first + count; ++r) expected_rows.push_back(r);
          }
          const auto opened = open();
          const RunInputs in{&opened->lus, &opened->ddn, &opened->slope, &state.land_unit_table,
                             "table.csv", {}};
          const RowCensus census = census_rows(in, settings, pieces, keep);
          ASSERT_EQ(census.unmasked.size(), expected_rows.size());
          // The counts are indexed by position among the pieces' rows, not by row number. In the
          // first layout entry 2 belongs to row 5, after rows 1 and 2.
          for (std::size_t i = 0; i < expected_rows.size(); ++i) {
            EXPECT_EQ(census.unmasked[i],
                      all.unmasked[static_cast<std::size_t>(expected_rows[i] - 1)]);
          }
          std::array<RowsSink, 4> sinks;
          for (RowsSink& sink : sinks) sink.ncols = ncols;
          // The census is passed whether or not it kept rows. Without kept rows the run has to
          // read them again from the sources that the census has already read.
          run_rows(in, settings, pieces, {&sinks[0], &sinks[1], &sinks[2], &sinks[3]}, {},
                   &census);
          for (std::size_t k = 0; k < 4; ++k) {
            // Equal sizes, together with the row number checked at each position, show that no row
            // is missing, repeated, out of order or taken from a gap.
            ASSERT_EQ(sinks[k].rows.size(), expected_rows.size()) << "output " << k;
            for (std::size_t i = 0; i < expected_rows.size(); ++i) {
              const auto& [row, values] = sinks[k].rows[i];
              ASSERT_EQ(row, expected_rows[i]) << "output " << k;
              for (std::int32_t c = 1; c <= ncols; ++c) {
                ASSERT_EQ(values[static_cast<std::size_t>(c - 1)], whole[k].at(row, c))
                    << "output " << k << " row " << row << " column " << c;
              }
            }
          }
        }
      }
    }
  }
}

}  // namespace
}  // namespace talven
