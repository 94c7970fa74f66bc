// A digital elevation model held in memory, and the D8 neighbourhood.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace talven::terrain {

//! Elevations on a grid of square cells, in row order: row 0 is the northern
//! row, column 0 the western column. Distances along the grid are in the
//! unit of cellsize (metres) and so are elevations.
struct Dem {
  std::int32_t ncols = 0;
  std::int32_t nrows = 0;
  double cellsize = 0.0;
  std::vector<double> z;
  //! 1 where a cell holds no data; either empty (every cell holds data) or
  //! of the same size as z. The elevation of a no-data cell is never read.
  std::vector<std::uint8_t> nodata;

  std::size_t cell_count() const {
    return static_cast<std::size_t>(ncols < 0 ? 0 : ncols) *
           static_cast<std::size_t>(nrows < 0 ? 0 : nrows);
  }
  bool is_data(std::size_t i) const { return nodata.empty() || nodata[i] == 0; }
};

//! Cells the terrain functions go through between two looks at whether the
//! process was asked to stop (talven::throw_if_stopped): a few milliseconds.
inline constexpr std::size_t stop_poll_cells = std::size_t{1} << 18;

//! Largest cell count the terrain functions accept: cell indices and cell
//! counts are 32-bit.
inline constexpr std::size_t max_dem_cells = 0xFFFFFFFEu;

//! The eight D8 directions, k = 0..7: east, south-east, south, south-west,
//! west, north-west, north, north-east (east first, clockwise). The flow
//! direction code of direction k is 1 << k (1, 2, 4 ... 128); 0 means no
//! direction.
inline constexpr std::int32_t d8_row_step[8] = {0, 1, 1, 1, 0, -1, -1, -1};
inline constexpr std::int32_t d8_col_step[8] = {1, 1, 0, -1, -1, -1, 0, 1};
inline constexpr std::uint8_t no_direction = 0;

//! The direction index 0..7 of a non-zero code.
inline int d8_index(std::uint8_t code) { return __builtin_ctz(code); }

//! Checks the geometry and values before any terrain function runs: positive
//! counts, a positive finite cell size, z (and nodata, when not empty) of
//! ncols x nrows cells, at most max_dem_cells cells, every data cell finite
//! and at least one data cell. Returns the number of data cells. Failures
//! are Error with an empty path (the caller knows the file); a bad value
//! names its row and column from 1.
std::size_t check_dem(const Dem& dem);

}  // namespace talven::terrain
