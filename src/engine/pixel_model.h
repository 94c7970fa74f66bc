// The Monte Carlo model of single pixels (level III), and the masking
// rules shared with the output composition.
#pragma once

#include <cstdint>
#include <string>

#include "data/grid.h"
#include "data/land_unit.h"
#include "engine/random.h"

namespace talven {

//! The grids a run reads, all of the land-unit map's rows and columns
//! (ddn and slope may be empty where the level does not use them).
struct PixelInputs {
  const integer_grid& lus;
  const real_grid& ddn;
  const real_grid& slope;
  const LandUnitTable& table;
  std::string lus_path;  //!< for messages
};

//! A pixel is masked (no-data in every output) when its land-unit code is
//! the map's no-data code, at levels II and III also when its Ddn cell
//! equals the Ddn no-data code, and at level III also when its slope cell
//! equals the slope no-data code (real cells compared exactly).
inline bool pixel_masked(const PixelInputs& in, std::int32_t level, std::size_t index) {
  if (in.lus.cells[index] == in.lus.header.nodata_value) return true;
  if (level >= 2 && in.ddn.cells[index] == static_cast<double>(in.ddn.header.nodata_value)) {
    return true;
  }
  return level >= 3 &&
         in.slope.cells[index] == static_cast<double>(in.slope.header.nodata_value);
}

//! Smallest slope gradient a pixel is simulated with.
inline constexpr double min_pixel_slope = 0.005;

//! A pixel's slope angle (degrees) and its sine and cosine, from its slope
//! gradient raised to at least min_pixel_slope.
struct PixelSlope {
  double angle;
  double sin;
  double cos;
};
PixelSlope pixel_slope(double gradient);

//! PSI of one pixel: samples draws of c, tan phi', ru, H and unit weight
//! from the record (exactly five uniform values per sample) on the pixel's
//! own slope gradient. A function of its arguments alone, so that chunks of
//! pixels can run on sources positioned at their stream offsets.
double simulate_pixel(const land_unit_record& record, double slope_gradient,
                      std::int32_t samples, UniformSource& source);

//! Simulates the pixels of one row (from 1) into psi (shaped like the map):
//! masked pixels get the map's no-data code, the others their PSI. The IEEE
//! flags are cleared before and tested after each pixel; an arithmetic
//! error or a variate failure is an Error naming the pixel and its unit.
//! Codes must have been checked to lie in 1..count.
void simulate_pixel_row(const PixelInputs& in, std::int32_t row, std::int32_t samples,
                        UniformSource& source, real_grid& psi);

//! Uniform values the pixels of rows first..last consume: 5 x samples for
//! each unmasked pixel (the stream offset of a chunk of rows).
std::uint64_t pixel_row_draws(const PixelInputs& in, std::int32_t first, std::int32_t last,
                              std::int32_t samples);

//! After a level-III run: each unit's slope_angle holds the angle of its
//! last unmasked pixel in row order.
void record_pixel_slope_angles(const PixelInputs& in, LandUnitTable& table);

}  // namespace talven
