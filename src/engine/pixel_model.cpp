/*
 * Estimates for each map pixel the share of Monte Carlo samples whose factor of safety is at most
 * 1, and in a hydrology run also the mean wetness. A band of raw pointers into the maps goes to a
 * cell loop, plain or wet, which writes no-data for masked pixels and simulates the others one
 * after another. The draws come from a single UniformSource that moves on by five values per
 * sample of each unmasked pixel, so results depend on cell order and on the masking rule. The
 * count of those draws gives the stream offset of a later chunk of rows. Slope angles are stored
 * in the land-unit table by a separate pass that draws nothing.
 */
#include "engine/pixel_model.h"

#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/exact_sum.h"
#include "data/fp_check.h"
#include "engine/land_unit_model.h"
#include "engine/trig.h"
#include "engine/variates.h"

namespace talven {

BandInputs PixelInputs::band(std::int32_t first, std::int32_t count) const {
  BandInputs b;
  b.first_row = first;
  b.rows = count;
  b.ncols = lus.header.ncols;
  // One offset serves all the maps because they share the shape of lus: with 100 columns, a band
  // from row 3 starts at cell 200.
  const std::size_t offset = lus.index(first, 1);
  b.lus = lus.cells.data() + offset;
  b.lus_nodata = lus.header.nodata_value;
  b.out_nodata = output_nodata_code(lus.header.nodata_value);
  if (ddn.cells.size() == lus.cells.size()) {
    b.ddn = ddn.cells.data() + offset;
    b.ddn_nodata = static_cast<double>(ddn.header.nodata_value);
  }
  if (slope.cells.size() == lus.cells.size()) {
    b.slope = slope.cells.data() + offset;
    b.slope_nodata = static_cast<double>(slope.header.nodata_value);
  }
  // Area and hydrology are set together or not at all: a non-null hydrology selects the wet loop,
  // which reads area for every unmasked cell.
  if (area != nullptr && hydrology != nullptr && area->cells.size() == lus.cells.size()) {
    b.area = area->cells.data() + offset;
    b.area_nodata = static_cast<double>(area->header.nodata_value);
    b.hydrology = hydrology;
  }
  // The band only borrows the table, the path and the cells, so the PixelInputs and its grids must
  // outlive it.
  b.table = &table;
  b.lus_path = &lus_path;
  return b;
}

PixelSlope pixel_slope(double gradient) {
  // Flat and negative gradients are raised too, which keeps the sine above zero: 0 becomes 0.005,
  // an angle of about 0.286 degrees.
  const double s = gradient < min_pixel_slope ? min_pixel_slope : gradient;
  const double b = atan_deg(s);
  return {b, sin_deg(b), cos_deg(b)};
}

double simulate_pixel(const land_unit_record& r, double slope_gradient, std::int32_t samples,
                      UniformSource& source) {
  // The angle, its sine and cosine, and the friction tangents depend on the
  // pixel alone: computed once, they are the numbers every sample would get.
  const PixelSlope slope = pixel_slope(slope_gradient);
  const SampleBounds bounds(r);
  // Tested before the first draw, so bounds that raise a flag throw with the source still where it
  // was.
  if (const int flags = sample_bounds_flags(bounds)) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("{} in the factor of safety", describe_arithmetic_flags(flags)));
  }
  std::int32_t failures = 0;
  for (std::int32_t i = 0; i < samples; ++i) {
    const SampleDraws d = draw_sample(source, bounds);
    const double fs = factor_of_safety(d.c, d.t, d.ru, d.h, d.g, slope.sin, slope.cos);
    // The cause is worked out from the same inputs only after a sample has failed, which leaves
    // one finiteness test in the normal path.
    if (!std::isfinite(fs)) [[unlikely]] {
      throw Error(ErrorKind::arithmetic, "", "",
                  fmt::format("{} in the factor of safety",
                              describe_arithmetic_flags(factor_of_safety_flags(
                                  d.c, d.t, d.ru, d.h, d.g, slope.sin, slope.cos))));
    }
    if (fs <= 1.0) ++failures;
  }
  // 250 failures in 1000 samples give 0.25. samples must be positive, since zero would give 0/0.
  return static_cast<double>(failures) / static_cast<double>(samples);
}

double simulate_pixel_wet(const land_unit_record& r, const TransmissivityBounds& transmissivity,
                          double slope_gradient, double inflow, std::int32_t samples,
                          UniformSource& source, double* wetness) {
  const PixelSlope slope = pixel_slope(slope_gradient);
  // The stream contract of draw_sample, with T drawn in the third place.
  SampleBounds bounds(r);
  // The ru slots now carry transmissivity, so the record's own ru bounds play no part, and the
  // flag test below covers the replaced bounds.
  bounds.ru_min = transmissivity.min;
  bounds.ru_max = transmissivity.max;
  if (const int flags = sample_bounds_flags(bounds)) {
    throw Error(ErrorKind::arithmetic, "", "",
                fmt::format("{} in the factor of safety", describe_arithmetic_flags(flags)));
  }
  std::int32_t failures = 0;
  // Saturated samples (W = 1) are counted, the others summed exactly: the
  // same exact sum as adding every W.
  std::int32_t saturated = 0;
  ExactSum wet;
  for (std::int32_t i = 0; i < samples; ++i) {
    const SampleDraws d = draw_sample(source, bounds);
    // Here d.ru is T, and the ru for the factor of safety is w.ru. With inflow 2, T 10 and sine
    // 0.5 the capacity is 5 and W is 0.4; a unit weight of 20 and a squared cosine of 0.75 then
    // give ru = 0.14715.
    const Wetness w = sample_wetness(inflow, d.ru, d.g, slope.sin, slope.cos);
    const double fs = factor_of_safety(d.c, d.t, w.ru, d.h, d.g, slope.sin, slope.cos);
    if (!std::isfinite(fs)) [[unlikely]] {
      std::string what;
      // A non-finite ru arose in sample_wetness, before the factor of safety, so its cause is told
      // from the operands: over a zero unit weight, W = 0 is 0/0 and a positive W is a division by
      // zero.
      if (!std::isfinite(w.ru)) {
        what = d.g == 0.0 ? (w.w == 0.0 ? "invalid operation" : "division by zero")
                          : (std::isnan(w.ru) ? "invalid operation" : "overflow");
      } else {
        what = describe_arithmetic_flags(
            factor_of_safety_flags(d.c, d.t, w.ru, d.h, d.g, slope.sin, slope.cos));
      }
      throw Error(ErrorKind::arithmetic, "", "", fmt::format("{} in the factor of safety", what));
    }
    if (fs <= 1.0) ++failures;
    if (w.w == 1.0) ++saturated;
    else wet.add(w.w);
  }
  // Where every sample was saturated the sum is their count: exact, and
  // what the exact sum would give.
  long double sum = static_cast<long double>(saturated);
  // For W values 1, 1, 0.5 and 0.25, wet holds 0.75 and the count adds 2, so the mean is 2.75 / 4
  // = 0.6875.
  if (saturated != samples) {
    wet.add(static_cast<double>(saturated));
    sum = wet.value();
  }
  *wetness = static_cast<double>(sum / static_cast<long double>(samples));
  return static_cast<double>(failures) / static_cast<double>(samples);
}

namespace {

// One pixel of the band: its PSI, and in a hydrology run its wetness.
template <bool Wet>
double simulate_cell(const BandInputs& in, std::size_t i, std::int32_t samples,
                     UniformSource& source, double* wetness) {
  const std::int32_t code = in.lus[i];
  if constexpr (Wet) {
    const PixelHydrology& h = *in.hydrology;
    return simulate_pixel_wet((*in.table)[code], h.by_unit[code], in.slope[i],
                              pixel_inflow(h, in.area[i]), samples, source, wetness + i);
  } else {
    (void)wetness;
    return simulate_pixel((*in.table)[code], in.slope[i], samples, source);
  }
}

template <bool Wet>
void simulate_cells(const BandInputs& in, std::size_t begin, std::size_t end,
                    std::int32_t samples, UniformSource& source, double* psi, double* wetness) {
  const double nodata = static_cast<double>(in.out_nodata);
  // The flags are a second line behind the explicit tests of the model:
  // cleared and tested once per call, not per pixel.
  clear_arithmetic_flags();
  // Copied before any draw, because source has moved past all the unmasked pixels by the time the
  // flags are tested.
  const UniformSource at_start = source;
  for (std::size_t i = begin; i < end; ++i) {
    // A masked pixel draws nothing, so the next unmasked one continues exactly where the last one
    // stopped.
    if (pixel_masked(in, Level::three, i)) {
      psi[i] = nodata;
      if constexpr (Wet) wetness[i] = nodata;
      continue;
    }
    // The pixel functions throw without a position; the row, column and unit are added here and
    // the error kind is kept.
    try {
      psi[i] = simulate_cell<Wet>(in, i, samples, source, wetness);
    } catch (const Error& e) {
      throw Error::at_cell(e.kind(), *in.lus_path, in.row_of(i), in.col_of(i),
                           fmt::format("land unit {}: {}", in.lus[i], e.cause()));
    }
  }
  if (raised_arithmetic_flags() == 0) return;
  // Find the pixel that raised a flag: run the cells again one by one from
  // the same stream position, which gives the same draws.
  UniformSource again = at_start;
  for (std::size_t i = begin; i < end; ++i) {
    if (pixel_masked(in, Level::three, i)) continue;
    // Cleared for each cell, so that a flag found afterwards belongs to this pixel and not to an
    // earlier one.
    clear_arithmetic_flags();
    (void)simulate_cell<Wet>(in, i, samples, again, wetness);
    if (const int flags = raised_arithmetic_flags()) {
      throw Error::at_cell(ErrorKind::arithmetic, *in.lus_path, in.row_of(i), in.col_of(i),
                           fmt::format("land unit {}: {} in the factor of safety", in.lus[i],
                                       describe_arithmetic_flags(flags)));
    }
  }
}

}  // namespace

// psi and wetness point at cell 0 of the band, not at begin, so chunks of one band take the same
// pointers with different ranges.
void simulate_pixel_cells(const BandInputs& in, std::size_t begin, std::size_t end,
                          std::int32_t samples, UniformSource& source, double* psi,
                          double* wetness) {
  // The hydrology is a loop of its own: the plain run's loop is unchanged.
  if (in.hydrology != nullptr) {
    if (wetness == nullptr) {
      throw Error(ErrorKind::usage, *in.lus_path, "", "a hydrology run needs its wetness output");
    }
    simulate_cells<true>(in, begin, end, samples, source, psi, wetness);
  } else {
    simulate_cells<false>(in, begin, end, samples, source, psi, nullptr);
  }
}

void simulate_pixel_row(const PixelInputs& in, std::int32_t row, std::int32_t samples,
                        UniformSource& source, real_grid& psi, real_grid* wetness) {
  // In a band of one row the cell index is the column offset, which matches the row pointers
  // passed below.
  const BandInputs band = in.band(row, 1);
  simulate_pixel_cells(band, 0, band.cells(), samples, source, psi.row_data(row),
                       wetness != nullptr ? wetness->row_data(row) : nullptr);
}

std::uint64_t unmasked_pixels(const BandInputs& in, std::size_t begin, std::size_t end) {
  std::uint64_t pixels = 0;
  for (std::size_t i = begin; i < end; ++i) {
    // This must stay the same test as in the simulation loop, or computed stream offsets would no
    // longer match the values drawn.
    if (!pixel_masked(in, Level::three, i)) ++pixels;
  }
  return pixels;
}

std::uint64_t pixel_row_draws(const PixelInputs& in, std::int32_t first, std::int32_t last,
                              std::int32_t samples) {
  // An empty range needs no draws and must not reach band() with a count of zero or less.
  // Otherwise 150 unmasked pixels at 1000 samples give 750000.
  if (last < first) return 0;
  const BandInputs band = in.band(first, last - first + 1);
  return unmasked_pixels(band, 0, band.cells()) * 5u * static_cast<std::uint64_t>(samples);
}

void LastPixelSlopes::add_band(const BandInputs& in) {
  const std::size_t n = in.cells();
  for (std::size_t i = 0; i < n; ++i) {
    if (pixel_masked(in, Level::three, i)) continue;
    const auto u = static_cast<std::size_t>(in.lus[i]);
    // A negative code turns into a huge unsigned value and is skipped here as well.
    if (u >= seen_.size()) continue;  // refused by the checks before any run
    // Later cells overwrite earlier ones, so bands must be added in row order for the last pixel
    // to win.
    gradient_[u] = in.slope[i];
    seen_[u] = true;
  }
}

void LastPixelSlopes::record_angles(LandUnitTable& table) const {
  for (std::int32_t u = 1; u <= max_land_units; ++u) {
    // Units without an unmasked pixel keep the slope_angle they had.
    if (seen_[static_cast<std::size_t>(u)]) {
      table[u].slope_angle = pixel_slope(gradient_[static_cast<std::size_t>(u)]).angle;
    }
  }
}

void record_pixel_slope_angles(const PixelInputs& in, LandUnitTable& table) {
  LastPixelSlopes last;
  last.add_band(in.band(1, in.lus.header.nrows));
  last.record_angles(table);
}

}  // namespace talven
