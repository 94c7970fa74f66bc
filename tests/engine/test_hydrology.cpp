// The pixel model with the hydrology: wetness from recharge, contributing
// area and transmissivity, hand-worked; the hydrology file's reader.
#include <cmath>
#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/hydrology_table.h"
#include "data/land_unit.h"
#include "engine/pixel_model.h"
#include "engine/random.h"
#include "engine/trig.h"
#include "test_support.h"

namespace talven {
namespace {

// c' = 0, friction fixed at 30 degrees, unit weight fixed at 2 x 9.81, so
// that ru = W x cos^2 b / 2. On a slope of gradient 0.5 (cos^2 b = 0.8,
// sin b cos b = 0.4): FS = (0.8 - 0.4 W) tan 30 / 0.4, which is <= 1 from
// W = 0.26795 on.
land_unit_record wet_unit() {
  land_unit_record r;
  r.friction_min = r.friction_max = 30.0;
  r.depth_min = 0.5;
  r.depth_max = 1.5;
  r.unit_weight_min = r.unit_weight_max = 2.0 * 9.81;
  r.ru_min = r.ru_max = 0.0;
  return r;
}

// W of one sample in the model's order of operations, from the inputs.
double expected_wetness(double recharge, double area, double cell, double t, double gradient) {
  const double s = gradient < 0.005 ? 0.005 : gradient;
  const double q = ((recharge / 1000.0) * (area / cell)) / (t * sin_deg(atan_deg(s)));
  return q < 1.0 ? q : 1.0;
}

TEST(HydrologyModel, WetnessAndPsiOfHandWorkedPixels) {
  struct Case {
    const char* what;
    double gradient, recharge, area, cell, t;
    double wetness;  // by hand
    double psi;
  };
  const Case cases[] = {
      // A / L = 100 m, R = 0.1 m/day: inflow 10 m^2/day against T sin b = 0.447: q = 22.4
      {"q above 1: capped", 0.5, 100.0, 1000.0, 10.0, 1.0, 1.0, 1.0},
      // inflow 0.1: q = 0.1 / 0.4472136 = 0.2236068, below the failing 0.26795
      {"q below 1, stable", 0.5, 1.0, 1000.0, 10.0, 1.0, 0.22360679774997896, 0.0},
      // twice the recharge: q = 0.4472136, above it
      {"q below 1, failing", 0.5, 2.0, 1000.0, 10.0, 1.0, 0.4472135954999579, 1.0},
      // exactly saturated: inflow = T sin b
      {"q of a dry pixel", 0.5, 0.0, 1000.0, 10.0, 1.0, 0.0, 0.0},
      // flat: gradient 0 taken as 0.005, sin b = 0.005 / sqrt(1.000025):
      // q = 0.001 x sqrt(1.000025) / 0.005 = 0.2000025
      {"flat pixel at the slope floor", 0.0, 0.1, 100.0, 10.0, 1.0, 0.200002499984375, 0.0},
      {"below the floor", 0.003, 0.1, 100.0, 10.0, 1.0, 0.200002499984375, 0.0},
      // T larger by 10: q ten times smaller
      {"larger transmissivity", 0.5, 2.0, 1000.0, 10.0, 10.0, 0.04472135954999579, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const land_unit_record r = wet_unit();
    const TransmissivityBounds t{c.t, c.t, 2};
    const PixelHydrology h{c.recharge, c.cell, nullptr};
    UniformSource source(7);
    double wetness = -1.0;
    const double psi =
        simulate_pixel_wet(r, t, c.gradient, pixel_inflow(h, c.area), 40, source, &wetness);
    EXPECT_EQ(psi, c.psi);
    // Every sample has the same W: the mean is that value, to the bit.
    EXPECT_EQ(wetness, expected_wetness(c.recharge, c.area, c.cell, c.t, c.gradient));
    EXPECT_NEAR(wetness, c.wetness, 1e-12);
  }
}

TEST(HydrologyModel, TakesFiveValuesPerSampleAndTheThirdIsTheTransmissivity) {
  // T between 1 and 3 on a pixel where q = inflow / (T sin b): the mean W
  // follows the draws in the third place of each sample.
  const land_unit_record r = wet_unit();
  const TransmissivityBounds t{1.0, 3.0, 2};
  const double gradient = 0.5;
  const double inflow = 0.2;  // q = 0.447 / T, never capped
  UniformSource source(11);
  UniformSource replay(11);
  double wetness = 0.0;
  const std::int32_t samples = 64;
  simulate_pixel_wet(r, t, gradient, inflow, samples, source, &wetness);
  // The same stream read by hand: values 1, 2, 4, 5 of each five are the
  // other quantities, value 3 the transmissivity.
  double sum = 0.0;
  const double sb = sin_deg(atan_deg(gradient));
  for (std::int32_t i = 0; i < samples; ++i) {
    double u[5];
    for (double& v : u) v = replay.random_uniform();
    const double tt = (3.0 - 1.0) * u[2] + 1.0;
    sum += inflow / (tt * sb);
  }
  EXPECT_NEAR(wetness, sum / samples, 1e-14);
  EXPECT_TRUE(source == replay);
}

TEST(HydrologyModel, ZeroRechargeIsTheModelWithRuZero) {
  // Random friction, depth and cohesion; T random: with R = 0 each sample's
  // ru is 0, as a unit with ru_min = ru_max = 0 draws it.
  land_unit_record r = wet_unit();
  r.cohesion_min = 0.0;
  r.cohesion_max = 4.0;
  r.friction_min = 20.0;
  r.friction_max = 40.0;
  r.unit_weight_min = 16.0;
  r.unit_weight_max = 21.0;
  const TransmissivityBounds t{0.5, 30.0, 2};
  for (const double gradient : {0.0, 0.3, 0.6, 0.9, 1.4}) {
    UniformSource a(3);
    UniformSource b(3);
    double wetness = -1.0;
    const double wet = simulate_pixel_wet(r, t, gradient, 0.0, 500, a, &wetness);
    const double dry = simulate_pixel(r, gradient, 500, b);
    EXPECT_EQ(wet, dry) << gradient;
    EXPECT_EQ(wetness, 0.0);
    EXPECT_TRUE(a == b);
  }
}

TEST(HydrologyModel, PsiNeverFallsAsTheRechargeGrows) {
  land_unit_record r = wet_unit();
  r.cohesion_min = 0.0;
  r.cohesion_max = 6.0;
  r.friction_min = 25.0;
  r.friction_max = 40.0;
  const TransmissivityBounds t{0.5, 20.0, 2};
  for (const double gradient : {0.4, 0.7, 1.0}) {
    double last_psi = -1.0;
    double last_wetness = -1.0;
    for (const double recharge : {0.0, 1.0, 5.0, 20.0, 80.0, 200.0, 1000.0}) {
      UniformSource source(5);
      double wetness = 0.0;
      const PixelHydrology h{recharge, 10.0, nullptr};
      const double psi =
          simulate_pixel_wet(r, t, gradient, pixel_inflow(h, 2500.0), 300, source, &wetness);
      EXPECT_GE(psi, last_psi) << gradient << " " << recharge;
      EXPECT_GE(wetness, last_wetness) << gradient << " " << recharge;
      last_psi = psi;
      last_wetness = wetness;
    }
    EXPECT_EQ(last_wetness, 1.0);
  }
}

TEST(HydrologyModel, CellsWriteWetnessAndMaskNoDataAreas) {
  // One row: a no-data area masks its pixel like a no-data slope.
  LandUnitTable table;
  table.count = 1;
  table[1] = wet_unit();
  std::vector<TransmissivityBounds> by_unit(static_cast<std::size_t>(max_land_units) + 1);
  by_unit[1] = {1.0, 1.0, 2};
  const PixelHydrology h{2.0, 10.0, by_unit.data()};
  const std::int32_t lus[] = {1, 1, 1};
  const double ddn[] = {5.0, 5.0, 5.0};
  const double slope[] = {0.5, 0.5, 0.5};
  const double area[] = {1000.0, -9999.0, 0.0};
  const std::string path = "lus.asc";
  BandInputs in;
  in.rows = 1;
  in.ncols = 3;
  in.lus = lus;
  in.ddn = ddn;
  in.slope = slope;
  in.area = area;
  in.area_nodata = -9999.0;
  in.hydrology = &h;
  in.table = &table;
  in.lus_path = &path;
  double psi[3];
  double wetness[3];
  UniformSource source;
  simulate_pixel_cells(in, 0, 3, 20, source, psi, wetness);
  EXPECT_EQ(psi[0], 1.0);
  EXPECT_EQ(wetness[0], expected_wetness(2.0, 1000.0, 10.0, 1.0, 0.5));
  EXPECT_EQ(psi[1], -9999.0);
  EXPECT_EQ(wetness[1], -9999.0);
  EXPECT_EQ(psi[2], 0.0);
  EXPECT_EQ(wetness[2], 0.0);
  UniformSource expected;
  expected.skip(2 * 5 * 20);
  EXPECT_TRUE(source == expected);
}

TEST(HydrologyTable, ReadsRfc4180Rows) {
  test::TempDir dir;
  const std::string path = dir.write(
      "h.csv",
      "\xEF\xBB\xBFunit,transmissivity_min,transmissivity_max\r\n"
      "1,0.5,2\r\n"
      "\"3\",\"1e1\",\"12.5\"\r\n"
      "\r\n"
      "2,7,7\n");
  const HydrologyTable t = read_hydrology_table(path);
  EXPECT_EQ(t.path, path);
  ASSERT_TRUE(t.has_row(1));
  EXPECT_EQ(t.by_unit[1].min, 0.5);
  EXPECT_EQ(t.by_unit[1].max, 2.0);
  EXPECT_EQ(t.by_unit[1].line, 2);
  EXPECT_EQ(t.by_unit[3].min, 10.0);
  EXPECT_EQ(t.by_unit[3].max, 12.5);
  EXPECT_EQ(t.by_unit[2].line, 5);
  EXPECT_FALSE(t.has_row(4));
}

TEST(HydrologyTable, RefusesWhatIsNotSuchATable) {
  struct Case {
    const char* text;
    const char* where;  // "" for none
    const char* cause;
  };
  const Case cases[] = {
      {"", "", "the file is empty"},
      {"unit;transmissivity_min;transmissivity_max\n1;1;2\n", "line 1", "the header is"},
      {"unit,transmissivity_max,transmissivity_min\n", "line 1", "the header is"},
      {"unit,transmissivity_min,transmissivity_max\n1,1\n", "line 2", "2 fields where"},
      {"unit,transmissivity_min,transmissivity_max\n1,1,2,3\n", "line 2", "4 fields where"},
      {"unit,transmissivity_min,transmissivity_max\nx,1,2\n", "line 2", "is not a whole number"},
      {"unit,transmissivity_min,transmissivity_max\n0,1,2\n", "line 2", "outside 1..1000"},
      {"unit,transmissivity_min,transmissivity_max\n1001,1,2\n", "line 2", "outside 1..1000"},
      {"unit,transmissivity_min,transmissivity_max\n1,\"1,5\",2\n", "line 2", "not a finite"},
      {"unit,transmissivity_min,transmissivity_max\n1,1,nan\n", "line 2", "not a finite"},
      {"unit,transmissivity_min,transmissivity_max\n1,1,1e999\n", "line 2", "not a finite"},
      {"unit,transmissivity_min,transmissivity_max\n1,1,2\n\n1,3,4\n", "line 4",
       "has a row already, on line 2"},
      {"unit,transmissivity_min,transmissivity_max\n1,\"1,2\n", "line 2", "not closed"},
      {"unit,transmissivity_min,transmissivity_max\n1,1\"5,2\n", "line 2", "double quote inside"},
  };
  test::TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string path = dir.write("h.csv", c.text);
    try {
      read_hydrology_table(path);
      ADD_FAILURE() << "read";
    } catch (const Error& e) {
      EXPECT_EQ(e.path(), path);
      EXPECT_NE(e.where().find(c.where), std::string::npos) << e.where();
      EXPECT_NE(e.cause().find(c.cause), std::string::npos) << e.cause();
    }
  }
  EXPECT_THROW(read_hydrology_table(dir.file("missing.csv")), Error);
}

}  // namespace
}  // namespace talven
