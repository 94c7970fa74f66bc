// ESRI ASCII grid files: the header parser, the two readers and the writer.
#pragma once

#include <cstdint>
#include <string>

#include "data/error.h"
#include "data/grid.h"
#include "data/text_file.h"

namespace talven {

//! Longest header line accepted.
inline constexpr std::size_t max_header_line = 1 << 20;

//! Reads the header: lines 1-5 give ncols, nrows, xllcorner, yllcorner and
//! cellsize by position (the keywords are not looked at), line 6 the no-data
//! code when its first word is NODATA_value in any letter case. Leaves the
//! scanner at the first data row. Rejects negative counts, counts above 4000
//! (unless limit_dimensions is false) and a cell size that is not positive.
GridHeader parse_header(TextScanner& scanner, bool limit_dimensions = true);

//! Reads an ESRI ASCII grid row after row, north first: the one reader of
//! read_integer_grid, read_real_grid and the ASCII raster source. Values of
//! a row may span lines; whatever follows the last value of a row on its
//! line is skipped. Every failure is an Error naming the file, the line and
//! column, and the grid row and column.
class AsciiGridReader {
 public:
  //! Opens the file and reads its header (see parse_header). A header of at
  //! least 65536 cells over a file too short to hold them (a value and a
  //! separator each) fails here, before anyone allocates the cells. The byte
  //! observer, if any, sees the file from its first byte.
  explicit AsciiGridReader(const std::string& path, bool limit_dimensions = true,
                           TextScanner::ByteObserver observer = {});

  const GridHeader& header() const { return header_; }
  TextScanner& scanner() { return scanner_; }
  //! The row (from 1) the next read starts at; nrows + 1 once all are read.
  std::int32_t next_row() const { return next_row_; }

  //! Reads the next count rows (count * ncols values, row after row) as whole
  //! numbers in the 32-bit range, or as reals. count must not go past the
  //! last row.
  void read_rows(std::int32_t count, std::int32_t* out);
  void read_rows(std::int32_t count, double* out);
  //! Passes over the next count rows: their values are counted as read_rows
  //! counts them (a file that ends early is the same Error) but not parsed,
  //! so a value that is not a number goes unnoticed here.
  void skip_rows(std::int32_t count);

 private:
  template <class T, class Read>
  void read_rows_with(std::int32_t count, T* out, Read read, const char* expected);
  // The Error of a file that ends before the value at row, col.
  Error file_ends(std::int32_t row, std::int32_t col) const;

  TextScanner scanner_;
  GridHeader header_;
  std::int32_t next_row_ = 1;
};

//! Reads an integer grid (the land-unit map). The file must hold every value;
//! a failure throws Error and returns nothing, so a caller's grid is only
//! replaced by a complete one.
integer_grid read_integer_grid(const std::string& path);

//! Reads a real grid.
real_grid read_real_grid(const std::string& path);

//! How the writer gives the header's corner and cell size: `exact`, every
//! grid's, with 7 and 2 decimals when they read back as the value and
//! otherwise with the shortest text that does, so that a grid keeps the
//! geometry of the grid it was derived from (a 0.125 m cell size stays
//! 0.125, a 0.0002 one is not written 0.00); or `fixed`, always with 7 and 2
//! decimals, the form of earlier versions.
enum class HeaderPrecision { fixed, exact };

//! Writes a real grid to a prepared file (not committed here).
void write_real_grid(const real_grid& grid, AtomicFile& file,
                     HeaderPrecision precision = HeaderPrecision::exact);

//! The header lines of the writer's format.
void append_grid_header(std::string& out, const GridHeader& header,
                        HeaderPrecision precision = HeaderPrecision::exact);

//! Writes rows first..first+count-1 (from 1) of a grid with this header to a
//! prepared file, formatted exactly as write_real_grid formats them: rows
//! is count * ncols values. Large blocks are formatted in two halves, the
//! second on a helper thread. A value that is not a finite number is an
//! Error naming the target and the first such cell in row order; the rows
//! before it may already be in the file.
void write_grid_rows(const double* rows, std::int32_t first, std::int32_t count,
                     const GridHeader& header, AtomicFile& file);

//! Appends rows first..first+count-1 to out as write_grid_rows formats
//! them, on the calling thread (rows of a grid formatted apart and joined in
//! row order give the writer's bytes). A value that is not a finite number
//! is an Error naming target and the first such cell; out then holds the
//! rows before it.
void append_grid_rows(std::string& out, const double* rows, std::int32_t first,
                      std::int32_t count, const GridHeader& header, const std::string& target);

//! Writes a real grid, replacing the target only when the whole file has
//! been written.
void write_real_grid(const real_grid& grid, const std::string& path);

}  // namespace talven
