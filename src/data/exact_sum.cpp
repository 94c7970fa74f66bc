#include "data/exact_sum.h"

#include <array>
#include <bit>
#include <cstddef>
#include <cmath>

namespace talven {

std::uint64_t ExactSum::bit_pattern(double value) { return std::bit_cast<std::uint64_t>(value); }

void ExactSum::carry() {
  for (int k = 0; k + 1 < digit_count; ++k) {
    const std::int64_t carried = digits_[k] >> 32;  // floor division by 2^32
    digits_[k] &= 0xFFFFFFFF;
    digits_[k + 1] += carried;
  }
  pending_ = 0;
}

void ExactSum::add(const ExactSum& other) {
  ExactSum o = other;
  o.carry();
  carry();
  for (int k = 0; k < digit_count; ++k) digits_[k] += o.digits_[k];
  pending_ = 2;
  finite_ = finite_ && o.finite_;
}

namespace {

// 2^(32k - 1074) for every digit k: exact in a long double, so scaling a
// digit by it is exact too (as std::ldexp would be, without the call).
const std::array<long double, 70>& digit_weights() {
  static const std::array<long double, 70> weights = [] {
    std::array<long double, 70> w{};
    for (int k = 0; k < 70; ++k) w[static_cast<std::size_t>(k)] = std::ldexp(1.0L, 32 * k - 1074);
    return w;
  }();
  return weights;
}

}  // namespace

bool ExactSum::zero_digits(int begin, int end) const {
  std::int64_t any = 0;
  for (int k = begin; k < end; ++k) any |= digits_[k];
  return any == 0;
}

long double ExactSum::value() const {
  static_assert(digit_count == 70);
  // Most sums touch a few digits: only those from the lowest non-zero one up
  // are carried, and the carrying stops above the highest once nothing is
  // carried on. The digits it leaves are those a carry over all would give.
  // Zero digits are skipped eight at a time.
  int low = 0;
  while (low + 8 <= digit_count && zero_digits(low, low + 8)) low += 8;
  while (low < digit_count && digits_[low] == 0) ++low;
  if (low == digit_count) return 0.0L;
  int high = digit_count;
  while (high - 8 > low && zero_digits(high - 8, high)) high -= 8;
  --high;
  while (digits_[high] == 0) --high;
  std::array<std::int64_t, digit_count> d = digits_;
  int top = high;
  for (int k = low; k + 1 < digit_count; ++k) {
    const std::int64_t carried = d[k] >> 32;  // floor division by 2^32
    d[k] &= 0xFFFFFFFF;
    d[k + 1] += carried;
    top = k + 1;
    if (k >= high && carried == 0) break;
  }
  // A negative sum is turned into its magnitude first, so that the digits
  // are all of one sign and the rounding below never meets cancellation.
  const bool negative = d[digit_count - 1] < 0;
  if (negative) {
    for (int k = low; k < digit_count; ++k) d[k] = -d[k];
    for (int k = low; k + 1 < digit_count; ++k) {
      const std::int64_t carried = d[k] >> 32;
      d[k] &= 0xFFFFFFFF;
      d[k + 1] += carried;
    }
    top = digit_count - 1;
  }
  const std::array<long double, 70>& weight = digit_weights();
  long double total = 0.0L;
  for (int k = low; k <= top; ++k) {
    if (d[k] != 0) total += static_cast<long double>(d[k]) * weight[static_cast<std::size_t>(k)];
  }
  return negative ? -total : total;
}

}  // namespace talven
