#include <clocale>
#include <csignal>
#include <exception>
#include <iostream>
#include <string>
#include <system_error>
#include <vector>

#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>

#include "data/output_files.h"
#include "data/stop.h"
#include "mpi/split_run.h"
#include "mpi/world.h"

namespace {

// After TERM, INT or HUP every rank normally stops its work, agrees on the
// failure with the others and removes its temporaries as it unwinds. A rank
// whose partner is gone never returns from the collective step it waits
// in: once the stop is this old, it removes its temporaries and ends. Open
// MPI kills the ranks left about a second after it sends them TERM.
constexpr auto stop_grace = std::chrono::milliseconds(500);

void watch_for_a_stuck_stop(int rank) {
  auto watch = [rank] {
    while (!talven::stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    std::this_thread::sleep_for(stop_grace);
    talven::remove_temporaries_now();
    const std::string text = fmt::format("talven-l-mpi: rank {}: cancelled\n", rank);
    [[maybe_unused]] const ssize_t n = ::write(2, text.data(), text.size());
    ::_exit(1);
  };
  try {
    std::thread(watch).detach();
  } catch (const std::system_error&) {
    // No thread to spare: a stop still ends the work as it unwinds; only a
    // rank stuck behind a dead partner is left to mpirun.
  }
}

}  // namespace

int main(int argc, char** argv) {
  // A write beyond a file-size limit must fail as an error, not kill us.
  std::signal(SIGXFSZ, SIG_IGN);
  std::setlocale(LC_ALL, "");
  talven::mpi::World world(argc, argv);
  // After MPI's own start, so that these handlers are the ones in place.
  talven::stop_on_signals();
  watch_for_a_stuck_stop(world.rank());
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    return talven::mpi::run(world, args, std::cout, std::cerr);
  } catch (const std::exception& e) {
    // A failure the processes could not agree on: take the job down.
    std::cerr << "talven-l-mpi: rank " << world.rank() << ": " << e.what() << "\n" << std::flush;
    world.abort(1);
  }
}
