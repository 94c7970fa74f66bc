/*
 * Writes a gnuplot script for the two validation curves, runs the plotter on it and holds the
 * pictures under temporary names until they are put in place. The constructor does all the
 * drawing: it creates the temporaries, puts their paths into the script, waits for the plotter and
 * checks both results. After that, either commit() renames the pair, or a caller collects the
 * renames with replacements(), carries them out with its own files and then calls placed().
 */
#include "analysis/validation_plot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/output_files.h"
#include "data/paths.h"
#include "plot/plotgraph.h"

namespace talven {

namespace {

void write_all(const std::string& path, const std::string& text) {
  // Without O_CREAT the file must already exist, as the script's temporary does when this is
  // called.
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  std::size_t done = 0;
  int error = fd < 0 ? errno : 0;
  while (error == 0 && done < text.size()) {
    // A write may take fewer bytes than offered, so each round continues at done; one interrupted
    // by a signal is repeated.
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else done += static_cast<std::size_t>(n);
  }
  // Closing can report a write error of its own, but an earlier error is kept because it is the
  // first cause.
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    throw Error(ErrorKind::file_io, path, "",
                "cannot write the plot script: " + std::system_category().message(error));
  }
}

void append_curve(std::string& s, const RocCurve& curve) {
  // The row of zeros starts both curves at the origin. The columns are false positive rate, true
  // positive rate, area share and slide share, which the plot commands pick as 1:2 and 3:4.
  s += "$curve << EOD\n0 0 0 0\n";
  for (const RocPoint& p : thin_points(curve.points)) {
    s += general_number(curve.fpr(p)) + " " + general_number(curve.tpr(p)) + " " +
         general_number(curve.area_share(p)) + " " + general_number(curve.slide_share(p)) + "\n";
  }
  s += "EOD\n";
}

}  // namespace

std::string validation_plot_script(const RocCurve& curve, const std::string& psi_name,
                                   const std::string& inventory_name, const std::string& roc_png,
                                   const std::string& success_png) {
  const std::string against = file_name_of(psi_name) + " against " + file_name_of(inventory_name);
  std::string s;
  s += "# ROC and success-rate curves of a PSI map against a landslide inventory\n";
  s += "reset\n";
  append_curve(s, curve);
  // With noenhanced, gnuplot does not read characters such as _ or ^ in a file name as markup.
  s += "set terminal png noenhanced font 'arial,10' size 1024,768\n";
  s += "set xrange [0:1]\nset yrange [0:1]\nset size square\nset grid\n";
  s += "set key bottom right\n";
  s += "set output " + gnuplot_string(roc_png) + "\n";
  s += "set title " +
       gnuplot_string(fmt::format("ROC curve: {} (AUC {:.6f})", against, curve.auc)) + "\n";
  s += "set xlabel \"False positive rate (stable cells with PSI >= threshold)\"\n";
  s += "set ylabel \"True positive rate (landslide cells with PSI >= threshold)\"\n";
  s += "plot $curve using 1:2 with lines linewidth 2 title \"ROC\", "
       "x with lines dashtype 2 linecolor rgb \"gray50\" title \"no skill\"\n";
  s += "set output " + gnuplot_string(success_png) + "\n";
  s += "set title " + gnuplot_string("Success-rate curve: " + against) + "\n";
  s += "set xlabel \"Share of the area (cells taken by decreasing PSI)\"\n";
  s += "set ylabel \"Share of the landslide cells\"\n";
  s += "plot $curve using 3:4 with lines linewidth 2 title \"success rate\", "
       "x with lines dashtype 2 linecolor rgb \"gray50\" title \"no skill\"\n";
  s += "unset output\n";
  return s;
}

ValidationPlots::ValidationPlots(const RocCurve& curve, const std::string& psi_name,
                                 const std::string& inventory_name, std::string roc_png,
                                 std::string success_png) {
  // The plotter works in its own directory: it is given absolute paths.
  const std::string roc_target = std::filesystem::absolute(roc_png).lexically_normal().string();
  const std::string success_target =
      std::filesystem::absolute(success_png).lexically_normal().string();
  // The plotter opens the pictures by path, so the descriptors are not needed here.
  roc_ = std::make_unique<Temporary>(roc_target);
  roc_->close_fd();
  success_ = std::make_unique<Temporary>(success_target);
  success_->close_fd();
  Temporary script(roc_target + ".plt");
  script.close_fd();
  write_all(script.path(), validation_plot_script(curve, psi_name, inventory_name, roc_->path(),
                                                  success_->path()));
  const PlotterLocation plotter = plotter_location();
  run_and_wait(plotter.path(), script.path(), plotter.dir);
  // The temporaries exist before the plotter starts, so finding them proves nothing; a size of 0
  // shows that no picture was written.
  for (const Temporary* p : {roc_.get(), success_.get()}) {
    struct stat st {};
    if (::fstatat(p->folder()->fd(), p->name().c_str(), &st, 0) != 0 || st.st_size == 0) {
      throw Error(ErrorKind::plotter, p->target(), "",
                  "the plotter ended without error but wrote no picture");
    }
  }
}

void ValidationPlots::replacements(std::vector<Replacement>& items) const {
  for (const Temporary* p : {roc_.get(), success_.get()}) {
    items.push_back({p->folder(), p->name(), file_name_of(p->target()), p->target()});
  }
}

void ValidationPlots::placed() noexcept {
  roc_->placed();
  success_->placed();
}

// If replace_together throws, placed() is not reached and the pictures still count as temporary,
// so they are removed.
void ValidationPlots::commit() {
  std::vector<Replacement> items;
  replacements(items);
  replace_together(items);
  placed();
}

}  // namespace talven
