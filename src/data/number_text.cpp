#include "data/number_text.h"

#include <array>
#include <charconv>
#include <cmath>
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
