// Exact sums of doubles, independent of the order of the additions.
#pragma once

#include <array>
#include <cstdint>

namespace talven {

//! The exact sum of finite doubles, kept as a fixed-point number whose
//! digits reach from the smallest subnormal (2^-1074) to well above the
//! largest double. Nothing is rounded while adding, so the sum, and value(),
//! depend only on the multiset of values added: not on their order, and not
//! on how they were split between sums joined later with add(ExactSum).
//! Adding is a few integer operations; a non-finite value is not added but
//! remembered (see finite()).
class ExactSum {
 public:
  void add(double value) {
    const std::uint64_t bits = bit_pattern(value);
    const int field = static_cast<int>((bits >> 52) & 0x7FF);
    if (field == 0x7FF) {
      finite_ = false;
      return;
    }
    std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
    // value = mantissa x 2^(position - 1074)
    int position = 0;
    if (field != 0) {
      mantissa |= std::uint64_t{1} << 52;
      position = field - 1;
    } else if (mantissa == 0) {
      return;
    }
    add_scaled(mantissa, position, (bits >> 63) != 0);
  }

  //! Adds another exact sum (the result is as if all its values had been
  //! added here).
  void add(const ExactSum& other);

  //! False when a non-finite value was offered to add().
  bool finite() const { return finite_; }

  //! The sum, rounded once to long double (64-bit significand). Equal sums
  //! give equal results whatever the order they were built in.
  long double value() const;

 private:
  // Digits of 32 bits in 64-bit signed slots: digit k weighs 2^(32k - 1074).
  // A slot takes up to 2^30 additions of less than 2^32 each before the
  // carries must be passed on.
  static constexpr int digit_count = 70;
  static constexpr std::uint32_t additions_between_carries = 1u << 30;

  __extension__ typedef unsigned __int128 uint128;

  static std::uint64_t bit_pattern(double value);
  //! True when the digits begin..end-1 are all zero.
  bool zero_digits(int begin, int end) const;
  void add_scaled(std::uint64_t mantissa, int position, bool negative) {
    const int digit = position >> 5;
    const uint128 wide = static_cast<uint128>(mantissa) << (position & 31);
    const auto low = static_cast<std::int64_t>(static_cast<std::uint32_t>(wide));
    const auto middle = static_cast<std::int64_t>(static_cast<std::uint32_t>(wide >> 32));
    const auto high = static_cast<std::int64_t>(wide >> 64);
    if (negative) {
      digits_[digit] -= low;
      digits_[digit + 1] -= middle;
      digits_[digit + 2] -= high;
    } else {
      digits_[digit] += low;
      digits_[digit + 1] += middle;
      digits_[digit + 2] += high;
    }
    if (++pending_ == additions_between_carries) carry();
  }
  //! Brings every digit but the top one into 0..2^32-1 without changing the sum.
  void carry();

  std::array<std::int64_t, digit_count> digits_{};
  std::uint32_t pending_ = 0;
  bool finite_ = true;
};

}  // namespace talven
