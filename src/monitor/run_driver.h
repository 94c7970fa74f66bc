// The run: the checks of its inputs and outputs, and the pipeline that
// reads the maps in bands of rows, simulates, composes and writes each band.
// The command line and the desktop program both drive it through the same
// narrow inputs: row sources, the table, the settings and row sinks.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/error.h"
#include "data/grid.h"
#include "data/hydrology_table.h"
#include "data/land_unit.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "data/run_level.h"
#include "data/text_file.h"
#include "engine/compose.h"
#include "engine/land_unit_model.h"
#include "engine/pixel_model.h"
#include "engine/random.h"

namespace talven {

//! The one carrier of a run's settings.
struct RunSettings {
  Level level = Level::one;
  Generator generator = Generator::gamma_ratio;
  std::int32_t pixel_samples = 200;  //!< level III only
  std::int32_t threads = 1;          //!< worker threads; results never depend on it
  std::uint32_t seed = UniformSource::default_seed;
  std::int32_t band_rows = 0;  //!< rows per band; 0 chooses from the map's width
};

//! A raster a run reads, row by row (rows from 1, north first).
template <class T>
class RowSource {
 public:
  virtual ~RowSource() = default;
  virtual const GridHeader& header() const = 0;
  virtual const std::string& path() const = 0;
  //! Rows first..first+count-1 into out, row after row.
  virtual void read_rows(std::int32_t first, std::int32_t count, T* out) = 0;
  //! Makes the next read start over at the first row (files read forward).
  virtual void rewind() {}
  //! True when the rows are in memory already, so that reading is a copy.
  virtual bool in_memory() const { return false; }
  //! Where the raster lies and how it was read; null when unknown (a grid
  //! in memory), and then only rows and columns are compared.
  virtual const GeoReference* georef() const { return nullptr; }
};

//! A raster file (any format open_raster reads) as a row source.
template <class T>
class RasterRowSource : public RowSource<T> {
 public:
  explicit RasterRowSource(std::unique_ptr<RasterSource> raster) : raster_(std::move(raster)) {}
  const GridHeader& header() const override { return raster_->header(); }
  const std::string& path() const override { return raster_->path(); }
  void read_rows(std::int32_t first, std::int32_t count, T* out) override {
    raster_->read_rows(first, count, out);
  }
  void rewind() override { raster_->rewind(); }
  const GeoReference* georef() const override { return &raster_->georef(); }
  RasterSource& raster() { return *raster_; }

 private:
  std::unique_ptr<RasterSource> raster_;
};

//! A grid held in memory as a row source.
template <class T>
class GridRowSource : public RowSource<T> {
 public:
  GridRowSource(const Grid<T>& grid, std::string path) : grid_(grid), path_(std::move(path)) {}
  const GridHeader& header() const override { return grid_.header; }
  const std::string& path() const override { return path_; }
  void read_rows(std::int32_t first, std::int32_t count, T* out) override {
    const T* from = grid_.row_data(first);
    std::copy(from, from + static_cast<std::size_t>(count) * grid_.header.ncols, out);
  }
  bool in_memory() const override { return true; }
  const Grid<T>& grid() const { return grid_; }

 private:
  const Grid<T>& grid_;
  std::string path_;
};

//! Where a run's output rows go, in row order.
class RowSink {
 public:
  virtual ~RowSink() = default;
  virtual void write_rows(std::int32_t first, std::int32_t count, const double* rows) = 0;
};

//! A raster file being written (ESRI ASCII or GeoTIFF) as a row sink.
class RasterRowSink : public RowSink {
 public:
  explicit RasterRowSink(std::unique_ptr<RasterSink> sink) : sink_(std::move(sink)) {}
  void write_rows(std::int32_t first, std::int32_t count, const double* rows) override {
    sink_->write_rows(first, count, rows);
  }
  RasterSink& sink() { return *sink_; }

 private:
  std::unique_ptr<RasterSink> sink_;
};

//! A sink into a grid in memory, sized to the header on construction.
class GridRowSink : public RowSink {
 public:
  GridRowSink(real_grid& grid, const GridHeader& header) : grid_(grid) { grid_.reset(header); }
  void write_rows(std::int32_t first, std::int32_t count, const double* rows) override {
    std::copy(rows, rows + static_cast<std::size_t>(count) * grid_.header.ncols,
              grid_.row_data(first));
  }

 private:
  real_grid& grid_;
};

//! The inputs of a run. ddn and slope may be null where the level does not
//! read them; the table's result fields are written by the run.
struct RunInputs {
  RowSource<std::int32_t>* lus = nullptr;
  RowSource<double>* ddn = nullptr;
  RowSource<double>* slope = nullptr;
  LandUnitTable* table = nullptr;
  std::string table_path;
  //! A hydrology run (level III only; all three given, or none): the
  //! contributing-area map (m^2, paired with the land-unit map like the
  //! slope map), the rows of the hydrology file, and the model's hydrology,
  //! whose by_unit are those rows and whose cell size is the map's.
  RowSource<double>* area = nullptr;
  const HydrologyTable* hydrology_table = nullptr;
  const PixelHydrology* hydrology = nullptr;
  //! The no-data code of the outputs, chosen before the run: unset, it is
  //! output_nodata_code(the map's code) (a run whose outputs are Float32
  //! rasters sets the code of output_nodata_code(code, true)).
  std::optional<std::int32_t> output_nodata;

  //! The code masked pixels get in every output.
  std::int32_t outputs_nodata() const;
};

//! The four output rasters of a run.
struct RunSinks {
  RowSink* psi = nullptr;
  RowSink* sdrl = nullptr;
  RowSink* ssy = nullptr;
  RowSink* idl = nullptr;
};

//! Phases of a run, for status texts.
enum class RunPhase {
  land_units,  //!< levels I and II: simulating units (one log line each)
  pixels,      //!< level III: simulating pixels
  composing,   //!< composing and writing the output grids
  done,        //!< every band written
};

struct RunCallbacks {
  //! A log line (already formatted; see format_unit_line).
  std::function<void(const std::string& line)> log_line;
  //! A new phase begins.
  std::function<void(RunPhase phase)> phase;
  //! Work done so far: units at levels I and II, pixel rows at level III.
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  //! Polled between units, between pixel rows and between bands; true stops
  //! the run with an Error of kind cancelled.
  std::function<bool()> cancelled;
  //! Each band once composed, in row order: the inputs and the four outputs.
  std::function<void(const BandInputs& in, const OutputBand& out)> band_done;
};

//! One problem of a run found before it starts: its file, place and cause
//! kept apart until it is shown.
struct Problem {
  bool error = true;  //!< false: a warning
  ErrorKind kind = ErrorKind::format;  //!< of the Error a run raises for it
  std::string path;
  std::string where;
  std::string cause;
  //! "path: where: cause", composed as Error composes it.
  std::string message() const;
  Error to_error() const { return Error(kind, path, where, cause); }
};

//! Told the rows of the land-unit map read so far, of all its rows.
using RowProgress = std::function<void(std::int64_t rows_read, std::int64_t rows)>;

//! Everything that can be known to make a run fail before it starts: inputs
//! missing for the level, grids whose shape differs from the land-unit map,
//! codes outside 1..count, table values that make an arithmetic error
//! certain; and suspicious values as warnings. All problems, not the first:
//! a grid of the wrong shape does not hide the problems of the table, nor,
//! for maps in memory or of a band at most (about a million cells), those
//! of the map's rows. Maps in files are read band by band; a larger one is
//! not read at all when the headers (or the settings) already give an
//! error, which is reported at once. Stops with the cancel once the
//! process is asked to stop.
std::vector<Problem> check_inputs(const RunInputs& inputs, const RunSettings& settings,
                                  const RowProgress& progress = {});

//! Whether a grid can be paired cell by cell with the land-unit map: the
//! same rows and columns; for rasters read through GDAL also the same
//! geotransform (to a millionth of a cell) and reference system, else an
//! error naming both; for ESRI ASCII grids a reference system of their own
//! (crs_mismatch of their .prj files) is an error, a corner or cell size of
//! their own a warning. what names the grid in messages ("Ddn").
std::vector<Problem> check_pairing(const RowSource<std::int32_t>& map,
                                   const RowSource<double>& grid, const char* what);

//! The error of a raster whose reference system is geographic (degrees, in
//! which the slopes, distances and areas of a run mean nothing), naming the
//! file that gives that system (the .prj beside an ESRI ASCII grid), or of
//! a reference system that cannot be read; none otherwise. what names the
//! raster in the message ("the land-unit map").
std::optional<Problem> geographic_problem(const std::string& path, const GeoReference& georef,
                                          const char* what);

//! Whether every output can be written, asked before a run simulates
//! anything: the folder of each path exists (or, unless folders_must_exist,
//! can be created) and is writable, and no path names a directory.
std::vector<Problem> check_outputs(const std::vector<std::string>& paths,
                                   bool folders_must_exist = false);

//! Throws the errors among the problems as one Error (the first one's kind,
//! one message per line); warnings are left to the caller.
void throw_errors(const std::vector<Problem>& problems);

//! The inputs of a run once checked: the problems, and what the check read
//! that the run uses again (copies of small maps), so that a caller that
//! checks before it creates its outputs does not read the maps twice.
struct CheckedRun;
struct CheckedRunDeleter {
  void operator()(CheckedRun* run) const;
};
using CheckedRunPtr = std::unique_ptr<CheckedRun, CheckedRunDeleter>;

//! check_inputs, keeping what the run needs of it.
CheckedRunPtr check_run(const RunInputs& inputs, const RunSettings& settings,
                        const RowProgress& progress = {});
const std::vector<Problem>& problems_of(const CheckedRun& run);

//! Runs the simulation: check_inputs (errors thrown), the land units (levels
//! I and II) or nothing yet (level III), then band after band: read, simulate
//! the pixels (level III), compose, write to the sinks. Fills the table's
//! result fields. Throws Error on any failure (naming the land unit or
//! pixel and the cause) or on cancellation; what the sinks received is then
//! the caller's to discard. Results do not depend on the band height or
//! the thread count.
void run_pipeline(const RunInputs& inputs, const RunSettings& settings, const RunSinks& sinks,
                  const RunCallbacks& callbacks);

//! The same after check_run on the same inputs and settings (its errors are
//! thrown here).
void run_pipeline(const CheckedRun& checked, const RunInputs& inputs, const RunSettings& settings,
                  const RunSinks& sinks, const RunCallbacks& callbacks);

// ---------------------------------------------------------------------------
// A run split by rows between processes. Each part reads only its own rows
// and runs at its own stream offset; parts put together give the bytes of
// run_pipeline. The caller does the talking between the parts.

//! Rows first..first+count-1 of the maps; at level III their first
//! unmasked pixel takes the run's stream at stream_offset (the draws of the
//! unmasked pixels before row first).
struct RowPiece {
  std::int32_t first = 1;
  std::int32_t count = 0;
  std::uint64_t stream_offset = 0;
};

//! What the rows first..first+count-1 of the maps hold that a split run
//! needs before it starts: each row's unmasked pixels at the run's level
//! (the pixels it simulates and composes), the land units those pixels use,
//! and how many of them carry a code outside 1..count. Rows are read in the
//! bands check_inputs reads (band_rows_of_check), so parts that each take
//! whole bands meet a bad cell in the order check_inputs would. The grids
//! must be pairable with the map (no problem from check_inputs_with_units).
//! With keep, the rows read are kept for run_rows when they are small
//! enough (as run_pipeline keeps whole maps), so that rows a part both
//! counts and runs are read once.
struct RowCensus {
  std::vector<std::uint32_t> unmasked;  //!< one count per row of the pieces, in order
  std::vector<std::uint8_t> in_use;     //!< by code 0..max_land_units, 1 when used
  std::uint64_t bad_cells = 0;  //!< also cells of an area the model cannot take
  //! The pieces whose rows of the maps (the grids the level reads) are
  //! kept, one after the other in lus, ddn and slope; empty when none are.
  std::vector<RowPiece> kept;
  std::vector<std::int32_t> lus;
  std::vector<double> ddn;
  std::vector<double> slope;
  std::vector<double> area;  //!< hydrology runs
};
RowCensus census_rows(const RunInputs& inputs, const RunSettings& settings, std::int32_t first,
                      std::int32_t count, bool keep = false);
//! The same over several pieces in row order (their stream offsets are not
//! used), the sources read once, forward; kept only when all fit.
RowCensus census_rows(const RunInputs& inputs, const RunSettings& settings,
                      const std::vector<RowPiece>& pieces, bool keep = false);

//! Rows per band of check_inputs for this map and these settings.
std::int32_t band_rows_of_check(const RunInputs& inputs, const RunSettings& settings);

//! The problems check_inputs gives, with the units in use (by code, as in
//! RowCensus) known already instead of read from the maps: every problem of
//! the settings, the grids and the table, none of land-unit codes. Equal to
//! check_inputs when no unmasked pixel has a bad code.
std::vector<Problem> check_inputs_with_units(const RunInputs& inputs, const RunSettings& settings,
                                             const std::vector<std::uint8_t>& in_use);

//! Levels I and II with the inverse-beta generator: units first..last only,
//! source at the stream position where unit `first` starts (each unit takes
//! inverse_beta_unit_draws values); the table's result fields of those units
//! are filled, and report is called for each in unit order (the unit, its
//! milliseconds) on the calling thread. Errors as run_pipeline's.
void run_land_unit_range(const RunInputs& inputs, const RunSettings& settings, std::int32_t first,
                         std::int32_t last, UniformSource& source, const RunCallbacks& callbacks,
                         const std::function<void(std::int32_t unit, std::int64_t ms)>& report);

//! Levels I and II with the gamma-ratio generator, or any generator on one
//! process: units 1..count in stream order, as run_pipeline runs them.
void run_land_units_serial(const RunInputs& inputs, const RunSettings& settings,
                           const RunCallbacks& callbacks);

//! The bands of rows first..first+count-1 (count may be 0): read, simulated
//! at level III from a source seeded with the run's seed and jumped to
//! stream_offset (the draws of the unmasked pixels before row first),
//! composed and written to the sinks, which get rows first.. in order.
//! At levels I and II the table's result fields must be filled. No check
//! is made here (see check_inputs_with_units); progress counts rows of the
//! part (done, count). Bands within the rows a census kept are taken from
//! it; the rest are read from the sources, which may be where that census
//! left them.
void run_rows(const RunInputs& inputs, const RunSettings& settings, std::int32_t first,
              std::int32_t count, std::uint64_t stream_offset, const RunSinks& sinks,
              const RunCallbacks& callbacks, const RowCensus* kept = nullptr);
//! The same for several pieces in row order, each simulated from its own
//! stream offset, as one pipeline: the sinks get the pieces' rows in order
//! (rows between pieces are not written), progress counts the rows of all.
//! A failure is the first in row order among the pieces.
void run_rows(const RunInputs& inputs, const RunSettings& settings,
              const std::vector<RowPiece>& pieces, const RunSinks& sinks,
              const RunCallbacks& callbacks, const RowCensus* kept = nullptr);

//! The log line of a land unit: level 1 "%4d\t\t%7d\t\t%.6f\t\t%.6f\t\t%.3f",
//! level 2 "%4d\t\t%7d\t\t%.6f\t\t#######\t\t#######", with the decimal
//! separator of the LC_NUMERIC locale; cut to 255 characters.
std::string format_unit_line(Level level, std::int32_t unit, std::int64_t ms, double psi,
                             double sdrl, double ssy);

//! The one log line of a level-III run.
inline constexpr const char* level3_log_line =
    "Simulation Level I and II is not active .. Simulation Level III in process..";

// ---------------------------------------------------------------------------
// Runs over maps held in memory (the desktop program's workspace, tests).

//! Loaded inputs: the maps, the table and the names they were read from.
struct LoadedInputs {
  std::string lus_file_name;
  std::string table_file_name;
  std::string ddn_file_name;
  std::string slope_file_name;
  LandUnitTable land_unit_table;  //!< its count is land_unit_count
  integer_grid lus_grid;
  real_grid ddn_grid;
  real_grid slope_grid;
};

//! A further file written and committed together with the grids (a run
//! manifest, say): its text is asked for once the grids are written.
struct ExtraOutput {
  std::string path;
  std::function<std::string()> text;
  //! Instead of text: writes the file itself (a grid, say).
  std::function<void(AtomicFile& file)> write = {};
};

struct OutputPaths {
  std::string psi;
  std::string sdrl;
  std::string ssy;
  std::string idl;
  std::vector<ExtraOutput> extra;  //!< committed with the grids, all or nothing
};

//! Row sources over the loaded grids (null where a grid is not loaded).
class LoadedSources {
 public:
  explicit LoadedSources(LoadedInputs& loaded);
  RunInputs inputs() const;

 private:
  LoadedInputs& loaded_;
  std::unique_ptr<GridRowSource<std::int32_t>> lus_;
  std::unique_ptr<GridRowSource<double>> ddn_;
  std::unique_ptr<GridRowSource<double>> slope_;
};

std::vector<Problem> check_inputs(LoadedInputs& loaded, const RunSettings& settings);

//! Runs on the loaded inputs and writes the four grid files (and the
//! extras) all or nothing; results also go to *results when given.
void run_simulation(LoadedInputs& loaded, const RunSettings& settings, const OutputPaths& outputs,
                    const RunCallbacks& callbacks, OutputGrids* results = nullptr);

}  // namespace talven
