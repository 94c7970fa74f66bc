// talven-l validate: a PSI map against a landslide inventory (ROC curve,
// its area, success-rate curve).
#include <cmath>
#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "analysis/grid_bands.h"
#include "analysis/roc.h"
#include "analysis/validation_plot.h"
#include "cli/commands.h"
#include "data/error.h"
#include "data/georef.h"
#include "data/output_files.h"
#include "data/text_file.h"

namespace talven::cli {

namespace {

struct ValidateOptions {
  std::string psi;
  std::string inventory;
  std::string out_dir = ".";
  bool png = false;
};

// Rows handed to the counting at a time.
constexpr std::int32_t band_rows = 64;

std::string describe(const GridHeader& h) {
  return fmt::format("{} columns x {} rows, lower-left corner ({}, {}), cell size {}", h.ncols,
                     h.nrows, h.xllcorner, h.yllcorner, h.cellsize);
}

// The inventory must lie on the PSI's cells: same rows and columns, the
// same corner and cell size up to the last digits a text header carries,
// and the same reference system when both have one, compared as run
// compares its maps.
void check_same_geometry(const GridBands& psi, const GridBands& inventory) {
  const GridHeader& a = psi.header();
  const GridHeader& b = inventory.header();
  const double tolerance = 1e-6 * a.cellsize;
  const bool same = a.same_shape(b) && std::abs(a.cellsize - b.cellsize) <= 1e-9 * a.cellsize &&
                    std::abs(a.xllcorner - b.xllcorner) <= tolerance &&
                    std::abs(a.yllcorner - b.yllcorner) <= tolerance;
  if (!same) {
    throw Error(ErrorKind::geometry, inventory.path(), "",
                fmt::format("the inventory ({}) does not lie on the cells of the PSI grid {} ({})",
                            describe(b), quote_text(psi.path(), 4096), describe(a)));
  }
  const std::string differs = crs_mismatch(psi.georef().crs_wkt, inventory.georef().crs_wkt);
  if (!differs.empty()) {
    throw Error(ErrorKind::geometry, inventory.path(), "",
                fmt::format("the inventory does not lie where the PSI grid {} lies: {}",
                            quote_text(psi.path(), 4096), differs));
  }
}

RocCurve count_cells(const ValidateOptions& o) {
  GridBands psi(o.psi);
  GridBands inventory(o.inventory);
  check_same_geometry(psi, inventory);
  RocAccumulator counts(o.psi);
  GridBand a;
  GridBand b;
  while (psi.next(band_rows, a) && inventory.next(band_rows, b)) {
    const std::size_t cells =
        static_cast<std::size_t>(a.rows) * static_cast<std::size_t>(psi.header().ncols);
    counts.add_rows(a.first_row, psi.header().ncols, cells, a.cells, psi.header().nodata_value,
                    b.cells, inventory.header().nodata_value);
  }
  return counts.curve(o.inventory);
}

int validate(const ValidateOptions& o, const Streams& io) {
  if (o.psi.empty()) throw Error(ErrorKind::usage, "", "", "--psi needs a file name");
  if (o.inventory.empty()) throw Error(ErrorKind::usage, "", "", "--inventory needs a file name");
  if (o.out_dir.empty()) throw Error(ErrorKind::usage, "", "", "--out-dir is empty");
  std::vector<std::string> outputs{join_path(o.out_dir, "validation.csv")};
  if (o.png) {
    outputs.push_back(join_path(o.out_dir, "roc.png"));
    outputs.push_back(join_path(o.out_dir, "success-rate.png"));
  }
  refuse_outputs_that_are_inputs({{"--psi", o.psi}, {"--inventory", o.inventory}}, outputs);

  const RocCurve curve = count_cells(o);

  // As run does, the output directory is made when there is something to
  // put in it. Everything is prepared before anything is put in place.
  std::error_code ec;
  std::filesystem::create_directories(o.out_dir, ec);
  if (ec) {
    throw Error(ErrorKind::file_io, o.out_dir, "",
                fmt::format("the output directory cannot be created: {}", ec.message()));
  }
  const std::string csv_path = join_path(o.out_dir, "validation.csv");
  AtomicFile csv(csv_path);
  csv.write(validation_csv(curve));
  csv.finish();
  std::optional<ValidationPlots> plots;
  if (o.png) {
    plots.emplace(curve, o.psi, o.inventory, join_path(o.out_dir, "roc.png"),
                  join_path(o.out_dir, "success-rate.png"));
  }
  // The table and the pictures together, or none of them.
  std::vector<Replacement> items{csv.replacement()};
  if (plots) plots->replacements(items);
  replace_together(items);
  csv.placed();
  if (plots) plots->placed();

  io.out << fmt::format("validate: {} cells, {} landslide cells, {} stable cells, {} PSI values\n",
                        curve.cells(), curve.slide_cells, curve.stable_cells,
                        curve.points.size());
  io.out << fmt::format("AUC {:.6f}\n", curve.auc);
  io.out << "validate: wrote " << csv_path;
  if (o.png) {
    io.out << ", " << join_path(o.out_dir, "roc.png") << ", "
           << join_path(o.out_dir, "success-rate.png");
  }
  io.out << "\n";
  return 0;
}

}  // namespace

Action add_validate_command(CLI::App& app, const Streams& io) {
  auto options = std::make_shared<ValidateOptions>();
  CLI::App* sub = app.add_subcommand(
      "validate", "Compare a PSI grid with a landslide inventory: ROC curve, AUC, success rate");
  sub->add_option("--psi", options->psi, "PSI grid file (values 0..1)")->required();
  sub->add_option("--inventory", options->inventory,
                  "Inventory grid on the PSI's cells: landslide cells non-zero")
      ->required();
  sub->add_option("--out-dir", options->out_dir,
                  "Directory of validation.csv and the pictures (default .)");
  sub->add_flag("--png", options->png,
                "Also draw roc.png and success-rate.png with gnuplot");
  return [options, &io = io]() { return validate(*options, io); };
}

}  // namespace talven::cli
