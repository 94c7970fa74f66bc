#include "monitor/run_driver.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <future>
#include <map>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "data/georef.h"
#include "data/grid_io.h"
#include "data/paths.h"
#include "data/stop.h"
#include "data/text_file.h"
#include "data/threads.h"
#include "engine/variates.h"
#include "monitor/parallel_run.h"

namespace talven {

// What the check learns of the maps that the run uses again.
struct Scan {
  std::vector<Problem> problems;
  bool grids_ok = false;
  std::vector<bool> in_use;
  // Copies of the maps when small (else empty and the run reads again).
  bool cached = false;
  std::vector<std::int32_t> lus;
  std::vector<double> ddn;
  std::vector<double> slope;
  std::vector<double> area;  // hydrology runs
  // Level III on threads with copies kept: psi of the whole map (and the
  // wetness in a hydrology run), and the workers, already given the bands of
  // rows 1..submitted_rows while the check read on, which fill them.
  // Whatever the check finds, nothing they do is seen before the run starts:
  // a failed check discards them.
  std::unique_ptr<double[]> psi;  // written by the workers, cell by cell
  std::unique_ptr<double[]> wetness;  // the same, in a hydrology run
  std::unique_ptr<PixelWorkers> workers;
  std::int32_t submitted_rows = 0;

  Scan() = default;
  // The workers read the copies and write psi until they are joined: they
  // are stopped first, however the scan ends (a failed check, a failed
  // output folder, an exception while the check still reads).
  ~Scan() { workers.reset(); }
  // Not moved: the workers hold pointers into the copies and psi.
  Scan(const Scan&) = delete;
  Scan& operator=(const Scan&) = delete;
};


//! A checked run: what check_run found, kept for run_pipeline.
struct CheckedRun {
  Scan scan;
};

namespace {

// Longest log line kept; longer ones are cut.
constexpr std::size_t max_log_line = 255;
// Distinct bad land-unit codes listed one by one by check_inputs.
constexpr std::size_t max_listed_codes = 20;
// Cells of a band when the settings leave the height open: bounded memory
// for any map, large enough that per-band work (and a worker's jump ahead
// in the stream) is small beside the band's simulation.
constexpr std::size_t band_cells = std::size_t{1} << 20;
// Level III on threads: bands of about the same work whatever the samples,
// small enough that the last band's composing and writing, which nothing
// overlaps, is short, and large enough that per-band work (cutting it into
// chunks, a worker's jump into it) is small beside its simulation.
std::size_t parallel_band_cells(std::int32_t samples) {
  const std::size_t per_band = (std::size_t{1} << 26) / static_cast<std::size_t>(std::max(samples, 1));
  return std::clamp<std::size_t>(per_band, std::size_t{1} << 16, std::size_t{1} << 18);
}
constexpr std::int32_t parallel_band_rows = 64;

// Inputs kept in memory between the check and the run when they are this
// small, instead of being read twice.
constexpr std::size_t cache_bytes = std::size_t{256} << 20;

struct ProblemList {
  std::vector<Problem>& list;
  void error(ErrorKind kind, const std::string& path, const std::string& where,
             const std::string& cause) {
    list.push_back({true, kind, path, where, cause});
  }
  void warning(const std::string& path, const std::string& where, const std::string& cause) {
    list.push_back({false, ErrorKind::format, path, where, cause});
  }
};

std::string unit_place(std::int32_t code) { return fmt::format("land unit {}", code); }

// Checks a grid against the land-unit map; true when its cells can be paired.
bool check_grid(ProblemList& problems, const RowSource<std::int32_t>& map,
                const RowSource<double>* grid, const char* what) {
  if (grid == nullptr) {
    problems.error(ErrorKind::usage, "", "", fmt::format("no {} grid is loaded", what));
    return false;
  }
  const std::vector<Problem> pairing = check_pairing(map, *grid, what);
  problems.list.insert(problems.list.end(), pairing.begin(), pairing.end());
  return std::none_of(pairing.begin(), pairing.end(), [](const Problem& p) { return p.error; });
}

bool both_zero(double a, double b) { return a == 0.0 && b == 0.0; }

// A hydrology run: the pixels read their area and simulate their wetness.
bool hydrology_run(const RunInputs& in, Level level) {
  return level == Level::three && in.hydrology != nullptr && in.area != nullptr;
}

std::int32_t band_height(const RunSettings& settings, std::int32_t ncols, std::size_t cells) {
  if (settings.band_rows > 0) return settings.band_rows;
  const std::size_t width = static_cast<std::size_t>(std::max(ncols, 1));
  return static_cast<std::int32_t>(
      std::clamp<std::size_t>(cells / width, 1, static_cast<std::size_t>(INT32_MAX)));
}

// Rows of the bands a run simulates.
std::int32_t run_band_height(const RunSettings& settings, std::int32_t ncols) {
  // Bands on threads are at least parallel_band_rows high: on a wide map a
  // thinner band costs more per band (reads across tiled rasters, jumps)
  // than it saves at the end.
  if (settings.level == Level::three && settings.threads > 1) {
    return std::max(band_height(settings, ncols, parallel_band_cells(settings.pixel_samples)),
                    settings.band_rows > 0 ? 1 : parallel_band_rows);
  }
  return band_height(settings, ncols, band_cells);
}

// Rows of the run's band that starts at first, of the rows up to last. On
// threads the last band's rows come as four bands (unless the user set the
// height), so that less is left to compose and write once the simulation
// ends.
std::int32_t run_band_rows(const RunSettings& settings, std::int32_t height, std::int32_t first,
                           std::int32_t last) {
  const std::int32_t left = last - first + 1;
  const bool split_tail =
      settings.level == Level::three && settings.threads > 1 && settings.band_rows <= 0;
  if (!split_tail || left > height) return std::min(height, left);
  return std::min(std::max(1, (height + 3) / 4), left);
}

// The rows of the maps a run reads, band by band: from the sources, or from
// copies kept by the check when the maps are small.
class BandReader {
 public:
  BandReader(const RunInputs& in, Level level, bool use_ddn, bool use_slope,
             bool use_area = false)
      : in_(in), level_(level), use_ddn_(use_ddn), use_slope_(use_slope), use_area_(use_area) {
    const GridHeader& h = in.lus->header();
    ncols_ = h.ncols;
    nrows_ = h.nrows;
    out_nodata_ = in.outputs_nodata();
  }

  //! Reads rows first..first+count-1 into the buffers and gives their band.
  //! The maps are read side by side; a failure of the land-unit map is the
  //! one reported when several fail, then Ddn's, as when read in turn.
  BandInputs read(std::int32_t first, std::int32_t count, std::vector<std::int32_t>& lus,
                  std::vector<double>& ddn, std::vector<double>& slope,
                  std::vector<double>* area = nullptr) const {
    const std::size_t n = static_cast<std::size_t>(count) * static_cast<std::size_t>(ncols_);
    lus.resize(n);
    if (use_ddn_) ddn.resize(n);
    if (use_slope_) slope.resize(n);
    std::future<void> ddn_read;
    std::future<void> slope_read;
    std::future<void> area_read;
    if (use_area_) {
      area->resize(n);
      area_read = std::async(std::launch::async,
                             [&] { in_.area->read_rows(first, count, area->data()); });
    }
    if (use_ddn_) {
      ddn_read = async_or_deferred([&] { in_.ddn->read_rows(first, count, ddn.data()); });
    }
    if (use_slope_) {
      slope_read = async_or_deferred([&] { in_.slope->read_rows(first, count, slope.data()); });
    }
    in_.lus->read_rows(first, count, lus.data());
    if (ddn_read.valid()) ddn_read.get();
    if (slope_read.valid()) slope_read.get();
    if (area_read.valid()) area_read.get();
    return view(first, count, lus.data(), use_ddn_ ? ddn.data() : nullptr,
                use_slope_ ? slope.data() : nullptr, use_area_ ? area->data() : nullptr);
  }

  BandInputs view(std::int32_t first, std::int32_t count, const std::int32_t* lus,
                  const double* ddn, const double* slope, const double* area = nullptr) const {
    BandInputs b;
    b.first_row = first;
    b.rows = count;
    b.ncols = ncols_;
    b.lus = lus;
    b.ddn = ddn;
    b.slope = slope;
    b.lus_nodata = in_.lus->header().nodata_value;
    b.out_nodata = out_nodata_;
    if (ddn != nullptr) b.ddn_nodata = static_cast<double>(in_.ddn->header().nodata_value);
    if (slope != nullptr) b.slope_nodata = static_cast<double>(in_.slope->header().nodata_value);
    if (area != nullptr) {
      b.area = area;
      b.area_nodata = static_cast<double>(in_.area->header().nodata_value);
      b.hydrology = in_.hydrology;
    }
    b.table = in_.table;
    b.lus_path = &in_.lus->path();
    return b;
  }

  void rewind() const {
    in_.lus->rewind();
    if (use_ddn_) in_.ddn->rewind();
    if (use_slope_) in_.slope->rewind();
    if (use_area_) in_.area->rewind();
  }

  std::int32_t nrows() const { return nrows_; }
  std::int32_t ncols() const { return ncols_; }
  Level level() const { return level_; }

 private:
  const RunInputs& in_;
  Level level_;
  bool use_ddn_;
  bool use_slope_;
  bool use_area_;
  std::int32_t ncols_ = 0;
  std::int32_t nrows_ = 0;
  std::int32_t out_nodata_ = default_nodata_value;
};

void check_table(ProblemList& problems, const LandUnitTable& table, const std::string& table_path,
                 Level level, const std::vector<bool>& in_use) {
  const std::int32_t count = table.count;
  for (std::int32_t u = 1; u <= count; ++u) {
    const land_unit_record& r = table[u];
    const std::string place = unit_place(u);
    // Units the arithmetic visits: every unit at levels I and II (the model
    // runs 1..count), the units of unmasked pixels at level III; the
    // composition of levels II and III reads the units of unmasked pixels.
    const bool used = in_use[static_cast<std::size_t>(u)];
    const bool modelled = level != Level::three || used;
    const bool composed = level != Level::one && used;
    if (modelled && both_zero(r.unit_weight_min, r.unit_weight_max)) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the unit weight is 0 at both ends: the factor of safety divides by zero");
    }
    if (modelled && both_zero(r.depth_min, r.depth_max)) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the depth is 0 at both ends: the factor of safety divides by zero");
    }
    if (level != Level::three) {
      if (both_zero(r.slope_min, r.slope_max)) {
        problems.error(ErrorKind::arithmetic, table_path, place,
                       "the slope gradient is 0 at both ends: the factor of safety divides by "
                       "zero");
      }
      if (!(r.alpha > 0.0) || !(r.beta > 0.0)) {
        problems.error(ErrorKind::arithmetic, table_path, place,
                       fmt::format("the slope spectrum's alpha ({}) and beta ({}) must both be "
                                   "positive",
                                   r.alpha, r.beta));
      }
    }
    if ((level == Level::one || composed) && r.return_period == 0.0) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the return period is 0: the sediment yield divides by zero");
    }
    if (composed && r.runout_length == 0.0) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the runout length is 0: Ddn / runout length divides by zero");
    }
    // Ranges: a minimum above its maximum, then values outside the
    // sensible range of their field.
    for (int position = 1; position < 12; position += 2) {
      const LandUnitField& low = land_unit_field(position);
      const double a = r.at_position(position);
      const double b = r.at_position(position + 1);
      if (a > b) {
        problems.warning(table_path, place,
                         fmt::format("the minimum {} {} is above the maximum {}", low.quantity, a,
                                     b));
      }
    }
    for (int position = 1; position <= 21; ++position) {
      const LandUnitField& f = land_unit_field(position);
      if (f.file_order < 0 || (std::isinf(f.low) && std::isinf(f.high))) continue;
      const double v = r.at_position(position);
      if (v >= f.low && v <= f.high) continue;
      if (std::string_view(f.quantity) == "ru") {
        problems.warning(table_path, place, fmt::format("ru {} is outside {}..{}", v, f.low, f.high));
      } else {
        problems.warning(table_path, place,
                         fmt::format("the {} {} is outside {}..{} {}", f.quantity, v, f.low,
                                     f.high, f.unit));
      }
    }
  }
}

// The inputs of a hydrology run that need no row of the maps: the options
// together and at level III, the recharge, the cell size, the area map's
// pairing with the land-unit map and the bounds of every row of the
// hydrology file. True when the area map can be paired.
bool check_hydrology(ProblemList& problems, const RunInputs& in, Level level) {
  if (in.area == nullptr && in.hydrology == nullptr && in.hydrology_table == nullptr) return false;
  if (level != Level::three) {
    problems.error(ErrorKind::usage, "", "",
                   "the hydrology (area, hydrology file, recharge) is for level 3 only: the "
                   "wetness needs per-pixel areas");
    return false;
  }
  if (in.area == nullptr || in.hydrology == nullptr || in.hydrology_table == nullptr) {
    problems.error(ErrorKind::usage, "", "",
                   "the area map, the hydrology file and the recharge come together");
    return false;
  }
  const PixelHydrology& h = *in.hydrology;
  if (!std::isfinite(h.recharge) || !(h.recharge >= 0.0)) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the recharge ({}) must be a finite number of mm per day, 0 or more",
                               h.recharge));
  }
  if (!std::isfinite(h.cell_size) || !(h.cell_size > 0.0)) {
    problems.error(ErrorKind::geometry, in.lus->path(), "",
                   fmt::format("the cell size {} is not a positive length: the specific "
                               "catchment area divides by it",
                               h.cell_size));
  }
  const HydrologyTable& t = *in.hydrology_table;
  for (std::size_t u = 1; u < t.by_unit.size(); ++u) {
    const TransmissivityBounds& b = t.by_unit[u];
    if (b.line == 0) continue;
    if (!(b.min > 0.0) || !(b.min <= b.max) || !std::isfinite(b.min) || !std::isfinite(b.max)) {
      problems.error(ErrorKind::arithmetic, t.path, fmt::format("line {}", b.line),
                     fmt::format("unit {}: the transmissivity bounds {} and {} must be finite "
                                 "with 0 < transmissivity_min <= transmissivity_max",
                                 u, b.min, b.max));
    }
  }
  return check_grid(problems, *in.lus, in.area, "area");
}

// Units of unmasked pixels that the hydrology file has no row for.
void check_hydrology_units(ProblemList& problems, const RunInputs& in,
                           const std::vector<bool>& in_use) {
  const HydrologyTable& t = *in.hydrology_table;
  for (std::int32_t u = 1; u <= in.table->count; ++u) {
    if (!in_use[static_cast<std::size_t>(u)] || t.has_row(u)) continue;
    problems.error(ErrorKind::format, t.path, "",
                   fmt::format("land unit {} is used by the map but has no row", u));
  }
}

// units_in_use, when given, stands for the rows: they are not read, and no
// problem of land-unit codes is found.
// progress, when given, is told the rows read of the map's rows.
void scan_inputs(Scan& scan, const RunInputs& in, const RunSettings& settings, bool keep_copies,
                 const std::vector<std::uint8_t>* units_in_use = nullptr,
                 const RowProgress& progress = {}) {
  ProblemList problems{scan.problems};
  const Level level = settings.level;
  if (level == Level::three && settings.pixel_samples < 1) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the samples per pixel ({}) must be at least 1",
                               settings.pixel_samples));
  }
  if (settings.threads < 1) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the thread count ({}) must be at least 1", settings.threads));
  }
  if (in.lus == nullptr) {
    problems.error(ErrorKind::usage, "", "", "no land-unit map is loaded");
    return;
  }
  const GridHeader& h = in.lus->header();
  if (h.cell_count() == 0) {
    problems.error(ErrorKind::format, in.lus->path(), "",
                   fmt::format("the land-unit map has no cells ({} rows, {} columns)", h.nrows,
                               h.ncols));
    return;
  }
  // Maps in degrees are refused before anything is read.
  auto refuse_degrees = [&](const auto* source, const char* what) {
    if (source == nullptr || source->georef() == nullptr) return;
    if (auto p = geographic_problem(source->path(), *source->georef(), what)) {
      scan.problems.push_back(*p);
    }
  };
  refuse_degrees(in.lus, "the land-unit map");
  if (uses_ddn(level)) refuse_degrees(in.ddn, "the Ddn grid");
  if (uses_slope(level)) refuse_degrees(in.slope, "the slope grid");
  bool ddn_ok = false;
  bool slope_ok = false;
  if (uses_ddn(level)) ddn_ok = check_grid(problems, *in.lus, in.ddn, "Ddn");
  if (uses_slope(level)) slope_ok = check_grid(problems, *in.lus, in.slope, "slope");
  const bool wet = hydrology_run(in, level);
  const bool area_ok = check_hydrology(problems, in, level) && wet;
  scan.grids_ok = (!uses_ddn(level) || ddn_ok) && (!uses_slope(level) || slope_ok) &&
                  (!wet || area_ok);

  const LandUnitTable& table = *in.table;
  const std::int32_t count = table.count;
  scan.in_use.assign(static_cast<std::size_t>(max_land_units) + 1, false);
  if (units_in_use != nullptr) {
    for (std::size_t u = 0; u < scan.in_use.size() && u < units_in_use->size(); ++u) {
      scan.in_use[u] = (*units_in_use)[u] != 0;
    }
    check_table(problems, table, in.table_path, level, scan.in_use);
    if (area_ok) check_hydrology_units(problems, in, scan.in_use);
    return;
  }
  // What the headers (and the settings) already refuse is reported before
  // the rows of a large map are read: a map whose header promises 10^12
  // cells beside a small Ddn grid fails at once, not after reading them
  // all. The table is checked for what it decides alone; the codes of the
  // map wait until the grids pair. A map in memory, or of one band at most,
  // costs next to nothing to go through, so its codes (and a file that
  // ends early) are reported as well.
  const bool header_errors =
      std::any_of(scan.problems.begin(), scan.problems.end(), [](const Problem& p) { return p.error; });
  if (header_errors && !in.lus->in_memory() && h.cell_count() > band_cells) {
    check_table(problems, table, in.table_path, level, scan.in_use);
    return;
  }

  // Codes no record backs, and the units that unmasked pixels use. A grid
  // that cannot be paired with the map masks nothing: what the map and the
  // table alone decide is still reported.
  const BandReader reader(in, level, ddn_ok, slope_ok, area_ok && slope_ok);
  const Level mask_level = ddn_ok ? (slope_ok ? Level::three : Level::two) : Level::one;
  struct FirstCell {
    std::int32_t row;
    std::int32_t col;
  };
  std::map<std::int32_t, FirstCell> bad_codes;
  std::size_t extra_codes = 0;
  // Areas the model cannot take: the first cell, and how many cells.
  std::optional<FirstCell> bad_area;
  double bad_area_value = 0.0;
  std::uint64_t bad_areas = 0;
  const bool read_area = area_ok && slope_ok;
  const std::size_t bytes_per_cell =
      4 + (ddn_ok ? 8 : 0) + (slope_ok ? 8 : 0) + (read_area ? 8 : 0);
  scan.cached = keep_copies && !in.lus->in_memory() && h.cell_count() * bytes_per_cell <= cache_bytes;
  // Level III on threads: the bands read so far are simulated while the
  // check reads on, when their codes are all in the table. The bands are
  // those the run makes, the copies kept in place (reserved whole).
  const bool speculate =
      scan.cached && level == Level::three && scan.grids_ok && settings.threads > 1 &&
      std::none_of(scan.problems.begin(), scan.problems.end(), [](const Problem& p) { return p.error; });
  const std::int32_t height =
      speculate ? run_band_height(settings, h.ncols) : band_height(settings, h.ncols, band_cells);
  if (scan.cached) {
    scan.lus.reserve(h.cell_count());
    if (ddn_ok) scan.ddn.reserve(h.cell_count());
    if (slope_ok) scan.slope.reserve(h.cell_count());
    if (read_area) scan.area.reserve(h.cell_count());
  }
  if (speculate) {
    scan.psi.reset(new double[h.cell_count()]);
    if (read_area) scan.wetness.reset(new double[h.cell_count()]);
    scan.workers = std::make_unique<PixelWorkers>(settings.pixel_samples, settings.threads,
                                                  UniformSource(settings.seed), 0);
  }
  bool submitting = speculate;
  std::vector<std::int32_t> lus;
  std::vector<double> ddn;
  std::vector<double> slope;
  std::vector<double> area;
  reader.rewind();
  if (progress) progress(0, h.nrows);
  for (std::int32_t first = 1, rows = 0; first <= h.nrows; first += rows) {
    throw_if_stopped();
    rows = speculate ? run_band_rows(settings, height, first, h.nrows)
                     : std::min(height, h.nrows - first + 1);
    const BandInputs band = reader.read(first, rows, lus, ddn, slope, &area);
    const std::size_t n = band.cells();
    bool codes_ok = true;
    for (std::size_t i = 0; i < n; ++i) {
      if (pixel_masked(band, mask_level, i)) continue;
      if (read_area && !(band.area[i] >= 0.0 && std::isfinite(band.area[i]))) [[unlikely]] {
        if (!bad_area) {
          bad_area = FirstCell{band.row_of(i), band.col_of(i)};
          bad_area_value = band.area[i];
        }
        ++bad_areas;
      }
      const std::int32_t code = band.lus[i];
      if (code >= 1 && code <= count) {
        scan.in_use[static_cast<std::size_t>(code)] = true;
        continue;
      }
      codes_ok = false;
      if (!bad_codes.contains(code)) {
        if (bad_codes.size() < max_listed_codes) bad_codes[code] = {band.row_of(i), band.col_of(i)};
        else ++extra_codes;  // counts cells, not codes, past the listed ones
      }
    }
    if (scan.cached) {
      const std::size_t at = scan.lus.size();
      scan.lus.insert(scan.lus.end(), lus.begin(), lus.begin() + static_cast<std::ptrdiff_t>(n));
      if (ddn_ok) scan.ddn.insert(scan.ddn.end(), ddn.begin(), ddn.begin() + static_cast<std::ptrdiff_t>(n));
      if (slope_ok) {
        scan.slope.insert(scan.slope.end(), slope.begin(),
                          slope.begin() + static_cast<std::ptrdiff_t>(n));
      }
      if (read_area) {
        scan.area.insert(scan.area.end(), area.begin(), area.begin() + static_cast<std::ptrdiff_t>(n));
      }
      submitting = submitting && codes_ok && bad_areas == 0;
      if (submitting) {
        scan.workers->submit(reader.view(first, rows, scan.lus.data() + at, scan.ddn.data() + at,
                                         scan.slope.data() + at,
                                         read_area ? scan.area.data() + at : nullptr),
                             scan.psi.get() + at, read_area ? scan.wetness.get() + at : nullptr);
        scan.submitted_rows = first + rows - 1;
      }
    }
    if (progress) progress(first + rows - 1, h.nrows);
  }
  for (const auto& [code, cell] : bad_codes) {
    problems.error(ErrorKind::limit, in.lus->path(), fmt::format("row {}, column {}", cell.row, cell.col),
                   fmt::format("land-unit code {} is outside 1..{}, the records of the "
                               "parameter table (first cell with this code)",
                               code, count));
  }
  if (extra_codes > 0) {
    problems.error(ErrorKind::limit, in.lus->path(), "",
                   fmt::format("{} more cells hold land-unit codes outside 1..{}", extra_codes,
                               count));
  }
  if (bad_area) {
    problems.error(ErrorKind::format, in.area->path(),
                   fmt::format("row {}, column {}", bad_area->row, bad_area->col),
                   fmt::format("the contributing area {} is not a finite number of square metres, "
                               "0 or more{}",
                               bad_area_value,
                               bad_areas > 1 ? fmt::format(" (first of {} such cells)", bad_areas)
                                             : std::string()));
  }
  check_table(problems, table, in.table_path, level, scan.in_use);
  if (read_area) check_hydrology_units(problems, in, scan.in_use);
  return;
}

void check_cancel(const RunCallbacks& callbacks) {
  if (stop_requested() || (callbacks.cancelled && callbacks.cancelled())) {
    throw Error(ErrorKind::cancelled, "", "", "the run was cancelled; no output file was written");
  }
}

void report_phase(const RunCallbacks& callbacks, RunPhase phase) {
  if (callbacks.phase) callbacks.phase(phase);
}

void report_progress(const RunCallbacks& callbacks, std::int64_t done, std::int64_t total) {
  if (callbacks.progress) callbacks.progress(done, total);
}

void report_line(const RunCallbacks& callbacks, std::string line) {
  if (line.size() > max_log_line) line.resize(max_log_line);
  if (callbacks.log_line) callbacks.log_line(line);
}

void run_land_units(const RunInputs& in, const RunSettings& settings, UniformSource& source,
                    const RunCallbacks& callbacks) {
  LandUnitTable& table = *in.table;
  const std::int32_t count = table.count;
  report_phase(callbacks, RunPhase::land_units);
  if (settings.generator == Generator::inverse_beta && settings.threads > 1 && count > 1) {
    // Every unit takes the same number of uniform values with this
    // generator, so units can run side by side at known stream positions.
    simulate_land_units_parallel(
        table, settings.level, settings.threads, source, callbacks,
        [&](std::int32_t u, std::int64_t ms) {
          const land_unit_record& record = table[u];
          report_line(callbacks,
                      format_unit_line(settings.level, u, ms, record.psi, record.sdrl, record.ssy));
          report_progress(callbacks, u, count);
        },
        in.table_path);
    return;
  }
  for (std::int32_t u = 1; u <= count; ++u) {
    check_cancel(callbacks);
    land_unit_record& record = table[u];
    const std::int64_t ms =
        run_land_unit_step(record, u, settings.level, settings.generator, source, in.table_path);
    report_line(callbacks,
                format_unit_line(settings.level, u, ms, record.psi, record.sdrl, record.ssy));
    report_progress(callbacks, u, count);
  }
}

// The buffers of one band: its inputs and its four outputs.
struct BandBuffers {
  std::vector<std::int32_t> lus;
  std::vector<double> ddn;
  std::vector<double> slope;
  std::vector<double> psi;
  std::vector<double> sdrl;
  std::vector<double> ssy;
  std::vector<double> idl;
  std::vector<double> area;     // hydrology runs
  std::vector<double> wetness;  // the same
  bool wet = false;
  BandInputs band;
  std::size_t piece = 0;  // of the pieces run_bands runs
  // Where the band's psi (and wetness) is, when not in psi (the check's
  // workers fill psi of the whole map).
  double* psi_target = nullptr;
  double* wetness_target = nullptr;
  double* psi_values() { return psi_target != nullptr ? psi_target : psi.data(); }
  double* wetness_values() {
    if (!wet) return nullptr;
    return wetness_target != nullptr ? wetness_target : wetness.data();
  }
  OutputBand out() {
    return {psi_values(), sdrl.data(), ssy.data(), idl.data(), wetness_values()};
  }
  void size_outputs(std::size_t n) {
    psi.resize(n);
    sdrl.resize(n);
    ssy.resize(n);
    idl.resize(n);
    if (wet) wetness.resize(n);
  }
};

// The four outputs of a band and where each goes.
std::array<std::pair<RowSink*, const double*>, 4> band_outputs(const RunSinks& sinks,
                                                               BandBuffers& b) {
  return {{{sinks.psi, b.psi_values()},
           {sinks.sdrl, b.sdrl.data()},
           {sinks.ssy, b.ssy.data()},
           {sinks.idl, b.idl.data()}}};
}

}  // namespace

std::vector<Problem> check_pairing(const RowSource<std::int32_t>& map,
                                   const RowSource<double>& grid, const char* what) {
  std::vector<Problem> found;
  ProblemList problems{found};
  const GridHeader& lus = map.header();
  const GridHeader& h = grid.header();
  if (!h.same_shape(lus)) {
    problems.error(ErrorKind::geometry, grid.path(), "",
                   fmt::format("the {} grid has {} rows and {} columns, the land-unit map {} rows "
                               "and {} columns",
                               what, h.nrows, h.ncols, lus.nrows, lus.ncols));
    return found;
  }
  const GeoReference* gm = map.georef();
  const GeoReference* gg = grid.georef();
  const bool by_gdal = (gm != nullptr && gm->driver != "AAIGrid") ||
                       (gg != nullptr && gg->driver != "AAIGrid");
  auto refuse = [&](const std::string& differs) {
    problems.error(ErrorKind::geometry, grid.path(), "",
                   fmt::format("the {} grid does not lie where the land-unit map {} lies: {}",
                               what, quote_text(map.path(), 4096), differs));
  };
  if (by_gdal && gm != nullptr && gg != nullptr) {
    const std::string differs = georef_mismatch(lus, *gm, h, *gg);
    if (!differs.empty()) refuse(differs);
    return found;
  }
  // ESRI ASCII grids are paired by row and column, but never across two
  // reference systems their .prj files name.
  if (gm != nullptr && gg != nullptr) {
    const std::string differs = crs_mismatch(gm->crs_wkt, gg->crs_wkt);
    if (!differs.empty()) {
      refuse(differs);
      return found;
    }
  }
  if (h.xllcorner != lus.xllcorner || h.yllcorner != lus.yllcorner ||
      h.cellsize != lus.cellsize) {
    problems.warning(grid.path(), "",
                     fmt::format("the {} grid's corner ({}, {}) or cell size {} differs from the "
                                 "land-unit map's ({}, {}) and {}; cells are paired by row and "
                                 "column",
                                 what, h.xllcorner, h.yllcorner, h.cellsize, lus.xllcorner,
                                 lus.yllcorner, lus.cellsize));
  }
  return found;
}

std::int32_t RunInputs::outputs_nodata() const {
  if (output_nodata) return *output_nodata;
  return lus != nullptr ? output_nodata_code(lus->header().nodata_value) : default_nodata_value;
}

std::optional<Problem> geographic_problem(const std::string& path, const GeoReference& georef,
                                          const char* what) {
  // An ESRI ASCII grid takes its reference system from the .prj beside it.
  const std::string crs_file = georef.driver == "AAIGrid" ? prj_path_beside(path) : path;
  try {
    if (!crs_is_geographic(georef.crs_wkt)) return std::nullopt;
  } catch (const Error& e) {
    return Problem{true, e.kind(), crs_file, "", e.cause()};
  }
  return Problem{true, ErrorKind::format, crs_file, "",
                 fmt::format("the reference system is geographic (degrees, {}): {} needs a "
                             "projected system in metres with square cells, as slopes, distances "
                             "and areas are taken in metres; reproject it first, for example with "
                             "gdalwarp -t_srs and a projected system's code",
                             crs_name(georef.crs_wkt), what)};
}

std::string Problem::message() const { return Warning{path, where, cause}.message(); }

std::vector<Problem> check_inputs(const RunInputs& inputs, const RunSettings& settings,
                                  const RowProgress& progress) {
  Scan scan;
  scan_inputs(scan, inputs, settings, false, nullptr, progress);
  return std::move(scan.problems);
}

std::vector<Problem> check_outputs(const std::vector<std::string>& paths,
                                   bool folders_must_exist) {
  std::vector<Problem> found;
  std::vector<std::string> folders;
  ProblemList problems{found};
  for (const std::string& path : paths) {
    if (path.empty()) {
      problems.error(ErrorKind::usage, "", "", "an output file name is empty");
      continue;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      problems.error(ErrorKind::file_io, path, "", "cannot write the file: it is a directory");
      continue;
    }
    // The nearest folder that exists must be a writable directory: the rest
    // of the path can then be created.
    std::string dir = directory_of(path);
    if (folders_must_exist && ::stat(dir.c_str(), &st) != 0 &&
        (errno == ENOENT || errno == ENOTDIR)) {
      problems.error(ErrorKind::file_io, path, "",
                     fmt::format("the folder {} does not exist", quote_text(dir, 4096)));
      continue;
    }
    while (::stat(dir.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR) && dir != "/" &&
           dir != ".") {
      dir = directory_of(dir);
    }
    // One report per folder: the outputs of a run share theirs.
    if (std::find(folders.begin(), folders.end(), dir) != folders.end()) continue;
    folders.push_back(dir);
    if (::stat(dir.c_str(), &st) != 0) {
      problems.error(ErrorKind::file_io, path, "",
                     fmt::format("the folder {} cannot be reached: {}", quote_text(dir, 4096),
                                 std::strerror(errno)));
    } else if (!S_ISDIR(st.st_mode)) {
      problems.error(ErrorKind::file_io, path, "",
                     fmt::format("{} is not a folder", quote_text(dir, 4096)));
    } else if (::access(dir.c_str(), W_OK | X_OK) != 0) {
      problems.error(ErrorKind::file_io, path, "",
                     fmt::format("the folder {} is not writable", quote_text(dir, 4096)));
    }
  }
  return found;
}

void throw_errors(const std::vector<Problem>& problems) {
  std::string message;
  std::optional<Problem> first;
  std::size_t errors = 0;
  for (const Problem& p : problems) {
    if (!p.error) continue;
    if (!first) first = p;
    else message += "\n";
    message += p.message();
    ++errors;
  }
  if (!first) return;
  if (errors == 1) throw first->to_error();
  throw Error(first->kind, "", "", message);
}

std::string format_unit_line(Level level, std::int32_t unit, std::int64_t ms, double psi,
                             double sdrl, double ssy) {
  // printf follows LC_NUMERIC for the decimal separator, as the log must.
  char buffer[1024];
  int n = 0;
  if (level == Level::one) {
    n = std::snprintf(buffer, sizeof buffer, "%4d\t\t%7lld\t\t%.6f\t\t%.6f\t\t%.3f", unit,
                      static_cast<long long>(ms), psi, sdrl, ssy);
  } else {
    n = std::snprintf(buffer, sizeof buffer, "%4d\t\t%7lld\t\t%.6f\t\t#######\t\t#######", unit,
                      static_cast<long long>(ms), psi);
  }
  if (n < 0) return {};
  std::string line(buffer, std::min<std::size_t>(static_cast<std::size_t>(n), sizeof buffer - 1));
  if (line.size() > max_log_line) line.resize(max_log_line);
  return line;
}

namespace {

// The rows of pieces (in row order) band after band: read, simulate (level
// III, from source, whose stream position is the first piece's offset;
// each later piece from its own offset), compose, write. Progress is
// reported as rows done of all the pieces' rows. scan, when given, may hold
// copies of the maps from row 1; kept, the rows a census kept.
void run_bands(const RunInputs& in, const RunSettings& settings, const Scan* scan,
               const std::vector<RowPiece>& pieces, UniformSource& source,
               const RunSinks& sinks, const RunCallbacks& callbacks,
               LastPixelSlopes& last_slopes, const RowCensus* kept = nullptr) {
  const Level level = settings.level;
  const bool wet = hydrology_run(in, level);
  const BandReader reader(in, level, uses_ddn(level), uses_slope(level), wet);
  std::int64_t count = 0;
  for (const RowPiece& piece : pieces) count += std::max(piece.count, 0);
  const bool parallel = level == Level::three && settings.threads > 1;
  const std::int32_t height = run_band_height(settings, reader.ncols());
  const std::size_t ncols = static_cast<std::size_t>(reader.ncols());
  const bool cached = scan != nullptr && scan->cached;

  // Rows of the maps already in memory: the whole maps the check kept, or
  // the pieces a census kept (their rows one after the other).
  struct Copy {
    std::int32_t first = 1;
    std::int32_t rows = 0;
    std::size_t at = 0;  // first cell in the copies
  };
  std::vector<Copy> copy_ranges;
  const std::int32_t* copy_lus = nullptr;
  const double* copy_ddn = nullptr;
  const double* copy_slope = nullptr;
  const double* copy_area = nullptr;
  // The row the sources read next: where a census left them, else unknown.
  std::int32_t sources_at = INT32_MAX;
  if (cached) {
    copy_ranges.push_back({1, reader.nrows(), 0});
    copy_lus = scan->lus.data();
    copy_ddn = scan->ddn.data();
    copy_slope = scan->slope.data();
    copy_area = scan->area.data();
  } else if (kept != nullptr && !kept->kept.empty()) {
    std::size_t at = 0;
    for (const RowPiece& piece : kept->kept) {
      copy_ranges.push_back({piece.first, piece.count, at});
      at += static_cast<std::size_t>(piece.count) * ncols;
    }
    copy_lus = kept->lus.data();
    copy_ddn = kept->ddn.data();
    copy_slope = kept->slope.data();
    copy_area = kept->area.data();
    sources_at = kept->kept.back().first + kept->kept.back().count;
  }

  // Band k is read while band k-1 is simulated and band k-2 written, so
  // reading and writing overlap the work; every step keeps row order.
  const bool in_memory = in.lus->in_memory() && (!uses_ddn(level) || in.ddn->in_memory()) &&
                         (!uses_slope(level) || in.slope->in_memory()) &&
                         (!wet || in.area->in_memory());
  // The band from row first of a piece: a band's height at most, within
  // the piece, and within one copy or ending before the next (band heights
  // do not change results).
  auto fill = [&](BandBuffers& b, std::size_t piece, std::int32_t first) {
    const std::int32_t piece_end = pieces[piece].first + pieces[piece].count - 1;
    std::int32_t rows = piece + 1 == pieces.size()
                            ? run_band_rows(settings, height, first, piece_end)
                            : std::min(height, piece_end - first + 1);
    b.piece = piece;
    b.wet = wet;
    const Copy* copy = nullptr;
    for (const Copy& c : copy_ranges) {
      if (first >= c.first && first < c.first + c.rows) {
        copy = &c;
        rows = std::min(rows, c.first + c.rows - first);
        break;
      }
      if (c.first > first) rows = std::min(rows, c.first - first);
    }
    if (copy != nullptr) {
      const std::size_t at = copy->at + static_cast<std::size_t>(first - copy->first) * ncols;
      b.band = reader.view(first, rows, copy_lus + at,
                           uses_ddn(level) ? copy_ddn + at : nullptr,
                           uses_slope(level) ? copy_slope + at : nullptr,
                           wet ? copy_area + at : nullptr);
    } else if (in_memory) {
      // Whole maps in memory: point at their rows.
      const auto* lus = static_cast<GridRowSource<std::int32_t>*>(in.lus);
      const std::size_t at = lus->grid().index(first, 1);
      const double* ddn = uses_ddn(level)
                              ? static_cast<GridRowSource<double>*>(in.ddn)->grid().cells.data() + at
                              : nullptr;
      const double* slope =
          uses_slope(level)
              ? static_cast<GridRowSource<double>*>(in.slope)->grid().cells.data() + at
              : nullptr;
      const double* area =
          wet ? static_cast<GridRowSource<double>*>(in.area)->grid().cells.data() + at : nullptr;
      b.band = reader.view(first, rows, lus->grid().cells.data() + at, ddn, slope, area);
    } else {
      if (first < sources_at) reader.rewind();
      b.band = reader.read(first, rows, b.lus, b.ddn, b.slope, &b.area);
      sources_at = first + rows;
    }
    b.size_outputs(b.band.cells());
  };

  // Band k is read while band k-1 is simulated, and written while band k+1
  // is: three buffers in turn. Each output has its own chain of writes, so
  // the four are written side by side and each sink gets its rows in order.
  BandBuffers buffers[3];
  std::future<void> reading;
  using Writes = std::array<std::shared_future<void>, 4>;
  Writes written[3];
  Writes writing;
  auto wait_all = [](Writes& writes) {
    for (auto& w : writes) {
      if (w.valid()) w.get();
    }
  };
  struct Drain {  // waits for the helpers however the loop is left
    std::future<void>& reading;
    Writes& writing;
    ~Drain() {
      // A deferred step (no thread could be had for it) has not started:
      // leaving it undone is all that is left to do.
      if (reading.valid() && !is_deferred(reading)) reading.wait();
      for (auto& w : writing) {
        if (w.valid() && !is_deferred(w)) w.wait();
      }
    }
  } drain{reading, writing};

  const bool prefetch = !cached && !in_memory;
  // Level III on threads: the workers take each band as soon as it is read,
  // so they go from one band to the next without waiting at its end.
  // The check may have started them on the first bands already.
  std::optional<PixelWorkers> own_workers;
  PixelWorkers* workers = nullptr;
  std::int32_t submitted = 0;  // the last row the workers were given
  if (parallel && count > 0) {
    if (cached && scan->workers) {
      workers = scan->workers.get();
      submitted = scan->submitted_rows;
    } else {
      own_workers.emplace(settings.pixel_samples, settings.threads, source,
                          pieces.front().stream_offset);
      workers = &*own_workers;
    }
  }
  auto starts_piece = [&](const BandBuffers& b) {
    return b.piece > 0 && b.band.first_row == pieces[b.piece].first;
  };
  auto submit = [&](BandBuffers& b) {
    if (cached && scan->workers) {
      b.psi_target = scan->psi.get() + static_cast<std::size_t>(b.band.first_row - 1) * ncols;
      if (wet) {
        b.wetness_target =
            scan->wetness.get() + static_cast<std::size_t>(b.band.first_row - 1) * ncols;
      }
    }
    if (b.band.first_row + b.band.rows - 1 > submitted) {
      if (starts_piece(b)) workers->jump_to(pieces[b.piece].stream_offset);
      workers->submit(b.band, b.psi_values(), b.wetness_values());
    }
  };
  // The first piece with rows from index p on, or pieces.size().
  auto piece_with_rows = [&](std::size_t p) {
    while (p < pieces.size() && pieces[p].count <= 0) ++p;
    return p;
  };
  std::size_t piece = piece_with_rows(0);
  std::int32_t first = piece < pieces.size() ? pieces[piece].first : 0;
  std::int64_t done = 0;  // rows done before the band
  int k = 0;
  if (piece < pieces.size()) {
    fill(buffers[0], piece, first);
    if (workers) submit(buffers[0]);
  }
  while (piece < pieces.size()) {
    BandBuffers& b = buffers[k % 3];
    const std::int32_t rows = b.band.rows;
    // Where the next band starts: on in this piece, or the next piece.
    std::size_t next_piece = piece;
    std::int32_t next = first + rows;
    if (next > pieces[piece].first + pieces[piece].count - 1) {
      next_piece = piece_with_rows(piece + 1);
      next = next_piece < pieces.size() ? pieces[next_piece].first : 0;
    }
    if (next_piece < pieces.size()) {
      const int j = (k + 1) % 3;
      // The buffer ahead was written two bands ago: that write must be done.
      wait_all(written[j]);
      BandBuffers& ahead = buffers[j];
      if (workers) {
        fill(ahead, next_piece, next);
        submit(ahead);
      } else if (prefetch) {
        reading = async_or_deferred(
            [&fill, &ahead, next_piece, next] { fill(ahead, next_piece, next); });
      } else {
        fill(ahead, next_piece, next);
      }
    }
    const BandInputs& band = b.band;
    if (level == Level::three) {
      if (workers) {
        check_cancel(callbacks);
        workers->wait_oldest(callbacks, done, count);
        report_progress(callbacks, done + rows, count);
      } else {
        if (starts_piece(b)) {
          source = UniformSource(settings.seed);
          source.skip(pieces[b.piece].stream_offset);
        }
        for (std::int32_t r = 0; r < rows; ++r) {
          check_cancel(callbacks);
          const std::size_t begin = static_cast<std::size_t>(r) * ncols;
          simulate_pixel_cells(band, begin, begin + ncols, settings.pixel_samples, source,
                               b.psi.data(), b.wetness_values());
          report_progress(callbacks, done + r + 1, count);
        }
      }
      last_slopes.add_band(band);
    } else {
      check_cancel(callbacks);
    }
    compose_band(level, band, b.out());
    if (callbacks.band_done) callbacks.band_done(band, b.out());
    const auto outputs = band_outputs(sinks, b);
    for (std::size_t o = 0; o < outputs.size(); ++o) {
      const std::shared_future<void> before = writing[o];
      const auto [sink, values] = outputs[o];
      const std::int32_t band_first = first;
      writing[o] = async_or_deferred([before, sink, values, band_first, rows] {
                     if (before.valid()) before.get();
                     sink->write_rows(band_first, rows, values);
                   }).share();
    }
    written[k % 3] = writing;
    if (reading.valid()) reading.get();
    done += rows;
    piece = next_piece;
    first = next;
    ++k;
  }
  wait_all(writing);
}

}  // namespace

void CheckedRunDeleter::operator()(CheckedRun* run) const { delete run; }

CheckedRunPtr check_run(const RunInputs& inputs, const RunSettings& settings,
                        const RowProgress& progress) {
  CheckedRunPtr run(new CheckedRun);
  scan_inputs(run->scan, inputs, settings, true, nullptr, progress);
  return run;
}

const std::vector<Problem>& problems_of(const CheckedRun& run) { return run.scan.problems; }

void run_pipeline(const RunInputs& in, const RunSettings& settings, const RunSinks& sinks,
                  const RunCallbacks& callbacks) {
  const CheckedRunPtr checked = check_run(in, settings);
  run_pipeline(*checked, in, settings, sinks, callbacks);
}

void run_pipeline(const CheckedRun& checked, const RunInputs& in, const RunSettings& settings,
                  const RunSinks& sinks, const RunCallbacks& callbacks) {
  const Scan& scan = checked.scan;
  throw_errors(scan.problems);
  install_gsl_error_handler();
  const Level level = settings.level;
  UniformSource source(settings.seed);
  if (level == Level::three) {
    report_line(callbacks, level3_log_line);
    report_phase(callbacks, RunPhase::pixels);
  } else {
    run_land_units(in, settings, source, callbacks);
    check_cancel(callbacks);
    report_phase(callbacks, RunPhase::composing);
  }

  LastPixelSlopes last_slopes;
  run_bands(in, settings, &scan, {RowPiece{1, in.lus->header().nrows, 0}}, source, sinks,
            callbacks, last_slopes);
  if (level == Level::three) {
    last_slopes.record_angles(*in.table);
    report_phase(callbacks, RunPhase::composing);
  }
  check_cancel(callbacks);
  report_phase(callbacks, RunPhase::done);
}

std::int32_t band_rows_of_check(const RunInputs& inputs, const RunSettings& settings) {
  return band_height(settings, inputs.lus->header().ncols, band_cells);
}

RowCensus census_rows(const RunInputs& in, const RunSettings& settings,
                      const std::vector<RowPiece>& pieces, bool keep) {
  RowCensus census;
  std::size_t total_rows = 0;
  for (const RowPiece& piece : pieces) total_rows += static_cast<std::size_t>(std::max(piece.count, 0));
  census.unmasked.assign(total_rows, 0);
  census.in_use.assign(static_cast<std::size_t>(max_land_units) + 1, 0);
  if (total_rows == 0) return census;
  const Level level = settings.level;
  const bool wet = hydrology_run(in, level);
  const BandReader reader(in, level, uses_ddn(level), uses_slope(level), wet);
  const std::int32_t height = band_rows_of_check(in, settings);
  const std::int32_t units = in.table->count;
  std::vector<std::int32_t> lus;
  std::vector<double> ddn;
  std::vector<double> slope;
  std::vector<double> area;
  const std::size_t cells = total_rows * static_cast<std::size_t>(reader.ncols());
  const std::size_t bytes_per_cell =
      4 + (uses_ddn(level) ? 8 : 0) + (uses_slope(level) ? 8 : 0) + (wet ? 8 : 0);
  keep = keep && !in.lus->in_memory() && cells * bytes_per_cell <= cache_bytes;
  if (keep) {
    census.lus.reserve(cells);
    if (uses_ddn(level)) census.ddn.reserve(cells);
    if (uses_slope(level)) census.slope.reserve(cells);
    if (wet) census.area.reserve(cells);
  }
  // Read once, forward: the pieces are in row order.
  reader.rewind();
  std::size_t row_at = 0;  // of census.unmasked
  for (const RowPiece& piece : pieces) {
    if (piece.count <= 0) continue;
    const std::int32_t end_row = piece.first + piece.count - 1;
    if (keep) census.kept.push_back({piece.first, piece.count, piece.stream_offset});
    // Bands of check_inputs (from row 1), cut to the piece's rows.
    for (std::int32_t at = piece.first; at <= end_row;) {
      throw_if_stopped();
      const std::int32_t band_end = std::min(end_row, ((at - 1) / height + 1) * height);
      const BandInputs band = reader.read(at, band_end - at + 1, lus, ddn, slope, &area);
      const std::size_t n = band.cells();
      if (keep) {
        const auto end = static_cast<std::ptrdiff_t>(n);
        census.lus.insert(census.lus.end(), lus.begin(), lus.begin() + end);
        if (uses_ddn(level)) census.ddn.insert(census.ddn.end(), ddn.begin(), ddn.begin() + end);
        if (uses_slope(level)) {
          census.slope.insert(census.slope.end(), slope.begin(), slope.begin() + end);
        }
        if (wet) census.area.insert(census.area.end(), area.begin(), area.begin() + end);
      }
      const std::size_t ncols = static_cast<std::size_t>(band.ncols);
      for (std::size_t i = 0; i < n; ++i) {
        if (pixel_masked(band, level, i)) continue;
        census.unmasked[row_at + i / ncols] += 1;
        const std::int32_t code = band.lus[i];
        if (code >= 1 && code <= units) census.in_use[static_cast<std::size_t>(code)] = 1;
        else ++census.bad_cells;
        // An area the model cannot take counts as a bad cell: the full
        // check then names it.
        if (wet && !(band.area[i] >= 0.0 && std::isfinite(band.area[i]))) ++census.bad_cells;
      }
      row_at += static_cast<std::size_t>(band.rows);
      at = band_end + 1;
    }
  }
  return census;
}

RowCensus census_rows(const RunInputs& in, const RunSettings& settings, std::int32_t first,
                      std::int32_t count, bool keep) {
  return census_rows(in, settings, {RowPiece{first, count, 0}}, keep);
}

std::vector<Problem> check_inputs_with_units(const RunInputs& inputs, const RunSettings& settings,
                                             const std::vector<std::uint8_t>& in_use) {
  Scan scan;
  scan_inputs(scan, inputs, settings, false, &in_use);
  return std::move(scan.problems);
}

void run_land_units_serial(const RunInputs& in, const RunSettings& settings,
                           const RunCallbacks& callbacks) {
  install_gsl_error_handler();
  UniformSource source(settings.seed);
  run_land_units(in, settings, source, callbacks);
}

void run_land_unit_range(const RunInputs& in, const RunSettings& settings, std::int32_t first,
                         std::int32_t last, UniformSource& source, const RunCallbacks& callbacks,
                         const std::function<void(std::int32_t unit, std::int64_t ms)>& report) {
  install_gsl_error_handler();
  if (first > last) return;
  if (settings.threads > 1 && last > first) {
    simulate_land_units_parallel(*in.table, settings.level, settings.threads, source, callbacks,
                                 report, in.table_path, first, last);
    return;
  }
  for (std::int32_t u = first; u <= last; ++u) {
    check_cancel(callbacks);
    land_unit_record& record = (*in.table)[u];
    const std::int64_t ms = run_land_unit_step(record, u, settings.level, Generator::inverse_beta,
                                               source, in.table_path);
    report(u, ms);
  }
}

void run_rows(const RunInputs& in, const RunSettings& settings, const std::vector<RowPiece>& pieces,
              const RunSinks& sinks, const RunCallbacks& callbacks, const RowCensus* kept) {
  if (pieces.empty()) return;
  install_gsl_error_handler();
  UniformSource source(settings.seed);
  // Stream offsets matter at level III only (run_bands uses them there).
  if (settings.level == Level::three) source.skip(pieces.front().stream_offset);
  LastPixelSlopes last_slopes;
  run_bands(in, settings, nullptr, pieces, source, sinks, callbacks, last_slopes, kept);
}

void run_rows(const RunInputs& in, const RunSettings& settings, std::int32_t first,
              std::int32_t count, std::uint64_t stream_offset, const RunSinks& sinks,
              const RunCallbacks& callbacks, const RowCensus* kept) {
  if (count <= 0) return;
  run_rows(in, settings, {RowPiece{first, count, stream_offset}}, sinks, callbacks, kept);
}

// ---------------------------------------------------------------------------

LoadedSources::LoadedSources(LoadedInputs& loaded) : loaded_(loaded) {
  const bool lus_loaded = !(loaded.lus_grid.cells.empty() && loaded.lus_grid.header.cell_count() == 0 &&
                            loaded.lus_file_name.empty());
  if (lus_loaded) {
    lus_ = std::make_unique<GridRowSource<std::int32_t>>(loaded.lus_grid, loaded.lus_file_name);
  }
  auto loaded_grid = [](const real_grid& g) {
    return !(g.header.ncols == 0 && g.header.nrows == 0 && g.cells.empty());
  };
  if (loaded_grid(loaded.ddn_grid)) {
    ddn_ = std::make_unique<GridRowSource<double>>(loaded.ddn_grid, loaded.ddn_file_name);
  }
  if (loaded_grid(loaded.slope_grid)) {
    slope_ = std::make_unique<GridRowSource<double>>(loaded.slope_grid, loaded.slope_file_name);
  }
}

RunInputs LoadedSources::inputs() const {
  RunInputs in;
  in.lus = lus_.get();
  in.ddn = ddn_.get();
  in.slope = slope_.get();
  in.table = &loaded_.land_unit_table;
  in.table_path = loaded_.table_file_name;
  return in;
}

std::vector<Problem> check_inputs(LoadedInputs& loaded, const RunSettings& settings) {
  const LoadedSources sources(loaded);
  return check_inputs(sources.inputs(), settings);
}

void run_simulation(LoadedInputs& loaded, const RunSettings& settings, const OutputPaths& outputs,
                    const RunCallbacks& callbacks, OutputGrids* results) {
  const LoadedSources sources(loaded);
  const RunInputs in = sources.inputs();
  OutputGrids out;
  GridHeader header = in.lus != nullptr ? in.lus->header() : GridHeader{};
  header.nodata_value = in.outputs_nodata();
  GridRowSink psi(out.psi, header);
  GridRowSink sdrl(out.sdrl, header);
  GridRowSink ssy(out.ssy, header);
  GridRowSink idl(out.idl, header);
  run_pipeline(in, settings, {&psi, &sdrl, &ssy, &idl}, callbacks);

  AtomicFile psi_file(outputs.psi);
  AtomicFile sdrl_file(outputs.sdrl);
  AtomicFile ssy_file(outputs.ssy);
  AtomicFile idl_file(outputs.idl);
  write_real_grid(out.psi, psi_file);
  write_real_grid(out.sdrl, sdrl_file);
  write_real_grid(out.ssy, ssy_file);
  write_real_grid(out.idl, idl_file);
  std::vector<std::unique_ptr<AtomicFile>> extra_files;
  std::vector<AtomicFile*> files{&psi_file, &sdrl_file, &ssy_file, &idl_file};
  for (const ExtraOutput& extra : outputs.extra) {
    extra_files.push_back(std::make_unique<AtomicFile>(extra.path));
    if (extra.write) extra.write(*extra_files.back());
    else extra_files.back()->write(extra.text ? extra.text() : std::string());
    files.push_back(extra_files.back().get());
  }
  check_cancel(callbacks);
  commit_all(files);
  if (results != nullptr) *results = std::move(out);
}

}  // namespace talven
