// Real grid files read as bands of rows.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/grid.h"
#include "data/raster_source.h"

namespace talven {

//! A band of consecutive rows of a grid, cells in row order. The cells stay
//! valid until the next call to GridBands::next.
struct GridBand {
  std::int32_t first_row = 0;  //!< from 1
  std::int32_t rows = 0;
  const double* cells = nullptr;
};

//! The rows of a real raster (any format open_raster reads), handed out band
//! by band: only a band is held at a time. The file is opened and its header
//! checked by the constructor, an unreadable or malformed file being an
//! Error naming it.
class GridBands {
 public:
  explicit GridBands(std::string path);

  const std::string& path() const { return path_; }
  const GridHeader& header() const { return source_->header(); }
  //! Where the raster lies: its reference system and how it was read.
  const GeoReference& georef() const { return source_->georef(); }

  //! The next band of at most max_rows rows (at least 1); false after the
  //! last row.
  bool next(std::int32_t max_rows, GridBand& band);

 private:
  std::string path_;
  std::unique_ptr<RasterSource> source_;
  std::vector<double> cells_;
  std::int32_t next_row_ = 1;
};

}  // namespace talven
