// talven-l param-grid: one table column spread over the land-unit map.
#include <algorithm>
#include <cctype>
#include <memory>
#include <optional>
#include <ostream>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "data/error.h"
#include "data/georef.h"
#include "data/output_files.h"
#include "data/param_grid.h"
#include "data/paths.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "data/table_io.h"
#include "monitor/run_driver.h"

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
    refuse_outputs_that_are_inputs(
        {{"--lus", options->lus}, {"--table", options->table}, {"--ddn", options->ddn}},
        {options->out, prj_path_beside(options->out)});
    // The maps are read and the grid written in bands of rows, so a map of
    // any size takes little memory.
    RasterRowSource<std::int32_t> lus_rows(open_raster(options->lus, CellType::integer));
    RasterSource* const lus = &lus_rows.raster();
    LandUnitTable table;
    read_land_unit_table(options->table, table);
    const GridHeader& h = lus->header();
    if (h.cell_count() == 0) {
      throw Error(ErrorKind::format, options->lus, "",
                  fmt::format("the land-unit map has no cells ({} rows, {} columns)", h.nrows,
                              h.ncols));
    }
    std::unique_ptr<RasterRowSource<double>> ddn_source;
    if (!options->ddn.empty()) {
      ddn_source =
          std::make_unique<RasterRowSource<double>>(open_raster(options->ddn, CellType::real));
    }
    RasterSource* const ddn = ddn_source ? &ddn_source->raster() : nullptr;
    const std::optional<Level> chosen = level_from_number(level);
    const bool reads_ddn = chosen && talven::uses_ddn(*chosen);
    // Maps in degrees are refused as run refuses them.
    std::vector<Problem> degrees;
    if (auto p = geographic_problem(lus->path(), lus->georef(), "the land-unit map")) {
      degrees.push_back(*p);
    }
    if (reads_ddn) {
      if (auto p = geographic_problem(ddn->path(), ddn->georef(), "the Ddn grid")) {
        degrees.push_back(*p);
      }
    }
    throw_errors(degrees);
    // Errors only: an ESRI ASCII grid with a corner of its own is paired by
    // row and column.
    auto check_ddn = [&] { throw_errors(check_pairing(lus_rows, *ddn_source, "Ddn")); };
    // A .tif name gives a GeoTIFF; anything else an ESRI ASCII grid. Either
    // lies where the LUS map lies (a .prj beside an ASCII grid).
    const std::string name = file_name_of(options->out);
    const auto dot = name.rfind('.');
    std::string extension = dot == std::string::npos ? "" : name.substr(dot);
    for (char& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const RasterFormat format =
        extension == ".tif" || extension == ".tiff" ? RasterFormat::gtiff : RasterFormat::asc;
    // Pixels without data get a code no parameter value takes (none is
    // negative), chosen as run chooses the code of its outputs.
    GridHeader out_header = h;
    out_header.nodata_value = output_nodata_code(h.nodata_value, format == RasterFormat::gtiff);
    const auto sink = RasterSink::create(options->out, format, out_header, lus->georef());
    const std::int32_t band =
        std::max<std::int32_t>(1, static_cast<std::int32_t>((1 << 20) / std::max(h.ncols, 1)));
    std::vector<std::int32_t> codes;
    std::vector<double> ddn_rows;
    std::vector<double> values;
    for (std::int32_t first = 1; first <= h.nrows; first += band) {
      const std::int32_t rows = std::min(band, h.nrows - first + 1);
      const std::size_t n = static_cast<std::size_t>(rows) * static_cast<std::size_t>(h.ncols);
      codes.resize(n);
      values.resize(n);
      lus->read_rows(first, rows, codes.data());
      // The map's first rows are read before the Ddn grid is compared with
      // it, so that a broken map is named first.
      if (first == 1 && reads_ddn) check_ddn();
      if (reads_ddn) {
        ddn_rows.resize(n);
        ddn->read_rows(first, rows, ddn_rows.data());
      }
      parameter_rows(column, chosen,
                     ParameterRows{first, rows, h.ncols, codes.data(),
                                   reads_ddn ? ddn_rows.data() : nullptr, h.nodata_value,
                                   reads_ddn ? ddn->header().nodata_value : 0,
                                   out_header.nodata_value},
                     table, options->lus, values.data());
      sink->write_rows(first, rows, values.data());
    }
    sink->commit();
    io.out << "param-grid: wrote " << options->out << " (" << parameter_caption(column) << ", "
           << h.nrows << " rows x " << h.ncols << " columns)\n";
    return 0;
  };
}

}  // namespace talven::cli
