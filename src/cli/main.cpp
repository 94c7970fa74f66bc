#include <malloc.h>

#include <clocale>
#include <csignal>
#include <iostream>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "data/stop.h"

#ifdef TALVEN_WITH_GUI
#include "app/gui_main.h"
#endif

int main(int argc, char** argv) {
  // Bands are read, simulated and written on short-lived threads; with one
  // malloc arena per thread the memory they free stays spread over many
  // arenas and the process grows with the thread count, not the band.
  mallopt(M_ARENA_MAX, 2);
  // A write beyond a file-size limit must fail as an error, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setlocale(LC_ALL, "");
#ifdef TALVEN_WITH_GUI
  if (argc <= 1) return talven::gui::run(argc, argv);
#endif
  std::vector<std::string> args(argv + 1, argv + argc);
  talven::stop_on_signals();
  return talven::cli::run(args, std::cout, std::cerr);
}
