// Rasters read in bands of rows: ESRI ASCII grids by our own exact reader,
// everything else through GDAL.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "data/georef.h"
#include "data/grid.h"

namespace talven {

enum class CellType { integer, real };

//! A raster named on the command line: "PATH" (band 1) or "PATH#N" for band N
//! (N >= 1). A PATH that exists as a file as written is taken whole even when
//! it ends in #N.
struct RasterName {
  std::string path;
  int band = 1;
};

//! Splits a raster name as above; "PATH#0" and a band number beyond the
//! 32-bit range are Errors (usage).
RasterName parse_raster_name(const std::string& text);

//! One band of a raster, read in bands of rows. Rows are numbered from 1,
//! north first, like Grid.
class RasterSource {
 public:
  virtual ~RasterSource();
  RasterSource(const RasterSource&) = delete;
  RasterSource& operator=(const RasterSource&) = delete;

  //! ncols, nrows, corner and cell size (from the geotransform for GDAL
  //! rasters), and the no-data code that cells without data carry.
  const GridHeader& header() const { return header_; }
  const GeoReference& georef() const { return georef_; }
  const std::string& path() const { return path_; }
  int band() const { return band_; }
  CellType cell_type() const { return type_; }
  std::uint64_t file_size() const { return file_size_; }
  //! True when the band's cells are whole numbers by type (a GDAL band of an
  //! integer data type); false for real bands and for ESRI ASCII grids.
  bool integer_band() const { return integer_band_; }

  //! Reads rows first..first+count-1 into out (count * ncols values, row
  //! after row): the first form for a source opened for integers, the second
  //! for reals; the other form, rows outside 1..nrows and a negative count
  //! are Errors (usage). ASCII sources read forward only: a row before the
  //! next unread one is an Error (usage) unless rewind() is called first
  //! (rows skipped forward are read and checked, not kept); GDAL sources
  //! read in any order.
  virtual void read_rows(std::int32_t first, std::int32_t count, std::int32_t* out) = 0;
  virtual void read_rows(std::int32_t first, std::int32_t count, double* out) = 0;
  //! Starts an ASCII source again at row 1; nothing for GDAL sources.
  virtual void rewind() = 0;

  //! SHA-256 (lowercase hex) of the file's bytes (for a GDAL raster made of
  //! several files, such as a VRT, of the named file only). ASCII: computed
  //! from the bytes as they are read, ready once every row has been read
  //! (the rest of the file is then read here); before that it is an Error
  //! (usage). GDAL: computed on a background thread started at open,
  //! overlapping the reading; this waits for it. An Error (usage) when the
  //! source was opened without hashing.
  virtual std::string sha256() = 0;

 protected:
  RasterSource(std::string path, int band, CellType type);
  //! Throws unless rows first..first+count-1 exist and out's type matches.
  void check_request(std::int32_t first, std::int32_t count, CellType wanted) const;

  GridHeader header_;
  GeoReference georef_;
  std::string path_;
  int band_ = 1;
  CellType type_;
  std::uint64_t file_size_ = 0;
  bool integer_band_ = false;
};

struct OpenOptions {
  //! Refuse rasters of more than 4000 rows or columns (the desktop workspace
  //! and plot keep this limit of the ASCII reader).
  bool limit_4000 = false;
  //! Compute the file's SHA-256 (see RasterSource::sha256).
  bool sha256 = true;
  //! Threads that decode the compressed blocks of a GeoTIFF a read spans,
  //! beside the reading one (GDAL's GDAL_NUM_THREADS, unless the user set
  //! it); 1: the reading thread alone.
  int threads = 1;
};

//! Opens a raster for reading. A regular file whose first line begins with
//! the word "ncols" (in any letter case), or that GDAL takes for an ESRI
//! ASCII grid, or that GDAL does not recognise at all, is read by our ESRI
//! ASCII reader, with its values, errors and messages (and a .prj beside it
//! gives the CRS); a directory, device or FIFO is refused as by that
//! reader. Anything else goes to GDAL, read-only. A band beyond the last, a
//! raster that is not north-up with square cells, and (with limit_4000) a
//! size above 4000 are Errors naming the file.
//!
//! GDAL rasters: the header's no-data code is the band's no-data value when
//! that is a whole number in the 32-bit range, else -9999 (also for a band
//! without one); cells equal to the band's no-data value and NaN cells are
//! read as the code. An infinite cell is an Error naming it, and so is, for
//! an integer source, a cell that is not a whole number in the 32-bit range.
std::unique_ptr<RasterSource> open_raster(const std::string& raster_text, CellType type,
                                          const OpenOptions& options = {});

//! The SHA-256 (lowercase hex) of a file's bytes, read directly (not
//! through GDAL), and their count in size when given; empty when stop is
//! set before the end. An Error naming the file when it cannot be read.
std::string plain_file_sha256(const std::string& path, const std::atomic<bool>& stop,
                              std::uint64_t* size = nullptr);

//! The SHA-256 (lowercase hex) of the file a source reads, from its bytes
//! (a GDAL raster's through GDAL's file layer, so /vsi paths work; of the
//! named file only); empty when stop is set before the end. For a source
//! opened without hashing, on any thread; an Error naming the file when it
//! cannot be read.
std::string file_sha256(const RasterSource& source, const std::atomic<bool>& stop);

//! A whole raster as a Grid (for plot, the desktop workspace and tests):
//! open_raster, then every row. The file's hash is not computed.
integer_grid read_integer_raster(const std::string& raster_text, const OpenOptions& options = {});
real_grid read_real_raster(const std::string& raster_text, const OpenOptions& options = {});

}  // namespace talven
