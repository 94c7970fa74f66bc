#include "data/grid_io.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "data/error.h"
#include "data/number_text.h"
#include "data/stop.h"
#include "data/threads.h"

namespace talven {

namespace {

constexpr const char* field_names[6] = {"ncols",    "nrows",    "xllcorner",
                                        "yllcorner", "cellsize", "NODATA_value"};

bool is_space(unsigned char c) { return c <= 32; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_space(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && is_space(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// The value of a header line: the second blank-separated word once the line
// is trimmed and runs of blanks are collapsed. Tabs do not separate.
std::string_view header_value(std::string_view line) {
  line = trim(line);
  const auto blank = line.find(' ');
  if (blank == std::string_view::npos) return {};
  std::string_view rest = line.substr(blank);
  while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  const auto next = rest.find(' ');
  if (next != std::string_view::npos) rest = rest.substr(0, next);
  return trim(rest);
}

bool same_text_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto up = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c; };
    if (up(a[i]) != up(b[i])) return false;
  }
  return true;
}

[[noreturn]] void header_error(const TextScanner& s, long line, std::string cause) {
  throw Error::at_line(ErrorKind::format, s.path(), line, 0, std::move(cause));
}

std::int32_t header_whole(const TextScanner& s, long line, std::string_view text) {
  const std::string_view value = header_value(text);
  std::int32_t out = 0;
  if (value.empty()) {
    header_error(s, line, fmt::format("{} has no value: '{}' (the keyword and the value must "
                                      "be separated by a blank)",
                                      field_names[line - 1], quote_text(text)));
  }
  if (!parse_whole(value, out)) {
    header_error(s, line, fmt::format("{} '{}' is not a whole number", field_names[line - 1],
                                      quote_text(value)));
  }
  return out;
}

double header_real(const TextScanner& s, long line, std::string_view text) {
  const std::string_view value = header_value(text);
  double out = 0.0;
  if (value.empty()) {
    header_error(s, line, fmt::format("{} has no value: '{}' (the keyword and the value must "
                                      "be separated by a blank)",
                                      field_names[line - 1], quote_text(text)));
  }
  if (!parse_real(value, out)) {
    header_error(s, line,
                 fmt::format("{} '{}' is not a number", field_names[line - 1], quote_text(value)));
  }
  return out;
}

void check_count(const TextScanner& s, long line, std::int32_t value, bool limit) {
  if (value < 0) {
    header_error(s, line, fmt::format("{} {} is negative", field_names[line - 1], value));
  }
  if (limit && value > max_grid_dimension) {
    throw Error::at_line(ErrorKind::limit, s.path(), line, 0,
                         fmt::format("{} {} exceeds the limit of {}", field_names[line - 1], value,
                                     max_grid_dimension));
  }
}

void append_row_value(std::string& out, double value, std::int32_t nodata, bool first) {
  if (is_nodata(value, nodata)) {
    const std::size_t start = out.size();
    const std::size_t length = append_whole(out, nodata, 10);
    if (length >= 10 && !first) out.insert(start, 1, ' ');
    return;
  }
  const std::size_t start = out.size();
  const std::size_t length = append_fixed(out, value, 6, 16);
  if (length >= 16 && !first) out.insert(start, 1, ' ');
}

// Cells formatted per block of rows, and the smallest block worth a thread.
constexpr std::size_t rows_block_cells = 1 << 18;
constexpr std::size_t parallel_min_cells = 1 << 15;

// The first cell that could not be written; row 0 when there is none.
struct BadCell {
  std::int32_t row = 0;
  std::int32_t col = 0;
};

// Appends rows first..last (from 1) with their line ends; stops at the first
// cell that is not a finite number and returns it. rows holds the cells of
// row `base` onwards.
BadCell format_rows(const double* rows, std::int32_t base, const GridHeader& h,
                    std::int32_t first, std::int32_t last, std::string& out) {
  for (std::int32_t r = first; r <= last; ++r) {
    const double* cell =
        rows + static_cast<std::size_t>(r - base) * static_cast<std::size_t>(h.ncols);
    for (std::int32_t c = 1; c <= h.ncols; ++c, ++cell) {
      if (!std::isfinite(*cell)) return BadCell{r, c};
      append_row_value(out, *cell, h.nodata_value, c == 1);
    }
    out += "\r\n";
  }
  return {};
}

Error not_finite(const AtomicFile& file, const BadCell& bad) {
  return Error::at_cell(ErrorKind::arithmetic, file.target(), bad.row, bad.col,
                        "refusing to write a value that is not a finite number");
}

// A header value with the given decimals, or in exact precision the
// shortest text that reads back as the value when those decimals do not.
void append_header_real(std::string& out, double value, int decimals, int width,
                        HeaderPrecision precision) {
  if (precision == HeaderPrecision::exact) {
    std::string fixed;
    append_fixed(fixed, value, decimals, 0);
    double back = 0.0;
    if (!parse_real(fixed, back) || back != value) {
      // The shortest text in fixed notation (no exponent, which some
      // readers of the format do not take); 400 characters hold any double.
      char buffer[400];
      const auto result =
          std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
      const auto length = static_cast<std::size_t>(result.ptr - buffer);
      if (static_cast<std::size_t>(width) > length) out.append(width - length, ' ');
      out.append(buffer, length);
      return;
    }
  }
  append_fixed(out, value, decimals, width);
}

}  // namespace

GridHeader parse_header(TextScanner& scanner, bool limit_dimensions) {
  GridHeader h;
  std::string line;
  for (long n = 1; n <= 5; ++n) {
    if (!scanner.read_line(line, max_header_line)) {
      if (n == 1) throw Error(ErrorKind::format, scanner.path(), "", "the file is empty");
      header_error(scanner, n,
                   fmt::format("the file ends in the header: {} expected", field_names[n - 1]));
    }
    switch (n) {
      case 1: h.ncols = header_whole(scanner, n, line); break;
      case 2: h.nrows = header_whole(scanner, n, line); break;
      case 3: h.xllcorner = header_real(scanner, n, line); break;
      case 4: h.yllcorner = header_real(scanner, n, line); break;
      case 5: h.cellsize = header_real(scanner, n, line); break;
      default: break;
    }
  }
  check_count(scanner, 1, h.ncols, limit_dimensions);
  check_count(scanner, 2, h.nrows, limit_dimensions);
  if (!(h.cellsize > 0.0)) {
    header_error(scanner, 5, fmt::format("cellsize {} must be positive", h.cellsize));
  }

  // Line 6 is the no-data line when its first word, taken exactly as the
  // line begins, is NODATA_value; otherwise it is the first data row.
  const TextScanner::Mark row_start = scanner.mark();
  if (!scanner.read_line(line, std::size_t{64} << 20)) return h;
  const auto first_blank = line.find(' ');
  const std::string_view first_word =
      std::string_view(line).substr(0, first_blank == std::string::npos ? line.size() : first_blank);
  if (same_text_ignoring_case(first_word, "NODATA_value")) {
    h.nodata_value = header_whole(scanner, 6, line);
  } else {
    scanner.reset(row_start);
  }
  return h;
}

AsciiGridReader::AsciiGridReader(const std::string& path, bool limit_dimensions,
                                 TextScanner::ByteObserver observer)
    : scanner_(path) {
  if (observer) scanner_.set_byte_observer(std::move(observer));
  header_ = parse_header(scanner_, limit_dimensions);
  // n values take at least 2n - 1 bytes (a digit each and a separator
  // between them): a large grid whose header promises more than the file can
  // hold fails here, before its cells are allocated. Small ones go on to the
  // row and column where the values run out.
  const std::uint64_t cells = header_.cell_count();
  const std::uint64_t left =
      scanner_.file_size() - std::min(scanner_.file_size(), scanner_.mark().offset);
  if (cells >= (1u << 16) && left < 2 * cells - 1) {
    throw Error(ErrorKind::format, path, "",
                fmt::format("the header declares {} rows of {} values, but only {} bytes follow "
                            "it: the file is too short to hold them",
                            header_.nrows, header_.ncols, left));
  }
}

Error AsciiGridReader::file_ends(std::int32_t row, std::int32_t col) const {
  const auto found = static_cast<long long>(row - 1) * header_.ncols + (col - 1);
  return Error::at_line(
      ErrorKind::format, scanner_.path(), scanner_.line(), 0,
      fmt::format("the file ends at grid row {}, column {}: {} rows of {} values expected, "
                  "{} values found",
                  row, col, header_.nrows, header_.ncols, found));
}

template <class T, class Read>
void AsciiGridReader::read_rows_with(std::int32_t count, T* out, Read read,
                                     const char* expected) {
  // Locals for the hot loop: the compiler need not reload them after each
  // store of a cell.
  const GridHeader h = header_;
  TextScanner& scanner = scanner_;
  const std::int32_t ncols = h.ncols;
  const std::int32_t last = next_row_ + count - 1;
  std::string_view token;
  T* cell = out;
  for (std::int32_t r = next_row_; r <= last; ++r) {
    for (std::int32_t c = 1; c <= ncols; ++c) {
      const NumberRead outcome = read(scanner, *cell, token);
      if (outcome == NumberRead::end_of_file) throw file_ends(r, c);
      if (outcome == NumberRead::not_a_number) {
        throw Error::at_line(ErrorKind::format, scanner.path(), scanner.token_line(),
                             scanner.token_column(),
                             fmt::format("'{}' is not {} (grid row {}, column {})",
                                         quote_text(token), expected, r, c));
      }
      ++cell;
    }
    scanner.skip_rest_of_line();
    next_row_ = r + 1;
  }
}

void AsciiGridReader::skip_rows(std::int32_t count) {
  const std::int32_t ncols = header_.ncols;
  const std::int32_t last = next_row_ + count - 1;
  std::string_view token;
  for (std::int32_t r = next_row_; r <= last; ++r) {
    for (std::int32_t c = 1; c <= ncols; ++c) {
      if (!scanner_.next_token(token)) throw file_ends(r, c);
    }
    scanner_.skip_rest_of_line();
    next_row_ = r + 1;
  }
}

void AsciiGridReader::read_rows(std::int32_t count, std::int32_t* out) {
  read_rows_with(
      count, out,
      [](TextScanner& s, std::int32_t& v, std::string_view& t) {
        return read_whole_number(s, v, t);
      },
      "a whole number in the 32-bit range");
}

void AsciiGridReader::read_rows(std::int32_t count, double* out) {
  read_rows_with(
      count, out,
      [](TextScanner& s, double& v, std::string_view& t) { return read_number(s, v, t); },
      "a number");
}

namespace {

// A whole grid: every row of the file, or an Error and nothing.
template <class T>
Grid<T> read_whole_grid(const std::string& path) {
  AsciiGridReader reader(path);
  Grid<T> grid;
  grid.reset(reader.header());
  reader.read_rows(grid.nrows(), grid.cells.data());
  return grid;
}

}  // namespace

integer_grid read_integer_grid(const std::string& path) {
  return read_whole_grid<std::int32_t>(path);
}

real_grid read_real_grid(const std::string& path) { return read_whole_grid<double>(path); }

void append_grid_header(std::string& out, const GridHeader& h, HeaderPrecision precision) {
  out += "Ncols  ";
  append_whole(out, h.ncols, 7);
  out += "\r\nNrows  ";
  append_whole(out, h.nrows, 7);
  out += "\r\nxllcorner  ";
  append_header_real(out, h.xllcorner, 7, 16, precision);
  out += "\r\nyllcorner  ";
  append_header_real(out, h.yllcorner, 7, 16, precision);
  out += "\r\ncellsize  ";
  append_header_real(out, h.cellsize, 2, 8, precision);
  out += "\r\nNODATA_value ";
  append_whole(out, h.nodata_value, 10);
  out += "\r\n";
}

void write_real_grid(const real_grid& grid, AtomicFile& file, HeaderPrecision precision) {
  append_grid_header(file.buffer(), grid.header, precision);
  write_grid_rows(grid.cells.data(), 1, grid.nrows(), grid.header, file);
}

void write_grid_rows(const double* rows, std::int32_t first_row, std::int32_t count,
                     const GridHeader& h, AtomicFile& file) {
  std::string& out = file.buffer();
  // Rows are formatted in blocks; a large block is split in two halves, the
  // second formatted on a helper thread, and the halves are appended in row
  // order, so the text is the same as that of a serial run.
  const std::int32_t rows_per_block = std::max<std::int32_t>(
      1, h.ncols > 0 ? static_cast<std::int32_t>(rows_block_cells / static_cast<std::size_t>(h.ncols))
                     : h.nrows);
  std::string second;
  const std::int32_t end_row = first_row + count - 1;
  for (std::int32_t first = first_row; first <= end_row; first += rows_per_block) {
    throw_if_stopped();
    const std::int32_t last = std::min(end_row, first + rows_per_block - 1);
    const bool split = static_cast<std::size_t>(last - first + 1) * static_cast<std::size_t>(h.ncols) >=
                       parallel_min_cells;
    if (!split) {
      const BadCell bad = format_rows(rows, first_row, h, first, last, out);
      if (bad.row != 0) throw not_finite(file, bad);
      file.flush_if_full();
      continue;
    }
    const std::int32_t middle = first + (last - first + 1) / 2;
    second.clear();
    BadCell bad_second;
    std::exception_ptr failure;
    auto format_second = [&] {
      try {
        bad_second = format_rows(rows, first_row, h, middle, last, second);
      } catch (...) {
        failure = std::current_exception();
      }
    };
    // No thread to be had: the same work, serially.
    std::thread helper = try_start_thread(format_second);
    BadCell bad_first;
    try {
      bad_first = format_rows(rows, first_row, h, first, middle - 1, out);
    } catch (...) {
      if (helper.joinable()) helper.join();
      throw;
    }
    if (helper.joinable()) {
      helper.join();
    } else {
      format_second();
    }
    if (failure) std::rethrow_exception(failure);
    if (bad_first.row != 0) throw not_finite(file, bad_first);
    if (bad_second.row != 0) throw not_finite(file, bad_second);
    out += second;
    file.flush_if_full();
  }
}

void append_grid_rows(std::string& out, const double* rows, std::int32_t first,
                      std::int32_t count, const GridHeader& header, const std::string& target) {
  const BadCell bad = format_rows(rows, first, header, first, first + count - 1, out);
  if (bad.row != 0) {
    throw Error::at_cell(ErrorKind::arithmetic, target, bad.row, bad.col,
                         "refusing to write a value that is not a finite number");
  }
}

void write_real_grid(const real_grid& grid, const std::string& path) {
  AtomicFile file(path);
  write_real_grid(grid, file);
  file.commit();
}

}  // namespace talven
