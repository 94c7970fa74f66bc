// talven-l prepare: the slope and Ddn rasters of a run, from an elevation
// model.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "data/error.h"
#include "data/output_files.h"
#include "data/georef.h"
#include "data/grid_io.h"
#include "data/number_text.h"
#include "data/paths.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "data/stop.h"
#include "data/text_file.h"
#include "data/threads.h"
#include "monitor/run_manifest.h"
#include "terrain/dem.h"
#include "terrain/flow.h"
#include "terrain/parallel.h"
#include "terrain/slope.h"

namespace talven::cli {

namespace {

// Contributing area that starts a channel unless --channel-area says (10 ha).
constexpr double default_channel_area = 100000.0;
// Cells read or written at a time.
constexpr std::size_t band_cells = std::size_t{1} << 20;

struct PrepareOptions {
  std::string dem;
  std::string out_dir;
  std::string channel_area;
  bool channel_area_given = false;  // even when empty
  std::string channels;
  std::string format = "asc";
  std::string threads;  // empty: one per core
  bool all = false;
  bool progress_lines = false;
};

// ---------------------------------------------------------------------------
// Progress: with --progress-lines, "PROGRESS <percent>" on the error stream
// each time the whole percent of the work done grows, and "PROGRESS 100"
// once everything is written. The work is a list of steps, each with a cost:
// its share of the time, as measured on a large model.

class Progress {
 public:
  // Silent when out is null.
  Progress(std::ostream* out, std::vector<double> costs) : out_(out), costs_(std::move(costs)) {
    for (const double c : costs_) total_ += c;
    show(0.0);
  }

  // Fraction (0..1) of the current step done.
  void part(double fraction) {
    if (step_ >= costs_.size()) return;
    show(done_ + costs_[step_] * std::clamp(fraction, 0.0, 1.0));
  }
  // The current step is done: on to the next.
  void next() {
    if (step_ >= costs_.size()) return;
    done_ += costs_[step_++];
    show(done_);
  }
  // Everything is written.
  void finish() {
    if (out_ != nullptr && last_ != 100) *out_ << "PROGRESS 100\n" << std::flush;
    last_ = 100;
  }

 private:
  // Up to 99 until finish(): the outputs are not in place before.
  void show(double cost_done) {
    if (out_ == nullptr) return;
    const int percent =
        std::min(99, static_cast<int>(100.0 * cost_done / std::max(total_, 1e-300)));
    if (percent <= last_) return;
    *out_ << "PROGRESS " << percent << "\n" << std::flush;
    last_ = percent;
  }

  std::ostream* out_;
  std::vector<double> costs_;
  double total_ = 0.0;
  double done_ = 0.0;
  std::size_t step_ = 0;
  int last_ = -1;
};

// Costs of the steps, in tenths of a second on a model of 16 M cells (two
// cores): what matters is their ratio. A GeoTIFF is compressed as it is
// closed, after its rows are given.
constexpr double read_cost = 6.0;
constexpr double slope_cost = 1.5;
constexpr double route_cost = 12.0;
constexpr double accumulate_cost = 3.5;
constexpr double ddn_cost = 3.0;
constexpr double write_asc_cost = 9.0;
constexpr double write_gtiff_cost = 10.0;
constexpr double gtiff_rows_share = 0.1;

// Rows per band of about band_cells cells.
std::int32_t band_rows(std::int32_t ncols) {
  return static_cast<std::int32_t>(
      std::max<std::size_t>(1, band_cells / static_cast<std::size_t>(std::max(ncols, 1))));
}

// ---------------------------------------------------------------------------
// Raster files. Everything below this block works on terrain::Dem and plain
// vectors; these functions alone read and write rasters, through the raster
// layer (ESRI ASCII by our own reader and writer, anything else GDAL reads;
// ESRI ASCII or GeoTIFF written).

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

// Opens a raster of the prepare command (any size), its compressed blocks
// decoded on `threads` threads; an ESRI ASCII grid whose header gives dx
// and dy is refused.
std::unique_ptr<RasterSource> open_input(const std::string& given, int threads) {
  OpenOptions options;
  options.limit_4000 = false;
  options.sha256 = true;
  options.threads = threads;
  std::unique_ptr<RasterSource> source = open_raster(given, CellType::real, options);
  if (source->georef().driver == "AAIGrid") refuse_dx_dy(source->path());
  return source;
}

// The elevation model as read: the cells in a Dem, where it lies, and what
// the manifest records.
struct LoadedDem {
  terrain::Dem dem;
  GridHeader header;  // geometry and no-data code of the file
  GeoReference georef;
  std::vector<ManifestInput> inputs;  // the raster, and the .prj beside an ESRI ASCII grid
  std::vector<Warning> warnings;
};

// True when a grid without a reference system lies where degrees would:
// cells below 0.01 and every corner within -180..180, -90..90. Slopes of
// such a grid, its heights taken as metres over cells of a fraction of a
// metre, are meaningless.
bool looks_like_degrees(const GridHeader& h) {
  const double east = h.xllcorner + h.ncols * h.cellsize;
  const double north = h.yllcorner + h.nrows * h.cellsize;
  auto within = [](double v, double limit) { return v >= -limit && v <= limit; };
  return h.cellsize > 0.0 && h.cellsize < 0.01 && within(h.xllcorner, 180.0) &&
         within(east, 180.0) && within(h.yllcorner, 90.0) && within(north, 90.0);
}

// Loads the elevation model: cells (no-data where the cell holds the file's
// no-data code; GDAL rasters give NaN cells that code too), geometry and
// reference system. A geographic reference system is refused before any
// cell is read.
// rows_in(rows) is called each time the rows 0..rows-1 of in.dem are in
// (elevations and no-data flags).
void load_dem(const std::string& given, int threads, Progress& progress, LoadedDem& in,
              const std::function<void(std::int32_t)>& rows_in) {
  const std::unique_ptr<RasterSource> source = open_input(given, threads);
  in.header = source->header();
  in.georef = source->georef();
  const bool ascii = in.georef.driver == "AAIGrid";
  // An ESRI ASCII grid takes its reference system from the .prj beside it.
  const std::string crs_file = ascii ? prj_path_beside(source->path()) : source->path();
  bool geographic = false;
  try {
    geographic = crs_is_geographic(in.georef.crs_wkt);
  } catch (const Error& e) {
    throw Error(e.kind(), crs_file, "", e.cause());
  }
  if (geographic) {
    throw Error(ErrorKind::format, crs_file, "",
                fmt::format("the reference system is geographic (degrees, {}): the elevation "
                            "model needs a projected system in metres with square cells; "
                            "reproject it first, for example with gdalwarp -t_srs and a "
                            "projected system's code",
                            crs_name(in.georef.crs_wkt)));
  }
  if (in.georef.crs_wkt.empty() && looks_like_degrees(in.header)) {
    in.warnings.push_back(
        {source->path(), "",
         fmt::format("there is no reference system{} and the corner ({}, {}) and cell size {} "
                     "look like degrees: the slopes would take them as metres; {}",
                     ascii ? fmt::format(" (no {})", quote_text(crs_file, 4096)) : "",
                     in.header.xllcorner, in.header.yllcorner, in.header.cellsize,
                     ascii ? "give the grid a .prj naming its system, and reproject it to a "
                             "projected system in metres (gdalwarp -t_srs) if it is geographic"
                           : "set its system, and reproject it to a projected system in metres "
                             "(gdalwarp -t_srs) if it is geographic")});
  }
  if (in.header.cell_count() > terrain::max_dem_cells) {
    throw Error(ErrorKind::limit, source->path(), "",
                fmt::format("{} rows of {} columns exceed the limit of {} cells", in.header.nrows,
                            in.header.ncols, terrain::max_dem_cells));
  }

  terrain::Dem& dem = in.dem;
  dem.ncols = in.header.ncols;
  dem.nrows = in.header.nrows;
  dem.cellsize = in.header.cellsize;
  dem.z.resize(in.header.cell_count());
  dem.nodata.resize(dem.z.size());
  const auto ncols = static_cast<std::size_t>(std::max(dem.ncols, 0));
  const std::int32_t step = band_rows(dem.ncols);
  for (std::int32_t first = 1; first <= dem.nrows; first += step) {
    const std::int32_t count = std::min(step, dem.nrows - first + 1);
    const std::size_t at = static_cast<std::size_t>(first - 1) * ncols;
    const std::size_t n = static_cast<std::size_t>(count) * ncols;
    source->read_rows(first, count, dem.z.data() + at);
    for (std::size_t i = at; i < at + n; ++i) {
      dem.nodata[i] = is_nodata(dem.z[i], in.header.nodata_value) ? 1 : 0;
    }
    rows_in(first - 1 + count);
    progress.part(static_cast<double>(first - 1 + count) / dem.nrows);
  }
  in.inputs.push_back({"dem", given, {source->file_size(), source->sha256()}, in.georef.driver,
                       crs_name(in.georef.crs_wkt)});
  if (ascii && !in.georef.crs_wkt.empty()) {
    in.inputs.push_back({"dem-prj", crs_file, digest_file(crs_file), "", ""});
  }
  progress.next();
}

// The slope found on a helper thread while the model is read: each row as
// soon as the row below it is in. Without a helper (the system refused it)
// nothing is done here.
class SlopeWhileReading {
 public:
  SlopeWhileReading(const terrain::Dem& dem, std::vector<double>& slope)
      : dem_(dem), slope_(slope) {
    thread_ = try_start_thread([this] { work(); });
  }
  ~SlopeWhileReading() {
    {
      std::lock_guard lock(mutex_);
      quit_ = true;
    }
    wake_.notify_one();
    if (thread_.joinable()) thread_.join();
  }
  SlopeWhileReading(const SlopeWhileReading&) = delete;
  SlopeWhileReading& operator=(const SlopeWhileReading&) = delete;

  bool running() const { return thread_.joinable(); }

  // Rows 0..rows-1 of the model's total are in; no-data cells of the slope
  // get nodata_value.
  void rows_in(std::int32_t rows, std::int32_t total, double nodata_value) {
    {
      std::lock_guard lock(mutex_);
      rows_in_ = rows;
      total_ = total;
      nodata_value_ = nodata_value;
    }
    wake_.notify_one();
  }

  // Once every row is in: waits for the slope's last rows; an Error of the
  // helper (an overflow at its first cell in row order, a cancel) is thrown
  // here.
  void finish() {
    thread_.join();
    if (error_) std::rethrow_exception(error_);
  }

 private:
  void work() {
    try {
      std::int32_t done = 0;
      for (;;) {
        std::int32_t upto = 0;
        std::int32_t total = 0;
        double nodata_value = 0.0;
        {
          std::unique_lock lock(mutex_);
          // Row r needs row r + 1, except the last.
          const auto ready = [&] { return rows_in_ < total_ ? rows_in_ - 1 : total_; };
          wake_.wait(lock, [&] { return quit_ || (total_ > 0 && ready() > done); });
          if (quit_) return;
          upto = ready();
          total = total_;
          nodata_value = nodata_value_;
        }
        if (done == 0) slope_.assign(dem_.cell_count(), nodata_value);
        terrain::horn_slope_rows(dem_, done, upto, slope_);
        done = upto;
        if (done == total) return;
      }
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  const terrain::Dem& dem_;
  std::vector<double>& slope_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::int32_t rows_in_ = 0;
  std::int32_t total_ = 0;
  double nodata_value_ = 0.0;
  bool quit_ = false;
  std::exception_ptr error_;
  std::thread thread_;
};

// The flow lengths found on a helper thread while the calling thread
// writes their grid: each band once its rows are final. Without a helper
// (the system refused it) they are found by finish(), before any band.
class LengthsAhead {
 public:
  using Find = std::function<terrain::DdnSummary(const std::function<void(std::int32_t)>&)>;

  // find(rows_final) finds the lengths, calling rows_final(rows) as rows
  // become final.
  explicit LengthsAhead(Find find) : find_(std::move(find)) {
    thread_ = try_start_thread([this] {
      try {
        summary_ = find_([this](std::int32_t rows) {
          {
            std::lock_guard lock(mutex_);
            rows_final_ = rows;
          }
          wake_.notify_one();
        });
      } catch (...) {
        error_ = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        ended_ = true;
      }
      wake_.notify_one();
    });
  }
  // A helper still running is waited for: it works on its caller's grids.
  ~LengthsAhead() {
    if (thread_.joinable()) thread_.join();
  }
  LengthsAhead(const LengthsAhead&) = delete;
  LengthsAhead& operator=(const LengthsAhead&) = delete;

  // Waits until the rows 0 .. rows - 1 are final; false when the helper
  // ended without them (it failed: finish() tells why).
  bool wait_rows(std::int32_t rows) {
    if (!thread_.joinable()) {
      run_here();
      return error_ == nullptr;
    }
    std::unique_lock lock(mutex_);
    wake_.wait(lock, [&] { return rows_final_ >= rows || ended_; });
    return rows_final_ >= rows;
  }

  // The lengths' summary once they are all found; their error, if any.
  terrain::DdnSummary finish() {
    if (thread_.joinable()) {
      thread_.join();
    } else {
      run_here();
    }
    if (error_) std::rethrow_exception(error_);
    return summary_;
  }

 private:
  void run_here() {
    if (ended_) return;
    ended_ = true;
    try {
      summary_ = find_({});
    } catch (...) {
      error_ = std::current_exception();
    }
  }

  Find find_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::int32_t rows_final_ = 0;
  bool ended_ = false;
  terrain::DdnSummary summary_;
  std::exception_ptr error_;
  std::thread thread_;
};

// The channel cells of a --channels raster on the model's grid: its
// non-zero cells that are data cells of both. The raster must lie where the
// model lies (the same rows and columns, geotransform and reference system);
// it is read a band at a time.
std::vector<std::uint8_t> load_channels(const std::string& given, const std::string& dem_name,
                                        const LoadedDem& model, ManifestInput& record,
                                        int threads, Progress& progress) {
  const std::unique_ptr<RasterSource> source = open_input(given, threads);
  const GridHeader& h = source->header();
  const std::string differs = georef_mismatch(model.header, model.georef, h, source->georef());
  if (!differs.empty()) {
    throw Error(ErrorKind::geometry, source->path(), "",
                fmt::format("the channel raster does not lie where the elevation model {} lies "
                            "(the model's first): {}",
                            quote_text(dem_name, 4096), differs));
  }
  const terrain::Dem& dem = model.dem;
  std::vector<std::uint8_t> channel(dem.cell_count(), 0);
  const auto ncols = static_cast<std::size_t>(std::max(h.ncols, 0));
  const std::int32_t step = band_rows(h.ncols);
  std::vector<double> band;
  for (std::int32_t first = 1; first <= h.nrows; first += step) {
    const std::int32_t count = std::min(step, h.nrows - first + 1);
    const std::size_t at = static_cast<std::size_t>(first - 1) * ncols;
    band.resize(static_cast<std::size_t>(count) * ncols);
    source->read_rows(first, count, band.data());
    for (std::size_t k = 0; k < band.size(); ++k) {
      const double v = band[k];
      if (dem.is_data(at + k) && !is_nodata(v, h.nodata_value) && v != 0.0) channel[at + k] = 1;
    }
    progress.part(static_cast<double>(first - 1 + count) / h.nrows);
  }
  record = {"channels", given, {source->file_size(), source->sha256()}, source->georef().driver,
            crs_name(source->georef().crs_wkt)};
  progress.next();
  return channel;
}

// The output grids and the manifest, written to temporary files beside
// their targets and committed together.
class Outputs {
 public:
  // threads: those a GeoTIFF is compressed on.
  Outputs(std::string dir, RasterFormat format, const GridHeader& header, GeoReference georef,
          int threads)
      : dir_(std::move(dir)),
        format_(format),
        header_(header),
        georef_(std::move(georef)),
        threads_(threads) {}

  // Writes NAME.asc (and NAME.prj, the model's reference system, when it has
  // one), or NAME.tif, on the model's grid with this no-data code, and closes
  // it; it replaces the target at commit(). Tells progress, when given, how
  // far it got, and stops between bands once abandon, when given, is set;
  // a GeoTIFF is compressed on `threads` threads when given (0: the
  // outputs' number). One grid at a time.
  void write_grid(const std::string& name, const std::vector<double>& cells, std::int32_t nodata,
                  Progress* progress, const std::atomic<bool>* abandon = nullptr,
                  int threads = 0) {
    const auto ncols = static_cast<std::size_t>(std::max(header_.ncols, 0));
    write_bands(
        name, nodata, progress,
        [&](std::int32_t first, std::int32_t) {
          if (abandon != nullptr && *abandon) {
            throw Error(ErrorKind::cancelled, join_path(dir_, grid_file(name)), "",
                        "the writing was abandoned");
          }
          return cells.data() + static_cast<std::size_t>(first) * ncols;
        },
        threads);
  }

  // As write_grid, the rows given by band(first, count): the cells of rows
  // first .. first + count - 1 (from 0), asked for in order.
  template <class Band>
  void write_bands(const std::string& name, std::int32_t nodata, Progress* progress, Band band,
                   int threads = 0) {
    GridHeader header = header_;
    header.nodata_value = nodata;
    const bool asc = format_ == RasterFormat::asc;
    // The header gives the model's corner and cell size exactly, not
    // rounded as the grids of a run are.
    sinks_.push_back(RasterSink::create(join_path(dir_, grid_file(name)), format_, header,
                                        georef_, HeaderPrecision::exact,
                                        threads > 0 ? threads : threads_));
    names_.push_back(grid_file(name));
    if (asc && !georef_.crs_wkt.empty()) names_.push_back(name + ".prj");
    RasterSink& sink = *sinks_.back();
    const double rows_share = asc ? 1.0 : gtiff_rows_share;
    const std::int32_t step = band_rows(header.ncols);
    for (std::int32_t first = 1; first <= header.nrows; first += step) {
      const std::int32_t count = std::min(step, header.nrows - first + 1);
      sink.write_rows(first, count, band(first - 1, count));
      if (progress != nullptr) progress->part(rows_share * (first - 1 + count) / header.nrows);
    }
    // Closed now, so that its buffers go before the next grid is made.
    sink.finish();
    if (progress != nullptr) progress->next();
  }

  std::string grid_file(const std::string& name) const {
    return name + (format_ == RasterFormat::asc ? ".asc" : ".tif");
  }

  AtomicFile& add(const std::string& file_name) {
    files_.push_back(std::make_unique<AtomicFile>(join_path(dir_, file_name)));
    names_.push_back(file_name);
    return *files_.back();
  }

  void commit() {
    std::vector<RasterSink*> sinks;
    for (const auto& s : sinks_) sinks.push_back(s.get());
    std::vector<AtomicFile*> files;
    for (const auto& f : files_) files.push_back(f.get());
    commit_all(sinks, files);
  }

  const std::vector<std::string>& names() const { return names_; }

 private:
  std::string dir_;
  RasterFormat format_;
  GridHeader header_;
  GeoReference georef_;
  int threads_;
  std::vector<std::unique_ptr<RasterSink>> sinks_;
  std::vector<std::unique_ptr<AtomicFile>> files_;
  std::vector<std::string> names_;
};

// The output directory, made when missing, and the folders this made: a
// run that does not get to its commit takes them away again (those left
// empty), as if it had never made them.
class MadeFolders {
 public:
  MadeFolders() = default;
  MadeFolders(const MadeFolders&) = delete;
  MadeFolders& operator=(const MadeFolders&) = delete;
  ~MadeFolders() {
    for (const std::filesystem::path& p : made_) {
      std::error_code ec;
      std::filesystem::remove(p, ec);  // not when anything is in it
    }
  }

  void make(const std::string& dir) {
    std::vector<std::filesystem::path> missing;
    std::error_code ec;
    const std::filesystem::path full = std::filesystem::absolute(dir, ec);
    for (std::filesystem::path p = full; !ec && !p.empty() && p != p.parent_path();
         p = p.parent_path()) {
      std::error_code missing_ec;  // set for a path that is not there
      if (std::filesystem::symlink_status(p, missing_ec).type() !=
          std::filesystem::file_type::not_found) {
        break;
      }
      missing.push_back(p);
    }
    ec.clear();
    std::filesystem::create_directories(dir, ec);
    if (ec) {
      throw Error(ErrorKind::file_io, dir, "",
                  fmt::format("the output directory cannot be created: {}", ec.message()));
    }
    made_ = std::move(missing);  // deepest first
  }
  // The run is through: the folders stay.
  void keep() { made_.clear(); }

 private:
  std::vector<std::filesystem::path> made_;
};

// End of the raster file block.
// ---------------------------------------------------------------------------

// An Error of a terrain function (no path) for the file it came from; a
// cancel is no fault of the file and stays as it is.
Error in_file(const Error& e, const std::string& path) {
  if (e.kind() == ErrorKind::cancelled) return e;
  return Error(e.kind(), path, e.where(), e.cause());
}

void free_memory(std::vector<double>& v) { std::vector<double>().swap(v); }

std::string plural(std::uint64_t n, const char* one, const char* many) {
  return fmt::format("{} {}", n, n == 1 ? one : many);
}

int prepare_command(const PrepareOptions& o, const Streams& io) {
  const std::string start_time = utc_timestamp();
  // Options first: a usage error reads and writes nothing.
  const std::optional<RasterFormat> named = format_named(o.format);
  if (!named) throw Error(ErrorKind::usage, "", "", "--format " + unknown_format_message(o.format));
  const RasterFormat format = *named;
  double channel_area = default_channel_area;
  if ((o.channel_area_given || !o.channel_area.empty()) &&
      (!parse_real(o.channel_area, channel_area) || !(channel_area > 0.0))) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("--channel-area '{}' is not a positive number of square metres",
                            quote_text(o.channel_area)));
  }
  const int threads =
      o.threads.empty()
          ? static_cast<int>(std::max(1u, std::thread::hardware_concurrency()))
          : static_cast<int>(parse_integer_option("--threads", o.threads, 1, 2147483647));
  if (o.out_dir.empty()) throw Error(ErrorKind::usage, "", "", "--out-dir is empty");
  {
    // No output may be an input, whichever of them this model gives.
    std::vector<std::string> outputs{join_path(o.out_dir, "prepare-manifest.txt")};
    for (const char* name : {"slope", "ddn", "filled", "flowdir", "area", "channels"}) {
      if (!o.all && std::string(name) != "slope" && std::string(name) != "ddn") continue;
      const std::string base = join_path(o.out_dir, name);
      outputs.push_back(base + (format == RasterFormat::asc ? ".asc" : ".tif"));
      if (format == RasterFormat::asc) outputs.push_back(base + ".prj");
    }
    refuse_outputs_that_are_inputs({{"--dem", o.dem}, {"--channels", o.channels}}, outputs);
  }

  // The steps, in the order they end; the slope grid is written while the
  // model is routed and accumulated (from the end of the flood on, and
  // without --all while Ddn is found), and ends with that step.
  const double write_cost = format == RasterFormat::gtiff ? write_gtiff_cost : write_asc_cost;
  std::vector<double> costs = {read_cost};
  if (!o.channels.empty()) costs.push_back(read_cost);
  const auto then = [&costs](std::initializer_list<double> more) {
    for (const double c : more) costs.push_back(c);
  };
  then({slope_cost, route_cost});
  if (o.all) {
    then({accumulate_cost + write_cost, write_cost, write_cost, write_cost, write_cost, ddn_cost,
          write_cost});
  } else {
    then({accumulate_cost, ddn_cost + write_cost, write_cost});
  }
  Progress progress(o.progress_lines ? &io.err : nullptr, std::move(costs));

  // Inputs, checked before any work; on more than one thread the slope is
  // found on a helper as the model is read.
  LoadedDem input;
  std::vector<double> slope;
  std::optional<SlopeWhileReading> slope_ahead;
  if (threads > 1) slope_ahead.emplace(input.dem, slope);
  load_dem(o.dem, threads, progress, input, [&](std::int32_t rows) {
    if (slope_ahead) {
      slope_ahead->rows_in(
          rows, input.dem.nrows,
          output_nodata_code(input.header.nodata_value, format == RasterFormat::gtiff));
    }
  });
  for (const Warning& w : input.warnings) io.err << "talven-l: warning: " << w.message() << "\n";
  terrain::Dem& dem = input.dem;
  std::size_t data_cells = 0;
  try {
    data_cells = terrain::check_dem(dem);
  } catch (const Error& e) {
    throw in_file(e, o.dem);
  }
  std::vector<ManifestInput> inputs = input.inputs;
  std::vector<std::uint8_t> channel;
  if (!o.channels.empty()) {
    inputs.emplace_back();
    channel = load_channels(o.channels, o.dem, input, inputs.back(), threads, progress);
  }

  // The outputs that are never negative take the model's no-data code when
  // it is negative, else the default one, so that no value reads as no-data;
  // the filled model keeps the model's code. A GeoTIFF holds its code as a
  // 32-bit float: a code that a float cannot hold exactly becomes the
  // default one there.
  const std::int32_t dem_code = input.header.nodata_value;
  const bool code_fits = format == RasterFormat::asc || float_holds_code(dem_code);
  const std::int32_t nodata = output_nodata_code(dem_code, format == RasterFormat::gtiff);
  const std::int32_t filled_nodata = code_fits ? dem_code : default_nodata_value;
  const auto nodata_value = static_cast<double>(nodata);
  try {
    if (slope_ahead && slope_ahead->running()) {
      slope_ahead->finish();
    } else {
      slope = terrain::horn_slope(dem, nodata_value, threads);
    }
  } catch (const Error& e) {
    throw in_file(e, o.dem);
  }
  progress.next();

  // The output directory now, so that the slope grid is written beside the
  // filling and routing; the folders made are taken away again unless
  // everything is written. A directory that cannot be made is told after
  // the model's own faults, as everything the writing meets.
  MadeFolders folders;
  std::optional<Error> folder_error;
  try {
    folders.make(o.out_dir);
  } catch (const Error& e) {
    folder_error = e;
  }
  Outputs outputs(o.out_dir, format, input.header, input.georef, threads);
  std::future<void> slope_written;
  // Set on the way out, before slope_written is waited for: a run that
  // fails does not wait for the whole grid.
  std::atomic<bool> abandon{false};
  struct AbandonOnExit {
    std::atomic<bool>& flag;
    ~AbandonOnExit() { flag = true; }
  } abandon_on_exit{abandon};
  const auto write_slope = [&] { outputs.write_grid("slope", slope, nodata, nullptr, &abandon); };
  // On more than one thread the slope grid is written beside the rest once
  // the strips are flooded: the flood keeps every thread busy, what follows
  // it (the spill elevations, the search on the flats) does not. On one
  // thread it is written in turn, after the model's checks, as the rest.
  std::function<void()> flooded;
  if (!folder_error) {
    if (threads > 1) {
      flooded = [&] { slope_written = async_or_deferred(write_slope); };
    } else {
      slope_written = std::async(std::launch::deferred, write_slope);
    }
  }

  terrain::FlowRouting routing;
  std::vector<std::uint32_t> cells;
  try {
    routing = terrain::fill_and_route(dem, threads, flooded);
    progress.next();
    cells = terrain::contributing_cells(dem, routing.direction, threads, std::move(routing.spare));
  } catch (const Error& e) {
    throw in_file(e, o.dem);
  }
  const double cell_area = dem.cellsize * dem.cellsize;
  if (o.channels.empty()) {
    channel = terrain::channels_by_area(dem, cells, channel_area, threads);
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
  // Everything that could fail on the data has passed (but an overflow of
  // Ddn): the writing is what can fail now.
  if (folder_error) throw *folder_error;
  // The slope grid is through before another grid is begun; a failure to
  // write it comes first, as it was written first.
  const auto slope_through = [&] {
    if (!slope_written.valid()) return;
    slope_written.get();
    free_memory(slope);
  };
  if (o.all) {
    slope_through();
  } else {
    // The contributing cells are not written: they go before Ddn is found.
    std::vector<std::uint32_t>().swap(cells);
  }
  progress.next();

  // Each cell of a grid below is its own: filled on the threads in ranges.
  const std::size_t range_cells =
      terrain::rows_per_range(dem.ncols) * static_cast<std::size_t>(dem.ncols);
  const auto each_cell = [&](auto body) {
    terrain::for_each_range(threads, dem.cell_count(), range_cells,
                            [&](std::size_t first, std::size_t last) {
                              throw_if_stopped();
                              for (std::size_t i = first; i < last; ++i) body(i);
                            });
  };
  if (o.all) {
    // No-data cells still hold the model's code, which may not be the
    // output's.
    each_cell([&](std::size_t i) {
      if (!dem.is_data(i)) dem.z[i] = filled_nodata;
    });
    outputs.write_grid("filled", dem.z, filled_nodata, &progress);
  }
  // The model's cells are done with: their memory, already in place, holds
  // the grids below and then Ddn.
  std::vector<double> grid = std::move(dem.z);
  if (o.all) {
    grid.assign(dem.cell_count(), nodata_value);
    each_cell([&](std::size_t i) {
      if (dem.is_data(i)) grid[i] = routing.direction[i];
    });
    outputs.write_grid("flowdir", grid, nodata, &progress);
    each_cell([&](std::size_t i) {
      if (dem.is_data(i)) grid[i] = static_cast<double>(cells[i]) * cell_area;
    });
    outputs.write_grid("area", grid, nodata, &progress);
    each_cell([&](std::size_t i) {
      if (dem.is_data(i)) grid[i] = channel[i];
    });
    outputs.write_grid("channels", grid, nodata, &progress);
  }
  std::vector<std::uint32_t>().swap(cells);
  std::vector<double> ddn = std::move(grid);
  const auto find_lengths = [&](const std::function<void(std::int32_t)>& rows_final) {
    try {
      return terrain::ddn_lengths(dem, routing.direction, channel, nodata_value, ddn, threads,
                                  rows_final);
    } catch (const Error& e) {
      throw in_file(e, o.dem);
    }
  };
  terrain::DdnSummary summary;
  if (threads > 1) {
    // Found on a helper while its grid is written, band by band.
    LengthsAhead lengths(find_lengths);
    slope_through();
    progress.next();
    std::vector<double> band;
    const auto ncols = static_cast<std::size_t>(dem.ncols);
    try {
      outputs.write_bands("ddn", nodata, &progress, [&](std::int32_t first, std::int32_t count) {
        if (!lengths.wait_rows(first + count)) lengths.finish();  // throws its error
        band.resize(static_cast<std::size_t>(count) * ncols);
        terrain::read_final_rows(ddn, static_cast<std::size_t>(first) * ncols, band.size(),
                                 band.data());
        return band.data();
      });
    } catch (...) {
      // A fault of the lengths comes before one the writing met on them.
      lengths.finish();
      throw;
    }
    summary = lengths.finish();
  } else {
    try {
      summary = find_lengths({});
    } catch (...) {
      slope_through();
      throw;
    }
    slope_through();
    progress.next();
    outputs.write_grid("ddn", ddn, nodata, &progress);
  }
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
  manifest.options.emplace_back("format", format == RasterFormat::gtiff ? "gtiff" : "asc");
  manifest.options.emplace_back("all", o.all ? "yes" : "no");
  manifest.options.emplace_back("dem format", input.georef.driver);
  const std::string crs = crs_name(input.georef.crs_wkt);
  manifest.options.emplace_back("reference system", crs.empty() ? "none" : crs);
  manifest.inputs = std::move(inputs);
  manifest.outputs = outputs.names();
  manifest.start_time = start_time;
  AtomicFile& manifest_file = outputs.add("prepare-manifest.txt");
  manifest.end_time = utc_timestamp();
  manifest_file.write(format_prepare_manifest(manifest));
  outputs.commit();
  folders.keep();
  progress.finish();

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
  sub->add_option("--format", options->format,
                  "Output grids: asc (ESRI ASCII, default) or gtiff (GeoTIFF)");
  sub->add_option("--threads", options->threads,
                  "Worker threads, at least 1 (default: one per core); the outputs do not "
                  "depend on it");
  sub->add_flag("--all", options->all,
                "Also write the filled model, flow directions, contributing area and channels");
  sub->add_flag("--progress-lines", options->progress_lines,
                "Print the progress as lines 'PROGRESS <percent>' on stderr (for other programs)");
  return [options, area, &io = io]() {
    options->channel_area_given = area->count() > 0;
    return prepare_command(*options, io);
  };
}

}  // namespace talven::cli
