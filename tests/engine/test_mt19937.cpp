#include <cstdint>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/mt19937.h"

namespace talven {
namespace {

TEST(Mt19937, SameStreamAsTheStandardGenerator) {
  for (std::uint32_t seed : {0u, 1u, 5489u, 4294967295u}) {
    std::mt19937 reference(seed);
    Mt19937 g(seed);
    for (int i = 0; i < 5000; ++i) ASSERT_EQ(g(), reference()) << "seed " << seed << " output " << i;
  }
  Mt19937 g;
  EXPECT_EQ(g(), 3499211612u);  // the published first output for seed 5489
}

// Jumping by k is the same as k single steps, from any position in a block.
TEST(Mt19937, JumpEqualsSteps) {
  const std::uint64_t ks[] = {0, 1, 623, 624, 625, 262143, 262144, 262144 + 623,
                              1000003, 50000017};
  for (int start : {0, 1, 300, 623}) {
    for (std::uint64_t k : ks) {
      Mt19937 jumped(2024u);
      jumped.discard(static_cast<std::uint64_t>(start));
      std::mt19937 stepped(2024u);
      stepped.discard(static_cast<unsigned long long>(start) + k);
      jumped.jump(k);
      for (int i = 0; i < 1500; ++i) {
        ASSERT_EQ(jumped(), stepped()) << "start " << start << ", k " << k << ", output " << i;
      }
    }
  }
}

// The built-in characteristic polynomial is the one the generator's outputs
// give (Berlekamp-Massey): degree 19937, constant term 1.
TEST(Mt19937, CharacteristicPolynomialTableIsTheComputedOne) {
  const std::vector<std::uint64_t> table = mt19937_characteristic_polynomial(false);
  const std::vector<std::uint64_t> computed = mt19937_characteristic_polynomial(true);
  EXPECT_EQ(table, computed);
  ASSERT_EQ(table.size(), 312u);
  EXPECT_EQ(table[0] & 1u, 1u);
  EXPECT_EQ(table[19937 / 64] >> (19937 % 64), 1u);
}

}  // namespace
}  // namespace talven
