// talven-l run and talven-l check: the headless simulation and the
// inspection of its inputs.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/cli.h"
#include "cli/commands.h"
#include "analysis/summary.h"
#include "analysis/uncertainty.h"
#include "data/error.h"
#include "data/georef.h"
#include "data/grid_io.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "data/paths.h"
#include "data/table_io.h"
#include "monitor/run_driver.h"
#include "monitor/run_manifest.h"

namespace talven::cli {

namespace {

struct RunOptions {
  std::string level;
  std::string lus;
  std::string table;
  std::string ddn;
  std::string slope;
  std::string generator = "1";
  std::string samples = "200";
  std::string seed = "5489";
  std::string threads;  // empty: one per core
  std::string out_dir = ".";
  std::string band_rows;  // empty: chosen from the map's width
  std::string log;
  bool quiet = false;
  bool progress_lines = false;
  bool uncertainty = false;
  RasterFormat format = RasterFormat::asc;
};

void add_options(CLI::App* sub, RunOptions& o) {
  sub->add_option("--level", o.level, "Simulation level 1..3")->required();
  sub->add_option("--lus", o.lus, "Land-unit (LUS) grid file")->required();
  sub->add_option("--table", o.table, "Land-unit parameter table file")->required();
  sub->add_option("--ddn", o.ddn, "Ddn grid file (levels 2 and 3)");
  sub->add_option("--slope", o.slope, "Slope gradient grid file (level 3)");
  sub->add_option("--generator", o.generator,
                  "Slope generator: 1 Tanizaki gamma ratio, 2 GSL inverse beta (default 1)");
  sub->add_option("--samples", o.samples, "Samples per pixel at level 3, 10..10000 (default 200)");
  sub->add_option("--seed", o.seed, "Seed of the uniform source, 0..4294967295 (default 5489)");
  sub->add_option("--threads", o.threads, "Worker threads, at least 1 (default: one per core); results do not depend on it");
  sub->add_option("--out-dir", o.out_dir, "Directory of the four output grids (default .)");
  sub->add_option("--log", o.log, "File to write the run log to (CR LF lines)");
  sub->add_option("--band-rows", o.band_rows,
                  "Rows read, simulated and written at a time (default: about a million cells); "
                  "results do not depend on it");
  sub->add_flag("--quiet", o.quiet, "Do not print the log lines");
  sub->add_flag("--uncertainty", o.uncertainty,
                "Also write psi_se, the Monte Carlo standard error of each PSI value");
  sub->add_option("--format", o.format, "Output grids: asc (ESRI ASCII, default) or gtiff (GeoTIFF)")
      ->transform(CLI::CheckedTransformer(
          std::map<std::string, RasterFormat>{{"asc", RasterFormat::asc},
                                              {"gtiff", RasterFormat::gtiff}}));
  sub->add_flag("--progress-lines", o.progress_lines,
                "Print the progress as lines 'PROGRESS <percent>' on stderr (for other programs)");
}

// The settings of a command line, checked before anything is read.
struct Parsed {
  RunSettings settings;
};

Parsed parse_settings(const RunOptions& o) {
  Parsed p;
  p.settings.level = *level_from_number(parse_integer_option("--level", o.level, 1, 3));
  p.settings.generator =
      *generator_from_number(parse_integer_option("--generator", o.generator, 1, 2));
  p.settings.pixel_samples =
      static_cast<std::int32_t>(parse_integer_option("--samples", o.samples, 10, 10000));
  p.settings.seed =
      static_cast<std::uint32_t>(parse_integer_option("--seed", o.seed, 0, 4294967295LL));
  p.settings.threads =
      o.threads.empty()
          ? static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()))
          : static_cast<std::int32_t>(parse_integer_option("--threads", o.threads, 1, 2147483647));
  if (!o.band_rows.empty()) {
    p.settings.band_rows =
        static_cast<std::int32_t>(parse_integer_option("--band-rows", o.band_rows, 1, 2147483647));
  }
  if (uses_ddn(p.settings.level) && o.ddn.empty()) {
    throw Error(ErrorKind::usage, "", "", "--ddn is needed at levels 2 and 3");
  }
  if (uses_slope(p.settings.level) && o.slope.empty()) {
    throw Error(ErrorKind::usage, "", "", "--slope is needed at level 3");
  }
  if (o.out_dir.empty()) throw Error(ErrorKind::usage, "", "", "--out-dir is empty");
  return p;
}

// The inputs of a run opened for reading in bands: rasters in any format
// open_raster reads (only their headers are read here), the table whole.
struct OpenedInputs {
  std::unique_ptr<RasterRowSource<std::int32_t>> lus;
  std::unique_ptr<RasterRowSource<double>> ddn;
  std::unique_ptr<RasterRowSource<double>> slope;
  LandUnitTable table;
  std::string table_path;

  //! The inputs the level reads (a grid given but not used is left out).
  RunInputs inputs(Level level) {
    return {lus.get(), uses_ddn(level) ? ddn.get() : nullptr,
            uses_slope(level) ? slope.get() : nullptr, &table, table_path};
  }
  //! Reads through every row of the grids given that the level does not
  //! use: each file given is checked whole and digested, as a run records.
  void read_unused(Level level) {
    for (auto* source : {uses_ddn(level) ? nullptr : ddn.get(),
                         uses_slope(level) ? nullptr : slope.get()}) {
      if (source == nullptr) continue;
      const GridHeader& h = source->header();
      const std::int32_t band = std::max<std::int32_t>(1, (1 << 20) / std::max(h.ncols, 1));
      std::vector<double> rows;
      for (std::int32_t first = 1; first <= h.nrows; first += band) {
        const std::int32_t count = std::min(band, h.nrows - first + 1);
        rows.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(h.ncols));
        source->read_rows(first, count, rows.data());
      }
    }
  }
};

// Opens every file given, in the order LUS, table, Ddn, slope.
OpenedInputs open_inputs(const RunOptions& o) {
  OpenedInputs in;
  in.lus = std::make_unique<RasterRowSource<std::int32_t>>(open_raster(o.lus, CellType::integer));
  read_land_unit_table(o.table, in.table);
  in.table_path = o.table;
  if (!o.ddn.empty()) {
    in.ddn = std::make_unique<RasterRowSource<double>>(open_raster(o.ddn, CellType::real));
  }
  if (!o.slope.empty()) {
    in.slope = std::make_unique<RasterRowSource<double>>(open_raster(o.slope, CellType::real));
  }
  return in;
}

// Appends log lines to a file as they come, each ended by CR LF.
class LogFile {
 public:
  explicit LogFile(const std::string& path) : path_(path) {
    if (path_.empty()) return;
    file_.open(path_, std::ios::binary | std::ios::trunc);
    if (!file_) throw Error(ErrorKind::file_io, path_, "", "the log file cannot be created");
  }
  void write(const std::string& line) {
    if (path_.empty()) return;
    file_ << line << "\r\n";
    file_.flush();
    if (!file_) throw Error(ErrorKind::file_io, path_, "", "the log file cannot be written");
  }
  void close() {
    if (path_.empty()) return;
    file_.close();
    if (!file_) throw Error(ErrorKind::file_io, path_, "", "the log file cannot be closed");
  }

 private:
  std::string path_;
  std::ofstream file_;
};

int run_command(const RunOptions& o, const Streams& io) {
  const std::string start_time = utc_timestamp();
  const Parsed parsed = parse_settings(o);
  const RunSettings& settings = parsed.settings;
  OpenedInputs opened = open_inputs(o);
  opened.read_unused(settings.level);
  const RunInputs inputs = opened.inputs(settings.level);
  const GridHeader header = opened.lus->header();
  const GeoReference georef = opened.lus->raster().georef();

  // A run that must fail fails here, before anything is created.
  const std::vector<Problem> problems = check_inputs(inputs, settings);
  for (const Problem& p : problems) {
    if (!p.error) io.err << "talven-l: warning: " << p.message() << "\n";
  }
  throw_errors(problems);

  const std::string extension = o.format == RasterFormat::gtiff ? ".tif" : ".grd";
  auto output = [&](const char* name) { return join_path(o.out_dir, name + extension); };
  std::vector<std::string> grid_paths{output("psi"), output("sdrl"), output("ssy"), output("idl")};
  if (o.uncertainty) grid_paths.push_back(output("psi_se"));
  const std::string manifest_path = join_path(o.out_dir, "run-manifest.txt");
  const std::string summary_path = join_path(o.out_dir, "summary.csv");
  // Every output must be writable before anything is simulated.
  std::vector<std::string> paths = grid_paths;
  paths.insert(paths.end(), {manifest_path, summary_path});
  throw_errors(check_outputs(paths));
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) {
    throw Error(ErrorKind::file_io, o.out_dir, "",
                fmt::format("the output directory cannot be created: {}", ec.message()));
  }
  std::vector<std::unique_ptr<RasterRowSink>> sinks;
  for (const std::string& path : grid_paths) {
    sinks.push_back(
        std::make_unique<RasterRowSink>(RasterSink::create(path, o.format, header, georef)));
  }

  // The per-unit summary and the standard error of PSI, band by band.
  std::optional<SummaryAccumulator> summary;
  std::vector<double> psi_se;
  const std::int64_t samples_behind =
      settings.level == Level::three ? settings.pixel_samples : land_unit_samples;

  LogFile log(o.log);
  RunCallbacks callbacks;
  callbacks.cancelled = [] { return stop_requested(); };
  callbacks.band_done = [&](const BandInputs& band, const OutputBand& out) {
    if (!summary) {
      summary.emplace(number_of(settings.level), opened.table.count, header.cellsize,
                      settings.pixel_samples, unit_psi_values(opened.table));
    }
    summary->add_rows(band.lus, out.psi, out.sdrl, out.ssy, out.idl, band.cells(), band.lus_nodata);
    if (o.uncertainty) {
      psi_se.resize(band.cells());
      psi_se_rows(out.psi, band.cells(), band.lus_nodata, samples_behind, psi_se.data());
      sinks[4]->write_rows(band.first_row, band.rows, psi_se.data());
    }
  };
  callbacks.log_line = [&](const std::string& line) {
    if (!o.quiet) io.out << line << "\n";
    log.write(line);
  };
  bool progress_shown = false;
  int last_percent = -1;
  if (o.progress_lines) {
    callbacks.progress = [&](std::int64_t done, std::int64_t total) {
      const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
      if (percent != last_percent) {
        io.err << "PROGRESS " << percent << "\n" << std::flush;
        last_percent = percent;
      }
    };
  } else if (io.err_is_terminal) {
    callbacks.progress = [&](std::int64_t done, std::int64_t total) {
      io.err << "\r" << (settings.level == Level::three ? "pixel row " : "land unit ") << done
             << " of " << total << std::flush;
      progress_shown = true;
    };
  }
  try {
    run_pipeline(inputs, settings, {sinks[0].get(), sinks[1].get(), sinks[2].get(), sinks[3].get()},
                 callbacks);
  } catch (...) {
    if (progress_shown) io.err << "\n";
    throw;
  }
  if (progress_shown) io.err << "\n";

  // The record of the run, the inputs' digests taken as they were read.
  RunManifest manifest;
  manifest.command = shell_command_line(io.args != nullptr ? *io.args : std::vector<std::string>{});
  manifest.command = "talven-l" + (manifest.command.empty() ? "" : " " + manifest.command);
  manifest.working_directory = current_directory();
  manifest.seed = settings.seed;
  manifest.level = number_of(settings.level);
  manifest.generator = number_of(settings.generator);
  manifest.samples = settings.level == Level::three ? settings.pixel_samples : land_unit_samples;
  manifest.threads = settings.threads;
  manifest.output_format = o.format == RasterFormat::gtiff ? "gtiff" : "asc";
  manifest.start_time = start_time;
  auto add_raster = [&](const char* role, RasterSource& raster) {
    manifest.inputs.push_back({role, raster.path(), {raster.file_size(), raster.sha256()},
                               raster.georef().driver, crs_name(raster.georef().crs_wkt)});
  };
  add_raster("lus", opened.lus->raster());
  manifest.inputs.push_back({"table", o.table, digest_file(o.table), "", ""});
  if (opened.ddn) add_raster("ddn", opened.ddn->raster());
  if (opened.slope) add_raster("slope", opened.slope->raster());
  manifest.end_time = utc_timestamp();

  AtomicFile manifest_file(manifest_path);
  manifest_file.write(format_run_manifest(manifest));
  AtomicFile summary_file(summary_path);
  summary_file.write(summary ? summary->csv() : std::string());
  std::vector<RasterSink*> grids;
  for (auto& sink : sinks) grids.push_back(&sink->sink());
  commit_all(grids, {&manifest_file, &summary_file});
  if (o.progress_lines && last_percent != 100) io.err << "PROGRESS 100\n" << std::flush;
  log.close();
  return 0;
}

int check_command(const RunOptions& o, const Streams& io) {
  const Parsed parsed = parse_settings(o);
  OpenedInputs opened = open_inputs(o);
  opened.read_unused(parsed.settings.level);
  int errors = 0;
  int warnings = 0;
  for (const Problem& p : check_inputs(opened.inputs(parsed.settings.level), parsed.settings)) {
    (p.error ? errors : warnings) += 1;
    io.out << (p.error ? "error: " : "warning: ") << p.message() << "\n";
  }
  io.out << fmt::format("check: {} error{}, {} warning{}\n", errors, errors == 1 ? "" : "s",
                        warnings, warnings == 1 ? "" : "s");
  return errors == 0 ? 0 : 1;
}

}  // namespace

Action add_run_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand("run", "Run the simulation and write the four output grids");
  add_options(sub, *options);
  return [options, &io = io]() { return run_command(*options, io); };
}

Action add_check_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand(
      "check", "Load the inputs of a run and list every problem found, without running");
  add_options(sub, *options);
  return [options, &io = io]() { return check_command(*options, io); };
}

}  // namespace talven::cli
