#include <clocale>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <vector>

#include "mpi/split_run.h"
#include "mpi/world.h"

int main(int argc, char** argv) {
  // A write beyond a file-size limit must fail as an error, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setlocale(LC_ALL, "");
  talven::mpi::World world(argc, argv);
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return talven::mpi::run(world, args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // A failure the processes could not agree on: take the job down.
    std::cerr << "talven-l-mpi: rank " << world.rank() << ": " << e.what() << "\n" << std::flush;
    world.abort(1);
  }
}
