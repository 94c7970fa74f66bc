#include "monitor/run_driver.h"

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <map>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "data/fp_check.h"
#include "data/grid_io.h"
#include "data/text_file.h"
#include "engine/compose.h"
#include "engine/land_unit_model.h"
#include "engine/pixel_model.h"
#include "engine/variates.h"
#include "monitor/parallel_run.h"

namespace talven {

namespace {

// Longest log line kept; longer ones are cut.
constexpr std::size_t max_log_line = 255;
// Distinct bad land-unit codes listed one by one by check_inputs.
constexpr std::size_t max_listed_codes = 20;

struct ProblemList {
  std::vector<Problem>& list;
  void error(ErrorKind kind, const std::string& path, const std::string& where,
             const std::string& text) {
    list.push_back({true, Warning{path, where, text}.message(), kind});
  }
  void warning(const std::string& path, const std::string& where, const std::string& text) {
    list.push_back({false, Warning{path, where, text}.message(), ErrorKind::format});
  }
};

std::string unit_place(std::int32_t code) { return fmt::format("land unit {}", code); }

void check_grid(ProblemList& problems, const integer_grid& lus, const real_grid& grid,
                const std::string& path, const char* what) {
  if (grid.header.ncols == 0 && grid.header.nrows == 0 && grid.cells.empty()) {
    problems.error(ErrorKind::usage, "", "", fmt::format("no {} grid is loaded", what));
    return;
  }
  if (!grid.header.same_shape(lus.header)) {
    problems.error(ErrorKind::geometry, path, "",
                   fmt::format("the {} grid has {} rows and {} columns, the land-unit map {} rows "
                               "and {} columns",
                               what, grid.header.nrows, grid.header.ncols, lus.header.nrows,
                               lus.header.ncols));
    return;
  }
  if (grid.header.xllcorner != lus.header.xllcorner ||
      grid.header.yllcorner != lus.header.yllcorner ||
      grid.header.cellsize != lus.header.cellsize) {
    problems.warning(path, "",
                     fmt::format("the {} grid's corner ({}, {}) or cell size {} differs from the "
                                 "land-unit map's ({}, {}) and {}; cells are paired by row and "
                                 "column",
                                 what, grid.header.xllcorner, grid.header.yllcorner,
                                 grid.header.cellsize, lus.header.xllcorner,
                                 lus.header.yllcorner, lus.header.cellsize));
  }
}

bool both_zero(double a, double b) { return a == 0.0 && b == 0.0; }

}  // namespace

std::vector<Problem> check_inputs(const AppState& state, const RunSettings& settings) {
  std::vector<Problem> found;
  ProblemList problems{found};
  const std::int32_t level = settings.level;
  if (level < 1 || level > 3) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the simulation level {} is not 1, 2 or 3", level));
    return found;
  }
  if (settings.generator != 1 && settings.generator != 2) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the slope generator {} is not 1 or 2", settings.generator));
  }
  if (level == 3 && settings.pixel_samples < 1) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the samples per pixel ({}) must be at least 1",
                               settings.pixel_samples));
  }
  if (settings.threads < 1) {
    problems.error(ErrorKind::usage, "", "",
                   fmt::format("the thread count ({}) must be at least 1", settings.threads));
  }
  const integer_grid& lus = state.lus_grid;
  if (lus.cells.empty() && lus.header.cell_count() == 0 && state.lus_file_name.empty()) {
    problems.error(ErrorKind::usage, "", "", "no land-unit map is loaded");
    return found;
  }
  if (lus.header.cell_count() == 0) {
    problems.error(ErrorKind::format, state.lus_file_name, "",
                   fmt::format("the land-unit map has no cells ({} rows, {} columns)",
                               lus.header.nrows, lus.header.ncols));
    return found;
  }
  bool grids_ok = true;
  if (level >= 2) {
    const std::size_t before = found.size();
    check_grid(problems, lus, state.ddn_grid, state.ddn_file_name, "Ddn");
    for (std::size_t i = before; i < found.size(); ++i) grids_ok &= !found[i].error;
  }
  if (level == 3) {
    const std::size_t before = found.size();
    check_grid(problems, lus, state.slope_grid, state.slope_file_name, "slope");
    for (std::size_t i = before; i < found.size(); ++i) grids_ok &= !found[i].error;
  }

  const LandUnitTable& table = state.land_unit_table;
  const std::int32_t count = table.count;
  const std::string& table_path = state.table_file_name;

  // Units that an unmasked pixel uses, and codes no record backs.
  std::vector<bool> in_use(static_cast<std::size_t>(max_land_units) + 1, false);
  if (grids_ok) {
    const PixelInputs in{lus, state.ddn_grid, state.slope_grid, table, state.lus_file_name};
    struct FirstCell {
      std::int32_t row;
      std::int32_t col;
    };
    std::map<std::int32_t, FirstCell> bad_codes;
    std::size_t extra_codes = 0;
    for (std::int32_t row = 1; row <= lus.header.nrows; ++row) {
      for (std::int32_t col = 1; col <= lus.header.ncols; ++col) {
        const std::size_t i = lus.index(row, col);
        if (pixel_masked(in, level, i)) continue;
        const std::int32_t code = lus.cells[i];
        if (code >= 1 && code <= count) {
          in_use[static_cast<std::size_t>(code)] = true;
        } else if (!bad_codes.contains(code)) {
          if (bad_codes.size() < max_listed_codes) bad_codes[code] = {row, col};
          else ++extra_codes;  // counts cells, not codes, past the listed ones
        }
      }
    }
    for (const auto& [code, cell] : bad_codes) {
      problems.error(ErrorKind::limit, state.lus_file_name,
                     fmt::format("row {}, column {}", cell.row, cell.col),
                     fmt::format("land-unit code {} is outside 1..{}, the records of the "
                                 "parameter table (first cell with this code)",
                                 code, count));
    }
    if (extra_codes > 0) {
      problems.error(ErrorKind::limit, state.lus_file_name, "",
                     fmt::format("{} more cells hold land-unit codes outside 1..{}", extra_codes,
                                 count));
    }
  }

  for (std::int32_t u = 1; u <= count; ++u) {
    const land_unit_record& r = table[u];
    const std::string place = unit_place(u);
    // Units the arithmetic visits: every unit at levels I and II (the model
    // runs 1..count), the units of unmasked pixels at level III; the
    // composition of levels II and III reads the units of unmasked pixels.
    const bool modelled = level <= 2 || in_use[static_cast<std::size_t>(u)];
    const bool composed = level >= 2 && in_use[static_cast<std::size_t>(u)];
    if (modelled && both_zero(r.unit_weight_min, r.unit_weight_max)) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the unit weight is 0 at both ends: the factor of safety divides by zero");
    }
    if (modelled && both_zero(r.depth_min, r.depth_max)) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the depth is 0 at both ends: the factor of safety divides by zero");
    }
    if (level <= 2) {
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
    if ((level == 1 || composed) && r.return_period == 0.0) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the return period is 0: the sediment yield divides by zero");
    }
    if (composed && r.runout_length == 0.0) {
      problems.error(ErrorKind::arithmetic, table_path, place,
                     "the runout length is 0: Ddn / runout length divides by zero");
    }
    const std::pair<const char*, std::pair<double, double>> ranges[] = {
        {"cohesion", {r.cohesion_min, r.cohesion_max}},
        {"friction angle", {r.friction_min, r.friction_max}},
        {"ru", {r.ru_min, r.ru_max}},
        {"depth", {r.depth_min, r.depth_max}},
        {"unit weight", {r.unit_weight_min, r.unit_weight_max}},
        {"slope gradient", {r.slope_min, r.slope_max}},
    };
    for (const auto& [name, range] : ranges) {
      if (range.first > range.second) {
        problems.warning(table_path, place,
                         fmt::format("the minimum {} {} is above the maximum {}", name,
                                     range.first, range.second));
      }
    }
    for (const double phi : {r.friction_min, r.friction_max}) {
      if (phi < 0.0 || phi > 90.0) {
        problems.warning(table_path, place,
                         fmt::format("the friction angle {} is outside 0..90 degrees", phi));
      }
    }
    for (const double ru : {r.ru_min, r.ru_max}) {
      if (ru < 0.0 || ru > 1.0) {
        problems.warning(table_path, place, fmt::format("ru {} is outside 0..1", ru));
      }
    }
  }
  return found;
}

std::string format_unit_line(std::int32_t level, std::int32_t unit, std::int64_t ms, double psi,
                             double sdrl, double ssy) {
  // printf follows LC_NUMERIC for the decimal separator, as the log must.
  char buffer[1024];
  int n = 0;
  if (level == 1) {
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

void check_cancel(const RunCallbacks& callbacks) {
  if (callbacks.cancelled && callbacks.cancelled()) {
    throw Error(ErrorKind::cancelled, "", "", "the run was cancelled; no output file was written");
  }
}

void report_phase(const RunCallbacks& callbacks, RunPhase phase) {
  if (callbacks.phase) callbacks.phase(phase);
}

void report_progress(const RunCallbacks& callbacks, std::int64_t done, std::int64_t total) {
  if (callbacks.progress) callbacks.progress(done, total);
}

void report_line(AppState& state, const RunCallbacks& callbacks, std::string line) {
  if (line.size() > max_log_line) line.resize(max_log_line);
  state.run_log.push_back(line);
  if (callbacks.log_line) callbacks.log_line(line);
}

void run_land_units(AppState& state, const RunSettings& settings, const RunCallbacks& callbacks) {
  LandUnitTable& table = state.land_unit_table;
  const std::int32_t count = table.count;
  report_phase(callbacks, RunPhase::land_units);
  if (settings.generator == generator_inverse_beta && settings.threads > 1 && count > 1) {
    // Every unit takes the same number of uniform values with this
    // generator, so units can run side by side at known stream positions.
    simulate_land_units_parallel(
        table, settings.level, settings.threads, state.uniform, callbacks,
        [&](std::int32_t u, std::int64_t ms) {
          const land_unit_record& record = table[u];
          report_line(state, callbacks,
                      format_unit_line(settings.level, u, ms, record.psi, record.sdrl, record.ssy));
          report_progress(callbacks, u, count);
        },
        state.table_file_name);
    return;
  }
  for (std::int32_t u = 1; u <= count; ++u) {
    check_cancel(callbacks);
    land_unit_record& record = table[u];
    clear_arithmetic_flags();
    std::int64_t ms = 0;
    try {
      const auto start = std::chrono::steady_clock::now();
      simulate_land_unit(land_unit_samples, record, settings.generator, state.uniform);
      const auto end = std::chrono::steady_clock::now();
      ms = std::chrono::duration_cast<std::chrono::milliseconds>(end - start).count();
      if (settings.level == 1) land_unit_delivery(record);
    } catch (const Error& e) {
      throw Error(e.kind(), state.table_file_name, unit_place(u), e.cause());
    }
    if (const int flags = raised_arithmetic_flags()) {
      throw Error(ErrorKind::arithmetic, state.table_file_name, unit_place(u),
                  fmt::format("{} in the land-unit model", describe_arithmetic_flags(flags)));
    }
    report_line(state, callbacks,
                format_unit_line(settings.level, u, ms, record.psi, record.sdrl, record.ssy));
    report_progress(callbacks, u, count);
  }
}

}  // namespace

void run_simulation(AppState& state, const RunSettings& settings, const OutputPaths& outputs,
                    const RunCallbacks& callbacks) {
  {
    const std::vector<Problem> problems = check_inputs(state, settings);
    std::string message;
    ErrorKind kind = ErrorKind::format;
    for (const Problem& p : problems) {
      if (!p.error) continue;
      if (message.empty()) kind = p.kind;
      else message += "\n";
      message += p.message;
    }
    if (!message.empty()) throw Error(kind, "", "", message);
  }
  install_gsl_error_handler();
  const PixelInputs in{state.lus_grid, state.ddn_grid, state.slope_grid, state.land_unit_table,
                       state.lus_file_name};
  OutputGrids out;
  if (settings.level == 3) {
    report_line(state, callbacks, level3_log_line);
    report_phase(callbacks, RunPhase::pixels);
    copy_grid_header(state.lus_grid, out.psi);
    const std::int32_t rows = state.lus_grid.header.nrows;
    if (settings.threads > 1) {
      simulate_pixels_parallel(in, settings.pixel_samples, settings.threads, state.uniform,
                               out.psi, callbacks);
    } else {
      for (std::int32_t row = 1; row <= rows; ++row) {
        check_cancel(callbacks);
        simulate_pixel_row(in, row, settings.pixel_samples, state.uniform, out.psi);
        report_progress(callbacks, row, rows);
      }
    }
    record_pixel_slope_angles(in, state.land_unit_table);
  } else {
    run_land_units(state, settings, callbacks);
  }
  check_cancel(callbacks);
  report_phase(callbacks, RunPhase::composing);
  compose_output_grids(settings.level, in, out);

  AtomicFile psi(outputs.psi);
  AtomicFile sdrl(outputs.sdrl);
  AtomicFile ssy(outputs.ssy);
  AtomicFile idl(outputs.idl);
  write_real_grid(out.psi, psi);
  write_real_grid(out.sdrl, sdrl);
  write_real_grid(out.ssy, ssy);
  write_real_grid(out.idl, idl);
  std::vector<std::unique_ptr<AtomicFile>> extra_files;
  std::vector<AtomicFile*> files{&psi, &sdrl, &ssy, &idl};
  for (const ExtraOutput& extra : outputs.extra) {
    extra_files.push_back(std::make_unique<AtomicFile>(extra.path));
    extra_files.back()->write(extra.text ? extra.text() : std::string());
    files.push_back(extra_files.back().get());
  }
  check_cancel(callbacks);
  commit_all(files);
  state.psi_grid = std::move(out.psi);
  state.sdrl_grid = std::move(out.sdrl);
  state.ssy_grid = std::move(out.ssy);
  state.idl_grid = std::move(out.idl);
  report_phase(callbacks, RunPhase::done);
}

}  // namespace talven
