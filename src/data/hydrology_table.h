// The hydrology file of a level-III run: per land unit, the bounds of the
// soil's transmissivity.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "data/land_unit.h"

namespace talven {

//! The header line a hydrology file starts with.
inline constexpr std::string_view hydrology_header = "unit,transmissivity_min,transmissivity_max";

//! One unit's row: the transmissivity bounds T (m^2 per day) and the line
//! (from 1) the row starts on; line 0 means the file has no row for it.
struct TransmissivityBounds {
  double min = 0.0;
  double max = 0.0;
  long line = 0;
};

//! The rows of a hydrology file, by land-unit code 0..max_land_units.
struct HydrologyTable {
  std::string path;
  std::vector<TransmissivityBounds> by_unit;

  bool has_row(std::int32_t unit) const {
    return unit >= 0 && static_cast<std::size_t>(unit) < by_unit.size() &&
           by_unit[static_cast<std::size_t>(unit)].line != 0;
  }
};

//! Reads a hydrology file: CSV after RFC 4180 (fields separated by commas,
//! optionally in double quotes with "" for a quote; CR LF or LF line ends; a
//! UTF-8 byte-order mark is skipped), the header hydrology_header, then one
//! row per unit: a code 1..max_land_units and two decimal reals with the
//! point as separator. Blank lines are skipped. What makes the file
//! unreadable as such a table (the file missing, a wrong header, a row of
//! another field count, a field that is not a number, a code out of range,
//! a unit given twice) is an Error naming the file and the line; the values
//! themselves (0 < min <= max) are the caller's to check, since a problem
//! of one row does not hide those of the others.
HydrologyTable read_hydrology_table(const std::string& path);

}  // namespace talven
