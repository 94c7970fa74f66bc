#include <clocale>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"

#ifdef TALVEN_WITH_GUI
#include "app/gui_main.h"
#endif

int main(int argc, char** argv) {
  // A write beyond a file-size limit must fail as an error, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setlocale(LC_ALL, "");
#ifdef TALVEN_WITH_GUI
  if (argc <= 1) return talven::gui::run(argc, argv);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  talven::cli::stop_on_signals();
  return talven::cli::run(args, std::cout, std::cerr);
}
