// The application's working data: settings, file names, the land-unit table,
// the run log and the grid workspace. One object, owned by whoever drives
// the program (the main window or a command), handed to what needs it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/grid.h"
#include "data/land_unit.h"
#include "engine/random.h"

namespace talven {

struct AppState {
  //! Start values: directories from the process's working directory, the
  //! uniform source seeded from the millisecond clock (the desktop program's
  //! behaviour; tests and the command line set the seed explicitly).
  AppState();

  // Settings
  std::string data_dir;
  std::string start_dir;
  std::int32_t simulation_level = 0;  //!< 1..3; 0 = none confirmed
  std::int32_t generator_choice = 0;  //!< 1 Tanizaki, 2 GSL inverse beta; 0 = none
  std::int32_t plot_terminal = 1;     //!< 0 on-screen x11, 1 wxt
  std::int32_t pixel_samples = 200;   //!< level-III samples per pixel

  // Input file names (last loaded) and output file names
  std::string lus_file_name;
  std::string table_file_name;
  std::string ddn_file_name;
  std::string slope_file_name;
  std::string psi_file_name;
  std::string sdrl_file_name;
  std::string ssy_file_name;
  std::string idl_file_name;

  //! Lines of the current run's log, kept while a monitor is open.
  std::vector<std::string> run_log;

  LandUnitTable land_unit_table;  //!< its count is land_unit_count

  // The grid workspace. Storage is sized to what is loaded or computed, so
  // small maps hold small memory; the 4000 x 4000 limit is the readers'.
  integer_grid lus_grid;
  real_grid ddn_grid;
  real_grid slope_grid;
  real_grid psi_grid;
  real_grid sdrl_grid;
  real_grid ssy_grid;
  real_grid idl_grid;
  real_grid param_grid;

  UniformSource uniform;

  //! Gives back the memory of all eight grids.
  void release_workspace();
};

//! The process's current directory, or "." when it cannot be read.
std::string current_directory();

//! The system's millisecond tick counter (time since boot), 32 bits.
std::uint32_t millisecond_ticks();

}  // namespace talven
