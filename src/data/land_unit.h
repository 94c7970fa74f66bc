// Land-unit records and the table of them, indexed by land-unit code.
#pragma once

#include <cstdint>
#include <vector>

#include "data/error.h"

namespace talven {

//! Largest land-unit code, and the capacity of the table.
inline constexpr std::int32_t max_land_units = 1000;

//! One land unit: 17 parameters from the table file (positions 1-14 and
//! 16-18), the engine's slope-angle scratch field (15) and its results (19-21).
struct land_unit_record {
  double cohesion_min = 0.0;     // 1  kPa
  double cohesion_max = 0.0;     // 2  kPa
  double friction_min = 0.0;     // 3  degrees
  double friction_max = 0.0;     // 4  degrees
  double ru_min = 0.0;           // 5
  double ru_max = 0.0;           // 6
  double depth_min = 0.0;        // 7  m
  double depth_max = 0.0;        // 8  m
  double unit_weight_min = 0.0;  // 9  kN/m^3
  double unit_weight_max = 0.0;  // 10 kN/m^3
  double slope_min = 0.0;        // 11 m/m
  double slope_max = 0.0;        // 12 m/m
  double alpha = 0.0;            // 13
  double beta = 0.0;             // 14
  double slope_angle = 0.0;      // 15 degrees, written by the engine
  double runout_length = 0.0;    // 16 m
  double mobility = 0.0;         // 17
  double return_period = 0.0;    // 18 years
  double psi = 0.0;              // 19 result
  double sdrl = 0.0;             // 20 result
  double ssy = 0.0;              // 21 result

  //! The field at a record position 1..21.
  double& at_position(int position);
  double at_position(int position) const;
};

//! Number of values of one record in the table file (every position but 15).
inline constexpr int table_record_values = 17;
//! Record position of the n-th value (0-based) of a record in the table file.
int table_value_position(int n);

//! What the program knows of one field of a land-unit record: the one
//! source of its position, place in the table file, name, quantity, unit
//! and sensible range, read by the table reader, the checks and the maps.
struct LandUnitField {
  const char* name;      //!< "cohesion_min": the name in messages
  int position;          //!< record position 1..21
  int file_order;        //!< 0-based place in a table line; -1 when not read from the file
  const char* quantity;  //!< "cohesion": the minimum and maximum of a range share it
  const char* unit;      //!< "kPa"; "" for a ratio
  double low;            //!< the sensible range: a value outside it is a warning
  double high;           //!< (-inf..inf when any value is sensible)
  double land_unit_record::*member;
};

//! The 21 fields by record position (entry k-1 is position k).
const LandUnitField& land_unit_field(int position);
//! The field of the n-th value (0-based) of a table line.
const LandUnitField& table_field(int n);

//! One of the parameters a map can show (the list of the view-maps dialog
//! and of param-grid --column), by list index 0..17: a field of the record,
//! or a value computed from the record (and the pixel's Ddn).
struct MapParameter {
  const char* caption;     //!< the list's caption
  const char* plot_title;  //!< the title of its map
  const char* plot_label;  //!< the colour-bar label of its map
  int position;            //!< record position of the field; 0 when computed
};
inline constexpr int map_parameter_count = 18;
const MapParameter& map_parameter(int index);
//! List indices of the two computed parameters.
inline constexpr int connectivity_parameter = 14;  //!< Ddn* = mobility x runout length
inline constexpr int mobility_parameter = 16;      //!< level I mobility, else Ddn / Lr

//! The land-unit table: records 1..1000 addressed by land-unit code, all
//! fields zero until a table load or a run writes them, and the number of
//! records of the last table load that completed.
class LandUnitTable {
 public:
  LandUnitTable() : records_(max_land_units) {}

  //! Record of a land-unit code 1..1000; outside that range an Error (limit).
  land_unit_record& record(std::int32_t code) {
    check_code(code);
    return records_[static_cast<std::size_t>(code - 1)];
  }
  const land_unit_record& record(std::int32_t code) const {
    check_code(code);
    return records_[static_cast<std::size_t>(code - 1)];
  }
  //! Unchecked access for loops that have checked the code already.
  land_unit_record& operator[](std::int32_t code) {
    return records_[static_cast<std::size_t>(code - 1)];
  }
  const land_unit_record& operator[](std::int32_t code) const {
    return records_[static_cast<std::size_t>(code - 1)];
  }

  std::int32_t count = 0;  //!< land_unit_count

 private:
  static void check_code(std::int32_t code);
  std::vector<land_unit_record> records_;
};

}  // namespace talven
