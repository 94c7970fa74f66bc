// Arithmetic errors: division by zero, invalid operations and overflow must
// never pass silently. Work is done with the IEEE flags cleared, and the
// flags are tested after each unit of work (a land unit, a pixel, a row).
#pragma once

#include <cfenv>
#include <string>

namespace talven {

//! The flags that count as arithmetic errors. Underflow and inexact results
//! do not.
inline constexpr int arithmetic_error_flags = FE_DIVBYZERO | FE_INVALID | FE_OVERFLOW;

inline void clear_arithmetic_flags() { std::feclearexcept(FE_ALL_EXCEPT); }

//! The arithmetic error flags raised since the last clear (0 when none).
inline int raised_arithmetic_flags() { return std::fetestexcept(arithmetic_error_flags); }

//! "division by zero", "invalid operation", "overflow", joined by " and ".
std::string describe_arithmetic_flags(int flags);

//! Keeps the caller's flags out of a call whose own flags do not count
//! (a library routine that may raise and clear flags internally): the flags
//! are saved on construction and restored on destruction.
class ArithmeticFlagsScope {
 public:
  ArithmeticFlagsScope() { std::fegetexceptflag(&saved_, FE_ALL_EXCEPT); }
  ~ArithmeticFlagsScope() { std::fesetexceptflag(&saved_, FE_ALL_EXCEPT); }
  ArithmeticFlagsScope(const ArithmeticFlagsScope&) = delete;
  ArithmeticFlagsScope& operator=(const ArithmeticFlagsScope&) = delete;

 private:
  std::fexcept_t saved_{};
};

}  // namespace talven
