// A run's outputs against its inputs.
#include "cli/run_options.h"
#include "data/georef.h"
#include "data/output_files.h"

namespace talven::cli {

// Gathers every path a run would write, from the grids to the log, and hands them with the named
// inputs to one shared check.
void refuse_run_outputs_that_are_inputs(const RunOptions& o) {
  const RunOutputPaths paths = run_output_paths(o);
  std::vector<std::string> outputs = paths.grids;
  if (o.format == RasterFormat::asc) {
    // The loop reads paths.grids, not outputs, because push_back may reallocate the vector it
    // grows.
    for (const std::string& grid : paths.grids) outputs.push_back(prj_path_beside(grid));
  }
  outputs.insert(outputs.end(), paths.pictures.begin(), paths.pictures.end());
  outputs.insert(outputs.end(), {paths.manifest, paths.summary, o.log});
  refuse_outputs_that_are_inputs(
      {{"--lus", o.lus},
       {"--table", o.table},
       {"--ddn", o.ddn},
       {"--slope", o.slope},
       {"--area", o.area},
       {"--hydrology", o.hydrology}},
      outputs);
}

}  // namespace talven::cli
