// Rasters written in bands of rows: ESRI ASCII grids in our writer's exact
// format, or tiled, compressed GeoTIFFs through GDAL.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "data/georef.h"
#include "data/grid.h"
#include "data/grid_io.h"
#include "data/text_file.h"

namespace talven {

enum class RasterFormat { asc, gtiff };

//! Writes one real raster band by band to a temporary file beside the
//! target; nothing replaces the target until commit().
class RasterSink {
 public:
  //! asc: the bytes of write_real_grid for the same grid and header
  //! precision, whatever the band heights; when georef has a CRS, also
  //! "<target without extension>.prj" (its ESRI form), replaced together
  //! with the grid.
  //! gtiff: a Float32 GeoTIFF (256 x 256 tiles, DEFLATE with predictor 3,
  //! BigTIFF when needed), no-data the header's code, the geotransform of
  //! georef (or of the header when it has none) and its CRS. Values are the
  //! doubles rounded to the nearest Float32; cells within 1e-6 of the no-data
  //! code are written as the code. A code that a Float32 cannot hold exactly
  //! is an Error (usage).
  //! A target that is a directory, or whose temporary cannot be created, is
  //! an Error naming it. threads: how many threads GDAL compresses a gtiff's
  //! tiles on (at most 64); the bytes do not depend on it.
  static std::unique_ptr<RasterSink> create(const std::string& target, RasterFormat format,
                                            const GridHeader& header, const GeoReference& georef,
                                            HeaderPrecision precision = HeaderPrecision::exact,
                                            int threads = 1);

  //! Without commit(): the temporary files are removed, the target is left
  //! as it was.
  virtual ~RasterSink();
  RasterSink(const RasterSink&) = delete;
  RasterSink& operator=(const RasterSink&) = delete;

  //! Rows first..first+count-1, count * ncols values. Rows come in order:
  //! first must be the next row expected (an Error (usage) otherwise). A
  //! value that is not a finite number (or, for gtiff, beyond the Float32
  //! range) is an Error naming the target and the cell; the sink is then
  //! spoilt and can only be dropped.
  virtual void write_rows(std::int32_t first, std::int32_t count, const double* rows) = 0;
  //! Writes out and closes everything (write errors surface here), ready to
  //! be renamed. Every row must have been written.
  virtual void finish() = 0;
  //! finish() if needed, then renames the temporaries over the target (and
  //! its .prj).
  virtual void commit() = 0;
  //! finish() if needed, then appends what commit() would rename (the grid,
  //! then its .prj) for replace_together; placed() once that succeeded.
  virtual void replacements(std::vector<Replacement>& items) = 0;
  virtual void placed() noexcept = 0;

  const std::string& target() const { return target_; }
  const GridHeader& header() const { return header_; }
  //! The row (from 1) write_rows expects next.
  std::int32_t next_row() const { return next_row_; }

 protected:
  RasterSink(std::string target, const GridHeader& header);
  //! Throws unless rows first..first+count-1 are the next ones and the sink
  //! is not spoilt; then counts them as written.
  void take_rows(std::int32_t first, std::int32_t count);
  //! Throws unless every row has been written and the sink is not spoilt.
  void check_complete() const;

  std::string target_;
  GridHeader header_;
  std::int32_t next_row_ = 1;
  bool spoilt_ = false;
};

//! Commits sinks and files together: all are finished first, so that a
//! write error leaves every target untouched; then all are put in place
//! together or not at all (replace_together).
void commit_all(const std::vector<RasterSink*>& sinks, const std::vector<AtomicFile*>& files);

//! The .prj file of an ESRI ASCII grid in crs_wkt's reference system (its
//! ESRI form), prepared beside the grid to be committed with it; null when
//! crs_wkt is empty.
std::unique_ptr<AtomicFile> prj_file_beside(const std::string& grid_path,
                                            const std::string& crs_wkt);

}  // namespace talven
