// talven-l-mpi run: the run of talven-l run spread over the processes of an
// MPI job, writing the same files.
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

#include "mpi/world.h"

namespace talven::mpi {

//! Runs one command line (args without the program name) on every process
//! of world and returns the exit code, the same on every process: 0
//! success, 1 a load or run failure, 2 a usage error. Only rank 0 prints.
int run(World& world, const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace talven::mpi
