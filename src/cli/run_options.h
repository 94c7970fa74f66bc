// The options of a run, shared by talven-l run and check and by the MPI
// program's run: one list of options, one parser, one way to open the
// inputs, one log file.
#pragma once

#include <cstdint>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "data/error.h"
#include "data/hydrology_table.h"
#include "data/land_unit.h"
#include "data/raster_sink.h"
#include "monitor/run_driver.h"
#include "monitor/run_manifest.h"

namespace CLI {
class App;
}

namespace talven::cli {

//! The options as given, checked by parse_run_settings before anything is read.
struct RunOptions {
  std::string level;
  std::string lus;
  std::string table;
  std::string ddn;
  std::string slope;
  std::string generator = "1";
  std::string samples = "200";
  std::string seed = "5489";
  std::string threads;  //!< empty: one per core
  std::string out_dir = ".";
  std::string band_rows;  //!< empty: chosen from the map's width
  std::string log;
  bool quiet = false;
  bool progress_lines = false;
  bool uncertainty = false;
  bool png = false;  //!< the four maps as PNG pictures beside the grids (run)
  RasterFormat format = RasterFormat::asc;
  // A hydrology run (level 3): all three, or none.
  std::string recharge;   //!< mm per day
  std::string area;       //!< contributing-area raster, m^2
  std::string hydrology;  //!< per-unit transmissivity bounds (CSV)
};

//! True when any of the hydrology options is given.
bool hydrology_given(const RunOptions& o);

//! The recharge of --recharge (mm per day): a decimal number, finite, 0 or
//! more; anything else is an Error (usage).
double parse_recharge(const RunOptions& o);

//! Registers the options of a run on a subcommand; threads_help replaces the
//! --threads text when given.
void add_run_options(CLI::App* sub, RunOptions& o, const char* threads_help = nullptr);

//! The settings of the options; a bad value or a missing grid for the level
//! is an Error (usage) naming the option.
RunSettings parse_run_settings(const RunOptions& o);

//! The inputs of a run opened for reading in bands: rasters in any format
//! open_raster reads (only their headers are read on opening), the table
//! whole.
struct OpenedInputs {
  std::unique_ptr<RasterRowSource<std::int32_t>> lus;
  std::unique_ptr<RasterRowSource<double>> ddn;
  std::unique_ptr<RasterRowSource<double>> slope;
  LandUnitTable table;
  std::string table_path;
  //! A hydrology run: the area map, the hydrology file's rows and the
  //! model's hydrology. When the hydrology file cannot be read, its Error
  //! is kept in hydrology_failure (for check's list) and the hydrology is
  //! left out of inputs().
  std::unique_ptr<RasterRowSource<double>> area;
  HydrologyTable hydrology_table;
  PixelHydrology hydrology;
  bool hydrology_run = false;
  std::optional<Error> hydrology_failure;

  //! The inputs the level reads (a grid given but not used is left out),
  //! with the outputs' no-data code for outputs in this format
  //! (output_nodata_code of the map's code).
  RunInputs inputs(Level level, RasterFormat format = RasterFormat::asc);
  //! Reads through every row of the grids given that the level does not
  //! use: each file given is checked whole and digested, as a run records.
  void read_unused(Level level);
};

//! Opens every file given, in the order LUS, table, Ddn, slope; digest
//! false spares the files' SHA-256 (a process that writes no manifest).
OpenedInputs open_inputs(const RunOptions& o, bool digest = true);

//! Where a run's outputs go: the grids (psi, sdrl, ssy, idl, then psi_se
//! with --uncertainty, then wetness in a hydrology run, in the output
//! format's extension), the pictures, the manifest and the summary.
struct RunOutputPaths {
  std::vector<std::string> grids;
  std::size_t wetness = 0;  //!< index of wetness in grids; 0 when not written
  //! With --png: psi.png, sdrl.png, ssy.png and idl.png, committed with the grids.
  std::vector<std::string> pictures;
  std::string manifest;
  std::string summary;
};
RunOutputPaths run_output_paths(const RunOptions& o);

//! Checks that every output can be written, then makes the output folder:
//! before anything is simulated.
void make_output_folder(const RunOptions& o, const RunOutputPaths& paths);

//! The record of a run: program and command line, settings, output format
//! and every input (digest_of gives a raster's digest; the table's is read
//! here). The caller sets the end time (and the process count).
RunManifest run_manifest(const std::string& program, const std::vector<std::string>* args,
                         const RunOptions& o, const RunSettings& settings, OpenedInputs& opened,
                         const std::string& start_time,
                         const std::function<FileDigest(RasterSource&)>& digest_of);

struct Streams;

//! A whole run in this process, as talven-l run makes it: program names the
//! program in warnings and in the manifest, processes (0 for a plain run)
//! is the manifest's process count. Returns the exit code; errors are
//! thrown as talven::Error.
int run_in_one_process(const RunOptions& o, const Streams& io, const std::string& program,
                       std::int32_t processes);

//! Appends log lines to a file as they come, each ended by CR LF; an empty
//! path writes nothing.
class LogFile {
 public:
  explicit LogFile(const std::string& path);
  void write(const std::string& line);
  void close();

 private:
  std::string path_;
  std::ofstream file_;
};

}  // namespace talven::cli

namespace talven::cli {

//! Refuses a run whose outputs (the grids and their .prj files, the
//! manifest, the summary, the log) include one of its inputs: an Error
//! (usage) naming both, before anything is read.
void refuse_run_outputs_that_are_inputs(const RunOptions& o);

}  // namespace talven::cli
