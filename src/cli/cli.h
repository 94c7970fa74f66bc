// The headless command line: talven-l <command> [options].
#pragma once

#include <iosfwd>
#include <string>
#include <vector>

namespace talven::cli {

//! Runs one command line (args without the program name) and returns the
//! exit code: 0 success, 1 a load or run failure (message on err), 2 a usage
//! error (nothing read). Nothing below this function prints or exits.
int run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

//! The usage text printed for a bare or unknown command.
std::string usage();

}  // namespace talven::cli
