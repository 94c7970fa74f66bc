#include <cmath>
#include <cstdint>

#include <gtest/gtest.h>

#include "data/fp_check.h"
#include "data/land_unit.h"
#include "engine/compose.h"
#include "engine/land_unit_model.h"
#include "engine/pixel_model.h"
#include "engine/random.h"
#include "engine/trig.h"

namespace talven {
namespace {

// A unit with c' = 0, ru = 0, friction fixed at 45 degrees and the slope
// gradient fixed: FS = tan phi' / tan b = 1 / s.
land_unit_record frictional_unit(double slope) {
  land_unit_record r;
  r.friction_min = r.friction_max = 45.0;
  r.depth_min = 0.5;
  r.depth_max = 1.5;
  r.unit_weight_min = 17.0;
  r.unit_weight_max = 19.0;
  r.slope_min = r.slope_max = slope;
  r.alpha = 2.0;
  r.beta = 3.0;
  return r;
}

TEST(FactorOfSafety, HandWorkedSlopes) {
  struct Case {
    double c, t, ru, h, g, b_deg, expected;
  };
  const Case cases[] = {
      // cohesionless, dry: tan phi' / tan b
      {0.0, 1.0, 0.0, 1.0, 18.0, 45.0, 1.0},
      {0.0, 0.5, 0.0, 2.0, 20.0, 45.0, 0.5},
      // with cohesion: w = g h / cos b, FS = (c / w + cos^2 b t) / (sin b cos b)
      // b = 45: cos^2 = 0.5, sin cos = 0.5, w = 18 / 0.70710678 = 25.4558441
      // FS = (10 / 25.4558441 + 0.5) / 0.5 = 1.7856742
      {10.0, 1.0, 0.0, 1.0, 18.0, 45.0, 1.7856742013183862},
      // pore pressure ru = 0.3 at b = 45: (0.5 - 0.3) * 1 / 0.5 = 0.4
      {0.0, 1.0, 0.3, 1.0, 18.0, 45.0, 0.4},
  };
  for (const Case& c : cases) {
    const double fs = factor_of_safety(c.c, c.t, c.ru, c.h, c.g, sin_deg(c.b_deg), cos_deg(c.b_deg));
    EXPECT_NEAR(fs, c.expected, 1e-12) << c.c << " " << c.ru << " " << c.b_deg;
  }
  EXPECT_NEAR(tan_deg(45.0), 1.0, 1e-15);
  EXPECT_NEAR(atan_deg(1.0), 45.0, 1e-13);
}

TEST(LandUnitModel, ClosedFormCasesGivePsiExactlyZeroOrOne) {
  for (const Generator generator : {Generator::gamma_ratio, Generator::inverse_beta}) {
    SCOPED_TRACE(number_of(generator));
    UniformSource source;
    land_unit_record stable = frictional_unit(0.5);
    EXPECT_EQ(simulate_land_unit(1000, stable, generator, source), 0.0);
    EXPECT_EQ(stable.psi, 0.0);
    EXPECT_DOUBLE_EQ(stable.slope_angle, atan_deg(0.5));
    land_unit_record steep = frictional_unit(2.0);
    EXPECT_EQ(simulate_land_unit(1000, steep, generator, source), 1.0);
  }
}

TEST(LandUnitModel, GeneratorTwoConsumesSixValuesPerSample) {
  UniformSource source(77);
  land_unit_record r = frictional_unit(0.7);
  r.cohesion_max = 5.0;
  r.ru_max = 0.5;
  simulate_land_unit(250, r, Generator::inverse_beta, source);
  UniformSource twin(77);
  twin.skip(6 * 250);
  EXPECT_EQ(source.next_u32(), twin.next_u32());
  // The PSI is a count over the samples.
  const double k = r.psi * 250.0;
  EXPECT_EQ(k, std::floor(k));
}

TEST(LandUnitModel, DeliveryAndYield) {
  land_unit_record r;
  r.mobility = 0.0;
  r.return_period = 10.0;
  r.unit_weight_min = 18.0;
  r.unit_weight_max = 20.0;
  r.depth_min = 1.0;
  r.depth_max = 2.0;
  r.psi = 0.0;
  land_unit_delivery(r);
  EXPECT_EQ(r.sdrl, 1.0);
  EXPECT_EQ(r.ssy, 0.0);
  r.psi = 0.5;
  r.mobility = 2.0;
  land_unit_delivery(r);
  EXPECT_EQ(r.sdrl, std::exp(-2.0));
  // 38 x (3 x 10000 x 0.5 x 0.5 x e^-2) x 0.5 / 10 = 14250 e^-2
  EXPECT_NEAR(r.ssy, 1928.527786, 1e-6);
}

TEST(PixelModel, SlopeFloorAndClosedForms) {
  EXPECT_EQ(pixel_slope(0.0).angle, atan_deg(0.005));
  EXPECT_EQ(pixel_slope(0.004).angle, atan_deg(0.005));
  EXPECT_EQ(pixel_slope(-3.0).angle, atan_deg(0.005));
  EXPECT_EQ(pixel_slope(0.005).angle, atan_deg(0.005));
  const land_unit_record r = frictional_unit(0.0);  // the unit's slope is not used
  UniformSource source;
  EXPECT_EQ(simulate_pixel(r, 0.5, 200, source), 0.0);
  EXPECT_EQ(simulate_pixel(r, 2.0, 200, source), 1.0);
}

TEST(PixelModel, EachPixelConsumesFiveValuesPerSample) {
  land_unit_record r = frictional_unit(0.0);
  r.cohesion_max = 3.0;
  r.friction_min = 25.0;
  r.ru_max = 0.4;
  UniformSource source(8);
  const double psi = simulate_pixel(r, 0.8, 137, source);
  EXPECT_EQ(psi * 137.0, std::floor(psi * 137.0));
  UniformSource twin(8);
  twin.skip(5 * 137);
  EXPECT_EQ(source.next_u32(), twin.next_u32());
}

// Composition on a 2 x 4 map with hand-computed cells. Unit 1: weights 18
// and 20, depths 1 and 2, return period 10, runout 100, so SSY = 28500 x
// PSI x SDRL; unit 2 the same with runout 1.
class Composition : public testing::Test {
 protected:
  void SetUp() override {
    GridHeader h;
    h.ncols = 4;
    h.nrows = 2;
    h.cellsize = 10.0;
    h.nodata_value = -9999;
    lus.reset(h);
    lus.cells = {1, 1, 1, -9999, 2, 1, 1, 1};
    GridHeader hd = h;
    hd.nodata_value = -1;  // its own no-data code
    ddn.reset(hd);
    ddn.cells = {50.0, 5000.0, 0.0, 50.0, 50.0, -1.0, -9999.0, 1000.0};
    slope.reset(hd);
    slope.cells = {1, 1, 1, 1, 1, 1, -1, 1};
    for (const std::int32_t u : {1, 2}) {
      land_unit_record& r = table[u];
      r.unit_weight_min = 18.0;
      r.unit_weight_max = 20.0;
      r.depth_min = 1.0;
      r.depth_max = 2.0;
      r.return_period = 10.0;
      r.runout_length = u == 1 ? 100.0 : 1.0;
      r.psi = 0.5;
      r.sdrl = 0.25;
      r.ssy = 0.004;  // below the threshold: kept at level I
    }
    table.count = 2;
  }
  integer_grid lus;
  real_grid ddn;
  real_grid slope;
  LandUnitTable table;
};

TEST_F(Composition, LevelOneUsesTheUnitResultsAndOnlyTheMapMask) {
  OutputGrids out;
  compose_output_grids(Level::one, PixelInputs{lus, ddn, slope, table, "lus"}, out);
  EXPECT_EQ(out.psi.header, lus.header);
  EXPECT_EQ(out.idl.header, lus.header);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(i);
    if (i == 3) {
      EXPECT_EQ(out.psi.cells[i], -9999.0);
      EXPECT_EQ(out.ssy.cells[i], -9999.0);
      continue;
    }
    EXPECT_EQ(out.psi.cells[i], 0.5);  // Ddn no-data (cell 5) plays no part
    EXPECT_EQ(out.sdrl.cells[i], 0.25);
    EXPECT_EQ(out.ssy.cells[i], 0.004);
    EXPECT_EQ(out.idl.cells[i], 0.125);
  }
}

TEST_F(Composition, LevelsTwoAndThreeComputeDeliveryPerPixel) {
  const double nd = -9999.0;
  for (const Level level : {Level::two, Level::three}) {
    SCOPED_TRACE(number_of(level));
    OutputGrids out;
    if (level == Level::three) {
      out.psi.reset(lus.header);
      for (double& p : out.psi.cells) p = 0.2;  // as the pixel model left it
    }
    compose_output_grids(level, PixelInputs{lus, ddn, slope, table, "lus"}, out);
    const double p = level == Level::two ? 0.5 : 0.2;
    // Cell 0: D 50 / 100 = 0.5. Cell 1: D 5000 -> 1000, ratio 10.
    // Cell 2: D 0 -> 0.1. Cell 4: unit 2, 50 / 1 = 50 -> 20, SSY below 0.01.
    // Cell 7: D 1000 / 100 = 10.
    const double sdrl[] = {0.6065306597126334, 4.5399929762484854e-05, 0.9990004998333750, nd,
                           2.0611536224385579e-09, nd, nd, 4.5399929762484854e-05};
    for (std::size_t i = 0; i < 8; ++i) {
      SCOPED_TRACE(i);
      if (sdrl[i] == nd) continue;  // checked below
      EXPECT_NEAR(out.sdrl.cells[i], sdrl[i], 1e-15 * sdrl[i] + 1e-300);
      const double ssy = 28500.0 * p * sdrl[i];
      EXPECT_NEAR(out.ssy.cells[i], ssy < 0.01 ? 0.0 : ssy, 1e-9);
      EXPECT_EQ(out.psi.cells[i], p);
      EXPECT_EQ(out.idl.cells[i], p * out.sdrl.cells[i]);
    }
    // Cell 3: map no-data; cell 5: Ddn no-data (the Ddn grid's own code -1).
    for (const std::size_t i : {std::size_t{3}, std::size_t{5}}) {
      EXPECT_EQ(out.psi.cells[i], nd);
      EXPECT_EQ(out.sdrl.cells[i], nd);
      EXPECT_EQ(out.ssy.cells[i], nd);
      EXPECT_EQ(out.idl.cells[i], nd);
    }
    // Cell 6: Ddn -9999 is a value (D -> 0.1) at level 2; slope no-data at 3.
    if (level == Level::two) {
      EXPECT_NEAR(out.sdrl.cells[6], 0.9990004998333750, 1e-15);
    } else {
      EXPECT_EQ(out.psi.cells[6], nd);
      EXPECT_EQ(out.idl.cells[6], nd);
    }
  }
}

TEST_F(Composition, ArithmeticErrorsNameTheFirstPixel) {
  table[2].runout_length = 0.0;  // unit 2 sits at row 2, column 1
  OutputGrids out;
  try {
    compose_output_grids(Level::two, PixelInputs{lus, ddn, slope, table, "map.asc"}, out);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::arithmetic);
    EXPECT_EQ(e.where(), "row 2, column 1");
    EXPECT_NE(e.cause().find("land unit 2"), std::string::npos) << e.what();
  }
  table[2].runout_length = 1e-320;  // D / Lr overflows before the cap of 20
  EXPECT_THROW(compose_output_grids(Level::two, PixelInputs{lus, ddn, slope, table, "m"}, out), Error);
  table[2].runout_length = 1.0;
  lus.cells[6] = 3;  // a code without a record
  try {
    compose_output_grids(Level::one, PixelInputs{lus, ddn, slope, table, "map.asc"}, out);
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::limit);
    EXPECT_EQ(e.where(), "row 2, column 3");
  }
}

}  // namespace
}  // namespace talven
