/*
 * Puts floating-point flags into words: FE_DIVBYZERO with FE_OVERFLOW gives "division by zero and
 * overflow", and no tested flag gives an empty string.
 */
#include "data/fp_check.h"

namespace talven {

std::string describe_arithmetic_flags(int flags) {
  std::string out;
  auto add = [&out](const char* text) {
    if (!out.empty()) out += " and ";
    out += text;
  };
  if (flags & FE_DIVBYZERO) add("division by zero");
  if (flags & FE_INVALID) add("invalid operation (0/0, a not-a-number value or a logarithm of a negative number)");
  if (flags & FE_OVERFLOW) add("overflow");
  return out;
}

}  // namespace talven
