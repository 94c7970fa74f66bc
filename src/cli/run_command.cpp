// talven-l run and talven-l check: the headless simulation and the
// inspection of its inputs.
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <thread>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "analysis/summary.h"
#include "analysis/uncertainty.h"
#include "data/error.h"
#include "data/grid_io.h"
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
  std::string log;
  bool quiet = false;
  bool progress_lines = false;
  bool uncertainty = false;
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
  sub->add_flag("--quiet", o.quiet, "Do not print the log lines");
  sub->add_flag("--uncertainty", o.uncertainty,
                "Also write psi_se.grd, the Monte Carlo standard error of each PSI value");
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
  if (uses_ddn(p.settings.level) && o.ddn.empty()) {
    throw Error(ErrorKind::usage, "", "", "--ddn is needed at levels 2 and 3");
  }
  if (uses_slope(p.settings.level) && o.slope.empty()) {
    throw Error(ErrorKind::usage, "", "", "--slope is needed at level 3");
  }
  if (o.out_dir.empty()) throw Error(ErrorKind::usage, "", "", "--out-dir is empty");
  return p;
}

// Loads every file given, in the order LUS, table, Ddn, slope.
void load_inputs(const RunOptions& o, LoadedInputs& state) {
  state.lus_grid = read_integer_grid(o.lus);
  state.lus_file_name = o.lus;
  read_land_unit_table(o.table, state.land_unit_table);
  state.table_file_name = o.table;
  if (!o.ddn.empty()) {
    state.ddn_grid = read_real_grid(o.ddn);
    state.ddn_file_name = o.ddn;
  }
  if (!o.slope.empty()) {
    state.slope_grid = read_real_grid(o.slope);
    state.slope_file_name = o.slope;
  }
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
  LoadedInputs state;
  load_inputs(o, state);

  // A run that must fail fails here, before anything is created.
  const std::vector<Problem> problems = check_inputs(state, parsed.settings);
  for (const Problem& p : problems) {
    if (!p.error) io.err << "talven-l: warning: " << p.message() << "\n";
  }
  throw_errors(problems);

  RunManifest manifest;
  manifest.command = shell_command_line(io.args != nullptr ? *io.args : std::vector<std::string>{});
  manifest.command = "talven-l" + (manifest.command.empty() ? "" : " " + manifest.command);
  manifest.working_directory = current_directory();
  manifest.seed = parsed.settings.seed;
  manifest.level = number_of(parsed.settings.level);
  manifest.generator = number_of(parsed.settings.generator);
  manifest.samples = parsed.settings.level == Level::three ? parsed.settings.pixel_samples
                                                           : land_unit_samples;
  manifest.threads = parsed.settings.threads;
  manifest.start_time = start_time;
  const std::pair<const char*, const std::string*> inputs[] = {
      {"lus", &o.lus}, {"table", &o.table}, {"ddn", &o.ddn}, {"slope", &o.slope}};
  for (const auto& [role, path] : inputs) {
    if (!path->empty()) manifest.inputs.push_back({role, *path, digest_file(*path)});
  }

  OutputPaths outputs{join_path(o.out_dir, "psi.grd"), join_path(o.out_dir, "sdrl.grd"),
                      join_path(o.out_dir, "ssy.grd"), join_path(o.out_dir, "idl.grd"), {}};
  outputs.extra.push_back({join_path(o.out_dir, "run-manifest.txt"), [&manifest] {
                             manifest.end_time = utc_timestamp();
                             return format_run_manifest(manifest);
                           }});
  // The per-unit summary and the standard error of PSI, band by band.
  const RunSettings& settings = parsed.settings;
  std::optional<SummaryAccumulator> summary;
  real_grid psi_se;
  const std::int64_t samples_behind =
      settings.level == Level::three ? settings.pixel_samples : land_unit_samples;
  outputs.extra.push_back({join_path(o.out_dir, "summary.csv"), [&summary] {
                             return summary ? summary->csv() : std::string();
                           }});
  if (o.uncertainty) {
    psi_se.reset(state.lus_grid.header);
    outputs.extra.push_back({join_path(o.out_dir, "psi_se.grd"), nullptr,
                             [&psi_se](AtomicFile& file) { write_real_grid(psi_se, file); }});
  }
  // Every output must be writable before anything is simulated.
  std::vector<std::string> paths{outputs.psi, outputs.sdrl, outputs.ssy, outputs.idl};
  for (const ExtraOutput& extra : outputs.extra) paths.push_back(extra.path);
  throw_errors(check_outputs(paths));
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) {
    throw Error(ErrorKind::file_io, o.out_dir, "",
                fmt::format("the output directory cannot be created: {}", ec.message()));
  }

  LogFile log(o.log);
  RunCallbacks callbacks;
  callbacks.band_done = [&](const BandInputs& band, const OutputBand& out) {
    if (!summary) {
      summary.emplace(number_of(settings.level), state.land_unit_table.count,
                      state.lus_grid.header.cellsize, settings.pixel_samples,
                      unit_psi_values(state.land_unit_table));
    }
    summary->add_rows(band.lus, out.psi, out.sdrl, out.ssy, out.idl, band.cells(), band.lus_nodata);
    if (o.uncertainty) {
      psi_se_rows(out.psi, band.cells(), band.lus_nodata, samples_behind,
                  psi_se.row_data(band.first_row));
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
      io.err << "\r" << (parsed.settings.level == Level::three ? "pixel row " : "land unit ")
             << done << " of "
             << total << std::flush;
      progress_shown = true;
    };
  }
  try {
    run_simulation(state, parsed.settings, outputs, callbacks);
  } catch (...) {
    if (progress_shown) io.err << "\n";
    throw;
  }
  if (progress_shown) io.err << "\n";
  if (o.progress_lines && last_percent != 100) io.err << "PROGRESS 100\n" << std::flush;
  log.close();
  return 0;
}

int check_command(const RunOptions& o, const Streams& io) {
  const Parsed parsed = parse_settings(o);
  LoadedInputs state;
  load_inputs(o, state);
  int errors = 0;
  int warnings = 0;
  for (const Problem& p : check_inputs(state, parsed.settings)) {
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
