#include "engine/compose.h"

#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "engine/land_unit_model.h"

namespace talven {

namespace {

void compose_pixel(std::int32_t level, const PixelInputs& in, std::size_t i, double nodata,
                   OutputGrids& out) {
  if (pixel_masked(in, level, i)) {
    out.psi.cells[i] = nodata;
    out.sdrl.cells[i] = nodata;
    out.ssy.cells[i] = nodata;
    out.idl.cells[i] = nodata;
    return;
  }
  const land_unit_record& r = in.table[in.lus.cells[i]];
  if (level == 1) {
    out.psi.cells[i] = r.psi;
    out.sdrl.cells[i] = r.sdrl;
    out.ssy.cells[i] = r.ssy;
  } else {
    if (level == 2) out.psi.cells[i] = r.psi;
    const double p = out.psi.cells[i];
    double d = in.ddn.cells[i];
    if (d > max_connectivity_distance) d = max_connectivity_distance;
    if (d <= min_connectivity_distance) d = min_connectivity_distance;
    double ratio = d / r.runout_length;
    if (ratio > max_runout_ratio) ratio = max_runout_ratio;
    const double sdrl = std::exp(-ratio);
    double ssy = sediment_yield(r, p, sdrl);
    if (ssy < min_sediment_yield) ssy = 0.0;
    out.sdrl.cells[i] = sdrl;
    out.ssy.cells[i] = ssy;
  }
  out.idl.cells[i] = out.psi.cells[i] * out.sdrl.cells[i];
}

}  // namespace

void compose_output_grids(std::int32_t level, const PixelInputs& in, OutputGrids& out) {
  copy_grid_header(in.lus, out.psi);
  copy_grid_header(in.lus, out.sdrl);
  copy_grid_header(in.lus, out.ssy);
  copy_grid_header(in.lus, out.idl);
  const GridHeader& h = in.lus.header;
  const double nodata = static_cast<double>(h.nodata_value);
  const std::int32_t count = in.table.count;
  for (std::int32_t row = 1; row <= h.nrows; ++row) {
    for (std::int32_t col = 1; col <= h.ncols; ++col) {
      const std::size_t i = in.lus.index(row, col);
      const std::int32_t code = in.lus.cells[i];
      if (!pixel_masked(in, level, i) && (code < 1 || code > count)) {
        throw Error::at_cell(ErrorKind::limit, in.lus_path, row, col,
                             fmt::format("land-unit code {} is outside 1..{}, the records of the "
                                         "parameter table",
                                         code, count));
      }
    }
    clear_arithmetic_flags();
    const std::size_t first = in.lus.index(row, 1);
    for (std::int32_t col = 0; col < h.ncols; ++col) {
      compose_pixel(level, in, first + static_cast<std::size_t>(col), nodata, out);
    }
    if (raised_arithmetic_flags() == 0) continue;
    // Find the first pixel of the row that raises a flag. Composition only
    // reads its inputs, so doing a pixel again gives the same values.
    for (std::int32_t col = 1; col <= h.ncols; ++col) {
      const std::size_t i = first + static_cast<std::size_t>(col - 1);
      clear_arithmetic_flags();
      compose_pixel(level, in, i, nodata, out);
      if (const int flags = raised_arithmetic_flags()) {
        throw Error::at_cell(ErrorKind::arithmetic, in.lus_path, row, col,
                             fmt::format("land unit {}: {} in the output composition",
                                         in.lus.cells[i], describe_arithmetic_flags(flags)));
      }
    }
    throw Error(ErrorKind::arithmetic, in.lus_path, fmt::format("row {}", row),
                "an arithmetic error in the output composition");
  }
}

}  // namespace talven
