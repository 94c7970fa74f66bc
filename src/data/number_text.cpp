#include "data/number_text.h"

#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fast_float/fast_float.h>

namespace talven {

bool parse_real(std::string_view token, double& value) {
  const char* p = token.data();
  const char* const end = p + token.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  // fast_float's general format is [-]?(D+(.D*)?|.D+)([eE][+-]?D+)? plus
  // inf and nan; with the second sign refused here, the end check and the
  // finiteness check, what it accepts is exactly the grammar above.
  if (p == end || *p == '+' || *p == '-') return false;
  double parsed = 0.0;
  const auto result = fast_float::from_chars(p, end, parsed);
  if (result.ec != std::errc() || result.ptr != end) return false;
  if (!std::isfinite(parsed)) return false;
  value = negative ? -parsed : parsed;
  return true;
}

bool parse_whole(std::string_view token, std::int32_t& value) {
  const char* p = token.data();
  const char* const end = p + token.size();
  // from_chars takes an optional '-' and digits and stops at anything else,
  // so with the end check it accepts exactly [-]?D+; a leading '+' is ours.
  if (p != end && *p == '+') {
    ++p;
    if (p != end && *p == '-') return false;  // "+-5"
  }
  if (p == end) return false;
  std::int32_t parsed = 0;
  const auto result = std::from_chars(p, end, parsed);
  if (result.ec != std::errc() || result.ptr != end) return false;
  value = parsed;
  return true;
}

namespace {

__extension__ typedef unsigned __int128 uint128;

// The text of value with 1 to 9 decimals, exactly as printf's "%.*f" gives
// it, for the common case of a finite value whose scaled magnitude
// |value| * 10^decimals rounds to below 2^64. The binary value is scaled
// exactly in 128-bit integers and rounded half to even on the exact
// remainder, which is printf's rounding in the default mode; the digits come
// from to_chars. Returns the length written to text, 0 when the value needs
// the general path.
std::size_t fixed_exact_short(char* text, double value, int decimals) {
  static constexpr std::uint64_t pow10[10] = {1,      10,      100,      1000,      10000,
                                              100000, 1000000, 10000000, 100000000, 1000000000};
  if (decimals < 1 || decimals > 9) return 0;
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const bool negative = (bits >> 63) != 0;
  const int biased = static_cast<int>((bits >> 52) & 0x7ff);
  std::uint64_t mantissa = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0x7ff) return 0;  // not finite
  int exponent;                   // |value| = mantissa * 2^exponent
  if (biased == 0) {
    exponent = -1074;
  } else {
    mantissa |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  uint128 scaled = static_cast<uint128>(mantissa) * pow10[decimals];
  std::uint64_t units;  // |value| * 10^decimals, rounded
  if (mantissa == 0) {
    units = 0;
  } else if (exponent >= 0) {
    if (exponent > 10) return 0;
    scaled <<= exponent;
    if ((scaled >> 64) != 0) return 0;
    units = static_cast<std::uint64_t>(scaled);
  } else {
    const int shift = -exponent;
    if (shift > 120) return 0;
    const uint128 whole = scaled >> shift;
    const uint128 rest = scaled - (whole << shift);
    const uint128 half = static_cast<uint128>(1) << (shift - 1);
    uint128 rounded = whole;
    if (rest > half || (rest == half && (whole & 1) != 0)) ++rounded;
    if ((rounded >> 64) != 0) return 0;
    units = static_cast<std::uint64_t>(rounded);
  }
  char digits[24];
  const std::size_t n =
      static_cast<std::size_t>(std::to_chars(digits, digits + sizeof digits, units).ptr - digits);
  const auto d = static_cast<std::size_t>(decimals);
  char* p = text;
  if (negative) *p++ = '-';  // as printf: -0.0 and small negatives give "-0.000..."
  if (n <= d) {
    *p++ = '0';
    *p++ = '.';
    std::memset(p, '0', d - n);
    p += d - n;
    std::memcpy(p, digits, n);
    p += n;
  } else {
    std::memcpy(p, digits, n - d);
    p += n - d;
    *p++ = '.';
    std::memcpy(p, digits + n - d, d);
    p += d;
  }
  return static_cast<std::size_t>(p - text);
}

}  // namespace

std::size_t append_fixed(std::string& out, double value, int decimals, int width) {
  // 309 integer digits at most for a double, plus sign, point and decimals.
  std::array<char, 352> buffer;
  std::size_t length = fixed_exact_short(buffer.data(), value, decimals);
  if (length == 0) {
    auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                std::chars_format::fixed, decimals);
    length = static_cast<std::size_t>(result.ptr - buffer.data());
  }
  if (static_cast<std::size_t>(width) > length) out.append(width - length, ' ');
  out.append(buffer.data(), length);
  return length;
}

std::size_t append_whole(std::string& out, long long value, int width) {
  std::array<char, 24> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  const auto length = static_cast<std::size_t>(result.ptr - buffer.data());
  if (static_cast<std::size_t>(width) > length) out.append(width - length, ' ');
  out.append(buffer.data(), length);
  return length;
}

}  // namespace talven
