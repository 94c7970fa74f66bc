// The Monte Carlo model of a whole land unit (levels I and II), and the
// sample draws it shares with the pixel model.
#pragma once

#include <cstdint>
#include <string>

#include "data/land_unit.h"
#include "data/run_level.h"
#include "engine/random.h"
#include "engine/variates.h"

namespace talven {

//! Samples per land unit at levels I and II.
inline constexpr std::int32_t land_unit_samples = 100000;

//! The ranges of the five values drawn for a sample, the friction angles
//! as their tangents (computed once per unit or pixel: the same numbers as
//! computing them for every sample).
struct SampleBounds {
  explicit SampleBounds(const land_unit_record& r);
  double c_min, c_max;
  double t_min, t_max;
  double ru_min, ru_max;
  double h_min, h_max;
  double g_min, g_max;
};

//! The five values of a sample.
struct SampleDraws {
  double c;   //!< cohesion, kPa
  double t;   //!< tan phi'
  double ru;  //!< pore-pressure coefficient
  double h;   //!< depth, m
  double g;   //!< unit weight, kN/m^3
};

//! The stream contract of a sample: c, tan phi', ru, H and unit weight, one
//! uniform value each, in this order. Both models draw through it.
inline SampleDraws draw_sample(UniformSource& source, const SampleBounds& b) {
  SampleDraws d;
  d.c = uniform_between(source, b.c_min, b.c_max);
  d.t = uniform_between(source, b.t_min, b.t_max);
  d.ru = uniform_between(source, b.ru_min, b.ru_max);
  d.h = uniform_between(source, b.h_min, b.h_max);
  d.g = uniform_between(source, b.g_min, b.g_max);
  return d;
}

//! Arithmetic error flags (fp_check.h) that some sample within the bounds
//! would raise before reaching the factor of safety: a range wider than the
//! doubles, or a weight of the soil column (unit weight x depth) beyond
//! them. 0 when every sample's values and weight are finite.
int sample_bounds_flags(const SampleBounds& b);

//! The arithmetic error flags the factor of safety raises for these values,
//! found operation by operation from the values (not from the hardware
//! flags), so the same on every build: for a message once a result was not
//! finite.
int factor_of_safety_flags(double c, double t, double ru, double h, double g, double sb,
                           double cb);

//! Runs samples Monte Carlo samples of the factor of safety on the record:
//! per sample draw_sample, then the slope fraction of the generator. Stores
//! the fraction of failing samples (FS <= 1) in psi and returns it, and
//! leaves the last sample's slope angle (degrees) in slope_angle. An
//! arithmetic error is an Error (arithmetic) whose cause names it ("division
//! by zero in the land-unit model"); variate failures throw Error.
double simulate_land_unit(std::int32_t samples, land_unit_record& record, Generator generator,
                          UniformSource& source);

//! Level I: sdrl = e^-mobility and the unit's specific sediment yield from
//! its psi, in the model's order of operations. A result that is not finite
//! is an Error (arithmetic).
void land_unit_delivery(land_unit_record& record);

//! The whole step of one land unit, shared by the serial and the parallel
//! runs: flags cleared, the model timed, level I's delivery, the flags
//! tested as a second line, any failure named by the table and the unit.
//! Returns the model's milliseconds.
std::int64_t run_land_unit_step(land_unit_record& record, std::int32_t unit, Level level,
                                Generator generator, UniformSource& source,
                                const std::string& table_path);

//! Mean unit weight x mean depth x 10000 m^2/ha x psi x sdrl / return
//! period, in the model's order of operations (levels I, II and III).
inline double sediment_yield(const land_unit_record& r, double psi, double sdrl) {
  return (r.unit_weight_max + r.unit_weight_min) *
         ((r.depth_max + r.depth_min) * 10000.0 * 0.5 * psi * sdrl) * 0.5 / r.return_period;
}

//! The arithmetic error of sediment_yield for these values, by explicit
//! tests: "division by zero" for a return period of 0, "overflow" for a
//! result beyond the doubles; nullptr when the result is finite.
const char* sediment_yield_failure(const land_unit_record& r, double psi, double sdrl,
                                   double result);

}  // namespace talven
