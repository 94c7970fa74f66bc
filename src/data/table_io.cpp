/*
 * Parses a text table into land-unit records in one forward pass of a TextScanner. Values go into
 * a copy of the caller's table, and that copy takes the original's place only after the whole file
 * has been read, so a throw at any point changes nothing for the caller.
 */
#include "data/table_io.h"

#include <fmt/format.h>

#include "data/error.h"
#include "data/number_text.h"
#include "data/text_file.h"

namespace talven {

const char* table_value_name(int n) { return table_field(n).name; }

void read_land_unit_table(const std::string& path, LandUnitTable& table) {
  TextScanner scanner(path);
  LandUnitTable loaded = table;
  std::string_view token;
  std::int32_t k = 0;
  while (scanner.skip_white_space()) {
    ++k;
    // Tested before loaded[k] is touched, so the index stays within 1..max_land_units.
    if (k > max_land_units) {
      throw Error::at_line(ErrorKind::limit, path, scanner.line(), 0,
                           fmt::format("more than {} land-unit records", max_land_units));
    }
    land_unit_record& record = loaded[k];
    for (int n = 0; n < table_record_values; ++n) {
      double value = 0.0;
      const NumberRead outcome = read_number(scanner, value, token);
      if (outcome == NumberRead::end_of_file) {
        // n counts from 0, so it is also the number of values already read: at n = 5, five were
        // found and the sixth is named as missing.
        throw Error::at_line(
            ErrorKind::format, path, scanner.line(), 0,
            fmt::format("the file ends inside record {}: {} of its {} numbers found, {} missing",
                        k, n, table_record_values, table_value_name(n)));
      }
      if (outcome == NumberRead::not_a_number) {
        std::string hint;
        if (token.find(',') != std::string_view::npos ||
            token.find(';') != std::string_view::npos) {
          hint = " (values must be separated by blanks or tabs, not commas or semicolons, and "
                 "the decimal separator is the point)";
        }
        throw Error::at_line(ErrorKind::format, path, scanner.token_line(),
                             scanner.token_column(),
                             fmt::format("'{}' is not a number (record {}, {}){}",
                                         quote_text(token), k, table_value_name(n), hint));
      }
      // The file leaves out the slope angle, so file order has to be mapped to record positions.
      record.at_position(table_value_position(n)) = value;
    }
    scanner.skip_rest_of_line();
  }
  if (k == 0) {
    throw Error(ErrorKind::format, path, "",
                scanner.file_size() == 0 ? "the file is empty" : "the file holds no records");
  }
  loaded.count = k;
  table = std::move(loaded);
}

}  // namespace talven
