#include <string>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/param_grid.h"

namespace talven {
namespace {

struct Fixture {
  integer_grid lus;
  real_grid ddn;
  LandUnitTable table;
  Fixture() {
    lus.reset({3, 1, 10, 20, 5, -9999});
    lus.at(1, 1) = 1;
    lus.at(1, 2) = 2;
    lus.at(1, 3) = -9999;
    ddn.reset({3, 1, 10, 20, 5, -1});
    ddn.at(1, 1) = 500.0;
    ddn.at(1, 2) = -1.0;  // no data
    ddn.at(1, 3) = 7.0;
    table[1].runout_length = 10.0;
    table[1].mobility = 0.5;
    table[1].friction_min = 31.0;
    table[2].runout_length = 4.0;
    table[2].mobility = 2.0;
    table[2].friction_min = 28.0;
    table.count = 2;
  }
};

TEST(ParameterGrid, ValuesByLevelAndColumn) {
  Fixture f;
  const double n = -9999.0;
  struct Case {
    int column, level;
    double c1, c2, c3;
  };
  const Case cases[] = {
      {6, 1, 31.0, 28.0, n},  // friction_min, Ddn plays no part at level 1
      {16, 1, 0.5, 2.0, n},   // Mob from the table at level 1
      {14, 2, 5.0, n, n},     // Ddn* = Mob x Lr; Ddn no-data masks at level 2
      {16, 2, 20.0, n, n},    // Ddn / Lr = 50, capped at 20
      {16, 3, 20.0, n, n},
      {6, 0, n, n, n},        // no level: everything no-data
  };
  for (const Case& c : cases) {
    const real_grid g = make_parameter_grid(c.column, c.level, f.lus, &f.ddn, f.table);
    EXPECT_EQ(g.header, f.lus.header);
    EXPECT_EQ(g.at(1, 1), c.c1) << c.column << " at level " << c.level;
    EXPECT_EQ(g.at(1, 2), c.c2) << c.column << " at level " << c.level;
    EXPECT_EQ(g.at(1, 3), c.c3) << c.column << " at level " << c.level;
  }
}

TEST(ParameterGrid, Failures) {
  // A runout length of 0 divides by zero; one of 1e-306 makes Ddn / Lr
  // overflow, which the cap at 20 would hide. Both are found in every build
  // type, whatever the optimiser does with floating-point flags.
  struct Case {
    double runout;
    int column;
    const char* fragment;
  };
  for (const Case c : {Case{0.0, 16, "lus.asc: row 1, column 1: division by zero"},
                       Case{1e-306, 16, "lus.asc: row 1, column 1: overflow"},
                       Case{1e306, 14, "lus.asc: row 1, column 1: overflow"}}) {
    Fixture f;
    f.table[1].runout_length = c.runout;
    if (c.column == 14) f.table[1].mobility = 1e306;
    try {
      make_parameter_grid(c.column, 2, f.lus, &f.ddn, f.table, "lus.asc");
      ADD_FAILURE() << "a runout length of " << c.runout << " passed";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::arithmetic);
      EXPECT_NE(std::string(e.what()).find(c.fragment), std::string::npos) << e.what();
    }
  }
  Fixture f;
  f.table[1].runout_length = 0.0;
  // the same table is fine for a column that does not divide
  EXPECT_NO_THROW(make_parameter_grid(15, 2, f.lus, &f.ddn, f.table));

  Fixture g;
  g.lus.at(1, 2) = 1001;
  g.ddn.at(1, 2) = 1.0;
  try {
    make_parameter_grid(0, 2, g.lus, &g.ddn, g.table, "lus.asc");
    FAIL();
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find("row 1, column 2: land-unit code 1001 is outside 1..1000"),
              std::string::npos)
        << e.what();
  }

  Fixture h;
  h.ddn.reset({2, 1, 0, 0, 1, -1});
  EXPECT_THROW(make_parameter_grid(0, 3, h.lus, &h.ddn, h.table), Error);
}

}  // namespace
}  // namespace talven
