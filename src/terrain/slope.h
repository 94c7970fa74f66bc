// Slope gradient by Horn's (1981) finite differences.
#pragma once

#include <vector>

#include "terrain/dem.h"

namespace talven::terrain {

//! The slope gradient of every cell as a tangent (m/m): sqrt(p^2 + q^2) with
//! Horn's 3 x 3 differences
//!   p = ((z_NE + 2 z_E + z_SE) - (z_NW + 2 z_W + z_SW)) / (8 cellsize)
//!   q = ((z_SW + 2 z_S + z_SE) - (z_NW + 2 z_N + z_NE)) / (8 cellsize).
//! A neighbour beyond the map takes the value gdaldem's -compute_edges gives
//! it: beyond the first or last row, 2 z(edge row) - z(next row) in the
//! window's column clamped to the map, and on those rows a column beyond the
//! map is the edge column itself; beyond the first or last column of any
//! other row, 2 z(edge column) - z(next column) in the window's row. A
//! neighbour that is no-data, or whose extrapolation needs a no-data cell,
//! takes the centre cell's elevation. In a model of one row the row itself
//! stands for the rows beyond it, and in a model of one column the column
//! for the columns beyond it, so a tilted line gets its own gradient
//! (gdaldem gives such models no value at all). No-data cells get
//! nodata_value. Throws Error (arithmetic, the cell named) if a gradient
//! overflows: at the first such cell in row order, whatever the number of
//! threads the rows are spread over.
std::vector<double> horn_slope(const Dem& dem, double nodata_value, int threads = 1);

//! The rows first..last-1 (from 0) of horn_slope's result, written to the
//! data cells of those rows in out (which holds the model's cell count;
//! no-data cells are left as they are). Reads only the rows first-1..last
//! of the model, so that the rows of a model being read can be done as
//! soon as the row below them is in. Throws as horn_slope does, at the
//! first such cell of these rows.
void horn_slope_rows(const Dem& dem, std::int32_t first, std::int32_t last,
                     std::vector<double>& out);

}  // namespace talven::terrain
