// The Monte Carlo standard error of PSI estimates.
#pragma once

#include <cstddef>
#include <cstdint>

#include "engine/land_unit_model.h"  // land_unit_samples, behind a unit's PSI

namespace talven {

//! Widest distance of a PSI below 0 or above 1 that is taken as rounding
//! and moved to the nearer end; anything farther is an error.
inline constexpr double psi_rounding_tolerance = 1e-9;

//! The standard error sqrt(p (1 - p) / n) of a PSI p estimated as the
//! failing fraction of n samples (n >= 1). A p within psi_rounding_tolerance
//! outside 0..1 is taken as the nearer end (giving 0), so the result is
//! never NaN. A p farther outside 0..1, a NaN p, or n < 1 is an Error
//! (arithmetic).
double psi_standard_error(double p, std::int64_t n);

//! The variance term p (1 - p) of psi_standard_error, with the same rule for
//! p: never negative, never NaN.
double psi_variance_term(double p);

//! One band of the standard-error grid: out[i] = psi_standard_error(psi[i],
//! n) for cells cells, and the no-data code where psi[i] is no-data (the
//! is_nodata rule of the grid writer). psi and out may be the same array.
void psi_se_rows(const double* psi, std::size_t cells, std::int32_t nodata, std::int64_t n,
                 double* out);

}  // namespace talven
