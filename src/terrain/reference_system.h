// The reference system an elevation model must be in: distances along the
// grid in the unit of its elevations, not angles.
#pragma once

#include <string>

namespace talven::terrain {

//! True when crs_wkt (WKT1 or WKT2, as GDAL reads it) is a geographic
//! reference system, whose coordinates are angles; false for a projected or
//! any other system and for "". A text that GDAL cannot read as a reference
//! system is an Error (format) with an empty path (the caller knows the
//! file).
bool is_geographic(const std::string& crs_wkt);

}  // namespace talven::terrain
