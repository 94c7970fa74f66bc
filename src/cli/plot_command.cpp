// talven-l plot: a map drawn by gnuplot into a PNG file, waiting for it.
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "data/error.h"
#include "data/paths.h"
#include "data/param_grid.h"
#include "data/raster_source.h"
#include "plot/plotgraph.h"

namespace talven::cli {

namespace {

struct PlotOptions {
  std::string map;
  std::string grid;
  std::string column;
  std::string png;
  std::string work_dir;
};

struct MapName {
  const char* name;
  MapKind kind;
};
constexpr MapName map_names[] = {
    {"lus", MapKind::lus},   {"ddn", MapKind::ddn},   {"slope", MapKind::slope},
    {"psi", MapKind::psi},   {"sdrl", MapKind::sdrl}, {"ssy", MapKind::ssy},
    {"idl", MapKind::idl},   {"param", MapKind::param},
};

// Terminal code of the PNG file.
constexpr std::int32_t png_terminal = 4;


}  // namespace

Action add_plot_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<PlotOptions>();
  CLI::App* sub = app.add_subcommand("plot", "Draw a map with gnuplot into a PNG file");
  sub->add_option("--map", options->map, "lus|ddn|slope|psi|sdrl|ssy|idl|param")->required();
  sub->add_option("--grid", options->grid,
                  "Grid file of the map, ESRI ASCII or any raster GDAL reads; FILE#N for band N "
                  "(for param: a grid written by param-grid)")
      ->required();
  sub->add_option("--column", options->column, "Parameter index 0..17 (param maps only)");
  sub->add_option("--png", options->png, "PNG file to write (1024 x 768)")->required();
  sub->add_option("--work-dir", options->work_dir,
                  "Directory for the matrix and script files (default: the grid's directory)");

  return [options, &io = io]() {
    const MapName* chosen = nullptr;
    for (const MapName& m : map_names) {
      if (options->map == m.name) chosen = &m;
    }
    if (chosen == nullptr) {
      throw Error(ErrorKind::usage, "", "",
                  fmt::format("--map '{}' is not one of lus, ddn, slope, psi, sdrl, ssy, idl, "
                              "param",
                              quote_text(options->map)));
    }
    int column = 0;
    if (chosen->kind == MapKind::param) {
      if (options->column.empty()) {
        throw Error(ErrorKind::usage, "", "", "--column is needed with --map param");
      }
      column = static_cast<int>(
          parse_integer_option("--column", options->column, 0, parameter_count - 1));
    } else if (!options->column.empty()) {
      throw Error(ErrorKind::usage, "", "", "--column is only used with --map param");
    }
    if (options->png.empty()) throw Error(ErrorKind::usage, "", "", "--png needs a file name");

    // The plotter changes into the work directory, so it gets the output
    // file as a full path.
    const std::string png = std::filesystem::absolute(options->png).lexically_normal().string();
    const std::string work_dir =
        options->work_dir.empty() ? directory_of(options->grid) : options->work_dir;

    // Any raster GDAL reads (band N as FILE#N); ESRI ASCII grids by our own
    // reader, within the 4000 x 4000 limit of the plots.
    OpenOptions open_options;
    open_options.limit_4000 = true;
    integer_grid lus;
    real_grid grid;
    if (chosen->kind == MapKind::lus) {
      lus = read_integer_raster(options->grid, open_options);
    } else {
      grid = read_real_raster(options->grid, open_options);
    }
    const GridHeader& h = chosen->kind == MapKind::lus ? lus.header : grid.header;
    if (h.cell_count() == 0) {
      throw Error(ErrorKind::format, options->grid, "",
                  fmt::format("the grid has no cells ({} rows, {} columns): there is no map to draw",
                              h.nrows, h.ncols));
    }
    gnuplot plot =
        write_plot_files(work_dir, png_terminal, chosen->kind, column, &lus, &grid, png);
    plot.run_to_completion();
    struct stat st {};
    if (::stat(png.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
      throw Error(ErrorKind::plotter, png, "",
                  "the plotter ended without error but wrote no picture");
    }
    io.out << "plot: wrote " << png << " (" << chosen->name << " map, script "
           << plot.script_path() << ")\n";
    return 0;
  };
}

}  // namespace talven::cli
