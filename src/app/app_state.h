// The application's working data: settings, file names, the land-unit table,
// the run log and the grid workspace. One object, owned by whoever drives
// the program (the main window or a command), handed to what needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <optional>

#include "data/grid.h"
#include "data/land_unit.h"
#include "data/paths.h"
#include "data/run_level.h"
#include "monitor/run_driver.h"

namespace talven {

//! The desktop program's state: the loaded inputs of a run (file names,
//! table, maps), the choices of the dialogs, the run log and the grids the
//! maps are drawn from.
struct AppState : LoadedInputs {
  //! Start values: directories from the process's working directory, the
  //! seed from the millisecond clock (tests set it explicitly).
  AppState();

  // Settings of the dialogs, as the dialogs give them: RunSettings are made
  // from them (run_settings) when a run starts.
  std::string data_dir;
  std::string start_dir;
  std::int32_t simulation_level = 0;  //!< 1..3; 0 = none confirmed
  std::int32_t generator_choice = 0;  //!< 1 Tanizaki, 2 GSL inverse beta; 0 = none
  std::int32_t plot_terminal = 1;     //!< 0 on-screen x11, 1 wxt
  std::int32_t pixel_samples = 200;   //!< level-III samples per pixel
  std::uint32_t seed = 0;             //!< of the next run; the clock's after each run

  // Output file names
  std::string psi_file_name;
  std::string sdrl_file_name;
  std::string ssy_file_name;
  std::string idl_file_name;

  //! Lines of the current run's log, kept while a monitor is open.
  std::vector<std::string> run_log;

  // Results of the last run and the last parameter map, for the maps.
  real_grid psi_grid;
  real_grid sdrl_grid;
  real_grid ssy_grid;
  real_grid idl_grid;
  real_grid param_grid;

  //! The chosen level, none when no level has been confirmed.
  std::optional<Level> level() const { return level_from_number(simulation_level); }
  //! The settings of a run from the dialogs' choices (generator 1 when none
  //! was confirmed) on the given number of threads.
  RunSettings run_settings(std::int32_t threads) const;

  //! Gives back the memory of all eight grids.
  void release_workspace();
};

}  // namespace talven
