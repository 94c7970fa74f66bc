#include "data/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
#include <system_error>

#include <fast_float/fast_float.h>

namespace talven {

namespace {
bool is_digit(char c) { return c >= '0' && c <= '9'; }
}  // namespace

bool parse_real(std::string_view token, double& value) {
  const char* p = token.data();
  const char* end = p + token.size();
  bool negative = false;
  if (p != end && (*p == '+' || *p == '-')) {
    negative = *p == '-';
    ++p;
  }
  const char* number = p;
  std::size_t int_digits = 0;
  std::size_t frac_digits = 0;
  while (p != end && is_digit(*p)) ++p, ++int_digits;
  if (p != end && *p == '.') {
    ++p;
    while (p != end && is_digit(*p)) ++p, ++frac_digits;
  }
  if (int_digits + frac_digits == 0) return false;
  if (p != end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p != end && (*p == '+' || *p == '-')) ++p;
    std::size_t exp_digits = 0;
    while (p != end && is_digit(*p)) ++p, ++exp_digits;
    if (exp_digits == 0) return false;
  }
  if (p != end) return false;
  double parsed = 0.0;
  auto result = fast_float::from_chars(number, end, parsed);
  if (result.ptr != end) return false;
  if (!std::isfinite(parsed)) return false;
  value = negative ? -parsed : parsed;
  return true;
}

bool parse_whole(std::string_view token, std::int32_t& value) {
  if (token.empty()) return false;
  std::size_t start = token[0] == '+' ? 1 : 0;
  std::string_view rest = token.substr(start);
  std::size_t digits_from = (!rest.empty() && rest[0] == '-') ? 1 : 0;
  if (rest.size() == digits_from) return false;
  for (std::size_t i = digits_from; i < rest.size(); ++i) {
    if (!is_digit(rest[i])) return false;
  }
  if (start == 1 && digits_from == 1) return false;  // "+-5"
  std::int32_t parsed = 0;
  auto result = std::from_chars(rest.data(), rest.data() + rest.size(), parsed);
  if (result.ec != std::errc() || result.ptr != rest.data() + rest.size()) return false;
  value = parsed;
  return true;
}

std::size_t append_fixed(std::string& out, double value, int decimals, int width) {
  // 309 integer digits at most for a double, plus sign, point and decimals.
  std::array<char, 352> buffer;
  auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                              std::chars_format::fixed, decimals);
  const auto length = static_cast<std::size_t>(result.ptr - buffer.data());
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
