#include "engine/land_unit_model.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "engine/trig.h"

namespace talven {

namespace {

// Flags of one operation, from its operands and result as IEEE 754 defines
// them for +, - and x.
int arithmetic_flags(double a, double b, double result) {
  // A NaN that came in as an operand is not counted again, so only the operation that first
  // produced it is flagged. The overflow test treats infinite operands the same way.
  if (std::isnan(result) && !std::isnan(a) && !std::isnan(b)) return FE_INVALID;
  if (std::isinf(result) && std::isfinite(a) && std::isfinite(b)) return FE_OVERFLOW;
  return 0;
}

// Flags of a / b.
int division_flags(double a, double b, double result) {
  if (std::isnan(a) || std::isnan(b)) return 0;
  // This must precede the overflow test, because 5 / 0 is also an infinite result from a finite
  // dividend. 0 / 0 is invalid, while infinity / 0 is an exact infinity and raises nothing.
  if (b == 0.0) return a == 0.0 ? FE_INVALID : (std::isinf(a) ? 0 : FE_DIVBYZERO);
  if (std::isinf(a) && std::isinf(b)) return FE_INVALID;
  if (std::isinf(result) && std::isfinite(a)) return FE_OVERFLOW;
  return 0;
}

}  // namespace

// Samples are drawn between the two tangents, so they are spread evenly in tan phi' and not in the
// angle itself.
SampleBounds::SampleBounds(const land_unit_record& r)
    : c_min(r.cohesion_min),
      c_max(r.cohesion_max),
      t_min(tan_deg(r.friction_min)),
      t_max(tan_deg(r.friction_max)),
      ru_min(r.ru_min),
      ru_max(r.ru_max),
      h_min(r.depth_min),
      h_max(r.depth_max),
      g_min(r.unit_weight_min),
      g_max(r.unit_weight_max) {}

int sample_bounds_flags(const SampleBounds& b) {
  int flags = 0;
  for (const auto& [lo, hi] : {std::pair{b.c_min, b.c_max}, std::pair{b.t_min, b.t_max},
                               std::pair{b.ru_min, b.ru_max}, std::pair{b.h_min, b.h_max},
                               std::pair{b.g_min, b.g_max}}) {
    // Two finite bounds can still be too far apart: from -1e308 to 1e308 the width is 2e308,
    // beyond the doubles.
    if (!std::isfinite(hi - lo)) flags |= FE_OVERFLOW;
  }
  // The largest magnitudes bound the product for every sample, whatever the signs: unit weights
  // -20..18 and depths 1..3 give 20 x 3 = 60.
  const double g = std::fmax(std::fabs(b.g_min), std::fabs(b.g_max));
  const double h = std::fmax(std::fabs(b.h_min), std::fabs(b.h_max));
  if (!std::isfinite(g * h)) flags |= FE_OVERFLOW;
  return flags;
}

// Must follow factor_of_safety step for step; if the order of operations there changes, the error
// named here may differ from the one that occurred.
int factor_of_safety_flags(double c, double t, double ru, double h, double g, double sb,
                           double cb) {
  // The operations of factor_of_safety, in its order.
  int flags = 0;
  const double gh = g * h;
  flags |= arithmetic_flags(g, h, gh);
  const double w = gh / cb;
  flags |= division_flags(gh, cb, w);
  const double a1 = c / w;
  // A depth of 0 makes w 0, so a cohesion of 5 gives 5 / 0 and FE_DIVBYZERO, while a cohesion of 0
  // gives 0 / 0 and FE_INVALID. The infinity from the first case passes through the later steps
  // without adding a flag.
  flags |= division_flags(c, w, a1);
  const double cc = cb * cb;
  flags |= arithmetic_flags(cb, cb, cc);
  const double d = cc - ru;
  flags |= arithmetic_flags(cc, ru, d);
  const double a2 = d * t;
  flags |= arithmetic_flags(d, t, a2);
  const double num = a2 + a1;
  flags |= arithmetic_flags(a2, a1, num);
  const double den = sb * cb;
  flags |= arithmetic_flags(sb, cb, den);
  flags |= division_flags(num, den, num / den);
  // A NaN among the arguments can leave every step unflagged; the fallback still gives the message
  // an error to name.
  return flags == 0 ? FE_INVALID : flags;
}

double simulate_land_unit(std::int32_t samples, land_unit_record& record, Generator generator,
                          UniformSource& source) {
  const land_unit_record& r = record;
  const SampleBounds bounds(r);
  const double slope_width = r.slope_max - r.slope_min;
  // Testing the ranges once up front lets a bad record fail before any value is drawn from the
  // source.
  if (const int flags = sample_bounds_flags(bounds) |
                        (std::isfinite(slope_width) ? 0 : FE_OVERFLOW)) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("{} in the land-unit model", describe_arithmetic_flags(flags)));
  }
  const SlopeSpectrum spectrum(generator, r.alpha, r.beta);
  std::int32_t failures = 0;
  double angle = record.slope_angle;
  for (std::int32_t i = 0; i < samples; ++i) {
    // The five draws come before the slope fraction; swapping them would hand each quantity
    // different random values and change the results for a given seed.
    const SampleDraws d = draw_sample(source, bounds);
    const double f = spectrum.fraction(source);
    // The slope is a gradient: bounds 0.2 and 0.8 with a fraction of 0.5 give 0.6 x 0.5 + 0.2 =
    // 0.5, an angle of about 26.6 degrees.
    const double s = slope_width * f + r.slope_min;
    angle = atan_deg(s);
    const double sb = sin_deg(angle);
    const double cb = cos_deg(angle);
    const double fs = factor_of_safety(d.c, d.t, d.ru, d.h, d.g, sb, cb);
    // Must come before the count below, where a NaN would compare false and pass for a stable
    // sample.
    if (!std::isfinite(fs)) [[unlikely]] {
      throw Error(ErrorKind::arithmetic, "", "",
                  fmt::format("{} in the land-unit model",
                              describe_arithmetic_flags(
                                  factor_of_safety_flags(d.c, d.t, d.ru, d.h, d.g, sb, cb))));
    }
    if (fs <= 1.0) ++failures;
  }
  // The record is written only after the loop, so a sample that throws leaves its psi and slope
  // angle as they were.
  record.slope_angle = angle;
  // samples must be above 0. The casts keep the fraction: 25000 failures in 100000 samples give
  // 0.25, where integer division would give 0.
  const double psi = static_cast<double>(failures) / static_cast<double>(samples);
  record.psi = psi;
  return psi;
}

const char* sediment_yield_failure(const land_unit_record& r, double psi, double sdrl,
                                   double result) {
  if (std::isfinite(result)) return nullptr;
  if (r.return_period == 0.0) {
    // Repeats the numerator of sediment_yield to tell 0 / 0 from x / 0: a psi of 0 makes it 0,
    // hence an invalid operation. The two expressions must stay the same.
    const double top = (r.unit_weight_max + r.unit_weight_min) *
                       ((r.depth_max + r.depth_min) * 10000.0 * 0.5 * psi * sdrl) * 0.5;
    return top == 0.0 ? "invalid operation" : "division by zero";
  }
  return std::isnan(result) ? "invalid operation" : "overflow";
}

void land_unit_delivery(land_unit_record& record) {
  const double sdrl = std::exp(-record.mobility);
  // A large positive mobility merely brings sdrl down to 0, which passes; a strongly negative one,
  // such as -1000, overflows.
  if (!std::isfinite(sdrl)) {
    throw Error(ErrorKind::arithmetic, "", "", "overflow in the land-unit model");
  }
  record.sdrl = sdrl;
  record.ssy = sediment_yield(record, record.psi, record.sdrl);
  if (const char* failure = sediment_yield_failure(record, record.psi, record.sdrl, record.ssy)) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("{} in the land-unit model", failure));
  }
}

std::int64_t run_land_unit_step(land_unit_record& record, std::int32_t unit, Level level,
                                Generator generator, UniformSource& source,
                                const std::string& table_path) {
  const std::string place = fmt::format("land unit {}", unit);
  // A flag left by earlier work on this thread would otherwise be charged to this unit.
  clear_arithmetic_flags();
  std::int64_t ms = 0;
  try {
    const auto start = std::chrono::steady_clock::now();
    simulate_land_unit(land_unit_samples, record, generator, source);
    const auto end = std::chrono::steady_clock::now();
    // The cast drops the fraction, so 1.9 ms counts as 1. The delivery step below is outside the
    // measured time.
    ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
    if (level == Level::one) land_unit_delivery(record);
  } catch (const Error& e) {
    // Kind and cause are kept, so the caller sees the same error with its place filled in.
    throw Error(e.kind(), table_path, place, e.cause());
  }
  if (const int flags = raised_arithmetic_flags()) {
    throw Error(ErrorKind::arithmetic, table_path, place,
                fmt::format("{} in the land-unit model", describe_arithmetic_flags(flags)));
  }
  return ms;
}

}  // namespace talven
