#include "app/app_state.h"

#include <time.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace talven {

std::string current_directory() {
  std::vector<char> buffer(PATH_MAX + 1);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  return std::string(buffer.data());
}

std::uint32_t millisecond_ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<std::uint32_t>(ms);
}

AppState::AppState() : uniform(millisecond_ticks()) {
  data_dir = current_directory();
  start_dir = data_dir;
}

void AppState::release_workspace() {
  for (real_grid* g : {&ddn_grid, &slope_grid, &psi_grid, &sdrl_grid, &ssy_grid, &idl_grid,
                       &param_grid}) {
    *g = real_grid{};
  }
  lus_grid = integer_grid{};
}

}  // namespace talven
