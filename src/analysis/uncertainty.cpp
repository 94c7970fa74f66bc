/*
 * Turns a PSI fraction and its sample count into a binomial standard error, for one value or a
 * whole band of cells, passing no-data cells through as the code.
 */
#include "analysis/uncertainty.h"

#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/grid.h"

namespace talven {

double psi_variance_term(double p) {
  // Negating the in-range test also rejects a NaN, for which both comparisons are false.
  if (!(p >= -psi_rounding_tolerance && p <= 1.0 + psi_rounding_tolerance)) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("PSI {} is not a fraction between 0 and 1: no standard error", p));
  }
  if (p <= 0.0 || p >= 1.0) return 0.0;
  // For p in 0..1, 1 - p is not negative, so neither is the product.
  return p * (1.0 - p);
}

double psi_standard_error(double p, std::int64_t n) {
  if (n < 1) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("a PSI from {} samples has no standard error", n));
  }
  // For p = 0.2 and n = 100 the term is 0.16 and the result sqrt(0.0016) = 0.04.
  return std::sqrt(psi_variance_term(p) / static_cast<double>(n));
}

void psi_se_rows(const double* psi, std::size_t cells, std::int32_t nodata, std::int64_t n,
                 double* out) {
  const double code = static_cast<double>(nodata);
  for (std::size_t i = 0; i < cells; ++i) {
    out[i] = is_nodata(psi[i], nodata) ? code : psi_standard_error(psi[i], n);
  }
}

}  // namespace talven
