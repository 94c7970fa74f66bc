// Pictures of the validation curves, drawn by gnuplot.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analysis/roc.h"
#include "data/output_files.h"

namespace talven {

//! The gnuplot script that draws the ROC curve into roc_png and the
//! success-rate curve into success_png (PNG, 1024 x 768). The points (thinned
//! as in validation.csv, from the origin) are part of the script; every text
//! from outside (file names) is written as a gnuplot string and drawn
//! literally.
std::string validation_plot_script(const RocCurve& curve, const std::string& psi_name,
                                   const std::string& inventory_name, const std::string& roc_png,
                                   const std::string& success_png);

//! The two pictures, drawn but not yet in place: gnuplot has written them to
//! temporary files beside their targets. commit() renames them over the
//! targets; pictures not committed are removed, so a failure leaves nothing.
//! Relative targets are taken from the current directory.
class ValidationPlots {
 public:
  //! Runs the plotter (see plotter_location) on the script, waiting for it;
  //! a plotter that cannot start, fails or writes an empty picture is an
  //! Error (plotter), and nothing is left behind.
  ValidationPlots(const RocCurve& curve, const std::string& psi_name,
                  const std::string& inventory_name, std::string roc_png,
                  std::string success_png);
  ValidationPlots(const ValidationPlots&) = delete;
  ValidationPlots& operator=(const ValidationPlots&) = delete;

  void commit();
  //! What commit() would rename, for replace_together with other files;
  //! placed() once that succeeded.
  void replacements(std::vector<Replacement>& items) const;
  void placed() noexcept;

 private:
  // The pictures at their temporary names, removed unless put in place.
  std::unique_ptr<Temporary> roc_;
  std::unique_ptr<Temporary> success_;
};

}  // namespace talven
