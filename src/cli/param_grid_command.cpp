// talven-l param-grid: one table column spread over the land-unit map.
#include <memory>
#include <ostream>

#include <CLI/CLI.hpp>

#include "cli/commands.h"
#include "data/error.h"
#include "data/grid_io.h"
#include "data/georef.h"
#include "data/param_grid.h"
#include "data/raster_sink.h"
#include "data/table_io.h"

namespace talven::cli {

namespace {
struct ParamGridOptions {
  std::string level;
  std::string lus;
  std::string table;
  std::string ddn;
  std::string column;
  std::string out;
};
}  // namespace

Action add_param_grid_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<ParamGridOptions>();
  CLI::App* sub = app.add_subcommand(
      "param-grid", "Write one column of the parameter table spread over the land-unit map");
  sub->add_option("--level", options->level, "Simulation level 0..3")->required();
  sub->add_option("--lus", options->lus, "Land-unit (LUS) grid file")->required();
  sub->add_option("--table", options->table, "Land-unit parameter table file")->required();
  sub->add_option("--ddn", options->ddn, "Ddn grid file (levels 2 and 3)");
  sub->add_option("--column", options->column, "Parameter index 0..17")->required();
  sub->add_option("--out", options->out, "Grid file to write")->required();

  return [options, &io = io]() {
    const int level = static_cast<int>(parse_integer_option("--level", options->level, 0, 3));
    const int column =
        static_cast<int>(parse_integer_option("--column", options->column, 0, parameter_count - 1));
    const bool uses_ddn = level == 2 || level == 3;
    if (uses_ddn && options->ddn.empty()) {
      throw Error(ErrorKind::usage, "", "", "--ddn is needed at levels 2 and 3");
    }
    const integer_grid lus = read_integer_grid(options->lus);
    LandUnitTable table;
    read_land_unit_table(options->table, table);
    real_grid ddn;
    if (!options->ddn.empty()) ddn = read_real_grid(options->ddn);
    const real_grid grid = make_parameter_grid(column, level, lus, uses_ddn ? &ddn : nullptr,
                                               table, options->lus, options->ddn);
    // The grid lies where the LUS map lies: a .prj beside the map gives one
    // beside the output.
    GeoReference georef;
    georef.crs_wkt = read_prj_beside(options->lus);
    const auto sink = RasterSink::create(options->out, RasterFormat::asc, grid.header, georef);
    sink->write_rows(1, grid.nrows(), grid.cells.data());
    sink->commit();
    io.out << "param-grid: wrote " << options->out << " (" << parameter_caption(column) << ", "
           << grid.nrows() << " rows x " << grid.ncols() << " columns)\n";
    return 0;
  };
}

}  // namespace talven::cli
