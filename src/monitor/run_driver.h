// The run driver: a whole simulation from loaded inputs to the four output
// files, with progress, log lines and cancellation reported through
// callbacks. The command line and the desktop monitor both call it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "app/app_state.h"
#include "data/error.h"

namespace talven {

//! Samples per land unit at levels I and II.
inline constexpr std::int32_t land_unit_samples = 100000;

struct RunSettings {
  std::int32_t level = 0;          //!< 1..3
  std::int32_t generator = 1;      //!< 1 Tanizaki gamma ratio, 2 GSL inverse beta
  std::int32_t pixel_samples = 200;  //!< level III only
  std::int32_t threads = 1;        //!< worker threads; results never depend on it
};

//! A further file written and committed together with the four grids (a
//! run manifest, say): its text is asked for once the grids are written.
struct ExtraOutput {
  std::string path;
  std::function<std::string()> text;
};

struct OutputPaths {
  std::string psi;
  std::string sdrl;
  std::string ssy;
  std::string idl;
  std::vector<ExtraOutput> extra;  //!< committed with the grids, all or nothing
};

//! Phases of a run, for status texts.
enum class RunPhase {
  land_units,  //!< levels I and II: simulating units (one log line each)
  pixels,      //!< level III: simulating pixels
  composing,   //!< composing and writing the four output grids
  done,        //!< all four files written
};

struct RunCallbacks {
  //! A log line (already formatted; see format_unit_line).
  std::function<void(const std::string& line)> log_line;
  //! A new phase begins.
  std::function<void(RunPhase phase)> phase;
  //! Work done so far: units at levels I and II, pixel rows at level III.
  std::function<void(std::int64_t done, std::int64_t total)> progress;
  //! Polled between units and between pixel rows; true stops the run with
  //! an Error of kind cancelled and writes nothing.
  std::function<bool()> cancelled;
};

//! One problem found by check_inputs.
struct Problem {
  bool error = true;  //!< false: a warning
  std::string message;
  ErrorKind kind = ErrorKind::format;  //!< of the Error a run raises for it
};

//! Everything that can be known to make a run fail before it starts: inputs
//! not loaded for the level, grids whose shape differs from the land-unit
//! map, codes outside 1..count, table values that make an arithmetic error
//! certain; and suspicious values as warnings. All problems, not the first.
std::vector<Problem> check_inputs(const AppState& state, const RunSettings& settings);

//! Runs the simulation on the loaded inputs of the state (lus_grid,
//! land_unit_table, ddn_grid, slope_grid) drawing on state.uniform, fills
//! the result fields of the table and psi_grid..idl_grid, and writes the
//! four files all or nothing. Throws Error on any failure (naming the land
//! unit or pixel and the cause) or on cancellation; then no output file is
//! replaced. Log lines already reported stay reported.
void run_simulation(AppState& state, const RunSettings& settings, const OutputPaths& outputs,
                    const RunCallbacks& callbacks);

//! The log line of a land unit: level 1 "%4d\t\t%7d\t\t%.6f\t\t%.6f\t\t%.3f",
//! level 2 "%4d\t\t%7d\t\t%.6f\t\t#######\t\t#######", with the decimal
//! separator of the LC_NUMERIC locale; cut to 255 characters.
std::string format_unit_line(std::int32_t level, std::int32_t unit, std::int64_t ms, double psi,
                             double sdrl, double ssy);

//! The one log line of a level-III run.
inline constexpr const char* level3_log_line =
    "Simulation Level I and II is not active .. Simulation Level III in process..";

}  // namespace talven
