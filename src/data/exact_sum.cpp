#include "data/exact_sum.h"

#include <bit>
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

long double ExactSum::value() const {
  ExactSum s = *this;
  s.carry();
  // A negative sum is turned into its magnitude first, so that the digits
  // are all of one sign and the rounding below never meets cancellation.
  const bool negative = s.digits_[digit_count - 1] < 0;
  if (negative) {
    for (std::int64_t& d : s.digits_) d = -d;
    s.carry();
  }
  long double total = 0.0L;
  for (int k = 0; k < digit_count; ++k) {
    if (s.digits_[k] != 0) {
      total += std::ldexp(static_cast<long double>(s.digits_[k]), 32 * k - 1074);
    }
  }
  return negative ? -total : total;
}

}  // namespace talven
