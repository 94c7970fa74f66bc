// ESRI ASCII grid files: the header parser, the two readers and the writer.
#pragma once

#include <string>

#include "data/grid.h"
#include "data/text_file.h"

namespace talven {

//! Longest header line accepted.
inline constexpr std::size_t max_header_line = 1 << 20;

//! Reads the header: lines 1-5 give ncols, nrows, xllcorner, yllcorner and
//! cellsize by position (the keywords are not looked at), line 6 the no-data
//! code when its first word is NODATA_value in any letter case. Leaves the
//! scanner at the first data row. Rejects negative counts, counts above 4000
//! and a cell size that is not positive.
GridHeader parse_header(TextScanner& scanner);

//! Reads an integer grid (the land-unit map). The file must hold every value;
//! a failure throws Error and returns nothing, so a caller's grid is only
//! replaced by a complete one.
integer_grid read_integer_grid(const std::string& path);

//! Reads a real grid.
real_grid read_real_grid(const std::string& path);

//! How the writer gives the header's corner and cell size: `fixed`, with 7
//! and 2 decimals as the grids of a run have them, or `exact`, with those
//! decimals when they read back as the value and otherwise with the shortest
//! text that does, so that a grid keeps the geometry of the grid it was
//! derived from (a 0.125 m cell size stays 0.125, not 0.12).
enum class HeaderPrecision { fixed, exact };

//! Writes a real grid to a prepared file (not committed here).
void write_real_grid(const real_grid& grid, AtomicFile& file,
                     HeaderPrecision precision = HeaderPrecision::fixed);

//! Writes a real grid, replacing the target only when the whole file has
//! been written.
void write_real_grid(const real_grid& grid, const std::string& path);

}  // namespace talven
