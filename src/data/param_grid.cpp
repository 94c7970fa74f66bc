/*
 * Fills a grid with one parameter of the land unit found in each cell. make_parameter_grid checks
 * the column, the map size and the Ddn grid, prepares the output header and passes the whole map
 * as one band to parameter_rows, which can equally be given part of a map. There each pixel
 * becomes no-data or the result of parameter_value, which names a failure through a pointer so
 * that the caller can report the cell. After each row the floating-point flags are read, and a
 * raised flag leads to a second pass over that row.
 */
#include "data/param_grid.h"

#include <cmath>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"

namespace talven {

namespace {

// The value of a parameter for a pixel: a field of the record, or at the
// computed indices Ddn* and the mobility. An arithmetic error (a runout
// length of 0, a quotient or product beyond the doubles) is reported by an
// explicit test of the divisor and of the result, which no optimiser can
// move; the floating-point flags are only a second line.
double parameter_value(int column, std::optional<Level> level, const land_unit_record& r,
                       double ddn_cell, const char*& failure) {
  const MapParameter& p = map_parameter(column);
  if (p.position != 0) return r.at_position(p.position);
  if (column == connectivity_parameter) {
    const double v = r.mobility * r.runout_length;
    if (!std::isfinite(v)) failure = "overflow";
    return v;
  }
  if (level == Level::one) return r.mobility;
  // Tested before the division, so that it raises no flag: 0 / 0 is reported as an invalid
  // operation, 5 / 0 as division by zero.
  if (r.runout_length == 0.0) {
    failure = ddn_cell == 0.0 ? "invalid operation" : "division by zero";
    return 0.0;
  }
  double mob = ddn_cell / r.runout_length;
  // The finite test must precede the cap, which would turn an infinite quotient into 20 and hide
  // the overflow. Otherwise 5 / 2 gives 2.5 and 90 / 3 gives 20.
  if (!std::isfinite(mob)) failure = "overflow";
  if (mob > 20.0) mob = 20.0;
  return mob;
}

}  // namespace

void parameter_rows(int column, std::optional<Level> level, const ParameterRows& in,
                    const LandUnitTable& table, const std::string& lus_path, double* out) {
  const double nodata = static_cast<double>(in.out_nodata);
  const double ddn_nodata = static_cast<double>(in.ddn_nodata);
  const bool reads_ddn = in.ddn != nullptr && level && uses_ddn(*level);
  const bool any_level = level.has_value();
  const std::size_t ncols = static_cast<std::size_t>(in.ncols);

  auto pixel = [&](std::size_t i, std::int32_t r, std::int32_t c) {
    const std::int32_t code = in.lus[i];
    bool has_data = any_level && code != in.lus_nodata;
    const double ddn_cell = reads_ddn ? in.ddn[i] : 0.0;
    if (has_data && reads_ddn) has_data = ddn_cell != ddn_nodata;
    // No-data is settled before the range test, so a code outside the range passes in a pixel
    // without data. The range test then guards the table index.
    if (!has_data) return nodata;
    if (code < 1 || code > max_land_units) {
      throw Error::at_cell(ErrorKind::limit, lus_path, r, c,
                           fmt::format("land-unit code {} is outside 1..{}", code, max_land_units));
    }
    const char* failure = nullptr;
    const double value = parameter_value(column, level, table[code], ddn_cell, failure);
    if (failure != nullptr) {
      throw Error::at_cell(ErrorKind::arithmetic, lus_path, r, c,
                           fmt::format("{} in parameter '{}' of land unit {}", failure,
                                       map_parameter(column).caption, code));
    }
    return value;
  };

  for (std::int32_t k = 0; k < in.rows; ++k) {
    const std::int32_t r = in.first_row + k;
    // Widened before multiplying: with 50000 columns, k = 50000 starts at 2500000000, beyond a
    // signed 32-bit integer.
    const std::size_t first = static_cast<std::size_t>(k) * ncols;
    // Cleared for each row, so that flags left from before are not blamed on this one.
    clear_arithmetic_flags();
    for (std::int32_t c = 1; c <= in.ncols; ++c) {
      out[first + static_cast<std::size_t>(c - 1)] = pixel(first + static_cast<std::size_t>(c - 1), r, c);
    }
    if (raised_arithmetic_flags() != 0) {
      // A flag no explicit test caught: find the first pixel that raised it.
      for (std::int32_t c = 1; c <= in.ncols; ++c) {
        const std::size_t i = first + static_cast<std::size_t>(c - 1);
        // pixel depends only on its inputs, so running it alone shows whether it raises a flag. If
        // none does, the row stands as computed.
        clear_arithmetic_flags();
        (void)pixel(i, r, c);
        if (const int flags = raised_arithmetic_flags(); flags != 0) {
          throw Error::at_cell(ErrorKind::arithmetic, lus_path, r, c,
                               fmt::format("{} in parameter '{}' of land unit {}",
                                           describe_arithmetic_flags(flags),
                                           map_parameter(column).caption, in.lus[i]));
        }
      }
    }
  }
}

const char* parameter_caption(int column) {
  return column >= 0 && column < parameter_count ? map_parameter(column).caption : "";
}

real_grid make_parameter_grid(int column, std::optional<Level> level, const integer_grid& lus,
                              const real_grid* ddn, const LandUnitTable& table,
                              const std::string& lus_path, const std::string& ddn_path) {
  // parameter_rows passes the column on untested, so its range is settled here.
  if (column < 0 || column >= parameter_count) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("parameter column {} is outside 0..{}", column, parameter_count - 1));
  }
  if (lus.header.cell_count() == 0) {
    throw Error(ErrorKind::format, lus_path, "",
                fmt::format("the land-unit map has no cells ({} rows, {} columns)",
                            lus.nrows(), lus.ncols()));
  }
  const bool reads_ddn = level && uses_ddn(*level);
  if (reads_ddn) {
    if (ddn == nullptr) {
      throw Error(ErrorKind::usage, "", "",
                  fmt::format("simulation level {} needs the Ddn grid", number_of(*level)));
    }
    if (!ddn->header.same_shape(lus.header)) {
      throw Error(ErrorKind::geometry, ddn_path, "",
                  fmt::format("the Ddn grid has {} rows and {} columns, the land-unit map {} rows "
                              "and {} columns",
                              ddn->nrows(), ddn->ncols(), lus.nrows(), lus.ncols()));
    }
  }
  real_grid out;
  copy_grid_header(lus, out);
  out.header.nodata_value = output_nodata_code(lus.header.nodata_value);
  const std::int32_t ddn_nodata = reads_ddn ? ddn->header.nodata_value : 0;
  // Starting at row 1 makes the rows named in errors those of the map. parameter_rows writes
  // through a bare pointer, so out.cells must have its full size before the call.
  parameter_rows(column, level, ParameterRows{1, lus.nrows(), lus.ncols(), lus.cells.data(),
                                              reads_ddn ? ddn->cells.data() : nullptr,
                                              lus.header.nodata_value, ddn_nodata,
                                              out.header.nodata_value},
                 table, lus_path, out.cells.data());
  return out;
}

}  // namespace talven
