// talven-l prepare: the slope and Ddn rasters of a run, from an elevation
// model.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <ostream>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "data/paths.h"
#include "cli/commands.h"
#include "data/error.h"
#include "data/grid_io.h"
#include "data/number_text.h"
#include "data/text_file.h"
#include "monitor/run_manifest.h"
#include "terrain/dem.h"
#include "terrain/flow.h"
#include "terrain/slope.h"

namespace talven::cli {

namespace {

// Contributing area that starts a channel unless --channel-area says (10 ha).
constexpr double default_channel_area = 100000.0;
// Largest reference-system file read beside a grid.
constexpr std::uintmax_t max_prj_bytes = 1 << 20;

struct PrepareOptions {
  std::string dem;
  std::string out_dir;
  std::string channel_area;
  std::string channels;
  std::string format = "asc";
  bool all = false;
};

// ---------------------------------------------------------------------------
// Raster files. Everything below this block works on terrain::Dem and plain
// vectors; these functions alone know the file formats (ESRI ASCII grids,
// with the reference system in a .prj file beside them).

// A raster as read: the cells in a Dem, and what the outputs must share.
struct LoadedRaster {
  terrain::Dem dem;
  GridHeader header;  // geometry and no-data code of the file
  std::string prj;    // text of the reference-system file beside it, or empty
  std::string prj_path;
};

std::string prj_path_of(const std::string& path) {
  return std::filesystem::path(path).replace_extension(".prj").string();
}

// The first word of a WKT text or of an old-style .prj's "Projection" line.
bool is_geographic(const std::string& prj) {
  std::string upper;
  for (const char c : prj) upper += static_cast<char>((c >= 'a' && c <= 'z') ? c - 32 : c);
  const auto start = upper.find_first_not_of(" \t\r\n");
  if (start == std::string::npos) return false;
  for (const char* keyword :
       {"GEOGCS[", "GEOGCRS[", "GEOGRAPHICCRS[", "GEODCRS[", "GEODETICCRS["}) {
    if (upper.compare(start, std::char_traits<char>::length(keyword), keyword) == 0) return true;
  }
  std::istringstream lines(upper);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key, value;
    if (words >> key >> value && key == "PROJECTION") return value == "GEOGRAPHIC";
  }
  return false;
}

std::string read_prj(const std::string& path) {
  std::error_code ec;
  if (!std::filesystem::exists(path, ec)) return {};
  if (!std::filesystem::is_regular_file(path, ec)) {
    throw Error(ErrorKind::file_io, path, "", "the reference-system file is not a regular file");
  }
  if (std::filesystem::file_size(path, ec) > max_prj_bytes) {
    throw Error(ErrorKind::limit, path, "",
                fmt::format("the reference-system file is larger than {} bytes", max_prj_bytes));
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in.good() && !in.eof()) {
    throw Error(ErrorKind::file_io, path, "", "the reference-system file cannot be read");
  }
  return text.str();
}

// An ESRI ASCII header may give the cell width and height apart, on lines
// "dx" and "dy" in place of "cellsize"; the grid reader takes one size, so
// such a file is refused here with the cause: cells that are not square.
void refuse_dx_dy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string line;
  double size[2] = {0.0, 0.0};
  bool found[2] = {false, false};
  for (int n = 1; n <= 7 && std::getline(in, line) && line.size() < max_header_line; ++n) {
    std::istringstream words(line);
    std::string key, value;
    if (!(words >> key >> value)) continue;
    for (char& c : key) c = static_cast<char>((c >= 'A' && c <= 'Z') ? c + 32 : c);
    const int which = key == "dx" ? 0 : key == "dy" ? 1 : -1;
    if (which < 0) continue;
    found[which] = parse_real(value, size[which]);
  }
  if (!found[0] && !found[1]) return;
  throw Error(ErrorKind::format, path, "",
              found[0] && found[1] && size[0] != size[1]
                  ? fmt::format("the cells are not square ({} m wide, {} m high): resample the "
                                "DEM to square cells first, for example with gdalwarp -tr",
                                size[0], size[1])
                  : std::string("the header gives the cell size as dx and dy: give it as one "
                                "cellsize line"));
}

// Loads a raster of the prepare command: cells, no-data mask, geometry and
// reference system. Refuses cells that are not square and a geographic
// reference system.
LoadedRaster load_raster(const std::string& path) {
  refuse_dx_dy(path);
  real_grid grid = read_real_grid(path);
  LoadedRaster in;
  in.header = grid.header;
  in.dem.ncols = grid.header.ncols;
  in.dem.nrows = grid.header.nrows;
  in.dem.cellsize = grid.header.cellsize;
  in.dem.z = std::move(grid.cells);
  in.dem.nodata.assign(in.dem.z.size(), 0);
  for (std::size_t i = 0; i < in.dem.z.size(); ++i) {
    if (is_nodata(in.dem.z[i], grid.header.nodata_value)) in.dem.nodata[i] = 1;
  }
  in.prj_path = prj_path_of(path);
  in.prj = read_prj(in.prj_path);
  if (is_geographic(in.prj)) {
    throw Error(ErrorKind::format, in.prj_path, "",
                "the reference system is geographic (degrees): the elevation model needs a "
                "projected system in metres with square cells; reproject it first, for example "
                "with gdalwarp -t_srs and a projected system's code");
  }
  return in;
}

// The output grids and the manifest, written to temporary files beside
// their targets and committed together.
class Outputs {
 public:
  Outputs(std::string dir, GridHeader header, std::string prj)
      : dir_(std::move(dir)), header_(header), prj_(std::move(prj)) {}

  // Writes NAME.asc (and NAME.prj when the model has a reference system).
  // The cells are lent to the writer and given back.
  void write_grid(const std::string& name, std::vector<double>& cells, std::int32_t nodata) {
    real_grid grid;
    grid.header = header_;
    grid.header.nodata_value = nodata;
    grid.cells = std::move(cells);
    struct GiveBack {
      real_grid& grid;
      std::vector<double>& cells;
      ~GiveBack() { cells = std::move(grid.cells); }
    } give_back{grid, cells};
    AtomicFile& file = add(name + ".asc");
    write_real_grid(grid, file, HeaderPrecision::exact);
    file.finish();
    std::string().swap(file.buffer());
    if (!prj_.empty()) add(name + ".prj").write(prj_);
  }

  AtomicFile& add(const std::string& file_name) {
    files_.push_back(std::make_unique<AtomicFile>(join_path(dir_, file_name)));
    names_.push_back(file_name);
    return *files_.back();
  }

  void commit() {
    std::vector<AtomicFile*> files;
    for (const auto& f : files_) files.push_back(f.get());
    commit_all(files);
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::string dir_;
  GridHeader header_;
  std::string prj_;
  std::vector<std::unique_ptr<AtomicFile>> files_;
  std::vector<std::string> names_;
};

// End of the raster file block.
// ---------------------------------------------------------------------------

// An Error of a terrain function (no path) for the file it came from.
Error in_file(const Error& e, const std::string& path) {
  return Error(e.kind(), path, e.where(), e.cause());
}

void free_memory(std::vector<double>& v) { std::vector<double>().swap(v); }

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

int prepare_command(const PrepareOptions& o, const Streams& io) {
  const std::string start_time = utc_timestamp();
  // Options first: a usage error reads and writes nothing.
  if (o.format != "asc" && o.format != "gtiff") {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("--format '{}' is not asc or gtiff", quote_text(o.format)));
  }
  double channel_area = default_channel_area;
  if (!o.channel_area.empty() &&
      (!parse_real(o.channel_area, channel_area) || !(channel_area > 0.0))) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("--channel-area '{}' is not a positive number of square metres",
                            quote_text(o.channel_area)));
  }
  if (o.out_dir.empty()) throw Error(ErrorKind::usage, "", "", "--out-dir is empty");
  if (o.format == "gtiff") {
    throw Error(ErrorKind::usage, "", "",
                "--format gtiff: GeoTIFF output needs the GDAL raster layer, which this build "
                "does not have yet; use --format asc");
  }

  // Inputs, checked before any work.
  LoadedRaster input = load_raster(o.dem);
  terrain::Dem& dem = input.dem;
  std::size_t data_cells = 0;
  try {
    data_cells = terrain::check_dem(dem);
  } catch (const Error& e) {
    throw in_file(e, o.dem);
  }
  std::vector<std::uint8_t> channel;
  if (!o.channels.empty()) {
    LoadedRaster marks = load_raster(o.channels);
    const GridHeader& a = input.header;
    const GridHeader& b = marks.header;
    const double tolerance = 1e-3 * a.cellsize;
    const double extent = static_cast<double>(std::max(a.ncols, a.nrows));
    if (!a.same_shape(b) || std::fabs(a.xllcorner - b.xllcorner) > tolerance ||
        std::fabs(a.yllcorner - b.yllcorner) > tolerance ||
        std::fabs(a.cellsize - b.cellsize) * extent > tolerance) {
      throw Error(ErrorKind::geometry, o.channels, "",
                  fmt::format("the channel raster is not on the elevation model's grid: {} rows x "
                              "{} columns of {} from ({}, {}) against {} rows x {} columns of {} "
                              "from ({}, {})",
                              b.nrows, b.ncols, b.cellsize, b.xllcorner, b.yllcorner, a.nrows,
                              a.ncols, a.cellsize, a.xllcorner, a.yllcorner));
    }
    channel.assign(dem.cell_count(), 0);
    for (std::size_t i = 0; i < channel.size(); ++i) {
      if (dem.is_data(i) && marks.dem.is_data(i) && marks.dem.z[i] != 0.0) channel[i] = 1;
    }
  }
  // The digests of the files as they were read.
  std::vector<ManifestInput> inputs;
  inputs.push_back({"dem", o.dem, digest_file(o.dem)});
  if (!input.prj.empty()) {
    inputs.push_back({"dem-prj", input.prj_path, digest_file(input.prj_path)});
  }
  if (!o.channels.empty()) inputs.push_back({"channels", o.channels, digest_file(o.channels)});

  // The outputs that are never negative take the model's no-data code when
  // it is negative, else the default one, so that no value reads as no-data.
  const std::int32_t nodata = input.header.nodata_value < 0 ? input.header.nodata_value
                                                            : default_nodata_value;
  const auto nodata_value = static_cast<double>(nodata);
  std::vector<double> slope;
  terrain::FlowRouting routing;
  std::vector<std::uint32_t> cells;
  try {
    slope = terrain::horn_slope(dem, nodata_value);
    routing = terrain::fill_and_route(dem);
    cells = terrain::contributing_cells(dem, routing.direction);
  } catch (const Error& e) {
    throw in_file(e, o.dem);
  }
  const double cell_area = dem.cellsize * dem.cellsize;
  if (o.channels.empty()) {
    channel = terrain::channels_by_area(dem, cells, channel_area);
  }
  if (std::find(channel.begin(), channel.end(), std::uint8_t{1}) == channel.end()) {
    if (!o.channels.empty()) {
      throw Error(ErrorKind::format, o.channels, "",
                  "no data cell of the elevation model is a channel (non-zero) cell here");
    }
    const std::uint32_t largest = *std::max_element(cells.begin(), cells.end());
    throw Error(ErrorKind::format, o.dem, "",
                fmt::format("no cell reaches the channel area of {} m2: the largest contributing "
                            "area is {} m2 ({} cells); give a smaller --channel-area",
                            channel_area, static_cast<double>(largest) * cell_area,
                            largest));
  }

  // Everything that could fail on the data has passed: write.
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) {
    throw Error(ErrorKind::file_io, o.out_dir, "",
                fmt::format("the output directory cannot be created: {}", ec.message()));
  }
  Outputs outputs(o.out_dir, input.header, input.prj);
  outputs.write_grid("slope", slope, nodata);
  free_memory(slope);
  if (o.all) outputs.write_grid("filled", dem.z, input.header.nodata_value);
  free_memory(dem.z);
  if (o.all) {
    std::vector<double> grid(dem.cell_count(), nodata_value);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (dem.is_data(i)) grid[i] = routing.direction[i];
    }
    outputs.write_grid("flowdir", grid, nodata);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (dem.is_data(i)) grid[i] = static_cast<double>(cells[i]) * cell_area;
    }
    outputs.write_grid("area", grid, nodata);
    for (std::size_t i = 0; i < grid.size(); ++i) {
      if (dem.is_data(i)) grid[i] = channel[i];
    }
    outputs.write_grid("channels", grid, nodata);
  }
  std::vector<std::uint32_t>().swap(cells);
  std::vector<double> ddn;
  const terrain::DdnSummary summary =
      terrain::ddn_lengths(dem, routing.direction, channel, nodata_value, ddn);
  outputs.write_grid("ddn", ddn, nodata);
  free_memory(ddn);

  PrepareManifest manifest;
  manifest.command = shell_command_line(io.args != nullptr ? *io.args : std::vector<std::string>{});
  manifest.command = "talven-l" + (manifest.command.empty() ? "" : " " + manifest.command);
  manifest.working_directory = current_directory();
  if (o.channels.empty()) {
    manifest.options.emplace_back("channel area", fmt::format("{} m2", channel_area));
  } else {
    manifest.options.emplace_back("channels", "from the channel raster");
  }
  manifest.options.emplace_back("format", o.format);
  manifest.options.emplace_back("all", o.all ? "yes" : "no");
  manifest.inputs = std::move(inputs);
  manifest.outputs = outputs.names();
  manifest.start_time = start_time;
  AtomicFile& manifest_file = outputs.add("prepare-manifest.txt");
  manifest.end_time = utc_timestamp();
  manifest_file.write(format_prepare_manifest(manifest));
  outputs.commit();

  const auto cells_text = [](std::uint64_t n) { return plural(n, "cell", "cells"); };
  io.out << fmt::format("prepare: {} rows x {} columns, {} with data\n", dem.nrows, dem.ncols,
                        cells_text(data_cells));
  io.out << fmt::format("prepare: {} filled, {:.3f} m3 added\n", cells_text(routing.filled_cells),
                        routing.fill_volume);
  io.out << fmt::format("prepare: {} on flats given a drainage direction\n",
                        cells_text(routing.flat_cells));
  if (o.channels.empty()) {
    io.out << fmt::format("prepare: {} of channel (contributing area at least {} m2)\n",
                          cells_text(summary.channel_cells), channel_area);
  } else {
    io.out << fmt::format("prepare: {} of channel (from {})\n", cells_text(summary.channel_cells),
                          o.channels);
  }
  io.out << fmt::format(
      "prepare: {} drain off the map or into no-data without meeting a channel\n",
      cells_text(summary.unreached));
  std::string written;
  for (const std::string& name : outputs.names()) written += (written.empty() ? "" : ", ") + name;
  io.out << fmt::format("prepare: wrote {} in {}\n", written, o.out_dir);
  return 0;
}

}  // namespace

Action add_prepare_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<PrepareOptions>();
  CLI::App* sub = app.add_subcommand(
      "prepare", "Derive the slope and Ddn grids of a run from an elevation model (DEM)");
  sub->add_option("--dem", options->dem,
                  "Elevation model: metres, projected system, square cells")
      ->required();
  sub->add_option("--out-dir", options->out_dir, "Directory of the output grids")->required();
  CLI::Option* area = sub->add_option(
      "--channel-area", options->channel_area,
      "Contributing area (m2, the cell's own included) that makes a channel (default 100000)");
  CLI::Option* raster = sub->add_option(
      "--channels", options->channels,
      "Channel raster on the model's grid: non-zero, non-no-data cells are channels");
  area->excludes(raster);
  sub->add_option("--format", options->format, "Output format: asc (default) or gtiff");
  sub->add_flag("--all", options->all,
                "Also write the filled model, flow directions, contributing area and channels");
  return [options, &io = io]() { return prepare_command(*options, io); };
}

}  // namespace talven::cli
