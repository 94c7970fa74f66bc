#include "data/land_unit.h"

#include <array>

#include <fmt/format.h>

namespace talven {

namespace {
using Field = double land_unit_record::*;
constexpr std::array<Field, 21> fields = {
    &land_unit_record::cohesion_min,    &land_unit_record::cohesion_max,
    &land_unit_record::friction_min,    &land_unit_record::friction_max,
    &land_unit_record::ru_min,          &land_unit_record::ru_max,
    &land_unit_record::depth_min,       &land_unit_record::depth_max,
    &land_unit_record::unit_weight_min, &land_unit_record::unit_weight_max,
    &land_unit_record::slope_min,       &land_unit_record::slope_max,
    &land_unit_record::alpha,           &land_unit_record::beta,
    &land_unit_record::slope_angle,     &land_unit_record::runout_length,
    &land_unit_record::mobility,        &land_unit_record::return_period,
    &land_unit_record::psi,             &land_unit_record::sdrl,
    &land_unit_record::ssy,
};
}  // namespace

double& land_unit_record::at_position(int position) {
  return this->*fields.at(static_cast<std::size_t>(position - 1));
}

double land_unit_record::at_position(int position) const {
  return this->*fields.at(static_cast<std::size_t>(position - 1));
}

int table_value_position(int n) { return n < 14 ? n + 1 : n + 2; }

void LandUnitTable::check_code(std::int32_t code) {
  if (code < 1 || code > max_land_units) {
    throw Error(ErrorKind::limit, "", "",
                fmt::format("land-unit code {} is outside 1..{}", code, max_land_units));
  }
}

}  // namespace talven
