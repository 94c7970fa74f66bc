// libFuzzer target: the land-unit table reader on arbitrary bytes.
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "data/error.h"
#include "data/table_io.h"
#include "fuzz_file.h"

// A table that loads must count 1..max_land_units units with a finite number at each of positions
// 1..21. Only talven::Error is caught, so an exception of another kind escapes and ends the run.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = talven::fuzz::write_input(data, size);
  talven::LandUnitTable table;
  try {
    talven::read_land_unit_table(path, table);
    if (table.count < 1 || table.count > talven::max_land_units) std::abort();
    for (int k = 1; k <= table.count; ++k) {
      for (int p = 1; p <= 21; ++p) {
        if (!std::isfinite(table[k].at_position(p))) std::abort();
      }
    }
  } catch (const talven::Error&) {
    if (table.count != 0) std::abort();  // a failed load changes nothing
  }
  return 0;
}
