/*
 * Walks a raster from its first row down, reading each band into one buffer that the next band
 * overwrites.
 */
#include "analysis/grid_bands.h"

#include <algorithm>
#include <utility>

namespace talven {

GridBands::GridBands(std::string path)
    : path_(std::move(path)), source_(open_raster(path_, CellType::real, OpenOptions{false, false})) {}

bool GridBands::next(std::int32_t max_rows, GridBand& band) {
  const GridHeader& h = source_->header();
  if (next_row_ > h.nrows || h.ncols <= 0) return false;
  band.first_row = next_row_;
  // With 100 rows and max_rows 64 the bands are rows 1..64 and 65..100; a max_rows below 1 counts
  // as 1.
  band.rows = std::min(std::max(max_rows, 1), h.nrows - next_row_ + 1);
  cells_.resize(static_cast<std::size_t>(band.rows) * static_cast<std::size_t>(h.ncols));
  source_->read_rows(band.first_row, band.rows, cells_.data());
  band.cells = cells_.data();
  next_row_ += band.rows;
  return true;
}

}  // namespace talven
