#include "engine/land_unit_model.h"

#include <cmath>

#include "engine/trig.h"
#include "engine/variates.h"

namespace talven {

double simulate_land_unit(std::int32_t samples, land_unit_record& record,
                          std::int32_t generator, UniformSource& source) {
  const land_unit_record& r = record;
  // Values that depend on the unit alone, computed once: the same numbers
  // as computing them for every sample.
  const double t_min = tan_deg(r.friction_min);
  const double t_max = tan_deg(r.friction_max);
  const SlopeSpectrum spectrum(generator, r.alpha, r.beta);
  std::int32_t failures = 0;
  double angle = record.slope_angle;
  for (std::int32_t i = 0; i < samples; ++i) {
    const double c = uniform_between(source, r.cohesion_min, r.cohesion_max);
    const double t = uniform_between(source, t_min, t_max);
    const double ru = uniform_between(source, r.ru_min, r.ru_max);
    const double h = uniform_between(source, r.depth_min, r.depth_max);
    const double g = uniform_between(source, r.unit_weight_min, r.unit_weight_max);
    const double f = spectrum.fraction(source);
    const double s = (r.slope_max - r.slope_min) * f + r.slope_min;
    angle = atan_deg(s);
    const double sb = sin_deg(angle);
    const double cb = cos_deg(angle);
    if (factor_of_safety(c, t, ru, h, g, sb, cb) <= 1.0) ++failures;
  }
  record.slope_angle = angle;
  const double psi = static_cast<double>(failures) / static_cast<double>(samples);
  record.psi = psi;
  return psi;
}

void land_unit_delivery(land_unit_record& record) {
  record.sdrl = std::exp(-record.mobility);
  record.ssy = sediment_yield(record, record.psi, record.sdrl);
}

}  // namespace talven
