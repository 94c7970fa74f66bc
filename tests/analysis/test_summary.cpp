// The per-unit summary, the PSI standard error and the exact sums beneath
// them: hand-worked maps at each level, splits of the rows that must not
// change a digit, and agreement with grids written by the engine.
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "analysis/exact_sum.h"
#include "analysis/summary.h"
#include "analysis/uncertainty.h"
#include "data/error.h"
#include "data/grid_io.h"
#include "test_support.h"

namespace talven {
namespace {

TEST(ExactSum, SumsWhatRoundingWouldLose) {
  const double max = std::numeric_limits<double>::max();
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Case {
    std::vector<double> values;
    long double sum;
  };
  const Case cases[] = {
      {{}, 0.0L},
      {{1e100, 1.0, -1e100}, 1.0L},
      // The doubles nearest 0.1, 0.2 and 0.3 differ by exactly 2^-55.
      {{0.1, 0.2, -0.3}, std::ldexp(1.0L, -55)},
      {{tiny, tiny, 1.0, -1.0}, 2.0L * tiny},
      {{max, max, -max}, static_cast<long double>(max)},
      {{-2.5, -0.5}, -3.0L},
      {{-0.0, 0.0}, 0.0L},
  };
  for (const Case& c : cases) {
    ExactSum s;
    for (const double v : c.values) s.add(v);
    EXPECT_EQ(s.value(), c.sum) << c.values.size() << " values";
    EXPECT_TRUE(s.finite());
  }
  ExactSum beyond;
  for (int i = 0; i < 1000; ++i) beyond.add(max);
  EXPECT_EQ(beyond.value(), 1000.0L * static_cast<long double>(max));

  ExactSum bad;
  bad.add(1.0);
  bad.add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_FALSE(bad.finite());
}

// The same values in any order, or split into parts summed apart and then
// joined, give the same bits; a long double running sum does not.
TEST(ExactSum, OrderAndSplitDoNotMatter) {
  std::mt19937_64 rng(7);
  std::uniform_real_distribution<double> mantissa(-1.0, 1.0);
  std::uniform_int_distribution<int> exponent(-60, 60);
  std::vector<double> values(20000);
  for (double& v : values) v = std::ldexp(mantissa(rng), exponent(rng));

  ExactSum forward;
  for (const double v : values) forward.add(v);
  ExactSum backward;
  for (auto it = values.rbegin(); it != values.rend(); ++it) backward.add(*it);
  ExactSum first_part;
  ExactSum second_part;
  for (std::size_t i = 0; i < values.size(); ++i) (i % 3 == 0 ? first_part : second_part).add(values[i]);
  second_part.add(first_part);

  EXPECT_EQ(forward.value(), backward.value());
  EXPECT_EQ(forward.value(), second_part.value());
}

// value() carries only the digits a sum touches; the digits of a carry over
// all of them, summed from the lowest, must give the same bits. The sums mix
// signs and magnitudes so that carries run past the highest digit touched,
// and some end negative.
TEST(ExactSum, ValueEqualsTheSumOfEveryDigit) {
  __extension__ typedef __int128 int128;
  const auto every_digit = [](const std::vector<double>& values) {
    // The digits the sum holds, from a sum of the values in long doubles
    // split at every 2^32: the exact sum as plain integers, carried fully.
    std::vector<int128> digit(71, 0);
    for (const double v : values) {
      int e = 0;
      const double m = std::frexp(v, &e);
      // v = mantissa x 2^(e - 53) with an integer mantissa; position from 2^-1074
      const auto mantissa = static_cast<std::int64_t>(std::ldexp(m, 53));
      int position = e - 53 + 1074;
      int128 wide = mantissa;
      if (position < 0) {
        wide >>= -position;  // only for subnormals, whose low bits are zero
        position = 0;
      }
      digit[static_cast<std::size_t>(position / 32)] += wide << (position % 32);
    }
    for (std::size_t k = 0; k + 1 < digit.size(); ++k) {
      const int128 carried = digit[k] >> 32;
      digit[k] &= 0xFFFFFFFF;
      digit[k + 1] += carried;
    }
    const bool negative = digit.back() < 0;
    if (negative) {
      for (int128& d : digit) d = -d;
      for (std::size_t k = 0; k + 1 < digit.size(); ++k) {
        const int128 carried = digit[k] >> 32;
        digit[k] &= 0xFFFFFFFF;
        digit[k + 1] += carried;
      }
    }
    long double total = 0.0L;
    for (std::size_t k = 0; k < digit.size(); ++k) {
      if (digit[k] != 0) {
        total += std::ldexp(static_cast<long double>(digit[k]), 32 * static_cast<int>(k) - 1074);
      }
    }
    return negative ? -total : total;
  };
  std::mt19937_64 rng(11);
  std::uniform_real_distribution<double> mantissa(0.5, 1.0);
  std::uniform_int_distribution<int> sign(0, 1);
  const struct {
    int low_exponent;
    int high_exponent;
    double share_negative;
  } ranges[] = {{-1074, 1023, 0.5}, {-40, 0, 0.0}, {-40, 0, 0.5}, {-1074, -1000, 0.3},
                {900, 1023, 0.5},   {-3, 3, 1.0},  {-60, 60, 0.1}};
  for (const auto& r : ranges) {
    std::uniform_int_distribution<int> exponent(r.low_exponent, r.high_exponent);
    std::bernoulli_distribution negative(r.share_negative);
    for (const int count : {1, 2, 7, 200, 5000}) {
      std::vector<double> values(static_cast<std::size_t>(count));
      for (double& v : values) {
        v = std::ldexp(mantissa(rng), exponent(rng));
        if (negative(rng)) v = -v;
      }
      ExactSum s;
      for (const double v : values) s.add(v);
      EXPECT_EQ(s.value(), every_digit(values))
          << count << " values, exponents " << r.low_exponent << ".." << r.high_exponent;
    }
  }
  // A carry that runs from the lowest digit to the top: 2^-1074 less than 2^64.
  ExactSum s;
  s.add(std::ldexp(1.0, 64));
  s.add(-std::numeric_limits<double>::denorm_min());
  EXPECT_EQ(s.value(), every_digit({std::ldexp(1.0, 64), -std::numeric_limits<double>::denorm_min()}));
}

TEST(PsiStandardError, HandValuesAndRefusals) {
  struct Case {
    double p;
    std::int64_t n;
    double se;
  };
  const Case cases[] = {
      {0.0, 100000, 0.0},
      {1.0, 100000, 0.0},
      {0.5, 100000, std::sqrt(0.25 / 100000.0)},
      {0.5, 4, 0.25},
      {0.2, 100, 0.04},
      {-1e-12, 10, 0.0},       // rounding below 0
      {1.0 + 1e-12, 10, 0.0},  // rounding above 1
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(psi_standard_error(c.p, c.n), c.se) << c.p << " " << c.n;
  }
  EXPECT_EQ(psi_standard_error(0.5, 100000), 0.0015811388300841897);
  for (const double p : {-0.01, 1.01, std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_THROW(psi_standard_error(p, 100), Error) << p;
  }
  EXPECT_THROW(psi_standard_error(0.5, 0), Error);
}

TEST(PsiStandardError, BandKeepsNoDataAndNeverGivesNaN) {
  const double psi[] = {0.5, -9999.0, 0.0, 1.0, 1.0 + 1e-12, 0.25};
  double out[6];
  psi_se_rows(psi, 6, -9999, 4, out);
  const double expected[] = {0.25, -9999.0, 0.0, 0.0, 0.0, std::sqrt(0.1875 / 4)};
  for (int i = 0; i < 6; ++i) EXPECT_DOUBLE_EQ(out[i], expected[i]) << i;

  // In place, with a no-data code of 0 as the grid writer sees it.
  double same[] = {0.0, 0.5};
  psi_se_rows(same, 2, 0, 100, same);
  EXPECT_EQ(same[0], 0.0);
  EXPECT_DOUBLE_EQ(same[1], 0.05);
}

// A 3 x 2 map of 25 m cells (0.0625 ha each), units 1..3; unit 3 has no
// pixel with a result, and one pixel is masked.
//   lus  1 1 2      psi  a b c
//        1 3 -9999       d - -
struct TinyMap {
  std::vector<std::int32_t> lus{1, 1, 2, 1, 3, -9999};
  std::vector<double> psi;
  std::vector<double> sdrl{0.5, 0.25, 1.0, 1.0, -9999, -9999};
  std::vector<double> ssy{2.0, 4.0, 10.0, 0.0, -9999, -9999};
  std::vector<double> idl;
};

std::string summarise(std::int32_t level, const TinyMap& m, std::int32_t samples,
                      std::vector<double> unit_psi) {
  SummaryAccumulator s(level, 3, 25.0, samples, std::move(unit_psi));
  s.add_rows(m.lus.data(), m.psi.data(), m.sdrl.data(), m.ssy.data(), m.idl.data(), 6, -9999);
  return s.csv();
}

// Worked by hand: unit 1 has 3 pixels (0.1875 ha), unit 2 one (0.0625 ha).
TEST(Summary, TinyMapAtEachLevel) {
  const std::string header =
      "unit,pixels,area_ha,psi,psi_se,psi_min,psi_max,sdrl_mean,ssy_mean,yield_mg_per_yr,"
      "idl_mean\n";
  {
    // Level III, 4 samples per pixel. Unit 1: PSI 0.25, 0.5, 0.75, mean 0.5,
    // sum of p(1-p) 0.625, SE sqrt(0.625 / 4) / 3; SSY 2 + 4 + 0 = 6 Mg/ha/yr
    // over 0.0625 ha each: 0.375 Mg/yr.
    TinyMap m;
    m.psi = {0.25, 0.5, 1.0, 0.75, -9999, -9999};
    m.idl = {0.125, 0.125, 1.0, 0.75, -9999, -9999};
    EXPECT_EQ(summarise(3, m, 4, {}),
              header +
                  "1,3,0.1875,0.5,0.1317615692,0.25,0.75,0.5833333333,2,0.375,0.3333333333\n"
                  "2,1,0.0625,1,0,1,1,1,10,0.625,1\n"
                  "3,0,0,,,,,,,0,\n"
                  "all,4,0.25,0.625,0.09882117688,0.25,1,0.6875,4,1,0.5\n");
  }
  {
    // Level II: unit PSIs 0.5, 0.2, 0.1 (unit 3 has no pixel), SE
    // sqrt(p(1-p) / 100000); the "all" PSI (3 x 0.5 + 0.2) / 4 with SE
    // sqrt((9 x 0.25 + 1 x 0.16) / 100000) / 4.
    TinyMap m;
    m.psi = {0.5, 0.5, 0.2, 0.5, -9999, -9999};
    m.idl = {0.25, 0.125, 0.2, 0.5, -9999, -9999};
    EXPECT_EQ(summarise(2, m, 0, {0.5, 0.2, 0.1}),
              header +
                  "1,3,0.1875,0.5,0.00158113883,0.5,0.5,0.5833333333,2,0.375,0.2916666667\n"
                  "2,1,0.0625,0.2,0.001264911064,0.2,0.2,1,10,0.625,0.2\n"
                  "3,0,0,,,,,,,0,\n"
                  "all,4,0.25,0.425,0.001227293771,0.2,0.5,0.6875,4,1,0.26875\n");
  }
  {
    // Level I: SDRL and SSY are the unit's own (unit 1: 0.4 and 3, unit 2:
    // 0.5 and 8).
    TinyMap m;
    m.psi = {0.5, 0.5, 0.2, 0.5, -9999, -9999};
    m.sdrl = {0.4, 0.4, 0.5, 0.4, -9999, -9999};
    m.ssy = {3.0, 3.0, 8.0, 3.0, -9999, -9999};
    m.idl = {0.2, 0.2, 0.1, 0.2, -9999, -9999};
    EXPECT_EQ(summarise(1, m, 0, {0.5, 0.2, 0.1}),
              header +
                  "1,3,0.1875,0.5,0.00158113883,0.5,0.5,0.4,3,0.5625,0.2\n"
                  "2,1,0.0625,0.2,0.001264911064,0.2,0.2,0.5,8,0.5,0.1\n"
                  "3,0,0,,,,,,,0,\n"
                  "all,4,0.25,0.425,0.001227293771,0.2,0.5,0.425,4.25,1.0625,0.175\n");
  }
}

// A level-III map of random values summed in one pass, band by band in
// reverse order, and in two accumulators merged: the same text.
TEST(Summary, RowSplitsDoNotChangeTheText) {
  const std::size_t rows = 97;
  const std::size_t cols = 53;
  const std::size_t cells = rows * cols;
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> code(0, 7);
  std::uniform_int_distribution<int> failures(0, 150);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  std::vector<std::int32_t> lus(cells);
  std::vector<double> psi(cells), sdrl(cells), ssy(cells), idl(cells);
  for (std::size_t i = 0; i < cells; ++i) {
    lus[i] = code(rng);
    if (lus[i] == 0) {
      lus[i] = -1;
      psi[i] = sdrl[i] = ssy[i] = idl[i] = -1.0;
      continue;
    }
    psi[i] = failures(rng) / 150.0;
    sdrl[i] = unit(rng);
    ssy[i] = 1000.0 * unit(rng) * unit(rng);
    idl[i] = psi[i] * sdrl[i];
  }
  auto band = [&](SummaryAccumulator& s, std::size_t first, std::size_t count) {
    const std::size_t at = first * cols;
    s.add_rows(lus.data() + at, psi.data() + at, sdrl.data() + at, ssy.data() + at,
               idl.data() + at, count * cols, -1);
  };
  SummaryAccumulator whole(3, 7, 10.0, 150, {});
  band(whole, 0, rows);
  SummaryAccumulator reversed(3, 7, 10.0, 150, {});
  for (std::size_t r = rows; r > 0; r -= std::min<std::size_t>(r, 10)) {
    const std::size_t count = std::min<std::size_t>(r, 10);
    band(reversed, r - count, count);
  }
  SummaryAccumulator top(3, 7, 10.0, 150, {});
  SummaryAccumulator bottom(3, 7, 10.0, 150, {});
  band(top, 0, 40);
  band(bottom, 40, rows - 40);
  bottom.merge(top);

  const std::string text = whole.csv();
  EXPECT_EQ(reversed.csv(), text);
  EXPECT_EQ(bottom.csv(), text);
  EXPECT_NE(text.find("\nall,"), std::string::npos);
}

TEST(Summary, RefusesBadBandsAndSettingsAndKeepsWhatItHad) {
  const std::int32_t lus[] = {1, 4};
  const double psi[] = {0.5, 0.5};
  const double bad_psi[] = {0.5, 1.5};
  const double other[] = {1.0, 1.0};
  SummaryAccumulator s(3, 3, 25.0, 10, {});
  const std::string before = s.csv();
  EXPECT_THROW(s.add_rows(lus, psi, other, other, other, 2, -9999), Error);
  const std::int32_t good_lus[] = {1, 2};
  EXPECT_THROW(s.add_rows(good_lus, bad_psi, other, other, other, 2, -9999), Error);
  EXPECT_EQ(s.csv(), before);

  EXPECT_THROW(SummaryAccumulator(4, 3, 25.0, 10, {}), Error);
  EXPECT_THROW(SummaryAccumulator(3, 3, 0.0, 10, {}), Error);
  EXPECT_THROW(SummaryAccumulator(3, 3, 25.0, 0, {}), Error);
  EXPECT_THROW(SummaryAccumulator(1, 3, 25.0, 0, {0.5, 0.5}), Error);  // too few unit PSIs
  EXPECT_THROW(SummaryAccumulator(2, 2, 25.0, 0, {0.5, 2.0}), Error);  // not a fraction
  SummaryAccumulator level1(1, 3, 25.0, 0, {0.1, 0.2, 0.3});
  EXPECT_THROW(s.merge(level1), Error);
}

// The figures of one CSV row by name.
std::vector<std::string> split_csv_line(const std::string& line) {
  std::vector<std::string> fields;
  std::string field;
  std::istringstream in(line);
  while (std::getline(in, field, ',')) fields.push_back(field);
  if (!line.empty() && line.back() == ',') fields.push_back("");
  return fields;
}

// Grids written by the engine (the golden runs), summed here in long double
// from the files: every figure of the summary agrees to its 10 digits.
TEST(Summary, AgreesWithGridsWrittenByRuns) {
  struct Case {
    std::string dir;
    std::int32_t level;
    std::int32_t samples;
  };
  const Case cases[] = {{"level1_gen1", 1, 0}, {"level2_gen1", 2, 0}, {"level3", 3, 150}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dir);
    const std::string dir = test::source_path("tests/engine/golden/" + c.dir + "/");
    const integer_grid lus = read_integer_grid(dir + "lus.asc");
    const real_grid psi = read_real_grid(dir + "psi.grd");
    const real_grid sdrl = read_real_grid(dir + "sdrl.grd");
    const real_grid ssy = read_real_grid(dir + "ssy.grd");
    const real_grid idl = read_real_grid(dir + "idl.grd");
    const std::int32_t units = 3;
    const std::int32_t nodata = psi.header.nodata_value;

    std::vector<double> unit_psi(units, 0.0);
    for (std::size_t i = 0; i < lus.cells.size(); ++i) {
      if (!is_nodata(psi.cells[i], nodata)) unit_psi[lus.cells[i] - 1] = psi.cells[i];
    }
    SummaryAccumulator s(c.level, units, psi.header.cellsize, c.samples, unit_psi);
    for (std::int32_t row = 1; row <= psi.nrows(); ++row) {
      s.add_rows(lus.row_data(row), psi.row_data(row), sdrl.row_data(row), ssy.row_data(row),
                 idl.row_data(row), static_cast<std::size_t>(psi.ncols()), nodata);
    }
    std::istringstream text(s.csv());
    std::string line;
    std::getline(text, line);
    for (std::int32_t u = 1; u <= units + 1; ++u) {
      ASSERT_TRUE(std::getline(text, line));
      const std::vector<std::string> f = split_csv_line(line);
      ASSERT_EQ(f.size(), 11u) << line;
      const bool all = u == units + 1;
      EXPECT_EQ(f[0], all ? "all" : std::to_string(u));
      long double n = 0, sp = 0, sv = 0, sd = 0, ss = 0, si = 0;
      double lo = 2.0, hi = -1.0;
      for (std::size_t i = 0; i < lus.cells.size(); ++i) {
        if (is_nodata(psi.cells[i], nodata) || (!all && lus.cells[i] != u)) continue;
        const double p = psi.cells[i];
        n += 1;
        sp += p;
        sv += p * (1.0L - p);
        sd += sdrl.cells[i];
        ss += ssy.cells[i];
        si += idl.cells[i];
        lo = std::min(lo, p);
        hi = std::max(hi, p);
      }
      ASSERT_GT(n, 0) << line;
      const long double cell_ha = 25.0L * 25.0L / 10000.0L;
      long double se = std::sqrt(sv / c.samples) / n;
      if (c.level < 3) {
        // The unit's PSI came from 100000 samples; for "all", the units'
        // errors combine with their pixel counts as weights.
        long double var = 0;
        for (std::int32_t k = 1; k <= units; ++k) {
          long double nk = 0;
          for (std::size_t i = 0; i < lus.cells.size(); ++i) {
            if (!is_nodata(psi.cells[i], nodata) && lus.cells[i] == k) nk += 1;
          }
          if (all || k == u) var += nk * nk * unit_psi[k - 1] * (1.0L - unit_psi[k - 1]);
        }
        se = std::sqrt(var / 100000.0L) / n;
      }
      const long double expected[] = {n,      n * cell_ha, sp / n,  se,     lo,
                                      hi,     sd / n,      ss / n,  ss * cell_ha, si / n};
      for (int k = 0; k < 10; ++k) {
        const long double got = std::stold(f[static_cast<std::size_t>(k) + 1]);
        EXPECT_NEAR(static_cast<double>(got), static_cast<double>(expected[k]),
                    1e-9 * std::fabs(static_cast<double>(expected[k])) + 1e-300)
            << "field " << k + 1 << " of " << line;
      }
    }
  }
}

}  // namespace
}  // namespace talven
