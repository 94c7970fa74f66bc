// The Monte Carlo model of a whole land unit (levels I and II).
#pragma once

#include <cstdint>

#include "data/land_unit.h"
#include "engine/random.h"

namespace talven {

//! Runs samples Monte Carlo samples of the factor of safety on the record:
//! per sample c, tan phi', ru, H, unit weight (one uniform value each, in
//! that order), then the slope fraction of the generator. Stores the
//! fraction of failing samples (FS <= 1) in psi and returns it, and leaves
//! the last sample's slope angle (degrees) in slope_angle. Arithmetic
//! errors are not tested here: the caller clears and tests the flags
//! around the unit (data/fp_check.h). Variate failures throw Error.
double simulate_land_unit(std::int32_t samples, land_unit_record& record,
                          std::int32_t generator, UniformSource& source);

//! Level I: sdrl = e^-mobility and the unit's specific sediment yield from
//! its psi, in the model's order of operations.
void land_unit_delivery(land_unit_record& record);

//! Mean unit weight x mean depth x 10000 m^2/ha x psi x sdrl / return
//! period, in the model's order of operations (levels I, II and III).
inline double sediment_yield(const land_unit_record& r, double psi, double sdrl) {
  return (r.unit_weight_max + r.unit_weight_min) *
         ((r.depth_max + r.depth_min) * 10000.0 * 0.5 * psi * sdrl) * 0.5 / r.return_period;
}

}  // namespace talven
