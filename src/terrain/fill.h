// Depression filling of a Dem held in memory, in strips of rows on threads.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "terrain/dem.h"

namespace talven::terrain {

struct FillSummary {
  std::uint64_t filled_cells = 0;  //!< cells raised
  double fill_volume = 0.0;        //!< volume added, m^3 (may overflow to infinity)
};

//! Raises dem.z in place to the lowest surface without a closed depression:
//! each data cell's filled elevation is the lowest, over the paths from it
//! to an edge cell of the data (a cell of the map's first or last row or
//! column, or beside a no-data cell), of the highest elevation on the path,
//! its own included. No cell is lowered; a cell is raised only to a higher
//! elevation than its own. The volume is the exact sum of the rises, rounded
//! once, times the cell area.
//!
//! The map is cut into strips of strip_rows rows (0: from the map's size
//! alone) filled on up to `threads` threads, each by a priority flood from
//! its own edges, every cell of a strip's first and last rows starting a
//! region of its own; the regions' spill elevations are then found from
//! where they meet, and each cell is raised to its region's (Barnes 2016,
//! parallel priority-flood). The result is the filled model above for any
//! strip height and thread count. Expects a Dem that passed check_dem.
//!
//! flooded, when given, is called on the calling thread once the strips'
//! floods are through: what is left (the spill elevations, then the
//! raising of the cells on `threads` threads) takes a fraction of the
//! time, and a caller may start its own work beside it from then on.
//!
//! spare, when given, receives the memory the regions' labels took (the
//! model's cell count of 32-bit words, their values unspecified), for the
//! caller's next such grid: pages already in use cost less than new ones.
FillSummary fill_depressions(Dem& dem, int threads = 1, std::int32_t strip_rows = 0,
                             const std::function<void()>& flooded = {},
                             std::vector<std::uint32_t>* spare = nullptr);

}  // namespace talven::terrain
