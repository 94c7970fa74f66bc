#include <cfenv>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "engine/random.h"
#include "engine/variates.h"

namespace talven {
namespace {

// Counts the uniform values a draw consumed by comparing with a twin stream.
std::uint64_t values_consumed(UniformSource& used, std::uint32_t seed) {
  UniformSource twin(seed);
  const std::uint32_t next = used.next_u32();
  for (std::uint64_t n = 0; n < 1000000; ++n) {
    if (twin.next_u32() == next) {
      // Confirm with the following value, to rule out a chance match.
      UniformSource a = used, b = twin;
      if (a.next_u32() == b.next_u32()) return n;
    }
  }
  return ~std::uint64_t{0};
}

TEST(UniformSource, ReferenceOutputsForTheDefaultSeed) {
  UniformSource source;  // 5489
  const std::uint32_t expected[] = {3499211612u, 581869302u, 3890346734u, 3586334585u,
                                    545404204u};
  for (const std::uint32_t e : expected) EXPECT_EQ(source.next_u32(), e);
  // The 10000th output of the reference generator for seed 5489.
  UniformSource again;
  again.skip(9999);
  EXPECT_EQ(again.next_u32(), 4123659995u);
}

TEST(UniformSource, UniformIsTheOutputTimesTwoToTheMinus32) {
  UniformSource a(42), b(42);
  for (int i = 0; i < 100; ++i) {
    const double u = a.random_uniform();
    EXPECT_EQ(u, static_cast<double>(b.next_u32()) / 4294967296.0);
    EXPECT_GE(u, 0.0);
    EXPECT_LT(u, 1.0);
  }
}

TEST(Variates, UniformBetweenConsumesOneValueWhateverTheBounds) {
  UniformSource source(7);
  EXPECT_EQ(uniform_between(source, 5.0, 5.0), 5.0);
  EXPECT_EQ(values_consumed(source, 7), 1u);
  UniformSource reversed(7);
  UniformSource plain(7);
  const double v = uniform_between(reversed, 3.0, 1.0);
  EXPECT_GE(v, 1.0);
  EXPECT_LE(v, 3.0);
  EXPECT_EQ(v, (1.0 - 3.0) * plain.random_uniform() + 3.0);
}

// The three branches of the generator's scale and the constants of each.
TEST(Variates, GammaConstantsPerBranch) {
  struct Case {
    double a;
    double n;
    bool c1_zero;
  };
  const Case cases[] = {
      {0.4, 2.5, true},                                 // a <= 0.4: n = 1 / a
      {0.1, 10.0, true},
      {4.0, 0.5, false},                                // middle: ((4-0.4)/4)/3.6 + 1/4
      {1.0, ((1.0 - 0.4) * 1.0) / 3.6 + 1.0, false},
      {9.0, 1.0 / 3.0, false},                          // a > 4: 1 / sqrt(a)
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a);
    const GammaConstants k = gamma_constants(c.a);
    EXPECT_DOUBLE_EQ(k.n, c.n);
    EXPECT_EQ(k.b1, c.a - 1.0 / k.n);
    EXPECT_EQ(k.b2, 1.0 / k.n + c.a);
    if (c.c1_zero) EXPECT_EQ(k.c1, 0.0);
    else EXPECT_EQ(k.c1, ((std::log(k.b1) - 1.0) * k.b1) * 0.5);
    EXPECT_EQ(k.c2, ((std::log(k.b2) - 1.0) * k.b2) * 0.5);
  }
  // Continuity at 4: the middle branch gives 0.5, the upper 1 / sqrt(4.0000001).
  EXPECT_NEAR(gamma_constants(4.0000001).n, 0.5, 1e-7);
}

// Mean and variance of gamma(a) are both a; beta(a, b) has mean a / (a + b).
// Tolerances are 5 standard errors of the estimate for the sample size.
TEST(Variates, GammaAndBetaMomentsMatchTheirDistributions) {
  constexpr int n = 200000;
  for (const double a : {0.3, 0.4, 1.0, 2.5, 4.0, 7.0}) {
    SCOPED_TRACE(a);
    UniformSource source(1234);
    double sum = 0.0, sum2 = 0.0;
    for (int i = 0; i < n; ++i) {
      const double g = gamma_variate(source, a);
      ASSERT_GT(g, 0.0);
      sum += g;
      sum2 += g * g;
    }
    const double mean = sum / n;
    const double var = sum2 / n - mean * mean;
    EXPECT_NEAR(mean, a, 5.0 * std::sqrt(a / n));
    // Var of the sample variance: (mu4 - sigma^4) / n with mu4 = 3a^2 + 6a.
    EXPECT_NEAR(var, a, 5.0 * std::sqrt((3.0 * a * a + 6.0 * a - a * a) / n));
  }
  struct Shapes {
    double a, b;
  };
  for (const Shapes s : {Shapes{2, 3}, Shapes{0.3, 0.7}, Shapes{5.5, 2.5}}) {
    for (const Generator generator : {Generator::gamma_ratio, Generator::inverse_beta}) {
      SCOPED_TRACE(testing::Message() << s.a << "," << s.b << " generator "
                                      << number_of(generator));
      UniformSource source(99);
      const SlopeSpectrum spectrum(generator, s.a, s.b);
      double sum = 0.0;
      for (int i = 0; i < n; ++i) {
        const double f = spectrum.fraction(source);
        ASSERT_GE(f, 0.0);
        ASSERT_LE(f, 1.0);
        sum += f;
      }
      const double m = s.a / (s.a + s.b);
      const double var = s.a * s.b / ((s.a + s.b) * (s.a + s.b) * (s.a + s.b + 1.0));
      EXPECT_NEAR(sum / n, m, 5.0 * std::sqrt(var / n));
    }
  }
}

TEST(Variates, SlopeFractionConsumption) {
  // Generator 2: exactly one value per fraction, u = 0 gives 0.
  UniformSource source(5);
  UniformSource twin(5);
  const SlopeSpectrum inverse(Generator::inverse_beta, 2.0, 3.0);
  for (int i = 0; i < 50; ++i) {
    const double u = twin.random_uniform();
    EXPECT_EQ(inverse.fraction(source), beta_inverse_cdf(u, 2.0, 3.0));
  }
  EXPECT_EQ(beta_inverse_cdf(0.0, 2.0, 3.0), 0.0);
  // Generator 1: g1 then g2, at least four values; the same as drawing the
  // two gamma variates by hand.
  UniformSource ratio(11), by_hand(11);
  const double f = SlopeSpectrum(Generator::gamma_ratio, 2.0, 3.0).fraction(ratio);
  const double g1 = gamma_variate(by_hand, 2.0);
  const double g2 = gamma_variate(by_hand, 3.0);
  EXPECT_EQ(f, g1 / (g1 + g2));
  EXPECT_EQ(ratio.next_u32(), by_hand.next_u32());
  UniformSource four(11);
  SlopeSpectrum(Generator::gamma_ratio, 2.0, 3.0).fraction(four);
  EXPECT_GE(values_consumed(four, 11), 4u);
}

// Shapes for which the rejection loop could never end are failures, not
// hangs: 0, negative, not a number, so large that the test overflows, or so
// large that rounding makes every attempt fail.
TEST(Variates, ImpossibleShapesFailInsteadOfLooping) {
  for (const double a : {0.0, -1.0, std::nan(""), 1e300, 1e150, 1e100}) {
    SCOPED_TRACE(a);
    UniformSource source;
    EXPECT_THROW(gamma_variate(source, a), Error);
    EXPECT_THROW(SlopeSpectrum(Generator::gamma_ratio, a, 2.0).fraction(source), Error);
  }
  for (const double a : {0.0, -1.0}) {
    EXPECT_THROW(SlopeSpectrum(Generator::inverse_beta, a, 2.0), Error);
    EXPECT_THROW(SlopeSpectrum(Generator::inverse_beta, 2.0, a), Error);
  }
}

// GSL's errors become Errors instead of aborting; flags raised inside the
// inversion do not reach the caller.
TEST(Variates, InverseBetaReportsGslErrorsAndKeepsItsFlags) {
  try {
    beta_inverse_cdf(1.5, 2.0, 3.0);  // P > 1: GSL's error handler is called
    FAIL() << "no error";
  } catch (const Error& e) {
    EXPECT_EQ(e.kind(), ErrorKind::arithmetic);
    EXPECT_NE(std::string(e.what()).find("inverse beta"), std::string::npos) << e.what();
  }
  clear_arithmetic_flags();
  UniformSource source(3);
  const SlopeSpectrum spectrum(Generator::inverse_beta, 0.05, 0.05);  // extreme shapes exercise the search
  for (int i = 0; i < 2000; ++i) spectrum.fraction(source);
  EXPECT_EQ(raised_arithmetic_flags(), 0);
}

}  // namespace
}  // namespace talven
