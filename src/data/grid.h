// Raster grid records: a header that fixes the geometry and a cell array.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace talven {

//! Largest row or column count of any grid.
inline constexpr std::int32_t max_grid_dimension = 4000;
//! No-data code of a grid file without a NODATA_value line.
inline constexpr std::int32_t default_nodata_value = -9999;

struct GridHeader {
  std::int32_t ncols = 0;
  std::int32_t nrows = 0;
  double xllcorner = 0.0;
  double yllcorner = 0.0;
  double cellsize = 0.0;
  std::int32_t nodata_value = default_nodata_value;

  std::size_t cell_count() const {
    return static_cast<std::size_t>(ncols < 0 ? 0 : ncols) *
           static_cast<std::size_t>(nrows < 0 ? 0 : nrows);
  }
  bool same_shape(const GridHeader& other) const {
    return ncols == other.ncols && nrows == other.nrows;
  }
  friend bool operator==(const GridHeader&, const GridHeader&) = default;
};

//! A grid of cells in row order, row 1 being the first (northern) row of the
//! file and column 1 the western column. Storage holds exactly the rows and
//! columns of the header and is zero-filled when sized, so no cell is ever
//! read uninitialised.
template <class T>
struct Grid {
  GridHeader header;
  std::vector<T> cells;

  //! Gives the grid the header and zero-filled cells of that size.
  void reset(const GridHeader& h) {
    header = h;
    cells.assign(h.cell_count(), T{});
  }
  std::int32_t ncols() const { return header.ncols; }
  std::int32_t nrows() const { return header.nrows; }
  bool empty() const { return cells.empty(); }

  //! Cell (row, column), both from 1; no bounds check on the hot path.
  T& at(std::int32_t row, std::int32_t col) {
    return cells[index(row, col)];
  }
  const T& at(std::int32_t row, std::int32_t col) const {
    return cells[index(row, col)];
  }
  std::size_t index(std::int32_t row, std::int32_t col) const {
    return static_cast<std::size_t>(row - 1) * static_cast<std::size_t>(header.ncols) +
           static_cast<std::size_t>(col - 1);
  }
  //! Pointer to the first cell of a row (from 1).
  T* row_data(std::int32_t row) { return cells.data() + index(row, 1); }
  const T* row_data(std::int32_t row) const { return cells.data() + index(row, 1); }
};

using integer_grid = Grid<std::int32_t>;
using real_grid = Grid<double>;

//! Gives the target the geometry and no-data code of the source. Cells are
//! sized to the new header; cells kept from before are those at the same
//! storage positions, which only matters when the shape does not change.
template <class S, class T>
void copy_grid_header(const Grid<S>& source, Grid<T>& target) {
  target.header = source.header;
  target.cells.resize(source.header.cell_count(), T{});
}

//! True when a 32-bit float holds the code exactly (a GeoTIFF's no-data value).
inline bool float_holds_code(std::int32_t code) {
  return static_cast<double>(static_cast<float>(code)) == static_cast<double>(code);
}

//! The no-data code of the outputs of a run (or of any grid of values taken
//! from the land-unit map) whose land-unit map has the code map_code: that
//! code when no output value can take it, else default_nodata_value. The
//! values written (PSI, SDRL and IDL in 0..1, SSY, standard errors) are
//! never negative, so a negative code is kept and 0 or a positive one is
//! not. With float_cells (the cells of a Float32 raster) a code is kept only
//! when a 32-bit float holds it exactly.
inline std::int32_t output_nodata_code(std::int32_t map_code, bool float_cells = false) {
  const bool fits = !float_cells || float_holds_code(map_code);
  return map_code < 0 && fits ? map_code : default_nodata_value;
}

//! True when a real cell lies within 1e-6 of the no-data code: the rule of
//! the grid writer and of the matrix export.
inline bool is_nodata(double value, std::int32_t code) {
  return std::fabs(value - static_cast<double>(code)) < 1e-6;
}

}  // namespace talven
