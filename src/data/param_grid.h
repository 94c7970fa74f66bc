// Spreading one column of the land-unit table over the land-unit map.
#pragma once

#include <optional>
#include <string>

#include "data/grid.h"
#include "data/land_unit.h"
#include "data/run_level.h"

namespace talven {

//! Number of mappable parameters (list indices 0..17).
inline constexpr int parameter_count = map_parameter_count;

//! Caption of a parameter in the list of mappable parameters.
const char* parameter_caption(int column);

//! Rows of the maps a parameter grid is made from: the land-unit codes and
//! (levels 2 and 3) the Ddn cells, row after row.
struct ParameterRows {
  std::int32_t first_row;  //!< map row (from 1) of the first row, for messages
  std::int32_t rows;
  std::int32_t ncols;
  const std::int32_t* lus;
  const double* ddn;  //!< null where the level does not read it
  std::int32_t lus_nodata;
  std::int32_t ddn_nodata;
  std::int32_t out_nodata;  //!< the value of pixels without data (output_nodata_code)
};

//! The parameter values of a band of rows into out (rows x ncols), by the
//! rules of make_parameter_grid.
void parameter_rows(int column, std::optional<Level> level, const ParameterRows& in,
                    const LandUnitTable& table, const std::string& lus_path, double* out);

//! Builds the parameter grid of a column (list index 0..17) at a simulation
//! level (none: every pixel no-data): the header of the LUS map with the
//! no-data code output_nodata_code(the map's code), each pixel with data the
//! value of its land unit, every other pixel that no-data code. At levels 2 and 3 a
//! pixel with Ddn no-data has no data and column 16 is the pixel's Ddn / Lr
//! capped at 20, so the Ddn grid must match the LUS rows and columns; at
//! other levels ddn may be null. A land-unit code outside 1..1000 in a pixel
//! with data, a Ddn grid of another shape and an arithmetic error (a runout
//! length of 0 in column 16) are Errors naming the cell; lus_path and
//! ddn_path only serve the messages.
real_grid make_parameter_grid(int column, std::optional<Level> level, const integer_grid& lus,
                              const real_grid* ddn, const LandUnitTable& table,
                              const std::string& lus_path = {}, const std::string& ddn_path = {});

//! The same for a level given as a number (0 or anything outside 1..3:
//! every pixel no-data), as the command line and the dialogs give it.
inline real_grid make_parameter_grid(int column, int level_number, const integer_grid& lus,
                                     const real_grid* ddn, const LandUnitTable& table,
                                     const std::string& lus_path = {},
                                     const std::string& ddn_path = {}) {
  return make_parameter_grid(column, level_from_number(level_number), lus, ddn, table, lus_path,
                             ddn_path);
}

}  // namespace talven
