// Strict conversion of number tokens, and fixed-point formatting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talven {

//! A decimal real: [+-]?(D+(.D*)?|.D+)([eE][+-]?D+)? with a finite value.
//! Hex, inf, nan, underscores and anything else are rejected. The point is
//! the decimal separator whatever the locale.
bool parse_real(std::string_view token, double& value);

//! A whole number: [+-]?D+ within the 32-bit signed range.
bool parse_whole(std::string_view token, std::int32_t& value);

//! Appends value in fixed notation with the given decimals, rounded from the
//! exact binary value as printf's "%.*f" does (so -0.0 gives "-0.000000"),
//! right-aligned in width characters. Returns the length of the number text
//! itself (without padding).
std::size_t append_fixed(std::string& out, double value, int decimals, int width);

//! Appends a whole number right-aligned in width characters; returns the
//! length of its text.
std::size_t append_whole(std::string& out, long long value, int width);

}  // namespace talven
