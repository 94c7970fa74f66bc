// libFuzzer target: the integer and real grid readers on arbitrary bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "data/error.h"
#include "data/grid_io.h"
#include "fuzz_file.h"

// A read may end in a talven::Error, the accepted answer to malformed bytes; a grid that is
// returned must hold as many cells as its header counts. The two readers have separate try blocks,
// so the real one still runs after the integer one has refused.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = talven::fuzz::write_input(data, size);
  try {
    const talven::integer_grid g = talven::read_integer_grid(path);
    if (g.cells.size() != g.header.cell_count()) std::abort();
  } catch (const talven::Error&) {
  }
  try {
    const talven::real_grid g = talven::read_real_grid(path);
    if (g.cells.size() != g.header.cell_count()) std::abort();
    if (g.header.ncols > talven::max_grid_dimension || g.header.nrows > talven::max_grid_dimension)
      std::abort();
  } catch (const talven::Error&) {
  }
  return 0;
}
