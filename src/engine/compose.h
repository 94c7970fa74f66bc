// Composition of the four output grids from the run's results.
#pragma once

#include <cstdint>

#include "data/grid.h"
#include "engine/pixel_model.h"

namespace talven {

struct OutputGrids {
  real_grid psi;
  real_grid sdrl;
  real_grid ssy;
  real_grid idl;
};

//! Ddn clamps, ratio cap and SSY threshold of levels II and III.
inline constexpr double max_connectivity_distance = 1000.0;
inline constexpr double min_connectivity_distance = 0.1;
inline constexpr double max_runout_ratio = 20.0;
inline constexpr double min_sediment_yield = 0.01;

//! Gives the four grids the land-unit map's header and fills every cell:
//! masked pixels the map's no-data code; level I the unit's psi, sdrl and
//! ssy; levels II and III SDRL = e^-min(D / Lr, 20) with D the Ddn clamped
//! to 0.1..1000, SSY from the pixel's PSI and SDRL (0 below 0.01), PSI the
//! unit's (level II) or as out.psi already holds it (level III); IDL =
//! PSI x SDRL everywhere. The IEEE flags are tested per row; an arithmetic
//! error is an Error naming the first failing pixel and its unit, and a
//! code outside 1..count on an unmasked pixel an Error (limit).
void compose_output_grids(std::int32_t level, const PixelInputs& in, OutputGrids& out);

}  // namespace talven
