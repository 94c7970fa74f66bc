#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <new>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_config.h"
#include "cli/commands.h"
#include "data/error.h"

namespace talven::cli {

namespace {

struct Command {
  CLI::App* app;
  Action action;
};

void configure(CLI::App& app) {
  app.description("TALVEN-L: the contribution of shallow landslides to sediment yield.\n"
                  "Without a command the desktop program opens.");
  app.name("talven-l");
  app.require_subcommand(0, 1);
  app.fallthrough(false);
  app.set_version_flag("--version", std::string("talven-l ") + build::version,
                       "Print the version and exit");
}

}  // namespace

std::int64_t parse_integer_option(const std::string& option, const std::string& text,
                                  std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  bool ok = i < text.size() && text.size() - i <= 18;
  std::int64_t value = 0;
  for (; ok && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      ok = false;
      break;
    }
    value = value * 10 + (text[i] - '0');
  }
  if (negative) value = -value;
  if (!ok || value < min || value > max) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("{} '{}' is not a whole number in {}..{}", option, quote_text(text),
                            min, max));
  }
  return value;
}

std::string usage() {
  CLI::App app;
  configure(app);
  std::ostringstream sink;
  Streams io{sink, sink};
  add_param_grid_command(app, io);
  add_plot_command(app, io);
  add_run_command(app, io);
  add_check_command(app, io);
  add_validate_command(app, io);
  add_prepare_command(app, io);
  return app.help();
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  Streams io{out, err, ::isatty(STDERR_FILENO) == 1 && &err == &std::cerr, &args};
  CLI::App app;
  configure(app);
  std::vector<Command> commands;
  commands.push_back({nullptr, add_param_grid_command(app, io)});
  commands.push_back({nullptr, add_plot_command(app, io)});
  commands.push_back({nullptr, add_run_command(app, io)});
  commands.push_back({nullptr, add_check_command(app, io)});
  commands.push_back({nullptr, add_validate_command(app, io)});
  commands.push_back({nullptr, add_prepare_command(app, io)});
  // Each add_* registered one subcommand, in order.
  const auto subs = app.get_subcommands([](CLI::App*) { return true; });
  for (std::size_t i = 0; i < commands.size() && i < subs.size(); ++i) commands[i].app = subs[i];

  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    out << "talven-l " << build::version << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    err << "talven-l: " << e.what() << "\n";
    err << "Run 'talven-l --help' for the commands and their options.\n";
    return 2;
  }

  try {
    for (const Command& command : commands) {
      if (command.app != nullptr && command.app->parsed()) return command.action();
    }
    out << app.help();
    return 0;
  } catch (const Error& e) {
    err << "talven-l: error: " << e.what() << "\n";
    return e.kind() == ErrorKind::usage ? 2 : 1;
  } catch (const std::bad_alloc&) {
    err << "talven-l: error: out of memory\n";
    return 1;
  } catch (const std::exception& e) {
    err << "talven-l: error: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace talven::cli
