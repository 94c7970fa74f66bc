/*
 * Fills the psi, sdrl, ssy and idl grids from the land-unit records and the pixel distances.
 * compose_output_grids sets the headers and passes the map as one band to compose_band, which
 * takes a row at a time: it checks the codes, composes the pixels and, if a floating-point flag
 * was raised, composes them again to find the cause. At level III out.psi is an input too and must
 * be filled beforehand. An error leaves the rows above it already written.
 */
#include "engine/compose.h"

#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "engine/land_unit_model.h"

namespace talven {

namespace {

// Composes one pixel; returns the arithmetic failure found by the explicit
// tests, or nullptr.
const char* compose_pixel(Level level, const BandInputs& in, std::size_t i, double nodata,
                          const OutputBand& out) {
  if (pixel_masked(in, level, i)) {
    out.psi[i] = nodata;
    out.sdrl[i] = nodata;
    out.ssy[i] = nodata;
    out.idl[i] = nodata;
    if (out.wetness != nullptr) out.wetness[i] = nodata;
    return nullptr;
  }
  // The code is not tested here: compose_band has done so under the same mask, so both must keep
  // calling pixel_masked alike.
  const land_unit_record& r = (*in.table)[in.lus[i]];
  if (level == Level::one) {
    out.psi[i] = r.psi;
    out.sdrl[i] = r.sdrl;
    out.ssy[i] = r.ssy;
  } else {
    if (level == Level::two) out.psi[i] = r.psi;
    const double p = out.psi[i];
    double d = in.ddn[i];
    // A Ddn of 5000 becomes 1000, and one of 0 becomes 0.1.
    if (d > max_connectivity_distance) d = max_connectivity_distance;
    if (d <= min_connectivity_distance) d = min_connectivity_distance;
    if (r.runout_length == 0.0) return "division by zero";
    double ratio = d / r.runout_length;
    if (!std::isfinite(ratio)) return "overflow";
    // With D 1000 and a runout length of 10 the ratio is 100, cut to 20, so SDRL stays at e^-20,
    // about 2e-9.
    if (ratio > max_runout_ratio) ratio = max_runout_ratio;
    const double sdrl = std::exp(-ratio);
    // The cap has no lower counterpart: a runout length of -1 with D 1000 would give e^1000, which
    // is infinite.
    if (!std::isfinite(sdrl)) return "overflow";
    double ssy = sediment_yield(r, p, sdrl);
    // This test must come before the threshold, which would turn a result of minus infinity into a
    // plain 0.
    if (const char* failure = sediment_yield_failure(r, p, sdrl, ssy)) return failure;
    if (ssy < min_sediment_yield) ssy = 0.0;
    out.sdrl[i] = sdrl;
    out.ssy[i] = ssy;
  }
  out.idl[i] = out.psi[i] * out.sdrl[i];
  if (!std::isfinite(out.idl[i])) return "overflow";
  return nullptr;
}

}  // namespace

void compose_band(Level level, const BandInputs& in, const OutputBand& out) {
  const double nodata = static_cast<double>(in.out_nodata);
  const std::int32_t count = in.table->count;
  const std::size_t ncols = static_cast<std::size_t>(in.ncols);
  for (std::int32_t r = 0; r < in.rows; ++r) {
    const std::size_t first = static_cast<std::size_t>(r) * ncols;
    for (std::size_t i = first; i < first + ncols; ++i) {
      const std::int32_t code = in.lus[i];
      // The whole row is checked before any of it is composed, so a bad code is reported ahead of
      // an arithmetic error in the same row. Masked pixels may hold any code.
      if (!pixel_masked(in, level, i) && (code < 1 || code > count)) {
        throw Error::at_cell(ErrorKind::limit, *in.lus_path, in.row_of(i), in.col_of(i),
                             fmt::format("land-unit code {} is outside 1..{}, the records of the "
                                         "parameter table",
                                         code, count));
      }
    }
    // Flags stay raised until cleared, so without this an earlier operation would be blamed on
    // this row.
    clear_arithmetic_flags();
    for (std::size_t i = first; i < first + ncols; ++i) {
      if (const char* failure = compose_pixel(level, in, i, nodata, out)) [[unlikely]] {
        throw Error::at_cell(ErrorKind::arithmetic, *in.lus_path, in.row_of(i), in.col_of(i),
                             fmt::format("land unit {}: {} in the output composition", in.lus[i],
                                         failure));
      }
    }
    if (raised_arithmetic_flags() == 0) continue;
    // A flag no explicit test caught: find the first pixel of the row that
    // raises it. Composition only reads its inputs, so doing a pixel again
    // gives the same values.
    for (std::size_t i = first; i < first + ncols; ++i) {
      // Clearing before each pixel ties the flag to that pixel alone. The return value can be
      // ignored, since the first pass found no explicit failure in this row.
      clear_arithmetic_flags();
      compose_pixel(level, in, i, nodata, out);
      if (const int flags = raised_arithmetic_flags()) {
        throw Error::at_cell(ErrorKind::arithmetic, *in.lus_path, in.row_of(i), in.col_of(i),
                             fmt::format("land unit {}: {} in the output composition", in.lus[i],
                                         describe_arithmetic_flags(flags)));
      }
    }
  }
}

void compose_output_grids(Level level, const PixelInputs& in, OutputGrids& out) {
  copy_grid_header(in.lus, out.psi);
  copy_grid_header(in.lus, out.sdrl);
  copy_grid_header(in.lus, out.ssy);
  copy_grid_header(in.lus, out.idl);
  // Set after the header copies, so that the outputs keep this code and not the map's own.
  const std::int32_t nodata = output_nodata_code(in.lus.header.nodata_value);
  for (real_grid* grid : {&out.psi, &out.sdrl, &out.ssy, &out.idl}) grid->header.nodata_value = nodata;
  const std::int32_t rows = in.lus.header.nrows;
  if (rows == 0) return;
  // The wetness pointer is left at its default of null, so no wetness is written in this form.
  compose_band(level, in.band(1, rows),
               {out.psi.cells.data(), out.sdrl.cells.data(), out.ssy.cells.data(),
                out.idl.cells.data()});
}

}  // namespace talven
