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
#include "plot/plotgraph.h"

namespace talven {

namespace {

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The mode of a new file under the process's umask (the atomic writer's rule).
mode_t creation_mode() {
  static const mode_t mode = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// An empty file beside target with the atomic writer's temporary name, with
// the mode a new file gets (the plotter only truncates and writes it).
std::string create_beside(const std::string& target) {
  const auto slash = target.rfind('/');
  const std::string dir = slash == std::string::npos ? std::string() : target.substr(0, slash + 1);
  std::string pattern = dir + "." + file_name_of(target) + ".tmp-XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  const int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw Error(ErrorKind::file_io, target, "",
                "cannot create the file: " + std::system_category().message(e));
  }
  ::fchmod(fd, creation_mode());
  ::close(fd);
  return name.data();
}

void write_all(const std::string& path, const std::string& text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  std::size_t done = 0;
  int error = fd < 0 ? errno : 0;
  while (error == 0 && done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) error = errno;
    else done += static_cast<std::size_t>(n);
  }
  if (fd >= 0 && ::close(fd) != 0 && error == 0) error = errno;
  if (error != 0) {
    throw Error(ErrorKind::file_io, path, "",
                "cannot write the plot script: " + std::system_category().message(error));
  }
}

// Removes a temporary file when it goes out of scope.
struct Scratch {
  std::string path;
  ~Scratch() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

void append_curve(std::string& s, const RocCurve& curve) {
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
  // The plotter works in its own directory.
  roc_.target = std::filesystem::absolute(roc_png).lexically_normal().string();
  success_.target = std::filesystem::absolute(success_png).lexically_normal().string();
  roc_.temp = create_beside(roc_.target);
  success_.temp = create_beside(success_.target);
  Scratch script{create_beside(roc_.target + ".plt")};
  write_all(script.path,
            validation_plot_script(curve, psi_name, inventory_name, roc_.temp, success_.temp));
  const PlotterLocation plotter = plotter_location();
  run_and_wait(plotter.path(), script.path, plotter.dir);
  for (const Pending* p : {&roc_, &success_}) {
    struct stat st {};
    if (::stat(p->temp.c_str(), &st) != 0 || st.st_size == 0) {
      throw Error(ErrorKind::plotter, p->target, "",
                  "the plotter ended without error but wrote no picture");
    }
  }
}

ValidationPlots::Pending::~Pending() {
  if (!temp.empty()) ::unlink(temp.c_str());
}

void ValidationPlots::commit() {
  for (Pending* p : {&roc_, &success_}) {
    if (::rename(p->temp.c_str(), p->target.c_str()) != 0) {
      const int e = errno;
      throw Error(ErrorKind::file_io, p->target, "",
                  "cannot replace the file: " + std::system_category().message(e));
    }
    p->temp.clear();
  }
}

}  // namespace talven
