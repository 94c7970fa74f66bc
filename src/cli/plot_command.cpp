// talven-l plot: a map drawn into a PNG file, by our own painting (any
// grid size, read in bands) or by gnuplot (its pictures as the desktop
// program shows them).
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <ostream>
#include <string>
#include <system_error>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "data/error.h"
#include "data/output_files.h"
#include "data/paths.h"
#include "data/param_grid.h"
#include "data/raster_source.h"
#include "data/text_file.h"
#include "plot/map_picture.h"
#include "plot/plotgraph.h"

namespace talven::cli {

namespace {

// Option values as typed. The parser fills them in, and the action checks and converts them, so a
// bad number is reported in the program's own words.
struct PlotOptions {
  std::string map;
  std::string grid;
  std::string column;
  std::string png;
  std::string work_dir;
  std::string plotter = "internal";
  std::string width;
};

struct MapName {
  const char* name;
  MapKind kind;
};
// The words --map accepts, each with its kind. A name added here must also be added to the
// option's help and to the error text, which spell the list out.
constexpr MapName map_names[] = {
    {"lus", MapKind::lus},   {"ddn", MapKind::ddn},   {"slope", MapKind::slope},
    {"psi", MapKind::psi},   {"sdrl", MapKind::sdrl}, {"ssy", MapKind::ssy},
    {"idl", MapKind::idl},   {"param", MapKind::param},
};

// Terminal code of the PNG file.
constexpr std::int32_t png_terminal = 4;

// A folder of this process alone for the plotter's matrix, script and
// picture, made under `base` and removed with everything in it when the
// object goes, whether the plot succeeded, failed or was stopped.
class PrivateFolder {
 public:
  explicit PrivateFolder(const std::string& base) {
    // The host name and process number tell whose folder it is; mkdtemp replaces the six X's to
    // make the name unique.
    std::string pattern = join_path(base, fmt::format("talven-plot-{}-{}-XXXXXX",
                                                       temporary_host_name(), ::getpid()));
    // mkdtemp writes the final name into its argument, so it needs a writable buffer with a
    // closing zero.
    std::vector<char> name(pattern.begin(), pattern.end());
    name.push_back('\0');
    if (::mkdtemp(name.data()) == nullptr) {
      // Saved at once, because later calls may change errno.
      const int e = errno;
      throw Error(ErrorKind::file_io, base, "",
                  fmt::format("cannot make a private folder for the plotter's files here: {}",
                              std::strerror(e)));
    }
    path_ = name.data();
  }
  ~PrivateFolder() {
    // With an error code remove_all reports failure instead of throwing, so clean-up does not hide
    // the error that may be ending the plot.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  // A copy's destructor would remove the folder while the original still used it.
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// A file that cannot be opened leaves the stream failed without reaching its end, and that is
// thrown as an error.
std::string file_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.good() && !in.eof()) {
    throw Error(ErrorKind::file_io, path, "", "cannot read the plotter's picture");
  }
  return bytes;
}

// A TMPDIR that is set but empty counts as unset.
std::string temporary_base() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? std::string(tmp) : std::string("/tmp");
}

// gnuplot draws into the private folder; the picture then replaces the
// target whole, as every output does.
std::string draw_with_gnuplot(const PlotOptions& o, MapKind kind, int column) {
  // Any raster GDAL reads (band N as FILE#N); ESRI ASCII grids by our own
  // reader, within the 4000 x 4000 limit of the plots.
  OpenOptions open_options;
  open_options.limit_4000 = true;
  open_options.sha256 = false;
  integer_grid lus;
  real_grid grid;
  // Only one of the two grids is loaded, since land units are whole-number codes and the other
  // maps are real values. Both are passed on below, the unused one still empty.
  if (kind == MapKind::lus) {
    lus = read_integer_raster(o.grid, open_options);
  } else {
    grid = read_real_raster(o.grid, open_options);
  }
  const GridHeader& h = kind == MapKind::lus ? lus.header : grid.header;
  if (h.cell_count() == 0) {
    throw Error(ErrorKind::format, o.grid, "",
                fmt::format("the grid has no cells ({} rows, {} columns): there is no map to draw",
                            h.nrows, h.ncols));
  }
  // Made only after the grid was read and found to have cells, so a bad grid creates no folder. It
  // must stay in scope until the picture has been read.
  const PrivateFolder folder(o.work_dir.empty() ? temporary_base() : o.work_dir);
  // The plotter changes into its own directory: every path it gets is whole.
  const std::string work = std::filesystem::absolute(folder.path()).lexically_normal().string();
  const std::string picture = join_path(work, "map.png");
  gnuplot plot = write_plot_files(work, png_terminal, kind, column, &lus, &grid, picture);
  plot.run_to_completion();
  // A normal end of the plotter is not taken as proof of a picture: a missing, empty or
  // non-regular file is an error. The message names the user's target, as the private path is
  // about to vanish.
  struct stat st {};
  if (::stat(picture.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0) {
    throw Error(ErrorKind::plotter, o.png, "",
                "the plotter ended without error but wrote no picture");
  }
  // The bytes are copied into the result before the folder's destructor deletes the picture.
  return file_bytes(picture);
}

}  // namespace

// The parser keeps references to the fields of options, and the returned action reads them after
// parsing. The shared pointer captured by the action keeps them alive in between.
Action add_plot_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<PlotOptions>();
  CLI::App* sub = app.add_subcommand("plot", "Draw a map into a PNG file");
  sub->add_option("--map", options->map, "lus|ddn|slope|psi|sdrl|ssy|idl|param")->required();
  sub->add_option("--grid", options->grid,
                  "Grid file of the map, ESRI ASCII or any raster GDAL reads; FILE#N for band N "
                  "(for param: a grid written by param-grid)")
      ->required();
  sub->add_option("--column", options->column, "Parameter index 0..17 (param maps only)");
  sub->add_option("--png", options->png, "PNG file to write")->required();
  sub->add_option("--plotter", options->plotter,
                  "internal (default): drawn here, any grid size; gnuplot: the desktop "
                  "program's gnuplot picture (1024 x 768, grids up to 4000 x 4000)");
  sub->add_option("--width", options->width,
                  "Width of the picture in pixels, 300..20000 (default 1200; internal plotter); "
                  "the height follows the map");
  sub->add_option("--work-dir", options->work_dir,
                  "Directory in which gnuplot's private folder of work files is made and removed "
                  "(default: $TMPDIR, else /tmp)");

  // The streams are captured by reference, so the caller's Streams must outlive the action. All
  // option checks come first, so a usage error is raised before any map is read.
  return [options, &io = io]() {
    const PlotOptions& o = *options;
    const MapName* chosen = nullptr;
    for (const MapName& m : map_names) {
      // The comparison is exact: "LUS" is refused although "lus" is accepted.
      if (o.map == m.name) chosen = &m;
    }
    if (chosen == nullptr) {
      throw Error(ErrorKind::usage, "", "",
                  fmt::format("--map '{}' is not one of lus, ddn, slope, psi, sdrl, ssy, idl, "
                              "param",
                              quote_text(o.map)));
    }
    int column = 0;
    // A column is required for param maps and refused for the others, so a misplaced --column is
    // reported instead of ignored. For the others the value stays 0.
    if (chosen->kind == MapKind::param) {
      if (o.column.empty()) {
        throw Error(ErrorKind::usage, "", "", "--column is needed with --map param");
      }
      column = static_cast<int>(
          parse_integer_option("--column", o.column, 0, parameter_count - 1));
    } else if (!o.column.empty()) {
      throw Error(ErrorKind::usage, "", "", "--column is only used with --map param");
    }
    // The parser requires the option to be present, but an empty argument still gets through to
    // here.
    if (o.png.empty()) throw Error(ErrorKind::usage, "", "", "--png needs a file name");
    const bool gnuplot_path = o.plotter == "gnuplot";
    if (!gnuplot_path && o.plotter != "internal") {
      throw Error(ErrorKind::usage, "", "",
                  fmt::format("--plotter '{}' is not internal or gnuplot", quote_text(o.plotter)));
    }
    int width = default_picture_width;
    if (!o.width.empty()) {
      if (gnuplot_path) {
        throw Error(ErrorKind::usage, "", "",
                    "--width is for the internal plotter: gnuplot's pictures are 1024 x 768");
      }
      width = static_cast<int>(
          parse_integer_option("--width", o.width, min_picture_width, max_picture_width));
    }
    // Only the path part is compared: "map.tif#2" as the grid and "map.tif" as the picture are the
    // same file, which the full texts would not show.
    refuse_outputs_that_are_inputs({{"--grid", parse_raster_name(o.grid).path}}, {o.png});

    // The whole picture is held in memory before the target is touched, so a failed drawing leaves
    // an existing file as it was.
    std::string bytes;
    std::string size;
    if (gnuplot_path) {
      bytes = draw_with_gnuplot(o, chosen->kind, column);
      size = "1024 x 768";
    } else {
      // Must be a named object: it has to last through both the binning and the drawing, while a
      // temporary would end at the semicolon.
      const PaintingScope painting;
      MapDescription map;
      MapGeometry geometry;
      // Fills map and geometry as well as returning the bins, so it must run before the drawing
      // and before the size is printed.
      const MapBins bins = bin_raster(o.grid, chosen->kind, column, width, 0, map, geometry);
      bytes = draw_map_png(map, geometry, bins);
      size = fmt::format("{} x {}", geometry.width, geometry.height);
    }
    AtomicFile file(o.png);
    file.write(bytes);
    // The success line below is written only after the commit, so it is not printed when writing
    // throws.
    file.commit();
    io.out << "plot: wrote " << o.png << " (" << chosen->name << " map, " << size << ")\n";
    return 0;
  };
}

}  // namespace talven::cli
