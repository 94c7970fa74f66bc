#include "data/param_grid.h"

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"

namespace talven {

namespace {

constexpr const char* captions[parameter_count] = {
    "alpha parameter (slope spectrum)",
    "beta  parameter (slope spectrum)",
    "slope_min   (MIN slope gradient m/m)",
    "slope_max (MAX slope gradient m/m)",
    "c'min     (MIN choesion - kPa)",
    "c'max    (MAX choesion - kPa)",
    "phi'min (MIN angle of internal friction - (\u00b0))",
    "phi'max (MAX angle of internal friction - (\u00b0))",
    "Hmin   (MIN depth of landslides - m)",
    "Hmax (MAX depth of landslides - m)",
    "ru_min   (MIN pore pressure coeff.)",
    "ru_max (MAX pore pressure coeff.)",
    "gamma_min   (MIN unit weigth - kN/m^3)",
    "gamma_max  (MAX unit weigth - kN/m^3)",
    "Ddn* (average connectivity distance - m)",
    "Lr (average runout length- m)",
    "Mob (mobility parameter = Ddn/Lr)",
    "dt (Landslide annual frequency - years)",
};

double parameter_value(int column, int level, const land_unit_record& r, double ddn_cell) {
  switch (column) {
    case 0: return r.alpha;
    case 1: return r.beta;
    case 2: return r.slope_min;
    case 3: return r.slope_max;
    case 4: return r.cohesion_min;
    case 5: return r.cohesion_max;
    case 6: return r.friction_min;
    case 7: return r.friction_max;
    case 8: return r.depth_min;
    case 9: return r.depth_max;
    case 10: return r.ru_min;
    case 11: return r.ru_max;
    case 12: return r.unit_weight_min;
    case 13: return r.unit_weight_max;
    case 14: return r.mobility * r.runout_length;
    case 15: return r.runout_length;
    case 16: {
      if (level == 1) return r.mobility;
      double mob = ddn_cell / r.runout_length;
      if (mob > 20.0) mob = 20.0;
      return mob;
    }
    case 17: return r.return_period;
    default: return 0.0;
  }
}

}  // namespace

const char* parameter_caption(int column) {
  return column >= 0 && column < parameter_count ? captions[column] : "";
}

real_grid make_parameter_grid(int column, int level, const integer_grid& lus,
                              const real_grid* ddn, const LandUnitTable& table,
                              const std::string& lus_path, const std::string& ddn_path) {
  if (column < 0 || column >= parameter_count) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("parameter column {} is outside 0..{}", column, parameter_count - 1));
  }
  if (lus.header.cell_count() == 0) {
    throw Error(ErrorKind::format, lus_path, "",
                fmt::format("the land-unit map has no cells ({} rows, {} columns)",
                            lus.nrows(), lus.ncols()));
  }
  const bool uses_ddn = level == 2 || level == 3;
  if (uses_ddn) {
    if (ddn == nullptr) {
      throw Error(ErrorKind::usage, "", "",
                  fmt::format("simulation level {} needs the Ddn grid", level));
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
  const GridHeader& h = lus.header;
  const double nodata = static_cast<double>(h.nodata_value);
  const double ddn_nodata = uses_ddn ? static_cast<double>(ddn->header.nodata_value) : 0.0;
  const bool any_level = level >= 1 && level <= 3;

  auto pixel = [&](std::int32_t r, std::int32_t c) {
    const std::int32_t code = lus.at(r, c);
    bool has_data = any_level && code != h.nodata_value;
    const double ddn_cell = uses_ddn ? ddn->at(r, c) : 0.0;
    if (has_data && uses_ddn) has_data = ddn_cell != ddn_nodata;
    if (!has_data) return nodata;
    if (code < 1 || code > max_land_units) {
      throw Error::at_cell(ErrorKind::limit, lus_path, r, c,
                           fmt::format("land-unit code {} is outside 1..{}", code, max_land_units));
    }
    return parameter_value(column, level, table[code], ddn_cell);
  };

  for (std::int32_t r = 1; r <= h.nrows; ++r) {
    clear_arithmetic_flags();
    double* row = out.row_data(r);
    for (std::int32_t c = 1; c <= h.ncols; ++c) row[c - 1] = pixel(r, c);
    if (raised_arithmetic_flags() != 0) {
      // Find the first pixel of the row that raised it.
      for (std::int32_t c = 1; c <= h.ncols; ++c) {
        clear_arithmetic_flags();
        (void)pixel(r, c);
        if (const int flags = raised_arithmetic_flags(); flags != 0) {
          throw Error::at_cell(ErrorKind::arithmetic, lus_path, r, c,
                               fmt::format("{} in parameter '{}' of land unit {}",
                                           describe_arithmetic_flags(flags), captions[column],
                                           lus.at(r, c)));
        }
      }
    }
  }
  return out;
}

}  // namespace talven
