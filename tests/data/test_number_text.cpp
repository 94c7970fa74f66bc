/*
 * Checks the number parsing and formatting helpers against two kinds of reference: hand-written
 * tables for text to number, and the C library's snprintf for number to text. The parsing tests
 * pair each token with a verdict and a value, and look at the value only when the token should be
 * accepted. The formatting tests compare whole strings, so sign, padding and last-digit rounding
 * must all agree.
 */
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/number_text.h"

namespace talven {
namespace {

TEST(NumberText, RealTokens) {
  struct Case {
    const char* token;
    bool ok;
    double value;
  };
  // Range errors are treated unevenly: 1e-400 underflows and is accepted as 0, while 1e400
  // overflows and is refused.
  const Case cases[] = {
      {"0", true, 0.0},        {"-3", true, -3.0},      {"+2.5", true, 2.5},
      {"25.", true, 25.0},     {".5", true, 0.5},       {"-.5e1", true, -5.0},
      {"1E-3", true, 1e-3},    {"1e+2", true, 100.0},   {"0.1", true, 0.1},
      {"1e-400", true, 0.0},   {"", false, 0},          {".", false, 0},
      {"+", false, 0},         {"e5", false, 0},        {"1e", false, 0},
      {"1e+", false, 0},       {"1e400", false, 0},     {"-1e400", false, 0},
      {"inf", false, 0},       {"-inf", false, 0},      {"nan", false, 0},
      {"NaN", false, 0},       {"0x10", false, 0},      {"1_000", false, 0},
      {"1,5", false, 0},       {"1.2.3", false, 0},     {"--1", false, 0},
      {"+-1", false, 0},       {"1d0", false, 0},       {"12abc", false, 0},
  };
  for (const Case& c : cases) {
    double value = -99.0;
    EXPECT_EQ(parse_real(c.token, value), c.ok) << "token '" << c.token << "'";
    if (c.ok) {
      // Exact comparison, so 0.1 must parse to the same double the compiler gives the literal.
      EXPECT_EQ(value, c.value) << "token '" << c.token << "'";
    }
  }
}

TEST(NumberText, WholeTokens) {
  struct Case {
    const char* token;
    bool ok;
    std::int32_t value;
  };
  // The pairs around the 32-bit limits show that 2147483647 passes and 2147483648 is refused
  // instead of wrapping.
  const Case cases[] = {
      {"0", true, 0},
      {"+7", true, 7},
      {"-9999", true, -9999},
      {"007", true, 7},
      {"2147483647", true, 2147483647},
      {"-2147483648", true, -2147483647 - 1},
      {"2147483648", false, 0},
      {"-2147483649", false, 0},
      {"3.0", false, 0},
      {"-9999.0", false, 0},
      {"1e3", false, 0},
      {"+-1", false, 0},
      {"-", false, 0},
      {"", false, 0},
      {"0x1F", false, 0},
  };
  for (const Case& c : cases) {
    std::int32_t value = 123;
    EXPECT_EQ(parse_whole(c.token, value), c.ok) << "token '" << c.token << "'";
    if (c.ok) {
      EXPECT_EQ(value, c.value) << "token '" << c.token << "'";
    }
  }
}

// The fixed format must round the exact binary value as printf does.
TEST(NumberText, FixedMatchesPrintf) {
  // Negative values that round to zero keep their sign: -1e-9 at 2 decimals is -0.00. 1e22 at 14
  // decimals needs 38 characters, so the width of 16 pads but must not cut.
  const double values[] = {0.0,        -0.0,        0.25,      -1e-9,     0.0000005,
                           0.0000015,  2.5e-7,      1.0 / 3.0, 123456.789, -9999.0000004,
                           1e8,        -1e7,        1e22,      5e-324,    0.1234565};
  for (double v : values) {
    for (int decimals : {2, 6, 7, 14}) {
      char expected[512];
      std::snprintf(expected, sizeof expected, "%16.*f", decimals, v);
      std::string out;
      append_fixed(out, v, decimals, 16);
      EXPECT_EQ(out, expected) << v << " with " << decimals << " decimals";
    }
  }
}

// Exact ties of the binary value (2^-7 * odd at 6 decimals), both sides of
// the 2^64 bound of the scaled value, subnormals and a deterministic sweep of
// bit patterns and map-like values: always printf's text.
TEST(NumberText, FixedMatchesPrintfOnTiesBoundsAndASweep) {
  // At 6 decimals 1.8446744e13 scales to 1.8446744e19, just under 2^64, and 1.8447e13 lands just
  // over it.
  std::vector<double> values = {0.0078125,  -0.0078125, 0.0234375,  0.0390625, 2.5e-6,
                                1.8446744e13, 1.8447e13, -1.9e13,   9007199254740993.0,
                                std::ldexp(1.0, -120), std::ldexp(3.0, -121), 1e-320, -1e-320};
  std::mt19937_64 bits(20240611);
  for (int i = 0; i < 100000; ++i) {
    values.push_back(std::bit_cast<double>(bits()));
    // An integer over a power of two has a finite binary fraction, which makes exact decimal ties
    // likely; random bit patterns would seldom hit one.
    values.push_back(std::ldexp(static_cast<double>(bits() % 100000000), -static_cast<int>(bits() % 64)));
    values.push_back((static_cast<double>(bits() % 4000000000) - 2000000000.0) / 1e6);
  }
  for (double v : values) {
    // Random bit patterns include NaNs and infinities, which are left out of the comparison.
    if (!std::isfinite(v)) continue;
    for (int decimals : {2, 6, 7}) {
      // The longest finite double has 309 integer digits; with sign, point and 7 decimals that is
      // 318 characters, so 512 is enough.
      char expected[512];
      std::snprintf(expected, sizeof expected, "%.*f", decimals, v);
      std::string out;
      append_fixed(out, v, decimals, 0);
      // ASSERT stops at the first mismatch, as some 900,000 comparisons could otherwise flood the
      // log; hexfloat shows the exact bits.
      ASSERT_EQ(out, expected) << std::hexfloat << v << " with " << decimals << " decimals";
    }
  }
}

}  // namespace
}  // namespace talven
