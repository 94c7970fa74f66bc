/*
 * Validates an elevation model in stages, shape and cell size before array sizes and those before
 * the scan of the cells, because each stage relies on the earlier ones.
 */
#include "terrain/dem.h"

#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/stop.h"

namespace talven::terrain {

std::size_t check_dem(const Dem& dem) {
  if (dem.ncols <= 0 || dem.nrows <= 0) {
    throw Error(ErrorKind::format, "", "",
                fmt::format("the elevation model has {} rows and {} columns: it holds no cell",
                            dem.nrows, dem.ncols));
  }
  // The negated comparison also rejects NaN, which compares false; positive infinity passes it and
  // needs the second test.
  if (!(dem.cellsize > 0.0) || !std::isfinite(dem.cellsize)) {
    throw Error(ErrorKind::format, "", "",
                fmt::format("the cell size {} is not a positive number", dem.cellsize));
  }
  const std::size_t cells = dem.cell_count();
  if (cells > max_dem_cells) {
    throw Error(ErrorKind::limit, "", "",
                fmt::format("{} rows of {} columns exceed the limit of {} cells", dem.nrows,
                            dem.ncols, max_dem_cells));
  }
  // Must precede the scan, which indexes both arrays up to cells.
  if (dem.z.size() != cells || (!dem.nodata.empty() && dem.nodata.size() != cells)) {
    throw Error(ErrorKind::geometry, "", "",
                fmt::format("{} rows of {} columns, but {} elevations and {} no-data flags",
                            dem.nrows, dem.ncols, dem.z.size(), dem.nodata.size()));
  }
  std::size_t data = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    if (i % stop_poll_cells == 0) throw_if_stopped();
    // Skipped before z is read, so a no-data cell may hold NaN.
    if (!dem.is_data(i)) continue;
    if (!std::isfinite(dem.z[i])) {
      // With 5 columns, i = 7 is reported as row 2, column 3.
      throw Error::at_cell(ErrorKind::format, "", static_cast<long>(i / dem.ncols) + 1,
                           static_cast<long>(i % dem.ncols) + 1,
                           "the elevation is not a finite number");
    }
    ++data;
  }
  // Reached when every cell is flagged no-data.
  if (data == 0) {
    throw Error(ErrorKind::format, "", "", "the elevation model has no data cell");
  }
  return data;
}

}  // namespace talven::terrain
