// The matrix files that the plot script draws: nine "#" header lines, then
// one text line per grid row.
#include <array>
#include <charconv>
#include <cstdint>
#include <string>

#include "data/number_text.h"
#include "data/stop.h"
#include "data/text_file.h"
#include "plot/plotgraph.h"

namespace talven {

// Writes a grid as the text matrix that the plot script draws: extents, value range and cell size
// first, then the cells row after row. Each export walks the grid twice, because the range must
// stand in the header before any cell is written. No-data cells are written as the low end of that
// range, and commit comes last, after the final row.
std::string general_number(double value) {
  // to_chars with a precision behaves as printf's "%.*g" in the C locale.
  std::array<char, 64> buffer;
  // A sign, 15 digits, a point and an exponent such as e-308 need 22 characters, so the buffer
  // cannot run out.
  const auto result = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value,
                                    std::chars_format::general, 15);
  return std::string(buffer.data(), result.ptr);
}

namespace {

// Lines 1 to 6: the marker, the grid kind and the extents.
void append_extents(std::string& out, const GridHeader& h, int kind) {
  // The extents are cell positions, so the last column is ncols - 1 steps from the first: 5
  // columns of 10 from 1000 end at 1040.
  const double xmax = h.xllcorner + static_cast<double>(h.ncols - 1) * h.cellsize;
  const double ymax = h.yllcorner + static_cast<double>(h.nrows - 1) * h.cellsize;
  out += "#my grid\n";
  out += kind == 0 ? "#0\n" : "#1\n";
  out += '#' + general_number(h.xllcorner) + '\n';
  out += '#' + general_number(xmax) + '\n';
  out += '#' + general_number(h.yllcorner) + '\n';
  out += '#' + general_number(ymax) + '\n';
}

// Width of the field of an integer cell.
constexpr int int_field = 8;

}  // namespace

void export_int_grid_matrix(const integer_grid& grid, const std::string& path) {
  const GridHeader& h = grid.header;
  AtomicFile file(path);
  std::string& out = file.buffer();
  append_extents(out, h, 0);

  std::int64_t largest = -100000000;
  std::int64_t smallest = 100000000;
  for (std::int32_t row = 1; row <= h.nrows; ++row) {
    const std::int32_t* cells = grid.row_data(row);
    for (std::int32_t col = 0; col < h.ncols; ++col) {
      const std::int32_t v = cells[col];
      if (v == h.nodata_value) continue;
      if (v > largest) largest = v;
      if (v < smallest) smallest = v;
    }
  }
  // One below the smallest code, so no-data keeps a value of its own: codes 1 to 4 give the range
  // 0 to 4, and code 1 falls at 1/4, the fraction palette_fraction returns.
  const std::int64_t zmin = smallest - 1;
  const std::int64_t zmax = largest;
  out += '#' + std::to_string(zmin) + '\n';
  out += '#' + std::to_string(zmax) + '\n';
  out += '#' + general_number(h.cellsize) + '\n';

  std::string number;
  for (std::int32_t row = 1; row <= h.nrows; ++row) {
    const std::int32_t* cells = grid.row_data(row);
    for (std::int32_t col = 0; col < h.ncols; ++col) {
      const std::int64_t v = cells[col] == h.nodata_value ? zmin : cells[col];
      number.clear();
      const std::size_t length = append_whole(number, v, int_field);
      // A value that fills its whole field would touch the one before it.
      if (length >= static_cast<std::size_t>(int_field) && col > 0) out += ' ';
      out += number;
    }
    out += '\n';
    file.flush_if_full();
    throw_if_stopped();
  }
  file.commit();
}

void export_real_grid_matrix(const real_grid& grid, const std::string& path, bool log_mode,
                             double threshold) {
  const GridHeader& h = grid.header;
  AtomicFile file(path);
  std::string& out = file.buffer();
  append_extents(out, h, 1);

  double largest = -1e20;
  double smallest = 1e20;
  for (std::int32_t row = 1; row <= h.nrows; ++row) {
    const double* cells = grid.row_data(row);
    for (std::int32_t col = 0; col < h.ncols; ++col) {
      const double v = cells[col];
      if (is_nodata(v, h.nodata_value)) continue;
      if (v > largest) largest = v;
      if (v < smallest) smallest = v;
    }
  }
  double zmin = 0.0;
  if (log_mode) {
    // Cells under the threshold are raised to it below, so the range starts a factor 1.2 lower:
    // threshold 5 gives about 4.17, and palette_fraction multiplies by 1.2 again to put cyan at 5.
    zmin = threshold > smallest ? threshold / 1.2 : smallest;
  } else {
    zmin = smallest - 0.001;
  }
  const double zmax = largest;
  out += '#' + general_number(zmin) + '\n';
  out += '#' + general_number(zmax) + '\n';
  out += '#' + general_number(h.cellsize) + '\n';

  // Same text as the zmin header line, so a no-data cell reads back as exactly the start of the
  // colour range.
  const std::string nodata_text = "   " + general_number(zmin);
  std::string threshold_text = "   ";
  append_fixed(threshold_text, threshold, 14, 0);
  for (std::int32_t row = 1; row <= h.nrows; ++row) {
    const double* cells = grid.row_data(row);
    for (std::int32_t col = 0; col < h.ncols; ++col) {
      const double v = cells[col];
      // No-data is tested first: a marker such as -9999 is also below the threshold and would
      // otherwise be drawn as data.
      if (is_nodata(v, h.nodata_value)) {
        out += nodata_text;
      } else if (log_mode && v < threshold) {
        out += threshold_text;
      } else if (!log_mode && v < 0.00000001) {
        out += "  0.0";
      } else {
        out += "   ";
        append_fixed(out, v, 14, 0);
      }
    }
    out += '\n';
    file.flush_if_full();
    throw_if_stopped();
  }
  file.commit();
}

}  // namespace talven
