// Composition of the four output grids from the run's results.
#pragma once

#include <cstdint>

#include "data/grid.h"
#include "data/run_level.h"
#include "engine/pixel_model.h"

namespace talven {

struct OutputGrids {
  real_grid psi;
  real_grid sdrl;
  real_grid ssy;
  real_grid idl;
};

//! The four outputs of a band: one value per cell of the band each; in a
//! hydrology run also the mean wetness (null otherwise).
struct OutputBand {
  double* psi;
  double* sdrl;
  double* ssy;
  double* idl;
  double* wetness = nullptr;
};

//! Ddn clamps, ratio cap and SSY threshold of levels II and III.
inline constexpr double max_connectivity_distance = 1000.0;
inline constexpr double min_connectivity_distance = 0.1;
inline constexpr double max_runout_ratio = 20.0;
inline constexpr double min_sediment_yield = 0.01;

//! Fills every cell of the band's outputs: masked pixels the outputs'
//! no-data code (in.out_nodata; wetness included, whose other cells are the
//! pixel model's); level I the unit's psi, sdrl and ssy; levels II and III SDRL =
//! e^-min(D / Lr, 20) with D the Ddn clamped to 0.1..1000, SSY from the
//! pixel's PSI and SDRL (0 below 0.01), PSI the unit's (level II) or as
//! out.psi already holds it (level III); IDL = PSI x SDRL everywhere. A code
//! outside 1..count on an unmasked pixel is an Error (limit); an arithmetic
//! error (a runout length or return period of 0, a result beyond the
//! doubles) an Error naming the first failing pixel and its unit, found by
//! explicit tests with the floating-point flags as a second line.
void compose_band(Level level, const BandInputs& in, const OutputBand& out);

//! The whole-map form: gives the four grids the land-unit map's header with
//! the no-data code output_nodata_code(the map's code), and composes every
//! row.
void compose_output_grids(Level level, const PixelInputs& in, OutputGrids& out);

}  // namespace talven
