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
#include "cli/run_options.h"
#include "analysis/summary.h"
#include "analysis/uncertainty.h"
#include "data/error.h"
#include "data/georef.h"
#include "data/grid_io.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "data/paths.h"
#include "data/stop.h"
#include "data/table_io.h"
#include "monitor/run_driver.h"
#include "monitor/run_manifest.h"
#include "plot/map_picture.h"

namespace talven::cli {

namespace {

// The progress of the check's reading of the maps: "PROGRESS <percent>"
// lines when asked for, else on a terminal a line that is drawn over
// ("reading the maps: 37%"), ended when the reading ends however it ends.
class ReadingProgress {
 public:
  ReadingProgress(const Streams& io, bool lines) : io_(io), lines_(lines) {}
  ~ReadingProgress() { end(); }
  ReadingProgress(const ReadingProgress&) = delete;
  ReadingProgress& operator=(const ReadingProgress&) = delete;

  //! Null when nothing is to be shown.
  RowProgress callback() {
    if (!lines_ && !io_.err_is_terminal) return {};
    return [this](std::int64_t done, std::int64_t total) {
      const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 100;
      if (percent == last_) return;
      last_ = percent;
      if (lines_) {
        io_.err << "PROGRESS " << percent << "\n" << std::flush;
      } else {
        io_.err << "\rreading the maps: " << percent << "%" << std::flush;
        drawn_ = true;
      }
    };
  }
  //! Ends the line drawn, if any.
  void end() {
    if (drawn_) io_.err << "\n" << std::flush;
    drawn_ = false;
  }

 private:
  const Streams& io_;
  bool lines_;
  int last_ = -1;
  bool drawn_ = false;
};

}  // namespace

int run_in_one_process(const RunOptions& o, const Streams& io, const std::string& program,
                       std::int32_t processes) {
  const std::string start_time = utc_timestamp();
  const RunSettings settings = parse_run_settings(o);
  refuse_run_outputs_that_are_inputs(o);
  OpenedInputs opened = open_inputs(o);
  if (opened.hydrology_failure) throw *opened.hydrology_failure;
  opened.read_unused(settings.level);
  const RunInputs inputs = opened.inputs(settings.level, o.format);
  // The outputs' geometry is the map's; their no-data code is one no
  // output value can take, chosen here, before the run.
  GridHeader header = opened.lus->header();
  header.nodata_value = inputs.outputs_nodata();
  const GeoReference georef = opened.lus->raster().georef();

  // A run that must fail fails here, before anything is created. The
  // PROGRESS lines of a run count its simulation; a terminal also sees the
  // reading.
  ReadingProgress reading(io, false);
  const CheckedRunPtr checked = check_run(inputs, settings, reading.callback());
  reading.end();
  const std::vector<Problem>& problems = problems_of(*checked);
  for (const Problem& p : problems) {
    if (!p.error) io.err << program << ": warning: " << p.message() << "\n";
  }
  throw_errors(problems);

  const RunOutputPaths paths = run_output_paths(o);
  make_output_folder(o, paths);
  std::vector<std::unique_ptr<RasterRowSink>> sinks;
  for (const std::string& path : paths.grids) {
    sinks.push_back(
        std::make_unique<RasterRowSink>(RasterSink::create(path, o.format, header, georef)));
  }

  // The pictures of the four maps, binned band by band as they are made.
  const MapKind picture_kinds[] = {MapKind::psi, MapKind::sdrl, MapKind::ssy, MapKind::idl};
  MapGeometry picture_geometry;
  std::vector<MapBins> picture_bins;
  std::vector<MapBinner> binners;
  if (o.png) {
    picture_geometry = map_geometry(header, default_picture_width);
    picture_bins.resize(4);
    binners.reserve(4);
    for (MapBins& bins : picture_bins) {
      bins.reset(picture_geometry.bin_cols, picture_geometry.bin_rows, false);
      binners.emplace_back(header, bins);
    }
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
    summary->add_rows(band.lus, out.psi, out.sdrl, out.ssy, out.idl, band.cells(), band.out_nodata);
    if (o.uncertainty) {
      psi_se.resize(band.cells());
      psi_se_rows(out.psi, band.cells(), band.out_nodata, samples_behind, psi_se.data());
      sinks[4]->write_rows(band.first_row, band.rows, psi_se.data());
    }
    if (paths.wetness != 0) {
      sinks[paths.wetness]->write_rows(band.first_row, band.rows, out.wetness);
    }
    if (o.png) {
      const double* maps[] = {out.psi, out.sdrl, out.ssy, out.idl};
      for (std::size_t k = 0; k < 4; ++k) binners[k].add_rows(maps[k], band.rows);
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
    run_pipeline(*checked, inputs, settings,
                 {sinks[0].get(), sinks[1].get(), sinks[2].get(), sinks[3].get()}, callbacks);
  } catch (...) {
    if (progress_shown) io.err << "\n";
    throw;
  }
  if (progress_shown) io.err << "\n";

  // The record of the run, the inputs' digests taken as they were read.
  RunManifest manifest =
      run_manifest(program, io.args, o, settings, opened, start_time, [](RasterSource& raster) {
        return FileDigest{raster.file_size(), raster.sha256()};
      });
  manifest.processes = processes;
  manifest.end_time = utc_timestamp();

  AtomicFile manifest_file(paths.manifest);
  manifest_file.write(format_run_manifest(manifest));
  AtomicFile summary_file(paths.summary);
  summary_file.write(summary ? summary->csv() : std::string());
  std::vector<AtomicFile*> files{&manifest_file, &summary_file};
  // The pictures are drawn before anything is put in place, and go in with
  // the grids or not at all.
  std::vector<std::unique_ptr<AtomicFile>> pictures;
  if (o.png) {
    const PaintingScope painting;
    for (std::size_t k = 0; k < 4; ++k) {
      binners[k].merge();
      MapDescription map;
      map.kind = picture_kinds[k];
      map.header = header;
      map.georef = georef;
      pictures.push_back(std::make_unique<AtomicFile>(paths.pictures[k]));
      pictures.back()->write(draw_map_png(map, picture_geometry, picture_bins[k]));
      files.push_back(pictures.back().get());
    }
  }
  std::vector<RasterSink*> grids;
  for (auto& sink : sinks) grids.push_back(&sink->sink());
  commit_all(grids, files);
  if (o.progress_lines && last_percent != 100) io.err << "PROGRESS 100\n" << std::flush;
  log.close();
  return 0;
}

namespace {

int run_command(const RunOptions& o, const Streams& io) {
  return run_in_one_process(o, io, "talven-l", 0);
}

int check_command(const RunOptions& o, const Streams& io) {
  const RunSettings settings = parse_run_settings(o);
  OpenedInputs opened = open_inputs(o);
  opened.read_unused(settings.level);
  int errors = 0;
  int warnings = 0;
  std::vector<Problem> problems;
  if (opened.hydrology_failure) {
    // Listed with the rest; the area map is still checked against the map.
    const Error& e = *opened.hydrology_failure;
    problems.push_back({true, e.kind(), e.path(), e.where(), e.cause()});
    const std::vector<Problem> pairing = check_pairing(*opened.lus, *opened.area, "area");
    problems.insert(problems.end(), pairing.begin(), pairing.end());
  }
  ReadingProgress reading(io, o.progress_lines);
  const std::vector<Problem> found =
      check_inputs(opened.inputs(settings.level), settings, reading.callback());
  reading.end();
  problems.insert(problems.end(), found.begin(), found.end());
  for (const Problem& p : problems) {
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
  add_run_options(sub, *options);
  return [options, &io = io]() { return run_command(*options, io); };
}

Action add_check_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<RunOptions>();
  CLI::App* sub = app.add_subcommand(
      "check", "Load the inputs of a run and list every problem found, without running");
  add_run_options(sub, *options);
  return [options, &io = io]() { return check_command(*options, io); };
}

}  // namespace talven::cli
