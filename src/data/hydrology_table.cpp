/*
 * Parses a hydrology CSV into a table indexed directly by land-unit code. One loop in
 * read_hydrology_table takes a line from the scanner, passes it to split_record, which may pull
 * further lines from the same scanner, and then checks the fields. The first non-blank record must
 * be the header, and each later one fills one unit's entry. The first problem found throws, so a
 * caller gets either a complete table or none.
 */
#include "data/hydrology_table.h"

#include <fmt/format.h>

#include "data/error.h"
#include "data/number_text.h"
#include "data/text_file.h"

namespace talven {

namespace {

// Longest line of a hydrology file; a longer one is not such a file.
constexpr std::size_t max_line = 4096;

// Splits one record into its fields after RFC 4180. A record whose quoted
// field goes on past the line end is continued with the next lines.
// Returns false when the record is not well formed (why in cause).
bool split_record(TextScanner& scanner, std::string line, std::vector<std::string>& fields,
                  std::string& cause) {
  // The caller reuses the same vector for each record, so fields of the previous one must go
  // first.
  fields.clear();
  std::string field;
  std::size_t i = 0;
  while (true) {
    field.clear();
    if (i < line.size() && line[i] == '"') {
      ++i;
      while (true) {
        // Reaching the end of the text inside quotes is not an error yet, because a quoted field
        // may contain line ends. The limit max_line applies to each line read, not to the joined
        // record.
        if (i == line.size()) {
          // The quoted field holds a line end: the record goes on.
          std::string more;
          if (!scanner.read_line(more, max_line)) {
            cause = "a quoted field is not closed before the end of the file";
            return false;
          }
          // The line end belongs to the field's value, and it also goes into line so that i stays
          // a valid index. With 10 characters read, the line end lands at index 10 and the ++i
          // below moves to 11, where the new text starts.
          field += '\n';
          line += '\n';
          line += more;
          ++i;
          continue;
        }
        if (line[i] == '"') {
          // A doubled quote stands for one quote character, so "a""b" in quotes yields a"b; a
          // single quote closes the field.
          if (i + 1 < line.size() && line[i + 1] == '"') {
            field += '"';
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += line[i++];
      }
      if (i < line.size() && line[i] != ',') {
        cause = "a quoted field is followed by something other than a comma";
        return false;
      }
    } else {
      while (i < line.size() && line[i] != ',') {
        if (line[i] == '"') {
          cause = "a double quote inside a field that does not start with one";
          return false;
        }
        field += line[i++];
      }
    }
    fields.push_back(field);
    // The end is tested before the comma is passed, so a trailing comma still yields a last, empty
    // field: 7,1.5, gives three fields.
    if (i == line.size()) return true;
    ++i;  // the comma
  }
}

}  // namespace

HydrologyTable read_hydrology_table(const std::string& path) {
  TextScanner scanner(path);
  HydrologyTable table;
  table.path = path;
  // One entry more than there are codes, so that a code is its own index; entry 0 stays unfilled.
  table.by_unit.assign(static_cast<std::size_t>(max_land_units) + 1, TransmissivityBounds{});
  std::string line;
  std::vector<std::string> fields;
  std::string cause;
  bool header_seen = false;
  while (true) {
    // Taken before reading, since a record with quoted line ends moves the scanner on; messages
    // and the stored row then name the line where the record starts.
    const long at = scanner.line();
    if (!scanner.read_line(line, max_line)) break;
    // The mark has to go before the blank test and the header comparison, both of which would
    // otherwise see its three bytes as text.
    if (!header_seen && line.starts_with("\xEF\xBB\xBF")) line.erase(0, 3);
    if (line.find_first_not_of(" \t") == std::string::npos) continue;
    if (!split_record(scanner, line, fields, cause)) {
      throw Error::at_line(ErrorKind::format, path, at, 0, cause);
    }
    // The header is compared after its fields are split and rejoined, so quotes around its names
    // make no difference, while spaces or another letter case do.
    if (!header_seen) {
      std::string joined;
      for (std::size_t f = 0; f < fields.size(); ++f) joined += (f ? "," : "") + fields[f];
      if (joined != hydrology_header) {
        throw Error::at_line(ErrorKind::format, path, at, 0,
                             fmt::format("the header is {}, not {}", quote_text(line),
                                         hydrology_header));
      }
      header_seen = true;
      continue;
    }
    if (fields.size() != 3) {
      throw Error::at_line(ErrorKind::format, path, at, 0,
                           fmt::format("{} fields where the header names 3", fields.size()));
    }
    std::int32_t unit = 0;
    if (!parse_whole(fields[0], unit)) {
      throw Error::at_line(ErrorKind::format, path, at, 1,
                           fmt::format("the unit {} is not a whole number", quote_text(fields[0])));
    }
    // This check must precede the indexing of by_unit below.
    if (unit < 1 || unit > max_land_units) {
      throw Error::at_line(ErrorKind::limit, path, at, 1,
                           fmt::format("the unit {} is outside 1..{}", unit, max_land_units));
    }
    TransmissivityBounds& row = table.by_unit[static_cast<std::size_t>(unit)];
    // A non-zero line doubles as the mark that the unit has been filled.
    if (row.line != 0) {
      throw Error::at_line(ErrorKind::format, path, at, 1,
                           fmt::format("unit {} has a row already, on line {}", unit, row.line));
    }
    const char* names[] = {"transmissivity_min", "transmissivity_max"};
    double values[2] = {0.0, 0.0};
    for (int v = 0; v < 2; ++v) {
      if (!parse_real(fields[static_cast<std::size_t>(v) + 1], values[v])) {
        throw Error::at_line(
            ErrorKind::format, path, at, 0,
            fmt::format("{} {} of unit {} is not a finite decimal number (the point is the "
                        "decimal separator)",
                        names[v], quote_text(fields[static_cast<std::size_t>(v) + 1]), unit));
      }
    }
    // Stored only once both values have parsed.
    row = {values[0], values[1], at};
  }
  if (!header_seen) {
    throw Error(ErrorKind::format, path, "",
                fmt::format("the file is empty; it must start with the header {}",
                            hydrology_header));
  }
  return table;
}

}  // namespace talven
