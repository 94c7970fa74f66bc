// The land-unit parameter table file.
#pragma once

#include <string>

#include "data/land_unit.h"

namespace talven {

//! Reads a parameter table: no header and no code column, record k is land
//! unit k, 17 white-space separated numbers per record (the record positions
//! but the slope angle), the rest of the line after the 17th skipped. White
//! space after the last complete record ends the file.
//!
//! Strong guarantee: on success records 1..n hold the file's values and
//! count = n, every other field of the table is as it was; on failure the
//! table is unchanged and an Error names the file, the line and the cause.
void read_land_unit_table(const std::string& path, LandUnitTable& table);

//! Names of the 17 values of a record, in file order (for messages).
const char* table_value_name(int n);

}  // namespace talven
