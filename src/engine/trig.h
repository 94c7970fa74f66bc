// Trigonometry in degrees, and the infinite-slope factor of safety.
#pragma once

#include <cmath>

namespace talven {

inline double deg_to_rad(double x) { return x * 0.017453292519943295; }
inline double rad_to_deg(double x) { return x * 57.29577951308232; }
inline double sin_deg(double x) { return std::sin(deg_to_rad(x)); }
inline double cos_deg(double x) { return std::cos(deg_to_rad(x)); }
//! The sine of x divided by its cosine (not std::tan: results must match
//! that quotient to the last bit).
inline double tan_rad(double x) { return std::sin(x) / std::cos(x); }
inline double tan_deg(double x) { return tan_rad(deg_to_rad(x)); }
inline double atan_deg(double x) { return rad_to_deg(std::atan(x)); }

//! The factor of safety of an infinite slope for cohesion c (kPa), friction
//! coefficient t = tan phi', pore-pressure coefficient ru, depth h (m) and
//! unit weight g (kN/m^3) on a slope of angle b given by sb = sin b and
//! cb = cos b. Evaluated in exactly this order; a sample fails when the
//! result is <= 1.
inline double factor_of_safety(double c, double t, double ru, double h, double g, double sb,
                               double cb) {
  const double w = (g * h) / cb;
  const double a1 = c / w;
  const double a2 = (cb * cb - ru) * t;
  return (a2 + a1) / (sb * cb);
}

}  // namespace talven
