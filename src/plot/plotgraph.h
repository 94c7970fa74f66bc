// Plot files for gnuplot: the matrix export, the plot script, and the start
// of the plotter on it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "data/grid.h"

namespace talven {

//! Options of one plot. Texts are in gnuplot string form: the caller
//! encloses them in double quotes (see gnuplot_string).
struct gnuplot_options {
  std::string title;
  std::string xlabel;
  std::string ylabel;
  std::string cblabel;
  bool logscale = false;
  std::int32_t terminal = 0;  //!< 0 x11, 1 wxt (pause), 2 wxt, 3 ps, 4 png, 5 jpeg, 6 gif
  std::string output_file;    //!< plain path for terminals 3..6; quoted by the script writer
};

//! Prepares options for a new plot: terminal 0 or 1 taken from the plot
//! terminal setting (any other value is taken as given), the axis labels of
//! every map, linear colour scale. Title and colour-bar label are left alone.
void reset_plot_options(gnuplot_options& options, std::int32_t plot_terminal);

//! A text as a double-quoted gnuplot string, with backslashes and double
//! quotes escaped, so that no text can end the string early.
//! Control characters are written as octal escapes, so the string always
//! stays on its own line of the script, and so are backquotes, which gnuplot
//! would otherwise run as a shell command even inside double quotes.
std::string gnuplot_string(const std::string& text);

//! A real in the plotter's general format: at most 15 significant digits, no
//! trailing zeros, exponent only for very small or large magnitudes (as
//! printf's "%.15g", whatever the locale).
std::string general_number(double value);

//! The palette fraction (position of the cyan stop) for a matrix of the given
//! kind (0 integer, other real) and colour range.
double palette_fraction(int kind, bool logscale, double zmin, double zmax);

//! Matrix file of the integer (land-unit) grid; written beside and renamed.
void export_int_grid_matrix(const integer_grid& grid, const std::string& path);
//! Matrix file of a real grid in log or linear mode with the given threshold.
void export_real_grid_matrix(const real_grid& grid, const std::string& path, bool log_mode,
                             double threshold);

//! Starts a program with one argument in a working directory, without a
//! shell and without waiting. Tests replace it with a recorder.
class PlotLauncher {
 public:
  virtual ~PlotLauncher() = default;
  //! Throws Error (plotter) naming the executable and the system's reason
  //! when the program cannot be started.
  virtual void launch(const std::string& executable, const std::string& argument,
                      const std::string& working_dir) = 0;
};

//! The launcher that really starts the process (fork/exec, detached, reaped).
PlotLauncher& system_launcher();

//! Runs a program with one argument in a working directory (no shell) and
//! waits for it. Throws Error (plotter) when it cannot be started (path and
//! system reason), or when it ends with a non-zero status or a signal (the
//! status and what it wrote to its standard error). A stop request (see
//! data/stop.h) ends the program (SIGTERM) and is an Error (cancelled).
void run_and_wait(const std::string& executable, const std::string& argument,
                  const std::string& working_dir);

//! The plotter: $TALVEN_GNUPLOT when set, else the build's directory and
//! executable (default /usr/bin/gnuplot).
struct PlotterLocation {
  std::string dir;
  std::string exe;
  std::string path() const;
};
PlotterLocation plotter_location();

//! One plot: data file, script and plotter start.
class gnuplot {
 public:
  gnuplot(std::string plotter_dir, std::string plotter_exe, std::string data_file);
  void set_options(const gnuplot_options& options);
  //! Writes the script into work_dir (beside and renamed) without changing
  //! the process's working directory. Reads the matrix header of data_file.
  void write_script_in(const std::string& work_dir, const std::string& script_name);
  //! Starts the plotter on the script, working directory = plotter dir.
  void run(PlotLauncher& launcher = system_launcher());
  //! Runs the plotter on the script and waits for it (batch use).
  void run_to_completion();
  //! Full paths of the plotter and the script that run() starts.
  std::string executable_path() const;
  std::string script_path() const;
  //! The script text (after write_script_in).
  const std::string& script_text() const { return script_; }

 private:
  std::string data_file_;
  std::string script_name_;
  std::string work_dir_;
  std::string plotter_dir_;
  std::string plotter_exe_;
  gnuplot_options options_;
  std::string script_;
};

//! What the view-maps dialog plots for each kind of map.
enum class MapKind { lus, ddn, slope, psi, sdrl, ssy, idl, param };

struct MapStyle {
  std::string title;    //!< gnuplot string form
  std::string cblabel;  //!< gnuplot string form (as written after "set label ")
  bool logscale = false;
  double threshold = 0.0;
  bool integer_grid = false;  //!< lus: the integer export
  std::string title_text;     //!< the title as plain text
  std::string label_text;     //!< the colour-bar label as plain text (quantity and unit)
};

//! Title, colour-bar label, scale and threshold of a map (column 0..17 for
//! parameter maps).
MapStyle map_style(MapKind kind, int column = 0);

//! The plot files of a map: options reset for the terminal and styled for
//! the map, matrix "matrixplot.tmp" and script "output.gnuplot.plt" written
//! in data_dir. Returns the plot, ready to run. A missing or empty grid is a
//! usage Error and writes nothing.
gnuplot write_plot_files(const std::string& data_dir, std::int32_t terminal, MapKind kind,
                         int column, const integer_grid* lus, const real_grid* grid,
                         const std::string& output_file = {});

//! The plot sequence: options reset for the terminal, styled for the map,
//! matrix "matrixplot.tmp" and script "output.gnuplot.plt" written in
//! data_dir, plotter started. The grid is the one the map shows (for lus
//! pass the integer grid, for the others the real grid).
void show_plot(const std::string& data_dir, std::int32_t terminal, MapKind kind, int column,
               const integer_grid* lus, const real_grid* grid, PlotLauncher& launcher,
               const std::string& output_file = {});

}  // namespace talven
