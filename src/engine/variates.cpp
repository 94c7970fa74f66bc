/*
 * Turns uniform draws into gamma variates by rejection, and inverts the beta distribution through
 * GSL. Gamma constants are derived and checked once, when a GammaShape is built, and the sampling
 * loop then reads them without changing them. On the inverse route, a process-wide GSL handler
 * writes to a per-thread record, which the calling function clears before the GSL call and reads
 * after it. Failures on both routes leave as arithmetic Errors.
 */
#include "engine/variates.h"

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>

#include <fmt/format.h>
#include <gsl/gsl_cdf.h>
#include <gsl/gsl_errno.h>

#include "data/error.h"
#include "data/fp_check.h"

namespace talven {

namespace {

// What GSL's error handler reported during the current call on this thread.
struct GslFailure {
  bool raised = false;
  std::string reason;
};
thread_local GslFailure gsl_failure;

void record_gsl_error(const char* reason, const char* /*file*/, int /*line*/, int gsl_errno) {
  if (gsl_failure.raised) return;  // keep the first
  gsl_failure.raised = true;
  gsl_failure.reason = fmt::format("{} ({})", reason != nullptr ? reason : "unknown error",
                                   gsl_strerror(gsl_errno));
}

[[noreturn]] void fail_gamma(double a, const char* what) {
  throw Error(ErrorKind::arithmetic, "", "",
              fmt::format("gamma variate of shape {}: {}", a, what));
}

}  // namespace

void install_gsl_error_handler() {
  static std::once_flag once;
  std::call_once(once, [] { gsl_set_error_handler(&record_gsl_error); });
}

// The three formulas for n meet at their limits: 2.5 at a = 0.4 and 0.5 at a = 4. A not-a-number
// shape fails both comparisons and passes through the last branch into the constants, where
// GammaShape catches it.
GammaConstants gamma_constants(double a) {
  GammaConstants k;
  if (a <= 0.4) {
    k.n = 1.0 / a;
  } else if (a > 4.0) {
    k.n = 1.0 / std::sqrt(a);
  } else {
    k.n = ((a - 0.4) * (1.0 / a)) / 3.6 + 1.0 / a;
  }
  k.b1 = a - 1.0 / k.n;
  k.b2 = 1.0 / k.n + a;
  // For a <= 0.4, n is 1/a, so b1 is zero up to rounding; its logarithm could be infinite or not a
  // number, hence the fixed 0.
  k.c1 = a <= 0.4 ? 0.0 : ((std::log(k.b1) - 1.0) * k.b1) * 0.5;
  k.c2 = ((std::log(k.b2) - 1.0) * k.b2) * 0.5;
  return k;
}

GammaShape::GammaShape(double shape) : a(shape), k(gamma_constants(shape)) {
  // Shape 0 gives an infinite n, and a negative shape gives a negative b2 whose logarithm makes c2
  // not a number.
  if (!(std::isfinite(k.n) && std::isfinite(k.b1) && std::isfinite(k.b2) &&
        std::isfinite(k.c1) && std::isfinite(k.c2))) {
    fail_gamma(a, "the shape gives no usable generator constants (it must be a positive number)");
  }
}

double gamma_variate(UniformSource& source, const GammaShape& shape) {
  const GammaConstants& k = shape.k;
  // For any sensible shape more than half the attempts are accepted, so a
  // run of rejections this long means the arithmetic has lost all meaning
  // (an absurdly large shape whose constants round away the variate).
  constexpr std::uint32_t max_attempts = 1u << 24;
  for (std::uint32_t attempt = 0;; ++attempt) {
    if (attempt == max_attempts) {
      // The count in the text is max_attempts written out (2^24), so the two must change together.
      fail_gamma(shape.a, "no attempt accepted in 16777216: the shape is beyond the generator");
    }
    const double u1 = source.random_uniform();
    const double u2 = source.random_uniform();
    // A uniform value can be exactly 0, whose logarithm is minus infinity. The pair is dropped
    // whole, so every attempt still consumes two values.
    if (!(u1 > 0.0) || !(u2 > 0.0)) continue;
    const double w1 = std::log(u1) + k.c1;
    const double w2 = std::log(u2) + k.c2;
    const double y = (k.b1 * w2 - k.b2 * w1) * k.n;
    // Written negated so that a not-a-number y also enters the branch instead of reaching the
    // logarithm below.
    if (!(y > 0.0)) {
      if (std::isnan(y)) fail_gamma(shape.a, "the acceptance test met a value that is not a number");
      continue;
    }
    const double x = (w2 - w1) * k.n;
    if (x <= std::log(y)) return std::exp(x);
    if (std::isnan(x)) fail_gamma(shape.a, "the acceptance test met a value that is not a number");
  }
}

SlopeSpectrum::SlopeSpectrum(Generator generator, double alpha, double beta)
    : inverse_(generator == Generator::inverse_beta),
      alpha_(alpha),
      beta_(beta),
      a_(shape_for(inverse_, alpha)),
      b_(shape_for(inverse_, beta)) {
  if (inverse_ && (!(alpha > 0.0) || !(beta > 0.0))) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("inverse beta distribution function: the shapes alpha = {} and "
                            "beta = {} must both be positive",
                            alpha, beta));
  }
}

double beta_inverse_cdf(double u, double a, double b) {
  if (!(a > 0.0) || !(b > 0.0)) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("inverse beta distribution function: the shapes alpha = {} and "
                            "beta = {} must both be positive",
                            a, b));
  }
  install_gsl_error_handler();
  gsl_failure.raised = false;
  double x = 0.0;
  {
    // Flags raised inside GSL's numerical inversion are its own business.
    ArithmeticFlagsScope scope;
    x = gsl_cdf_beta_Pinv(u, a, b);
  }
  // The handler returns instead of aborting, so GSL carries on and hands back some value; both the
  // record and the value need checking.
  if (gsl_failure.raised || !std::isfinite(x)) {
    const std::string reason =
        gsl_failure.raised ? gsl_failure.reason : std::string("the result is not a finite number");
    gsl_failure.raised = false;
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("inverse beta distribution function at u = {}, alpha = {}, beta = {}: "
                            "{}",
                            u, a, b, reason));
  }
  return x;
}

}  // namespace talven
