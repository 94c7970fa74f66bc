/*
 * Holds the constant tables that describe the fields of a land-unit record and the parameters a
 * map can show, with the lookups into them. A field can be reached by record position or by its
 * place in a table line; the second route first turns the place into a position and then uses the
 * first. Record access by position goes through the same table, using its member pointers. Lookups
 * are bounds-checked by std::array::at, which throws std::out_of_range for a bad index.
 */
#include "data/land_unit.h"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace talven {

namespace {

// As the bounds -any..any it leaves no finite value outside the range.
constexpr double any = std::numeric_limits<double>::infinity();
using R = land_unit_record;

// Entry k-1 must describe position k, because land_unit_field indexes by position without
// searching. The file order runs with the positions up to 14 and then skips slope_angle, so
// position 16 has file order 14. Entries with file order -1 are left out of file_positions.
constexpr std::array<LandUnitField, 21> fields = {{
    {"cohesion_min", 1, 0, "cohesion", "kPa", -any, any, &R::cohesion_min},
    {"cohesion_max", 2, 1, "cohesion", "kPa", -any, any, &R::cohesion_max},
    {"friction_min", 3, 2, "friction angle", "degrees", 0.0, 90.0, &R::friction_min},
    {"friction_max", 4, 3, "friction angle", "degrees", 0.0, 90.0, &R::friction_max},
    {"ru_min", 5, 4, "ru", "", 0.0, 1.0, &R::ru_min},
    {"ru_max", 6, 5, "ru", "", 0.0, 1.0, &R::ru_max},
    {"depth_min", 7, 6, "depth", "m", -any, any, &R::depth_min},
    {"depth_max", 8, 7, "depth", "m", -any, any, &R::depth_max},
    {"unit_weight_min", 9, 8, "unit weight", "kN/m^3", -any, any, &R::unit_weight_min},
    {"unit_weight_max", 10, 9, "unit weight", "kN/m^3", -any, any, &R::unit_weight_max},
    {"slope_min", 11, 10, "slope gradient", "m/m", -any, any, &R::slope_min},
    {"slope_max", 12, 11, "slope gradient", "m/m", -any, any, &R::slope_max},
    {"alpha", 13, 12, "", "", -any, any, &R::alpha},
    {"beta", 14, 13, "", "", -any, any, &R::beta},
    {"slope_angle", 15, -1, "", "degrees", -any, any, &R::slope_angle},
    {"runout_length", 16, 14, "", "m", -any, any, &R::runout_length},
    {"mobility", 17, 15, "", "", -any, any, &R::mobility},
    {"return_period", 18, 16, "", "years", -any, any, &R::return_period},
    {"psi", 19, -1, "", "", -any, any, &R::psi},
    {"sdrl", 20, -1, "", "", -any, any, &R::sdrl},
    {"ssy", 21, -1, "", "Mg/ha/yr", -any, any, &R::ssy},
}};

// The order is the list index that callers use, so connectivity_parameter (14) and
// mobility_parameter (16) must keep pointing at the two entries with position 0. Those have no
// field behind them: passing their position to land_unit_field throws.
constexpr std::array<MapParameter, map_parameter_count> parameters = {{
    {"alpha parameter (slope spectrum)", "Alpha parameter (slope spectrum) (-)", "Alpha (-)", 13},
    {"beta  parameter (slope spectrum)", "Beta  parameter (slope spectrum) (-)", "Beta (-)", 14},
    {"slope_min   (MIN slope gradient m/m)", "slope_min   (MIN slope gradient m/m)",
     "slope_min (m/m)", 11},
    {"slope_max (MAX slope gradient m/m)", "Slope_max   (MAX slope gradient m/m)",
     "Slope_max (m/m)", 12},
    {"c'min     (MIN choesion - kPa)", "c'min     (MIN choesion - kPa)", "c'min (kPa)", 1},
    {"c'max    (MAX choesion - kPa)", "c'max    (MAX choesion - kPa)", "c'max (kPa)", 2},
    {"phi'min (MIN angle of internal friction - (\u00b0))",
     "phi'min (MIN angle of internal friction - (deg)) ", "phi'min (deg)", 3},
    {"phi'max (MAX angle of internal friction - (\u00b0))",
     "phi'max (MAX angle of internal friction - (deg))", "phi'max (deg)", 4},
    {"Hmin   (MIN depth of landslides - m)", "Hmin   (MIN depth of landslides - m)", "Hmin (m)", 7},
    {"Hmax (MAX depth of landslides - m)", "Hmax (MAX depth of landslides - m)", "Hmax (m)", 8},
    {"ru_min   (MIN pore pressure coeff.)", "ru_min (MIN pore pressure coeff.)", "ru_min", 5},
    {"ru_max (MAX pore pressure coeff.)", "ru_max (MAX pore pressure coeff.)", "ru_max", 6},
    {"gamma_min   (MIN unit weigth - kN/m^3)", "gamma_min (MIN unit weigth - kN/m^3)",
     "gamma_min (kN/m^3)", 9},
    {"gamma_max  (MAX unit weigth - kN/m^3)", "gamma_max  (MAX unit weigth - kN/m^3)",
     "gamma_max (kN/m^3)", 10},
    {"Ddn* (average connectivity distance - m)",
     "Ddn* (Computed average connectivity distance - m)", "Ddn*(m)", 0},
    {"Lr (average runout length- m)", "Lr (average runout length- m)", "Lr (m)", 16},
    {"Mob (mobility parameter = Ddn/Lr)", "Mob (mobility parameter = Ddn/Lr)", "Mob", 0},
    {"dt (Landslide annual frequency - years)", "dt (Landslide annual frequency - years) ",
     "dt (years)", 18},
}};

// Inverts file_order at compile time, so the table above stays the one place to edit; for example,
// runout_length sets entry 14 to 16. The file orders must cover 0..16 without gaps or repeats: a
// skipped one would leave a 0 here, which is no record position.
constexpr std::array<int, table_record_values> file_positions = [] {
  std::array<int, table_record_values> out{};
  for (const LandUnitField& f : fields) {
    if (f.file_order >= 0) out[static_cast<std::size_t>(f.file_order)] = f.position;
  }
  return out;
}();

}  // namespace

// Position 0 becomes -1, which the cast turns into a huge index, so at() rejects it just as it
// does 22.
const LandUnitField& land_unit_field(int position) {
  return fields.at(static_cast<std::size_t>(position - 1));
}

// For n = 14 the position is 16, which gives the field runout_length.
const LandUnitField& table_field(int n) {
  return land_unit_field(file_positions.at(static_cast<std::size_t>(n)));
}

const MapParameter& map_parameter(int index) {
  return parameters.at(static_cast<std::size_t>(index));
}

// Applies the field's member pointer to this record, so assigning to the result changes the record
// itself; the const overload returns a copy of the value.
double& land_unit_record::at_position(int position) {
  return this->*land_unit_field(position).member;
}

double land_unit_record::at_position(int position) const {
  return this->*land_unit_field(position).member;
}

int table_value_position(int n) { return file_positions.at(static_cast<std::size_t>(n)); }

// Both record() overloads call this before computing the index code - 1, while operator[] does
// not. The Error names no file, as only the code is known here.
void LandUnitTable::check_code(std::int32_t code) {
  if (code < 1 || code > max_land_units) {
    throw Error(ErrorKind::limit, "", "",
                fmt::format("land-unit code {} is outside 1..{}", code, max_land_units));
  }
}

}  // namespace talven
