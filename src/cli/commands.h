// Registration of the subcommands of the command line.
#pragma once

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "data/raster_sink.h"

namespace CLI {
class App;
}

namespace talven::cli {

struct Streams {
  std::ostream& out;
  std::ostream& err;
  //! True when err is a terminal, so progress may be drawn on it.
  bool err_is_terminal = false;
  //! The command line (without the program name), for run records.
  const std::vector<std::string>* args = nullptr;
};

//! Runs the parsed command; returns the exit code. Errors are thrown as
//! talven::Error and turned into exit codes by cli::run.
using Action = std::function<int()>;

//! A whole-number option value: plain decimal digits with an optional sign,
//! within min..max; anything else is a usage Error naming the option.
std::int64_t parse_integer_option(const std::string& option, const std::string& text,
                                  std::int64_t min, std::int64_t max);

//! The output format a --format value names: asc or gtiff, in any letter
//! case; nothing for any other text.
std::optional<RasterFormat> format_named(const std::string& text);

//! Why a --format value names no format (after the option's name).
std::string unknown_format_message(const std::string& text);

//! Shows each option of app's commands in their help as a user reads it:
//! its kind (N, NUMBER, FILE, DIR) or its choices (asc|gtiff), not CLI11's
//! TEXT or the workings of its validators.
void name_option_kinds(CLI::App& app);

Action add_param_grid_command(CLI::App& app, const Streams& io);
Action add_plot_command(CLI::App& app, const Streams& io);
Action add_run_command(CLI::App& app, const Streams& io);
Action add_check_command(CLI::App& app, const Streams& io);
Action add_validate_command(CLI::App& app, const Streams& io);
Action add_prepare_command(CLI::App& app, const Streams& io);

}  // namespace talven::cli
