/*
 * Turns a list of words into one executed command and an exit code. Each add_* function registers
 * a subcommand with the CLI11 parser and returns the action to run later; run pairs the two,
 * parses the words and calls the action whose subcommand was parsed. Registration must therefore
 * come before both pairing and parsing. Exceptions end in run, which writes them to the error
 * stream and picks the code. The remaining functions give the commands shared number, format and
 * help texts.
 */
#include "cli/cli.h"

#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <map>
#include <new>
#include <sstream>
#include <utility>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "build_config.h"
#include "cli/commands.h"
#include "data/error.h"
#include "data/threads.h"

namespace talven::cli {

namespace {

// Joins a registered subcommand with its action. The pointer is null until run fills it in, and
// the parser owns what it points to.
struct Command {
  CLI::App* app;
  Action action;
};

void configure(CLI::App& app) {
  app.description("TALVEN-L: the contribution of shallow landslides to sediment yield.\n"
                  "Without a command the desktop program opens.");
  app.name("talven-l");
  // No command is allowed, since run answers that with the help text; two commands in one line are
  // not.
  app.require_subcommand(0, 1);
  app.fallthrough(false);
  app.set_version_flag("--version", std::string("talven-l ") + build::version,
                       "Print the version and exit");
}

}  // namespace

// The text is checked by hand, so blanks, fractions and trailing letters are refused rather than
// skipped or cut off.
std::int64_t parse_integer_option(const std::string& option, const std::string& text,
                                  std::int64_t min, std::int64_t max) {
  std::size_t i = 0;
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    i = 1;
  }
  // An empty text or a lone sign leaves no digits and fails. Eighteen digits stay below the 64-bit
  // limit of about 9.2e18, so the sum cannot overflow; leading zeros count towards the eighteen.
  bool ok = i < text.size() && text.size() - i <= 18;
  std::int64_t value = 0;
  for (; ok && i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') {
      ok = false;
      break;
    }
    // For "-12" the value goes 1, 12 and is negated after the loop.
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

// Works on the subcommands registered so far, so it must be called after the add_* functions.
void name_option_kinds(CLI::App& app) {
  static const std::map<std::string, std::string> kinds = {
      {"--level", "N"},        {"--generator", "1|2"},  {"--samples", "N"},
      {"--seed", "N"},         {"--threads", "N"},      {"--band-rows", "N"},
      {"--column", "N"},       {"--channel-area", "NUMBER"},
      {"--format", "asc|gtiff"},
      {"--lus", "FILE"},       {"--table", "FILE"},     {"--ddn", "FILE"},
      {"--slope", "FILE"},     {"--dem", "FILE"},       {"--channels", "FILE"},
      {"--grid", "FILE"},      {"--inventory", "FILE"}, {"--psi", "FILE"},
      {"--log", "FILE"},       {"--out", "FILE"},       {"--png", "FILE"},
      {"--out-dir", "DIR"},    {"--work-dir", "DIR"},   {"--map", "MAP"},
      {"--area", "FILE"},      {"--hydrology", "FILE"}, {"--recharge", "MM"},
      {"--width", "PX"},       {"--plotter", "internal|gnuplot"},
  };
  // The filter that accepts everything is needed: without one, CLI11 lists only the subcommands
  // already parsed.
  for (CLI::App* sub : app.get_subcommands([](CLI::App*) { return true; })) {
    for (CLI::Option* option : sub->get_options()) {
      if (option->get_type_size() == 0 || option->get_lnames().empty()) continue;  // a flag
      const auto kind = kinds.find("--" + option->get_lnames().front());
      if (kind != kinds.end()) {
        option->type_name(kind->second);
      } else if (option->get_type_name() == "TEXT") {
        option->type_name("VALUE");
      }
    }
  }
}

std::optional<RasterFormat> format_named(const std::string& text) {
  std::string lower = text;
  // Folds only A to Z, so the result does not change with the process's locale.
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "asc") return RasterFormat::asc;
  if (lower == "gtiff") return RasterFormat::gtiff;
  return std::nullopt;
}

std::string unknown_format_message(const std::string& text) {
  return fmt::format("'{}' is not asc or gtiff", quote_text(text));
}

// Builds the same parser as run, but only for its help. The returned actions are dropped, and the
// sink merely satisfies the Streams that registration asks for.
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
  name_option_kinds(app);
  return app.help();
}

int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  // The terminal test looks at the process's standard error, so it counts only when err is that
  // very stream; a string stream gets false.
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
  // Pairing is by position, so the add_* calls above must each register exactly one subcommand.
  for (std::size_t i = 0; i < commands.size() && i < subs.size(); ++i) commands[i].app = subs[i];
  name_option_kinds(app);

  // A first word that is no option and no command is a mistyped command.
  if (!args.empty() && !args[0].empty() && args[0][0] != '-' &&
      std::none_of(subs.begin(), subs.end(),
                   [&](const CLI::App* sub) { return sub->check_name(args[0]); })) {
    std::string names;
    for (const CLI::App* sub : subs) names += (names.empty() ? "" : ", ") + sub->get_name();
    err << "talven-l: unknown command '" << quote_text(args[0]) << "'; the commands are " << names
        << "\n";
    err << "Run 'talven-l --help' for the commands and their options.\n";
    return 2;
  }

  try {
    // This overload of CLI11's parse takes words from the back, so "plot --map lus" must arrive as
    // "lus", "--map", "plot".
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

  // Threads the system refused during the command, said once at its end.
  struct TellThreads {
    // Declared outside the try block below, so its destructor runs after any error line has been
    // written, on success and failure alike.
    std::ostream& err;
    ~TellThreads() {
      const std::string warning = take_thread_warning();
      if (!warning.empty()) err << "talven-l: warning: " << warning << "\n";
    }
  } tell_threads{err};
  try {
    for (const Command& command : commands) {
      // At most one command can be parsed, so the first match is the only one.
      if (command.app != nullptr && command.app->parsed()) return command.action();
    }
    out << app.help();
    return 0;
  } catch (const Error& e) {
    err << "talven-l: error: " << e.what() << "\n";
    // Actions check option values themselves, so a usage error can still arise here and gets the
    // same code 2 as a parse error.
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
