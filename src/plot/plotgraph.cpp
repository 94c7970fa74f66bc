// The plot script and the plot sequence of a map.
#include "plot/plotgraph.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "build_config.h"
#include "data/error.h"
#include "data/number_text.h"
#include "data/param_grid.h"
#include "data/text_file.h"

namespace talven {

// Turns a map kind and its grid into a matrix file and a gnuplot script, and starts the plotter on
// them. map_style picks the texts and scale, write_plot_files exports the matrix and has the
// gnuplot class write the script, and run or run_to_completion hands that script to the plotter.
// The order is fixed: options are set and the matrix is written before the script, because the
// script takes its colour range and coordinates from the matrix header, and running without a
// script is a usage error.
std::string gnuplot_string(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    // Unsigned, because a plain char may be signed: the bytes of a UTF-8 letter would then be
    // negative, pass the test for less than 32 and be escaped. A line feed (10) becomes \012.
    const auto ch = static_cast<unsigned char>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (ch < 32 || ch == 127 || c == '`') {
      // gnuplot runs a backquoted text of a double-quoted string as a shell
      // command before it reads the string; the octal escape is a plain
      // backquote character to it.
      out += fmt::format("\\{:03o}", ch);
    } else {
      out += c;
    }
  }
  out += '"';
  return out;
}

// The result is where the smallest drawn value lies between zmin and zmax, given how the exports
// set zmin: 1 below the smallest code for integers, 0.001 below the smallest value for linear
// reals, and threshold / 1.2 for log maps with values under the threshold.
double palette_fraction(int kind, bool logscale, double zmin, double zmax) {
  const double d = zmax - zmin;
  if (kind == 0) {
    if (d == 0.0) {
      throw Error(ErrorKind::arithmetic, "", "palette",
                  "division by zero: the colour range of the matrix is empty");
    }
    return 1.0 / d;
  }
  // A linear grid with one value everywhere has a range of about 0.001, and 0.001 / d would put
  // cyan at the top of the scale. The negated test also catches a NaN or negative range.
  if (!(d > 0.00100001)) return 0.001;
  // With zmin 5 and zmax 105 this is (6 - 5) / 100 = 0.01.
  if (logscale) return (zmin * 1.2 - zmin) / d;
  return 0.001 / d;
}

void reset_plot_options(gnuplot_options& options, std::int32_t plot_terminal) {
  options.terminal = plot_terminal;
  options.xlabel = gnuplot_string("X coordinate - m ");
  options.ylabel = gnuplot_string("Y coordinate - m ");
  options.logscale = false;
}

std::string PlotterLocation::path() const { return join_path(dir, exe); }

PlotterLocation plotter_location() {
  const char* env = std::getenv("TALVEN_GNUPLOT");
  // An empty variable counts as unset. A bare name gets "." as its directory, which then also
  // serves as font path and working directory of the plotter.
  if (env != nullptr && *env != '\0') {
    const std::string full = env;
    if (full.find('/') == std::string::npos) return {".", full};
    return {directory_of(full), file_name_of(full)};
  }
  return {build::gnuplot_dir, build::gnuplot_exe};
}

// Only stores the names; the data file is first opened by write_script_in. script_ starts empty,
// which run() takes as "no script yet".
gnuplot::gnuplot(std::string plotter_dir, std::string plotter_exe, std::string data_file)
    : data_file_(std::move(data_file)),
      plotter_dir_(std::move(plotter_dir)),
      plotter_exe_(std::move(plotter_exe)) {}

// Call this before write_script_in, the one place where the options are used; a later change does
// not reach a script already written.
void gnuplot::set_options(const gnuplot_options& options) { options_ = options; }

namespace {

// The matrix header as the script reads it back.
struct MatrixHeader {
  int kind = 0;
  double xmin = 0.0;
  double xmax = 0.0;
  double ymin = 0.0;
  double ymax = 0.0;
  double zmin = 0.0;
  double zmax = 0.0;
  double cellsize = 0.0;
};

// Next header line: every "#" taken as a blank, white space trimmed, a real.
double read_header_value(TextScanner& scanner, const std::string& path) {
  // Taken before the read, which moves the scanner on, so that an error names the line the value
  // was expected on.
  const long line_number = scanner.line();
  std::string line;
  if (!scanner.read_line(line, 4096)) {
    throw Error::at_line(ErrorKind::format, path, line_number, 1,
                         "the matrix header ends early (9 header lines expected)");
  }
  for (char& c : line) {
    if (c == '#') c = ' ';
  }
  const auto first = line.find_first_not_of(" \t\r\n\v\f");
  const auto last = line.find_last_not_of(" \t\r\n\v\f");
  // A blank line has no first character to find, and substr would throw on npos, so it becomes an
  // empty text.
  const std::string text = first == std::string::npos ? std::string()
                                                       : line.substr(first, last - first + 1);
  double value = 0.0;
  if (!parse_real(text, value)) {
    throw Error::at_line(ErrorKind::format, path, line_number, 1,
                         fmt::format("matrix header value '{}' is not a number", quote_text(text)));
  }
  return value;
}

MatrixHeader read_matrix_header(const std::string& path) {
  TextScanner scanner(path);
  std::string first;
  // The marker line only has to be there; its text is not checked. Each call below consumes one
  // line, so their order must match the one the exports write.
  if (!scanner.read_line(first, 4096)) {
    throw Error::at_line(ErrorKind::format, path, 1, 1, "the matrix file is empty");
  }
  MatrixHeader h;
  const long kind_line = scanner.line();
  const double kind = read_header_value(scanner, path);
  // Written as a negated "less than" so that NaN is refused too, before the conversion to int.
  if (!(std::fabs(kind) < 2147483647.0)) {
    throw Error::at_line(ErrorKind::limit, path, kind_line, 1,
                         "the grid kind is beyond the 32-bit range");
  }
  h.kind = static_cast<int>(std::lround(kind));
  h.xmin = read_header_value(scanner, path);
  h.xmax = read_header_value(scanner, path);
  h.ymin = read_header_value(scanner, path);
  h.ymax = read_header_value(scanner, path);
  h.zmin = read_header_value(scanner, path);
  h.zmax = read_header_value(scanner, path);
  h.cellsize = read_header_value(scanner, path);
  return h;
}

// A path in a comment line: line ends and other control characters would
// end the comment and turn the rest into commands.
std::string comment_text(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    const auto ch = static_cast<unsigned char>(c);
    if (ch < 32 || ch == 127) c = '?';
  }
  return out;
}

std::string file_name_part(const std::string& path) { return file_name_of(path); }

std::string absolute_dir(const std::string& dir) {
  namespace fs = std::filesystem;
  if (!dir.empty() && dir[0] == '/') return dir;
  // Normalising "/home/x/." leaves a trailing slash, which the loop below removes; the size test
  // keeps the root "/" whole.
  std::string out = (fs::current_path() / fs::path(dir.empty() ? "." : dir)).lexically_normal();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace

void gnuplot::write_script_in(const std::string& work_dir, const std::string& script_name) {
  work_dir_ = absolute_dir(work_dir);
  script_name_ = script_name;
  // Cleared first, so that if reading the matrix header fails, run() refuses to start instead of
  // using an earlier script.
  script_.clear();

  const MatrixHeader h = read_matrix_header(data_file_);
  double f = 0.0;
  try {
    f = palette_fraction(h.kind, options_.logscale, h.zmin, h.zmax);
  } catch (const Error& e) {
    // palette_fraction knows no file, so its error is thrown again with the matrix path added.
    throw Error(e.kind(), data_file_, e.where(), e.cause());
  }

  const gnuplot_options& o = options_;
  const std::string fontpath = "set fontpath " + gnuplot_string(plotter_dir_);
  std::string& s = script_;
  s += "# Gnuplot script file for plotting ESRI (Ascii) grid file: " + comment_text(data_file_) +
       "\n";
  s += fmt::format("# Generated automatically by TALVEN-L {} \n", build::version);
  s += "#\n";
  s += "reset\n";
  // The plotter is started in its own directory, so the script moves to the work directory itself.
  // Relative names further down, the matrix and the output file, are resolved from there.
  s += "cd  " + gnuplot_string(work_dir_) + " \n";
  switch (o.terminal) {
    case 0:
      s += fontpath + "\n";
      s += "set terminal x11  font 'arial,8'  size 1024,768 title" + o.title + "\n";
      break;
    case 1:
    case 2:
      s += fontpath + "\n";
      s += "set terminal wxt  font 'arial,8'  size 1024,768 title" + o.title + "\n";
      break;
    case 3:
      s += "set terminal postscript\n";
      s += "set output " + gnuplot_string(o.output_file) + "\n";
      break;
    case 4:
    case 5:
    case 6: {
      const char* device = o.terminal == 4 ? "png" : o.terminal == 5 ? "jpeg" : "gif";
      s += fontpath + "\n";
      s += fmt::format("set terminal {} font 'arial,10' size 1024,768\n", device);
      s += "set output " + gnuplot_string(o.output_file) + "\n";
      // Room on the left for the y-axis label beside the coordinate tics
      // (an on-screen window sizes its margins itself).
      s += "set lmargin 16\n";
      break;
    }
    // For any other number no terminal is set, and gnuplot keeps its default.
    default:
      break;
  }
  s += "set autoscale \n";
  s += "set title " + o.title + "\n";
  s += "set label  " + gnuplot_string(build::credit_product) +
       "   at screen 0.01,0.05  font \"arial,7\"\n";
  s += "set label  " + gnuplot_string(build::credit_home) +
       "   at screen 0.01,0.02  font \"arial,7\"\n";
  s += "set xlabel " + o.xlabel + "\n";
  if (o.terminal == 0) {
    s += "set label " + o.ylabel + " at screen 0.05,0.85\n";
  } else {
    s += "set ylabel " + o.ylabel + "\n";
  }
  s += "unset key\n";
  s += "set tic scale 1\n";
  s += "\n";
  s += "# Color runs from white to red\n";
  // gnuplot refuses stops out of order, which a narrow range (a land-unit
  // map with fewer than four codes, a log range starting high) would give:
  // the cyan stop is kept between white and the next stop.
  const double next_stop = o.logscale ? 0.1 : 0.25;
  // Codes 1 to 3 give the range 0 to 3 and a fraction of 0.333, past the blue stop, so cyan is
  // held at 0.25.
  f = std::clamp(f, 0.0, next_stop);
  if (o.logscale) {
    s += "set palette model RGB defined ( 0.0 \"white\"," + general_number(f) +
         " \"cyan\", 0.1 \"blue\" , 0.3 \"green\", 0.8 \"yellow\", 1 \"red\" )\n";
    s += "set logscale cb\n";
  } else {
    s += "set palette model RGB defined ( 0.0 \"white\"," + general_number(f) +
         " \"cyan\", 0.25 \"blue\" , 0.5 \"green\", 0.75 \"yellow\", 1 \"red\" )\n";
  }
  // A fixed range, not the autoscaled one, so that no-data cells, written as zmin, land on the
  // white stop.
  s += "set cbrange [" + general_number(h.zmin) + ":" + general_number(h.zmax) + "]\n";
  s += "set label " + o.cblabel + " at screen 0.90,0.90\n";
  s += "# unset cbtics\n";
  s += "\n";
  s += "set view map\n";
  // $1 and $2 count columns and rows from 0, and the first row is the northernmost, so y runs down
  // from ymax: with ymax 2040 and cells of 10, row 2 lies at 2020. The matrix is given by file
  // name alone, so it must be in work_dir.
  s += "splot " + gnuplot_string(file_name_part(data_file_)) + " matrix using (" +
       general_number(h.xmin) + "+" + general_number(h.cellsize) + "*$1):(" +
       general_number(h.ymax) + "-" + general_number(h.cellsize) + "*$2):3 with image \n";
  // Keeps gnuplot, and with it the window, alive until the user closes it; terminal 2 opens the
  // same kind of window as 1 without this wait.
  if (o.terminal == 0 || o.terminal == 1) s += "pause mouse close \n";

  AtomicFile file(script_path());
  file.write(s);
  file.commit();
}

std::string gnuplot::executable_path() const { return join_path(plotter_dir_, plotter_exe_); }

std::string gnuplot::script_path() const { return join_path(work_dir_, script_name_); }

void gnuplot::run(PlotLauncher& launcher) {
  if (script_.empty()) {
    throw Error(ErrorKind::usage, "", "", "no plot script has been written to run");
  }
  launcher.launch(executable_path(), script_path(), plotter_dir_);
}

void gnuplot::run_to_completion() {
  if (script_.empty()) {
    throw Error(ErrorKind::usage, "", "", "no plot script has been written to run");
  }
  run_and_wait(executable_path(), script_path(), plotter_dir_);
}

namespace {

MapStyle style(const char* title, const char* cblabel, bool logscale, double threshold) {
  MapStyle s;
  s.title = gnuplot_string(title);
  s.cblabel = gnuplot_string(cblabel);
  s.logscale = logscale;
  s.threshold = threshold;
  s.title_text = title;
  s.label_text = cblabel;
  return s;
}

}  // namespace

MapStyle map_style(MapKind kind, int column) {
  switch (kind) {
    case MapKind::lus: {
      MapStyle s = style("Land Unit system (LUS) map", "LUS Code", false, 0.0);
      s.integer_grid = true;
      return s;
    }
    case MapKind::ddn:
      return style("Average connectivity distance Ddn (m)", " Ddn(m)", true, 5.0);
    case MapKind::slope:
      return style("Local Slope gradient", " Slope (-)", true, 0.0005);
    case MapKind::psi: {
      MapStyle s = style("Landslide probability (PSI) (-)", "PSI (-)", true, 0.00001);
      // This blank goes after the closing quote, so it only spaces the script line and is not part
      // of the label.
      s.cblabel += ' ';
      return s;
    }
    case MapKind::sdrl:
      return style("Sediment delivery ratio  by landslides (-)", "SDRL (-)", true, 0.00001);
    case MapKind::ssy:
      return style("Specific sediment yield (SSY) [Mg/ha/yr]", "SSY [Mg/ha/yr]", true, 0.01);
    case MapKind::idl:
      return style("Index of Degradation by Landslides (IDL)  IDL=PSI*SDRL", "IDL", true,
                   0.00001);
    // Only parameter maps go on to use the column; the other kinds have returned and ignore it.
    case MapKind::param:
      break;
  }
  if (column < 0 || column >= parameter_count) {
    throw Error(ErrorKind::usage, "", "",
                fmt::format("parameter column {} is not in 0..{}", column, parameter_count - 1));
  }
  const MapParameter& p = map_parameter(column);
  if (column == connectivity_parameter) return style(p.plot_title, p.plot_label, true, 5.0);
  return style(p.plot_title, p.plot_label, false, 0.0);
}

gnuplot write_plot_files(const std::string& data_dir, std::int32_t terminal, MapKind kind,
                         int column, const integer_grid* lus, const real_grid* grid,
                         const std::string& output_file) {
  const MapStyle s = map_style(kind, column);
  // Only the grid that the style calls for is checked, and before any file is written; the other
  // pointer may be null.
  if (s.integer_grid ? (lus == nullptr || lus->empty()) : (grid == nullptr || grid->empty())) {
    throw Error(ErrorKind::usage, "", "",
                "there is no map to show: the grid has not been loaded or computed");
  }
  gnuplot_options options;
  // The reset must precede the style, since it sets the scale back to linear.
  reset_plot_options(options, terminal);
  options.title = s.title;
  options.cblabel = s.cblabel;
  options.logscale = s.logscale;
  options.output_file = output_file;

  // The file names are fixed, so a new plot in the same directory replaces the files of the one
  // before.
  const std::string matrix = join_path(data_dir, "matrixplot.tmp");
  if (s.integer_grid) {
    export_int_grid_matrix(*lus, matrix);
  } else {
    export_real_grid_matrix(*grid, matrix, s.logscale, s.threshold);
  }
  const PlotterLocation where = plotter_location();
  gnuplot plot(where.dir, where.exe, matrix);
  plot.set_options(options);
  plot.write_script_in(data_dir, "output.gnuplot.plt");
  return plot;
}

void show_plot(const std::string& data_dir, std::int32_t terminal, MapKind kind, int column,
               const integer_grid* lus, const real_grid* grid, PlotLauncher& launcher,
               const std::string& output_file) {
  // The plot object ends with this call; the files in data_dir stay for the plotter to read.
  gnuplot plot = write_plot_files(data_dir, terminal, kind, column, lus, grid, output_file);
  plot.run(launcher);
}

}  // namespace talven
