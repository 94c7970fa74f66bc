/*
 * Computes slope gradients cell by cell from a 3 x 3 window. horn_slope fills the result with the
 * no-data value and hands ranges of rows to horn_slope_rows, which reads complete windows straight
 * from the array and builds the others through window_value. Both ways end in the same formula,
 * and threads share only the model they read and an output where each writes its own rows.
 */
#include "terrain/slope.h"

#include <algorithm>
#include <cmath>

#include "data/error.h"
#include "data/stop.h"
#include "terrain/parallel.h"

namespace talven::terrain {

namespace {

// The window value at row offset dr and column offset dc (each -1..1) of
// the cell (r, c), with the edge rules of horn_slope; centre for a missing one.
double window_value(const Dem& dem, std::int32_t r, std::int32_t c, int dr, int dc) {
  const std::int32_t nr = dem.nrows;
  const std::int32_t nc = dem.ncols;
  const double centre = dem.z[static_cast<std::size_t>(r) * nc + c];
  auto at = [&](std::int32_t rr, std::int32_t cc, double& v) {
    const std::size_t i = static_cast<std::size_t>(rr) * nc + cc;
    if (!dem.is_data(i)) return false;
    v = dem.z[i];
    return true;
  };
  std::int32_t rr = r + dr;
  std::int32_t cc = c + dc;
  const bool row_outside = rr < 0 || rr >= nr;
  const bool col_outside = cc < 0 || cc >= nc;
  // False for a one-row model, so its columns are still extrapolated: elevations 1, 2, 3 at cell
  // size 1 give 0 west of the first cell, hence p = (4 x 2 - 4 x 0) / 8 = 1.
  const bool edge_row = nr >= 2 && (r == 0 || r == nr - 1);
  double v = 0.0;
  double w = 0.0;
  if (row_outside && nr < 2) {
    // One row: the row itself stands for the rows beyond it.
    rr = r;
  } else if (row_outside) {
    // Clamping comes first, so a corner extrapolates along the edge column. r - dr is the row on
    // the inner side: with 10 on the edge row and 12 on the next, the value beyond is 2 x 10 - 12
    // = 8.
    cc = std::clamp(cc, 0, nc - 1);
    if (!at(r, cc, v) || !at(r - dr, cc, w)) return centre;
    return 2.0 * v - w;
  }
  if (col_outside) {
    if (edge_row || nc < 2) {
      cc = std::clamp(cc, 0, nc - 1);
      return at(rr, cc, v) ? v : centre;
    }
    if (!at(rr, c, v) || !at(rr, c - dc, w)) return centre;
    return 2.0 * v - w;
  }
  return at(rr, cc, v) ? v : centre;
}

// The weights of each side add up to 4 and the sides lie two cells apart, hence the divisor of 8
// cell sizes.
double horn(double nw, double n, double ne, double w, double e, double sw, double s, double se,
            double eight_cells) {
  const double p = ((ne + 2.0 * e + se) - (nw + 2.0 * w + sw)) / eight_cells;
  const double q = ((sw + 2.0 * s + se) - (nw + 2.0 * n + ne)) / eight_cells;
  return std::sqrt(p * p + q * q);
}

}  // namespace

void horn_slope_rows(const Dem& dem, std::int32_t first, std::int32_t last,
                     std::vector<double>& out) {
  const std::int32_t nc = dem.ncols;
  const double eight_cells = 8.0 * dem.cellsize;
  const bool any_nodata = !dem.nodata.empty();
  for (std::int32_t r = first; r < last; ++r) {
    throw_if_stopped();
    const bool inner_row = r > 0 && r < dem.nrows - 1;
    for (std::int32_t c = 0; c < nc; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * nc + c;
      // Skipped cells keep what the caller put in out, which is how horn_slope's initial fill
      // survives.
      if (!dem.is_data(i)) continue;
      double s = 0.0;
      bool full = inner_row && c > 0 && c < nc - 1;
      if (full && any_nodata) {
        const std::uint8_t* m = dem.nodata.data();
        const std::size_t up = i - nc;
        const std::size_t down = i + nc;
        // One non-zero flag among the eight makes the OR non-zero and sends the cell to
        // window_value.
        full = (m[up - 1] | m[up] | m[up + 1] | m[i - 1] | m[i + 1] | m[down - 1] | m[down] |
                m[down + 1]) == 0;
      }
      if (full) {
        const double* z = dem.z.data();
        const std::size_t up = i - nc;
        const std::size_t down = i + nc;
        s = horn(z[up - 1], z[up], z[up + 1], z[i - 1], z[i + 1], z[down - 1], z[down],
                 z[down + 1], eight_cells);
      } else {
        auto v = [&](int dr, int dc) { return window_value(dem, r, c, dr, dc); };
        s = horn(v(-1, -1), v(-1, 0), v(-1, 1), v(0, -1), v(0, 1), v(1, -1), v(1, 0), v(1, 1),
                 eight_cells);
      }
      // Extreme elevations can make the sums or squares infinite, or NaN when two infinities are
      // subtracted; this one test catches both before the value is stored.
      if (!std::isfinite(s)) {
        throw Error::at_cell(ErrorKind::arithmetic, "", r + 1, c + 1,
                             "the slope gradient overflows: the elevations around the cell are "
                             "too far apart for its cell size");
      }
      out[i] = s;
    }
  }
}

std::vector<double> horn_slope(const Dem& dem, double nodata_value, int threads) {
  std::vector<double> out(dem.cell_count(), nodata_value);
  // Each cell's gradient is its own: the rows go to the threads in ranges.
  for_each_range(threads, static_cast<std::size_t>(dem.nrows), rows_per_range(dem.ncols),
                 [&](std::size_t first, std::size_t last) {
                   // Each range stops at its first bad cell in row order, and for_each_range
                   // rethrows the lowest failing range's error, so the cell named doesn't depend
                   // on threads.
                   horn_slope_rows(dem, static_cast<std::int32_t>(first),
                                   static_cast<std::int32_t>(last), out);
                 });
  return out;
}

}  // namespace talven::terrain
