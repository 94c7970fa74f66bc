// libFuzzer target: the plot script writer reading a matrix file's header.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "data/error.h"
#include "fuzz_file.h"
#include "plot/plotgraph.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string& path = talven::fuzz::write_input(data, size);
  for (bool log : {false, true}) {
    talven::gnuplot plot("/usr/bin", "gnuplot", path);
    talven::gnuplot_options options;
    options.title = talven::gnuplot_string("t");
    options.logscale = log;
    options.terminal = 4;
    options.output_file = "/tmp/out.png";
    plot.set_options(options);
    try {
      plot.write_script_in("/tmp", "talven-fuzz.plt");
      // Every number written into the script must be one gnuplot can read.
      const std::string& s = plot.script_text();
      for (const char* bad : {"nan", "inf", "NAN", "INF"}) {
        if (s.find(bad) != std::string::npos) std::abort();
      }
    } catch (const talven::Error&) {
    }
  }
  return 0;
}
