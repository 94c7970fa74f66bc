// The D8 neighbourhood of a cell by index: the steps of the terrain
// functions' inner loops.
#pragma once

#include <cstddef>
#include <cstdint>

#include "terrain/dem.h"

namespace talven::terrain {

//! The index of the neighbour of (r, c) in direction k, or false when it is
//! off the map.
inline bool neighbour(const Dem& dem, std::int32_t r, std::int32_t c, int k, std::size_t& j) {
  const std::int32_t rr = r + d8_row_step[k];
  const std::int32_t cc = c + d8_col_step[k];
  if (rr < 0 || rr >= dem.nrows || cc < 0 || cc >= dem.ncols) return false;
  j = static_cast<std::size_t>(rr) * static_cast<std::size_t>(dem.ncols) +
      static_cast<std::size_t>(cc);
  return true;
}

inline bool on_edge(const Dem& dem, std::int32_t r, std::int32_t c) {
  return r == 0 || c == 0 || r == dem.nrows - 1 || c == dem.ncols - 1;
}

//! An edge cell of the data: on the map's edge or beside a no-data cell.
inline bool is_data_edge(const Dem& dem, std::int32_t r, std::int32_t c) {
  if (on_edge(dem, r, c)) return true;
  if (dem.nodata.empty()) return false;
  std::size_t j = 0;
  for (int k = 0; k < 8; ++k) {
    if (neighbour(dem, r, c, k, j) && !dem.is_data(j)) return true;
  }
  return false;
}

//! Index steps to the eight neighbours of a cell that is not on the map's
//! edge; cells on the edge take neighbour().
struct NeighbourSteps {
  explicit NeighbourSteps(std::int32_t ncols) {
    for (int k = 0; k < 8; ++k) {
      offset[k] = std::ptrdiff_t{d8_row_step[k]} * ncols + d8_col_step[k];
    }
  }
  std::ptrdiff_t offset[8];
};

//! The neighbour of (r, c), cell i, in direction k, or false when it is off
//! the map; edge tells whether (r, c) is on the map's edge.
inline bool neighbour_of(const Dem& dem, const NeighbourSteps& steps, bool edge, std::int32_t r,
                         std::int32_t c, std::size_t i, int k, std::size_t& j) {
  if (edge) return neighbour(dem, r, c, k, j);
  j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + steps.offset[k]);
  return true;
}

//! The first direction k, from east clockwise, whose neighbour j of (r, c),
//! cell i, is a data cell for which take(j) holds; -1 when there is none.
template <class Take>
int first_neighbour(const Dem& dem, const NeighbourSteps& steps, std::int32_t r, std::int32_t c,
                    std::size_t i, Take take) {
  const bool edge = on_edge(dem, r, c);
  for (int k = 0; k < 8; ++k) {
    std::size_t j = 0;
    if (neighbour_of(dem, steps, edge, r, c, i, k, j) && dem.is_data(j) && take(j)) return k;
  }
  return -1;
}

//! Row and column of a cell index by a multiplication instead of a division
//! (Lemire, Kaser and Kurz 2019): exact for every 32-bit index.
class RowColumn {
 public:
  explicit RowColumn(std::uint32_t ncols)
      : ncols_(ncols), magic_(~std::uint64_t{0} / ncols + 1) {}
  void split(std::uint32_t i, std::int32_t& r, std::int32_t& c) const {
    if (ncols_ == 1) {
      r = static_cast<std::int32_t>(i);
      c = 0;
      return;
    }
    const auto q = static_cast<std::uint32_t>((static_cast<uint128>(magic_) * i) >> 64);
    r = static_cast<std::int32_t>(q);
    c = static_cast<std::int32_t>(i - q * ncols_);
  }

 private:
  __extension__ typedef unsigned __int128 uint128;
  std::uint32_t ncols_;
  std::uint64_t magic_;
};

}  // namespace talven::terrain
