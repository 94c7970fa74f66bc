// The simulation level and the slope-spectrum generator: enumerations of the
// core, converted from numbers only at the command-line and desktop edges.
#pragma once

#include <cstdint>
#include <optional>

namespace talven {

//! Level I: whole land units; II: units, delivery per pixel; III: pixels.
enum class Level : std::int32_t { one = 1, two = 2, three = 3 };

//! Slope-spectrum generators of levels I and II.
enum class Generator : std::int32_t { gamma_ratio = 1, inverse_beta = 2 };

//! The level of a number 1..3, none for anything else.
inline std::optional<Level> level_from_number(std::int64_t n) {
  if (n < 1 || n > 3) return std::nullopt;
  return static_cast<Level>(n);
}
//! The generator of a number 1..2, none for anything else.
inline std::optional<Generator> generator_from_number(std::int64_t n) {
  if (n < 1 || n > 2) return std::nullopt;
  return static_cast<Generator>(n);
}
inline std::int32_t number_of(Level level) { return static_cast<std::int32_t>(level); }
inline std::int32_t number_of(Generator generator) { return static_cast<std::int32_t>(generator); }

//! Levels that read the Ddn grid, and the one that reads the slope grid.
inline bool uses_ddn(Level level) { return level != Level::one; }
inline bool uses_slope(Level level) { return level == Level::three; }

}  // namespace talven
