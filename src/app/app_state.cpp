/*
 * Sets the start values of the application state, turns the dialogs' choices into the settings of
 * a run and empties the grid workspace.
 */
#include "app/app_state.h"

namespace talven {

AppState::AppState() : seed(millisecond_ticks()) {
  data_dir = current_directory();
  start_dir = data_dir;
}

RunSettings AppState::run_settings(std::int32_t threads) const {
  RunSettings settings;
  // With no level confirmed, settings.level keeps the default that RunSettings gives it.
  if (const auto chosen = level()) settings.level = *chosen;
  settings.generator = generator_from_number(generator_choice).value_or(Generator::gamma_ratio);
  settings.pixel_samples = pixel_samples;
  settings.threads = threads;
  settings.seed = seed;
  return settings;
}

void AppState::release_workspace() {
  for (real_grid* g : {&ddn_grid, &slope_grid, &psi_grid, &sdrl_grid, &ssy_grid, &idl_grid,
                       &param_grid}) {
    *g = real_grid{};
  }
  lus_grid = integer_grid{};
}

}  // namespace talven
