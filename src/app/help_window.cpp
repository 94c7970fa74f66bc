/*
 * Supplies the help and credits texts as HTML and wraps such a text in a dialog with a Close
 * button. make_text_window builds the dialog without showing it, so the caller decides how it is
 * run and when it is deleted. make_help_window puts help_text into that dialog and, for a named
 * section, queues a scroll to the matching anchor. The section names are therefore a contract
 * between the callers and the anchors inside the HTML.
 */
#include "app/help_window.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QTimer>
#include <QTextBrowser>
#include <QVBoxLayout>

#include "build_config.h"

namespace talven {

// The anchors "options", "files", "monitor" and "view-maps" are the section names that
// make_help_window scrolls to, so renaming one here means changing its callers too. The text is a
// raw string: line breaks and quotes need no escapes, but a closing parenthesis directly followed
// by a double quote would end it early. Limits and default names quoted here are plain text and do
// not follow the code when it changes.
QString help_text() {
  return QStringLiteral(R"(
<h2>TALVEN-L: shallow landslides and sediment yield</h2>
<p>Use the four main commands from top to bottom: OPTIONS, LOAD FILES, RUN
SIMULATION, VIEW MAPS. The line below the buttons of the main window shows
the current level, generator, samples per pixel, data directory, loaded
inputs and output folder. <b>EXIT</b> ends the program. Enter presses the
focused button; in a dialog it presses OK when no button has the focus.</p>

<h3><a name="options"></a>OPTIONS</h3>
<p>Choose the simulation level (I and II simulate each land unit with 100000
samples; III simulates every pixel), the slope-spectrum generator (levels I
and II), the data directory and the plot window. Confirm with OK: the
directory becomes the working directory and the default place of the
outputs. The dialog always opens on level III, the Tanizaki generator and
the Qt window, whatever was chosen before, so choose again each time you
confirm it. The number of samples per pixel (level III) is stored by
<i>Change</i>, not by OK; <i>Change</i> also picks (and creates) a data
directory.</p>

<h3><a name="files"></a>LOAD FILES</h3>
<p>Load the land-unit map (LUS), the parameter table, the Ddn map (levels II
and III) and the slope map (level III): each LOAD reads the file at once.
Maps may be ESRI ASCII grids (<tt>.asc</tt>, <tt>.grd</tt>) or any raster
GDAL reads (GeoTIFF, VRT, ERDAS Imagine, netCDF, ...), band 1, at most 4000
rows and columns. Choose the level in OPTIONS first: the Ddn and slope maps
are refused at the levels that do not use them. The four output grid names
default to <tt>psi.grd</tt>, <tt>sdrl.grd</tt>, <tt>ssy.grd</tt> and
<tt>idl.grd</tt> in the data directory; <i>Change</i> picks others, or type
them. Confirm with OK.</p>

<h3><a name="monitor"></a>RUN SIMULATION</h3>
<p>The run starts only when everything it needs is there: the level, the
inputs that level reads and output names in existing, writable folders;
otherwise a message lists what is missing. The monitor then runs the
simulation at once: one line per land unit at levels I and II, and a
progress bar (land units at levels I and II, pixel rows at level III).
<i>Cancel run</i>, or closing the window during the run, stops it and leaves
the output files as they were. After a successful run the line below the log
sums up all land units (pixels, area, mean PSI, SDRL, SSY, yield, IDL).
<i>Save Result to File</i> writes the log lines as text. Close with OK.</p>

<h3><a name="view-maps"></a>VIEW MAPS</h3>
<p>Draws an input map, any table parameter spread over the land units, or an
output map with gnuplot. <i>Create a grid file</i> saves a table parameter
as a grid file; it needs the LUS map (and at levels II and III the Ddn
map).</p>

<h3>Files</h3>
<ul>
<li><b>Grids</b> (LUS, Ddn, slope and the outputs): ESRI ASCII grids, a
header of <tt>ncols</tt>, <tt>nrows</tt>, <tt>xllcorner</tt>,
<tt>yllcorner</tt>, <tt>cellsize</tt> and optionally
<tt>NODATA_value</tt>, then one line of values per row, north first. The LUS
map holds land-unit codes 1..1000. Inputs may also be other raster
formats (see LOAD FILES); outputs are always ESRI ASCII grids.</li>
<li><b>Parameter table</b>: one line per land unit, in code order (line 1 is
unit 1), 17 numbers separated by blanks: c'min, c'max (kPa), phi'min,
phi'max (degrees), ru_min, ru_max, Hmin, Hmax (m), gamma_min, gamma_max
(kN/m^3), slope_min, slope_max (m/m), alpha, beta (slope spectrum), Lr
(runout length, m), Mob (mobility), dt (return period, years).</li>
</ul>
<h3>Outputs</h3>
<p>PSI (probability of slope instability), SDRL (sediment delivery ratio by
landslides), SSY (specific sediment yield, Mg/ha/yr) and IDL = PSI x SDRL are
written to the four output names of LOAD FILES, all four or none. VIEW MAPS
writes its work files <tt>matrixplot.tmp</tt>, <tt>output.gnuplot.plt</tt>
and <tt>temp_grid.grd</tt> in the data directory.</p>
<p>The same run is available without windows: <tt>talven-l --help</tt>.</p>
)");
}

// The version comes from the build configuration and replaces %1. arg() replaces each occurrence
// of the lowest-numbered place marker, so a further percent sign followed by a digit in this text
// would be taken for a marker as well.
QString about_text() {
  return QStringLiteral(R"(
<h2>TALVEN-L</h2>
<p>Landslide addendum to the TALVEN model: the contribution of shallow
landslides to specific sediment yield.</p>
<p>Version %1.</p>
<p>Built with:</p>
<ul>
<li>Qt 6 - GNU LGPL version 3</li>
<li>GNU Scientific Library (GSL) - GNU GPL version 3</li>
<li>{fmt} - MIT licence</li>
<li>fast_float - Apache License 2.0 or MIT licence</li>
<li>CLI11 - BSD 3-Clause licence</li>
<li>OpenSSL - Apache License 2.0</li>
<li>gnuplot - gnuplot licence; run as a separate program, not linked</li>
</ul>
)").arg(QString::fromLatin1(build::version));
}

// The dialog belongs to the parent if there is one; with a null parent the caller has to delete
// it. A caller may also delete it earlier, which takes it off the parent's list of children.
QDialog* make_text_window(const QString& title, const QString& html, QWidget* parent, int width,
                          int height) {
  auto* dialog = new QDialog(parent);
  dialog->setWindowTitle(title);
  dialog->resize(width, height);
  // The layout, the browser and the button box are children of the dialog and are deleted with it.
  auto* layout = new QVBoxLayout(dialog);
  auto* text = new QTextBrowser(dialog);
  text->setOpenExternalLinks(false);
  text->setHtml(html);
  layout->addWidget(text);
  auto* buttons = new QDialogButtonBox(QDialogButtonBox::Close, dialog);
  // Close has the reject role in a QDialogButtonBox, so pressing it emits rejected, not accepted;
  // without this connection the button would do nothing.
  QObject::connect(buttons, &QDialogButtonBox::rejected, dialog, &QDialog::reject);
  layout->addWidget(buttons);
  return dialog;
}

}  // namespace talven

namespace talven {

QDialog* make_help_window(const std::string& section, QWidget* parent) {
  QDialog* dialog =
      make_text_window(QStringLiteral("TALVEN-L Help"), help_text(), parent, 560, 520);
  // An empty section leaves the text at its top and queues nothing.
  if (!section.empty()) {
    // make_text_window returns only the dialog, so the browser is found by its type; this relies
    // on the dialog holding a single QTextBrowser.
    auto* text = dialog->findChild<QTextBrowser*>();
    // The lambda runs after this function has returned, so it keeps its own copy of the name
    // instead of the reference. The browser is the timer's context object: if the dialog is
    // deleted before the event loop gets to the timer, the call is dropped.
    const QString anchor = QString::fromStdString(section);
    // Scrolling needs the window's size: done once it is on screen.
    QTimer::singleShot(0, text, [text, anchor] { text->scrollToAnchor(anchor); });
  }
  return dialog;
}

}  // namespace talven
