#include "analysis/grid_bands.h"

#include <algorithm>
#include <utility>

#include "data/grid_io.h"

namespace talven {

GridBands::GridBands(std::string path) : path_(std::move(path)), grid_(read_real_grid(path_)) {}

bool GridBands::next(std::int32_t max_rows, GridBand& band) {
  if (next_row_ > grid_.nrows() || grid_.ncols() <= 0) return false;
  band.first_row = next_row_;
  band.rows = std::min(std::max(max_rows, 1), grid_.nrows() - next_row_ + 1);
  band.cells = grid_.row_data(next_row_);
  next_row_ += band.rows;
  return true;
}

}  // namespace talven
