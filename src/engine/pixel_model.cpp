#include "engine/pixel_model.h"

#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "engine/trig.h"
#include "engine/variates.h"

namespace talven {

namespace {
constexpr std::size_t no_pixel = static_cast<std::size_t>(-1);
}  // namespace

PixelSlope pixel_slope(double gradient) {
  const double s = gradient < min_pixel_slope ? min_pixel_slope : gradient;
  const double b = atan_deg(s);
  return {b, sin_deg(b), cos_deg(b)};
}

double simulate_pixel(const land_unit_record& r, double slope_gradient, std::int32_t samples,
                      UniformSource& source) {
  // The angle, its sine and cosine, and the friction tangents depend on the
  // pixel alone: computed once, they are the numbers every sample would get.
  const PixelSlope slope = pixel_slope(slope_gradient);
  const double t_min = tan_deg(r.friction_min);
  const double t_max = tan_deg(r.friction_max);
  std::int32_t failures = 0;
  for (std::int32_t i = 0; i < samples; ++i) {
    const double c = uniform_between(source, r.cohesion_min, r.cohesion_max);
    const double t = uniform_between(source, t_min, t_max);
    const double ru = uniform_between(source, r.ru_min, r.ru_max);
    const double h = uniform_between(source, r.depth_min, r.depth_max);
    const double g = uniform_between(source, r.unit_weight_min, r.unit_weight_max);
    if (factor_of_safety(c, t, ru, h, g, slope.sin, slope.cos) <= 1.0) ++failures;
  }
  return static_cast<double>(failures) / static_cast<double>(samples);
}

void simulate_pixel_row(const PixelInputs& in, std::int32_t row, std::int32_t samples,
                        UniformSource& source, real_grid& psi) {
  const std::int32_t ncols = in.lus.header.ncols;
  const double nodata = static_cast<double>(in.lus.header.nodata_value);
  for (std::int32_t col = 1; col <= ncols; ++col) {
    const std::size_t i = in.lus.index(row, col);
    if (pixel_masked(in, 3, i)) {
      psi.cells[i] = nodata;
      continue;
    }
    const std::int32_t code = in.lus.cells[i];
    clear_arithmetic_flags();
    try {
      psi.cells[i] = simulate_pixel(in.table[code], in.slope.cells[i], samples, source);
    } catch (const Error& e) {
      throw Error::at_cell(e.kind(), in.lus_path, row, col,
                           fmt::format("land unit {}: {}", code, e.cause()));
    }
    if (const int flags = raised_arithmetic_flags()) {
      throw Error::at_cell(ErrorKind::arithmetic, in.lus_path, row, col,
                           fmt::format("land unit {}: {} in the factor of safety", code,
                                       describe_arithmetic_flags(flags)));
    }
  }
}

std::uint64_t pixel_row_draws(const PixelInputs& in, std::int32_t first, std::int32_t last,
                              std::int32_t samples) {
  std::uint64_t pixels = 0;
  for (std::int32_t row = first; row <= last; ++row) {
    for (std::int32_t col = 1; col <= in.lus.header.ncols; ++col) {
      if (!pixel_masked(in, 3, in.lus.index(row, col))) ++pixels;
    }
  }
  return pixels * 5u * static_cast<std::uint64_t>(samples);
}

void record_pixel_slope_angles(const PixelInputs& in, LandUnitTable& table) {
  // Only each unit's last pixel counts: find it, then take one angle per unit.
  std::vector<std::size_t> last(static_cast<std::size_t>(max_land_units) + 1, no_pixel);
  const std::size_t n = in.lus.header.cell_count();
  for (std::size_t i = 0; i < n; ++i) {
    if (!pixel_masked(in, 3, i)) last[static_cast<std::size_t>(in.lus.cells[i])] = i;
  }
  for (std::int32_t u = 1; u <= max_land_units; ++u) {
    const std::size_t i = last[static_cast<std::size_t>(u)];
    if (i != no_pixel) table[u].slope_angle = pixel_slope(in.slope.cells[i]).angle;
  }
}

}  // namespace talven
