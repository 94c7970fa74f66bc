/*
 * Turns the text options of a run into checked settings, opened inputs, output paths, a manifest
 * and a log. add_run_options binds the command line to a RunOptions whose numbers stay text until
 * parse_run_settings converts them and refuses combinations the level can't use. That parse has to
 * come before open_inputs, which relies on the hydrology options being all given or all absent.
 * The OpenedInputs it returns owns the rasters and tables, and the RunInputs made from it only
 * points into them. run_output_paths fixes the order of the grids, which the run then uses by
 * index.
 */
#include "cli/run_options.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "cli/commands.h"
#include "data/error.h"
#include "data/georef.h"
#include "data/number_text.h"
#include "data/paths.h"
#include "data/raster_source.h"
#include "data/table_io.h"

namespace talven::cli {

namespace {

// The options of a hydrology run (level 3): the three come together.
void add_hydrology_options(CLI::App* sub, RunOptions& o) {
  sub->add_option("--recharge", o.recharge,
                  "Steady-state recharge in mm per day, 0 or more (level 3, with --area and "
                  "--hydrology): ru of each sample from the pixel's wetness");
  sub->add_option("--area", o.area,
                  "Contributing-area raster in m^2, the cell's own area included, on the LUS grid "
                  "(as prepare --all writes area)");
  sub->add_option("--hydrology", o.hydrology,
                  "CSV of each land unit's transmissivity bounds in m^2 per day: header "
                  "unit,transmissivity_min,transmissivity_max");
}

// A hydrology run's options: all three, at level 3 only.
void check_hydrology_options(const RunOptions& o, Level level) {
  // The recharge is parsed here only for its errors and the value is dropped, so that a bad number
  // is refused before a file is opened; open_inputs parses it again to keep it.
  if (!hydrology_given(o)) return;
  // At least one of the three is given at this point, so an empty one means an incomplete set.
  if (o.recharge.empty() || o.area.empty() || o.hydrology.empty()) {
    throw Error(ErrorKind::usage, "", "",
                "--recharge, --area and --hydrology come together: give all three or none");
  }
  if (level != Level::three) {
    throw Error(ErrorKind::usage, "", "",
                "--recharge, --area and --hydrology are for level 3 only: the wetness needs "
                "per-pixel areas");
  }
  (void)parse_recharge(o);
}

}  // namespace

// Any one option is enough, so that an incomplete set reaches check_hydrology_options instead of
// being ignored. Once parse_run_settings has passed, true means that all three are given.
bool hydrology_given(const RunOptions& o) {
  return !o.recharge.empty() || !o.area.empty() || !o.hydrology.empty();
}

double parse_recharge(const RunOptions& o) {
  double value = 0.0;
  // Written as a negated comparison so that NaN, which compares false with everything, is refused
  // as well.
  if (!parse_real(o.recharge, value) || !(value >= 0.0)) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("--recharge {} is not a finite number of mm per day, 0 or more",
                            quote_text(o.recharge)));
  }
  // A text of -0 passes the test above, since -0 equals 0; adding 0.0 drops the sign, which would
  // otherwise show as "-0" in the manifest's recharge.
  return value + 0.0;  // -0 is 0
}

// CLI11 keeps references to the fields of o and fills them when the command line is parsed, so o
// must outlive sub's parsing; run and check hold it in a shared pointer that their action shares.
void add_run_options(CLI::App* sub, RunOptions& o, const char* threads_help) {
  sub->add_option("--level", o.level, "Simulation level 1..3")->required();
  sub->add_option("--lus", o.lus, "Land-unit (LUS) grid file")->required();
  sub->add_option("--table", o.table, "Land-unit parameter table file")->required();
  sub->add_option("--ddn", o.ddn, "Ddn grid file (levels 2 and 3)");
  sub->add_option("--slope", o.slope, "Slope gradient grid file (level 3)");
  sub->add_option("--generator", o.generator,
                  "Slope generator: 1 Tanizaki gamma ratio, 2 GSL inverse beta (default 1)");
  sub->add_option("--samples", o.samples, "Samples per pixel at level 3, 10..10000 (default 200)");
  sub->add_option("--seed", o.seed, "Seed of the uniform source, 0..4294967295 (default 5489)");
  sub->add_option("--threads", o.threads,
                  threads_help != nullptr
                      ? threads_help
                      : "Worker threads, at least 1 (default: one per core); results do not "
                        "depend on it");
  sub->add_option("--out-dir", o.out_dir, "Directory of the four output grids (default .)");
  sub->add_option("--log", o.log, "File to write the run log to (CR LF lines)");
  sub->add_option("--band-rows", o.band_rows,
                  "Rows read, simulated and written at a time (default: about a million cells); "
                  "results do not depend on it");
  sub->add_flag("--quiet", o.quiet, "Do not print the log lines");
  sub->add_flag("--uncertainty", o.uncertainty,
                "Also write psi_se, the Monte Carlo standard error of each PSI value");
  sub->add_flag("--png", o.png,
                "Also draw psi.png, sdrl.png, ssy.png and idl.png beside the grids (put in place "
                "with them, or none)");
  // Any letter case; the enumerator's number is what CLI11 stores.
  sub->add_option("--format", o.format, "Output grids: asc (ESRI ASCII, default) or gtiff (GeoTIFF)")
      ->transform(CLI::Validator(
          [](std::string& text) {
            // A CLI11 validator returns an empty string to accept and a message to refuse. It may
            // also rewrite the text, which is how a format's name becomes the number that CLI11
            // then converts to the enumerator.
            const std::optional<RasterFormat> format = format_named(text);
            if (!format) return unknown_format_message(text);
            text = std::to_string(static_cast<int>(*format));
            return std::string();
          },
          ""));
  sub->add_flag("--progress-lines", o.progress_lines,
                "Print the progress as lines 'PROGRESS <percent>' on stderr (for other programs)");
  add_hydrology_options(sub, o);
}

RunSettings parse_run_settings(const RunOptions& o) {
  RunSettings s;
  // The result is dereferenced without a test, so the range 1 to 3 must not be widened beyond the
  // numbers level_from_number knows; the same holds for the generator's 1 to 2.
  s.level = *level_from_number(parse_integer_option("--level", o.level, 1, 3));
  s.generator =
      *generator_from_number(parse_integer_option("--generator", o.generator, 1, 2));
  s.pixel_samples =
      static_cast<std::int32_t>(parse_integer_option("--samples", o.samples, 10, 10000));
  s.seed =
      static_cast<std::uint32_t>(parse_integer_option("--seed", o.seed, 0, 4294967295LL));
  // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1. The upper
  // limits here and for the band rows are the largest std::int32_t, so the casts lose nothing.
  s.threads =
      o.threads.empty()
          ? static_cast<std::int32_t>(std::max(1u, std::thread::hardware_concurrency()))
          : static_cast<std::int32_t>(parse_integer_option("--threads", o.threads, 1, 2147483647));
  // When the option is absent, band_rows keeps the default of RunSettings.
  if (!o.band_rows.empty()) {
    s.band_rows =
        static_cast<std::int32_t>(parse_integer_option("--band-rows", o.band_rows, 1, 2147483647));
  }
  if (uses_ddn(s.level) && o.ddn.empty()) {
    throw Error(ErrorKind::usage, "", "", "--ddn is needed at levels 2 and 3");
  }
  if (uses_slope(s.level) && o.slope.empty()) {
    throw Error(ErrorKind::usage, "", "", "--slope is needed at level 3");
  }
  if (o.out_dir.empty()) throw Error(ErrorKind::usage, "", "", "--out-dir is empty");
  check_hydrology_options(o, s.level);
  return s;
}

// The pointers in the result are borrowed from this object, some of them to its own members, so it
// must neither be moved nor destroyed while the result is in use.
RunInputs OpenedInputs::inputs(Level level, RasterFormat format) {
  RunInputs in;
  in.lus = lus.get();
  in.ddn = uses_ddn(level) ? ddn.get() : nullptr;
  in.slope = uses_slope(level) ? slope.get() : nullptr;
  in.table = &table;
  in.table_path = table_path;
  in.output_nodata = output_nodata_code(lus->header().nodata_value, format == RasterFormat::gtiff);
  // After a failed read of the hydrology file the area is left out too, which is why the check
  // command pairs the area map with the LUS map itself.
  if (hydrology_run && !hydrology_failure) {
    in.area = area.get();
    in.hydrology_table = &hydrology_table;
    in.hydrology = &hydrology;
  }
  return in;
}

void OpenedInputs::read_unused(Level level) {
  // An entry is null when the level uses the grid, whose rows are then read elsewhere, or when the
  // grid was not given.
  for (auto* source : {uses_ddn(level) ? nullptr : ddn.get(),
                       uses_slope(level) ? nullptr : slope.get()}) {
    if (source == nullptr) continue;
    const GridHeader& h = source->header();
    // About 2^20 cells at a time, and at least one row. A map 3000 columns wide gives 1048576 /
    // 3000 = 349 rows; one 2000000 wide would give 0 and is raised to 1. The inner max keeps the
    // divisor from being 0.
    const std::int32_t band = std::max<std::int32_t>(1, (1 << 20) / std::max(h.ncols, 1));
    std::vector<double> rows;
    for (std::int32_t first = 1; first <= h.nrows; first += band) {
      // Rows count from 1 and the last band is cut short: with 1000 rows in bands of 349, the
      // bands start at 1, 350 and 699, and the last holds 1000 - 699 + 1 = 302 rows.
      const std::int32_t count = std::min(band, h.nrows - first + 1);
      rows.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(h.ncols));
      source->read_rows(first, count, rows.data());
    }
  }
}

OpenedInputs open_inputs(const RunOptions& o, bool digest) {
  OpenOptions options;
  options.sha256 = digest;
  OpenedInputs in;
  in.lus = std::make_unique<RasterRowSource<std::int32_t>>(
      open_raster(o.lus, CellType::integer, options));
  read_land_unit_table(o.table, in.table);
  in.table_path = o.table;
  if (!o.ddn.empty()) {
    in.ddn = std::make_unique<RasterRowSource<double>>(open_raster(o.ddn, CellType::real, options));
  }
  if (!o.slope.empty()) {
    in.slope =
        std::make_unique<RasterRowSource<double>>(open_raster(o.slope, CellType::real, options));
  }
  if (hydrology_given(o)) {
    in.hydrology_run = true;
    in.area =
        std::make_unique<RasterRowSource<double>>(open_raster(o.area, CellType::real, options));
    // Only an Error from the hydrology table is held back. The run throws it right after opening,
    // while check lists it with the other problems; an Error from opening a raster or reading the
    // land-unit table leaves this function at once.
    try {
      in.hydrology_table = read_hydrology_table(o.hydrology);
    } catch (const Error& e) {
      in.hydrology_failure = e;
    }
    in.hydrology.recharge = parse_recharge(o);
    in.hydrology.cell_size = in.lus->header().cellsize;
    // A raw pointer into hydrology_table's storage, so it is taken after the table has been
    // assigned, and the table must not be replaced later.
    in.hydrology.by_unit = in.hydrology_table.by_unit.data();
  }
  return in;
}

// The order is a contract with run_in_one_process, which writes the four maps to grids 0 to 3 and
// psi_se to grid 4. Wetness goes last, at 5 with --uncertainty and at 4 without; as index 0 is
// always psi, 0 can stand for no wetness.
RunOutputPaths run_output_paths(const RunOptions& o) {
  const std::string extension = o.format == RasterFormat::gtiff ? ".tif" : ".grd";
  RunOutputPaths paths;
  for (const char* name : {"psi", "sdrl", "ssy", "idl"}) {
    paths.grids.push_back(join_path(o.out_dir, name + extension));
  }
  if (o.uncertainty) paths.grids.push_back(join_path(o.out_dir, "psi_se" + extension));
  if (hydrology_given(o)) {
    paths.wetness = paths.grids.size();
    paths.grids.push_back(join_path(o.out_dir, "wetness" + extension));
  }
  if (o.png) {
    // The same order as the run's picture kinds and binners, which share one index with these
    // paths.
    for (const char* name : {"psi", "sdrl", "ssy", "idl"}) {
      paths.pictures.push_back(join_path(o.out_dir, std::string(name) + ".png"));
    }
  }
  paths.manifest = join_path(o.out_dir, "run-manifest.txt");
  paths.summary = join_path(o.out_dir, "summary.csv");
  return paths;
}

void make_output_folder(const RunOptions& o, const RunOutputPaths& paths) {
  std::vector<std::string> all = paths.grids;
  all.insert(all.end(), paths.pictures.begin(), paths.pictures.end());
  all.insert(all.end(), {paths.manifest, paths.summary});
  // Checked before the folder is created, so that a refusal here leaves no new folder behind.
  throw_errors(check_outputs(all));
  std::error_code ec;
  // A folder that already exists is no error. The error_code overload is used so that a failure
  // becomes an Error naming the folder, not a filesystem exception.
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) {
    throw Error(ErrorKind::file_io, o.out_dir, "",
                fmt::format("the output directory cannot be created: {}", ec.message()));
  }
}

// Called after the simulation, because digest_of may return digests gathered while the rasters
// were read. The table and the hydrology file are instead digested from disk here.
RunManifest run_manifest(const std::string& program, const std::vector<std::string>* args,
                         const RunOptions& o, const RunSettings& settings, OpenedInputs& opened,
                         const std::string& start_time,
                         const std::function<FileDigest(RasterSource&)>& digest_of) {
  RunManifest manifest;
  manifest.command = shell_command_line(args != nullptr ? *args : std::vector<std::string>{});
  manifest.command = program + (manifest.command.empty() ? "" : " " + manifest.command);
  manifest.working_directory = current_directory();
  manifest.seed = settings.seed;
  manifest.level = number_of(settings.level);
  manifest.generator = number_of(settings.generator);
  // Levels 1 and 2 record the fixed land_unit_samples, since --samples counts only at level 3.
  manifest.samples =
      settings.level == Level::three ? settings.pixel_samples : land_unit_samples;
  manifest.threads = settings.threads;
  manifest.output_format = o.format == RasterFormat::gtiff ? "gtiff" : "asc";
  // Asked for with the same level and format as the run's own inputs, so the code recorded matches
  // the one in the grids' headers.
  manifest.output_nodata = opened.inputs(settings.level, o.format).outputs_nodata();
  manifest.start_time = start_time;
  auto add_raster = [&](const char* role, RasterSource& raster) {
    manifest.inputs.push_back({role, raster.path(), digest_of(raster), raster.georef().driver,
                               crs_name(raster.georef().crs_wkt)});
  };
  add_raster("lus", opened.lus->raster());
  manifest.inputs.push_back({"table", o.table, digest_file(o.table), "", ""});
  // A grid that was given is recorded even if the level doesn't use it, which is why read_unused
  // has to have gone through it first.
  if (opened.ddn) add_raster("ddn", opened.ddn->raster());
  if (opened.slope) add_raster("slope", opened.slope->raster());
  if (opened.hydrology_run) {
    manifest.recharge = fmt::format("{}", opened.hydrology.recharge);
    add_raster("area", opened.area->raster());
    manifest.inputs.push_back({"hydrology", o.hydrology, digest_file(o.hydrology), "", ""});
  }
  return manifest;
}

// An existing log is emptied. Binary mode keeps the CR LF of write as it is on platforms whose
// text mode would expand the LF again.
LogFile::LogFile(const std::string& path) : path_(path) {
  if (path_.empty()) return;
  file_.open(path_, std::ios::binary | std::ios::trunc);
  if (!file_) throw Error(ErrorKind::file_io, path_, "", "the log file cannot be created");
}

void LogFile::write(const std::string& line) {
  if (path_.empty()) return;
  file_ << line << "\r\n";
  // Flushed at each line, so a full disk is reported at the line that hit it and the lines so far
  // survive a run that stops early.
  file_.flush();
  if (!file_) throw Error(ErrorKind::file_io, path_, "", "the log file cannot be written");
}

// Closing explicitly lets a failure of the last output be thrown; the stream's destructor would
// drop it silently. No line can be written afterwards.
void LogFile::close() {
  if (path_.empty()) return;
  file_.close();
  if (!file_) throw Error(ErrorKind::file_io, path_, "", "the log file cannot be closed");
}

}  // namespace talven::cli
