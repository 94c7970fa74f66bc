// Depression filling, D8 flow directions, contributing area and the length
// of the flow path to the nearest channel, on a Dem held in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "terrain/dem.h"

namespace talven::terrain {

struct FlowRouting {
  //! D8 code of each cell (1 east ... 128 north-east, see d8_row_step), 0
  //! where the path ends (an outlet) and on no-data cells.
  std::vector<std::uint8_t> direction;
  std::uint64_t filled_cells = 0;  //!< cells raised by the fill
  double fill_volume = 0.0;        //!< volume added by the fill, m^3
  std::uint64_t flat_cells = 0;    //!< cells without a lower neighbour given a direction
  std::uint64_t outlets = 0;       //!< data cells without a direction
  //! Memory the routing worked in (the model's cell count of 32-bit words,
  //! their values unspecified), for contributing_cells to take.
  std::vector<std::uint32_t> spare;
};

//! Fills the depressions of dem.z in place and gives every data cell its D8
//! direction, so that every path of directions ends at an outlet on the
//! edge of the data: a cell of the map's first or last row or column, or a
//! cell beside a no-data cell (of its eight neighbours).
//!
//! Fill: fill_depressions (fill.h), the lowest surface without a closed
//! depression; no cell is lowered.
//!
//! Directions: steepest descent on the filled model, the drop to a data
//! neighbour over its distance (1 or sqrt(2) cell sizes); of equal slopes
//! the first in the order east, south-east, south, south-west, west,
//! north-west, north, north-east. An edge cell with no lower neighbour is
//! an outlet. Any other cell with no lower neighbour lies on a flat (a
//! filled depression or a flat of the model): it drains to a neighbour of
//! the same elevation one D8 step closer to the flat's nearest way out (a
//! cell of the same elevation that has a lower neighbour, or an outlet),
//! of several the first in the same order; so flats drain without
//! changing elevations (an epsilon gradient kept implicit). Everything but
//! the count of steps on the flats (a search from their ways out) runs on
//! `threads` threads, with the same result for any number of them.
//! Expects a Dem that passed check_dem. flooded is fill_depressions'.
FlowRouting fill_and_route(Dem& dem, int threads = 1,
                           const std::function<void()>& flooded = {});

//! The number of cells whose paths pass through each cell, the cell itself
//! included (0 on no-data cells), accumulated in topological order by
//! in-degree in O(cells), on up to `threads` threads. Throws Error if the
//! directions form a cycle or point off the data (naming the first such
//! cell in row order, for any number of threads). The result is made in
//! memory when given (FlowRouting::spare).
std::vector<std::uint32_t> contributing_cells(const Dem& dem,
                                              const std::vector<std::uint8_t>& direction,
                                              int threads = 1,
                                              std::vector<std::uint32_t> memory = {});

//! 1 on the data cells whose contributing area (cells x cellsize^2) is at
//! least min_area square metres, 0 elsewhere.
std::vector<std::uint8_t> channels_by_area(const Dem& dem, const std::vector<std::uint32_t>& cells,
                                           double min_area, int threads = 1);

struct DdnSummary {
  std::uint64_t channel_cells = 0;
  //! Data cells whose path ends at an outlet without meeting a channel.
  std::uint64_t unreached = 0;
  double max_length = 0.0;  //!< metres
};

//! The horizontal length of each cell's D8 path from its centre to the
//! centre of the first channel cell on it (0 on channel cells): the sum of
//! its steps, cellsize for a step along a row or a column and cellsize x
//! sqrt(2) for a diagonal one. A path that ends at an outlet before meeting
//! a channel ends at the outlet's centre, and its cell is counted as
//! unreached. No-data cells get nodata_value. O(cells): the cells are taken
//! in row order and each path followed down only to the first cell of
//! known length, on up to `threads` threads; the lengths are the same sums
//! in the same order for any number of them. Expects directions that
//! contributing_cells takes (on data cells, none pointing off the data); a
//! cell whose path never ends is an Error naming the first such cell in
//! row order.
//!
//! rows_final, when given, is called each time more rows from the first
//! are final, with their count (one call at a time, from any of the
//! threads): from then on those rows of ddn keep their values, though a
//! walk of another thread may still store the same bits into a cell of
//! them, so they are read through std::atomic_ref (see read_final_rows).
DdnSummary ddn_lengths(const Dem& dem, const std::vector<std::uint8_t>& direction,
                       const std::vector<std::uint8_t>& channel, double nodata_value,
                       std::vector<double>& ddn, int threads = 1,
                       const std::function<void(std::int32_t)>& rows_final = {});

//! Copies cells [first, first + count) of lengths that ddn_lengths may still
//! be storing the same bits into (see rows_final) to out.
void read_final_rows(const std::vector<double>& ddn, std::size_t first, std::size_t count,
                     double* out);

}  // namespace talven::terrain
