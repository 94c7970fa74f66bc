// Random variates drawn from the uniform source: uniform between bounds,
// Tanizaki's gamma, the beta ratio, and the slope-spectrum fraction.
#pragma once

#include <cstdint>

#include "data/run_level.h"
#include "engine/random.h"

namespace talven {

//! (high - low) x u + low for the next uniform u: one value consumed, also
//! when low == high; the bounds need not be ordered.
inline double uniform_between(UniformSource& source, double low, double high) {
  const double u = source.random_uniform();
  return (high - low) * u + low;
}

//! The constants of Tanizaki's gamma generator for one shape.
struct GammaConstants {
  double n = 0.0;
  double b1 = 0.0;
  double b2 = 0.0;
  double c1 = 0.0;
  double c2 = 0.0;
};

//! n, b1, b2, c1, c2 for the shape a, in the generator's order of operations.
GammaConstants gamma_constants(double a);

//! A shape with its generator constants, computed once and checked: a shape
//! whose constants are not all finite (0, negative, not a number) is an
//! Error (arithmetic), since every attempt would be rejected for ever.
struct GammaShape {
  explicit GammaShape(double shape);
  double a;
  GammaConstants k;
};

//! A gamma variate by Tanizaki's (2008) rejection method: two uniform values
//! per attempt, both drawn before either is tested. Using constants computed
//! once gives the same values as computing them on each call. An attempt
//! whose test meets a not-a-number value (a shape so large that the
//! arithmetic overflows) is an Error (arithmetic) instead of an endless loop.
double gamma_variate(UniformSource& source, const GammaShape& shape);
inline double gamma_variate(UniformSource& source, double a) {
  return gamma_variate(source, GammaShape(a));
}

//! g1 / (g1 + g2) with g1 = gamma(a) drawn first, then g2 = gamma(b).
inline double beta_variate(UniformSource& source, const GammaShape& a, const GammaShape& b) {
  const double g1 = gamma_variate(source, a);
  const double g2 = gamma_variate(source, b);
  return g1 / (g1 + g2);
}
inline double beta_variate(UniformSource& source, double a, double b) {
  const GammaShape sa(a);
  const GammaShape sb(b);
  return beta_variate(source, sa, sb);
}

//! gsl_cdf_beta_Pinv(u, a, b). GSL's own floating-point flags are not the
//! caller's; a call of GSL's error handler or a result that is not a finite
//! number is an Error (arithmetic). Shapes that are not positive are refused
//! before GSL is called (a shape of 0 would make it search for ever).
double beta_inverse_cdf(double u, double a, double b);

//! The slope spectrum of a land unit: the beta distribution of the shapes
//! alpha and beta with the chosen generator, its constants prepared once.
class SlopeSpectrum {
 public:
  //! The inverse-beta generator refuses shapes that are not positive; the
  //! gamma ratio those whose gamma constants are not finite.
  SlopeSpectrum(Generator generator, double alpha, double beta);

  //! A fraction in [0, 1]: generator 1 the gamma ratio (at least four
  //! uniform values), generator 2 the inverse distribution function of one
  //! uniform value (exactly one).
  double fraction(UniformSource& source) const {
    if (inverse_) return beta_inverse_cdf(source.random_uniform(), alpha_, beta_);
    return beta_variate(source, a_, b_);
  }

 private:
  static GammaShape shape_for(bool inverse, double shape) {
    return GammaShape(inverse ? 1.0 : shape);
  }
  bool inverse_;
  double alpha_;
  double beta_;
  GammaShape a_;
  GammaShape b_;
};

//! One slope fraction with the constants computed for this call.
inline double slope_fraction(UniformSource& source, Generator generator, double alpha,
                             double beta) {
  return SlopeSpectrum(generator, alpha, beta).fraction(source);
}

//! Replaces GSL's default error handler (which aborts the process) with one
//! that records the error for beta_inverse_cdf. Idempotent; called by
//! beta_inverse_cdf itself, callable early by programs.
void install_gsl_error_handler();

}  // namespace talven
