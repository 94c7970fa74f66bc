/*
 * Builds the main window and runs its commands, each of which opens a dialog through run_dialog_
 * and works on the one AppState that the form refers to. OPTIONS fills in the directory, level and
 * generator, LOAD FILES the output names, and RUN SIMULATION checks all of that before it opens
 * the monitor. The status panel is not updated by the commands themselves: a second slot on the
 * same buttons redraws it from the state afterwards. The anonymous helpers make the static texts
 * and command buttons and turn output checks into message lines.
 */
#include "app/mainform.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <thread>

#include <QLabel>
#include <QLineEdit>
#include <QPushButton>

#include "app/form_input_files.h"
#include "app/form_options.h"
#include "app/form_simulation_monitor.h"
#include "app/form_view_graphs.h"
#include "app/help_window.h"
#include "build_config.h"
#include "data/paths.h"
#include "monitor/run_driver.h"

namespace talven {

namespace {

// Unlike make_label this takes a fixed rectangle, aligned to its top left, so a text longer than
// the rectangle is cut off and does not push its neighbours.
QLabel* make_static_text(QWidget* parent, const QString& text, int left, int top, int width,
                         int height, const QColor& colour, int style, int pixel_size) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  label->setAlignment(Qt::AlignLeft | Qt::AlignTop);
  set_font(label, style, pixel_size);
  set_text_colour(label, colour);
  place(label, left, top, width, height);
  return label;
}

QPushButton* make_command(QWidget* parent, const QString& caption, int left, int top, int width,
                          int height, const QColor& colour) {
  QPushButton* button = make_button(parent, caption, left, top, width, height);
  // An invalid colour leaves the button with the text colour it inherits.
  if (colour.isValid()) set_text_colour(button, colour);
  return button;
}

// Height of the status panel under the designed window, its margins included.
constexpr int status_height = 74;

// The project's home when the build names one.
std::string project_home(const char* otherwise) {
  const std::string home = build::credit_home;
  return home.empty() ? std::string(otherwise) : home;
}

// Why each output file cannot be written. The run writes into existing
// folders only, so a folder that is not there is named as missing.
std::vector<std::string> output_problems(const std::vector<std::string>& outputs) {
  std::vector<std::string> found;
  // Only the message is kept, not whether the problem is an error or a warning, so whatever is
  // found here stops the run.
  for (const Problem& problem : check_outputs(outputs, true)) found.push_back(problem.message());
  return found;
}

}  // namespace

// Returns four lines in a fixed order: settings, data directory, inputs and output folders. It
// reads the state and touches no widget, so it can be called without a window.
QStringList status_lines(const AppState& state) {
  // Indexed by number_of, which is why slot 0 of the levels is an empty filler. Slot 0 of the
  // generators is used when the stored number names no generator.
  static const char* const levels[] = {"", "I", "II", "III"};
  static const char* const generators[] = {"Tanizaki (default)", "Tanizaki", "GSL inverse beta"};
  const std::optional<Level> level = state.level();
  const std::optional<Generator> generator = generator_from_number(state.generator_choice);
  QString first = QStringLiteral("Level: ");
  first += level ? QString::fromLatin1(levels[number_of(*level)])
                 : QStringLiteral("none (choose in OPTIONS)");
  first += QStringLiteral("    Generator: ") +
           QString::fromLatin1(generators[generator ? number_of(*generator) : 0]);
  first += QStringLiteral("    Samples per pixel: ") + QString::number(state.pixel_samples);

  // What counts as loaded is judged by the data, not by the name: a file name whose grid is empty
  // still shows as "-".
  auto input = [](const char* what, bool loaded, const std::string& name) {
    return QString::fromLatin1(what) + ' ' +
           (loaded ? QString::fromStdString(file_name_of(name)) : QStringLiteral("-"));
  };
  const QString inputs =
      QStringLiteral("Inputs: ") +
      QStringList{input("LUS", !state.lus_grid.empty(), state.lus_file_name),
                  input("table", state.land_unit_table.count > 0, state.table_file_name),
                  input("Ddn", !state.ddn_grid.empty(), state.ddn_file_name),
                  input("slope", !state.slope_grid.empty(), state.slope_file_name)}
          .join(QStringLiteral("  |  "));

  // Lists each folder once, in the order of the output names. Four files in /data give "Output
  // folder: /data"; moving one of them elsewhere gives the plural label and two folders separated
  // by a comma.
  std::vector<std::string> folders;
  for (const std::string* name : {&state.psi_file_name, &state.sdrl_file_name,
                                  &state.ssy_file_name, &state.idl_file_name}) {
    // An output without a name has no folder to show; if all four are empty, the line points to
    // LOAD FILES.
    if (name->empty()) continue;
    const std::string folder = directory_of(*name);
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) {
      folders.push_back(folder);
    }
  }
  QString outputs;
  if (folders.empty()) {
    outputs = QStringLiteral("Output folder: not named yet (LOAD FILES)");
  } else {
    outputs = folders.size() == 1 ? QStringLiteral("Output folder: ")
                                  : QStringLiteral("Output folders: ");
    for (std::size_t i = 0; i < folders.size(); ++i) {
      outputs += (i == 0 ? QString() : QStringLiteral(", ")) + QString::fromStdString(folders[i]);
    }
  }
  return {first, QStringLiteral("Data directory: ") + QString::fromStdString(state.data_dir),
          inputs, outputs};
}

// The state, prompts and launcher are kept as references, so the caller must keep them alive
// longer than the form.
TForm1::TForm1(AppState& state, Prompts& prompts, PlotLauncher& launcher, QWidget* parent)
    : QWidget(parent), state_(state), prompts_(prompts), launcher_(launcher) {
  setWindowTitle(QStringLiteral("TALVEN-L (rel. 1.3 2015) 64Bit"));
  setWindowIcon(QIcon(program_picture("icon")));
  // The designed 477 x 350, and the status panel below.
  size_and_centre(this, 477, 350 + status_height);
  set_background(this, QColor(232, 158, 23));
  set_text_colour(this, QColor(0, 255, 0));
  // Children inherit this font. The command buttons set none of their own and so show 14 pixels,
  // while the static texts pass their own sizes.
  QFont base = font();
  base.setPixelSize(14);
  setFont(base);

  auto* image2 = new QLabel(this);
  image2->setPixmap(program_picture("banner"));
  image2->setScaledContents(true);
  place(image2, 8, 0, 144, 43);

  make_static_text(this, QStringLiteral("Free software of the TALVEN-L project"), 208, 0, 265, 13,
                   Qt::blue, bold, 10);
  make_static_text(this, QStringLiteral("TALVEN-L"), 160, 9, 152, 48, Qt::yellow, bold, 24);
  make_static_text(this, QStringLiteral("64Bit"), 288, 16, 34, 20, Qt::black, plain, 13);
  make_static_text(this, QStringLiteral("Release 1.3 (2015)"), 336, 24, 134, 20, Qt::yellow,
                   bold_italic, 13);
  make_static_text(this, QString::fromStdString(project_home("TALVEN-L project")), 8, 40, 104, 17,
                   Qt::blue, bold, 9);
  auto* subtitle = make_static_text(
      this,
      QStringLiteral("Landslide addendum to TALVEN model \n(shallow landslides  contribution to SSY)"),
      136, 48, 267, 48, Qt::blue, bold_italic, 13);
  // The title's rectangle reaches down to 9 + 48 = 57 and the subtitle starts at 48. The subtitle
  // is created later and lies on top, and its filled background covers the shared strip.
  set_background(subtitle, QColor(232, 158, 23));

  auto* image1 = new QLabel(this);
  image1->setPixmap(program_picture("landscape"));
  image1->setScaledContents(true);
  place(image1, 8, 88, 264, 200);

  BitBtn7 = make_command(this, QStringLiteral("OPTIONS"), 304, 96, 115, 32, Qt::red);
  BitBtn1 = make_command(this, QStringLiteral("LOAD FILES"), 304, 136, 115, 35, Qt::blue);
  BitBtn2 = make_command(this, QStringLiteral("RUN SIMULATION"), 304, 184, 153, 30, Qt::blue);
  BitBtn3 = make_command(this, QStringLiteral("VIEW MAPS"), 304, 224, 119, 31, Qt::blue);
  {
    // Starts from the button's present palette so that the blue text set by make_command is kept
    // and only the face turns yellow.
    QPalette palette = BitBtn3->palette();
    palette.setColor(QPalette::Button, Qt::yellow);
    BitBtn3->setPalette(palette);
  }
  make_static_text(this,
                   QStringLiteral("TALVEN-L (Release 1.3- 2010-15)\nTALVEN-L project\n") +
                       QString::fromStdString(project_home("See HELP and Credits")),
                   8, 296, 152, 64, Qt::black, bold, 9);
  BitBtn5 = make_command(this, QStringLiteral("HELP"), 184, 296, 75, 24, QColor(0, 128, 0));
  BitBtn6 = make_command(this, QStringLiteral("Credits"), 184, 326, 75, 24, QColor(128, 128, 128));
  BitBtn4 = make_command(this, QStringLiteral("EXIT"), 368, 304, 89, 40, Qt::black);

  StatusPanel = new QLabel(this);
  StatusPanel->setTextFormat(Qt::PlainText);
  StatusPanel->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
  StatusPanel->setFrameStyle(QFrame::StyledPanel | QFrame::Sunken);
  StatusPanel->setMargin(2);
  StatusPanel->setIndent(4);
  // Without its own colours the panel would inherit the form's orange background and green text.
  set_background(StatusPanel, QColor(255, 240, 200));
  set_text_colour(StatusPanel, Qt::black);
  set_font(StatusPanel, plain, 11);
  // The panel ends at 354 + 66 = 420 in a window 424 high and at 4 + 469 = 473 in one 477 wide,
  // which leaves a border of 4 pixels on both sides.
  place(StatusPanel, 4, 354, 469, status_height - 8);
  // Has to follow place and set_font, because the lines are shortened to the panel's width in the
  // panel's font.
  update_status();

  // Each call puts its second button right after its first, so the pairs must be chained in this
  // order. Tab then goes from LOAD FILES through RUN SIMULATION, VIEW MAPS, EXIT, HELP and Credits
  // to OPTIONS.
  setTabOrder(BitBtn1, BitBtn2);
  setTabOrder(BitBtn2, BitBtn3);
  setTabOrder(BitBtn3, BitBtn4);
  setTabOrder(BitBtn4, BitBtn5);
  setTabOrder(BitBtn5, BitBtn6);
  setTabOrder(BitBtn6, BitBtn7);

  connect(BitBtn7, &QPushButton::clicked, this, &TForm1::BitBtn7Click);
  connect(BitBtn1, &QPushButton::clicked, this, &TForm1::BitBtn1Click);
  connect(BitBtn2, &QPushButton::clicked, this, &TForm1::BitBtn2Click);
  connect(BitBtn3, &QPushButton::clicked, this, &TForm1::BitBtn3Click);
  connect(BitBtn4, &QPushButton::clicked, this, &TForm1::BitBtn4Click);
  connect(BitBtn5, &QPushButton::clicked, this, &TForm1::BitBtn5Click);
  connect(BitBtn6, &QPushButton::clicked, this, &TForm1::BitBtn6Click);
  // After each dialog command (connected after the commands, so run after).
  for (QPushButton* command : {BitBtn7, BitBtn1, BitBtn2, BitBtn3}) {
    // Slots on one signal run in the order they were connected, so the panel is redrawn when the
    // command has returned and the state has its new values. HELP and Credits only show a text and
    // need no redraw.
    connect(command, &QPushButton::clicked, this, &TForm1::update_status);
  }
}

void TForm1::BitBtn7Click() {
  TForm2 dialog(state_, prompts_, this);
  // Any other way of closing the dialog leaves the directory, level, plot window and generator as
  // they were.
  if (run_dialog_(dialog) != QDialog::Accepted) return;
  const std::string typed = dialog.Edit1->text().toStdString();
  // Kept absolute and without a trailing '/': every path built from it
  // (outputs, plot files) must not depend on the directory we move into.
  const std::string dir = absolute_directory(typed);
  // The stored directory changes only if the process could move there, so data_dir and the working
  // directory stay in step.
  if (::chdir(dir.c_str()) == 0) {
    state_.data_dir = dir;
    prompts_.message(this, "Data Directory activated: " + state_.data_dir);
  } else {
    // Output names and plot files would go to a folder that is not there.
    prompts_.message(this, "Data Directory NOT activated: " + typed + " (" + std::strerror(errno) +
                               "); the data directory stays " + state_.data_dir);
  }
  // Stored even when the directory was refused. Levels and generators count from 1 and radio items
  // from 0, so the third item, index 2, becomes level III; the plot window keeps its index from 0.
  state_.simulation_level = dialog.RadioGroup1->item_index() + 1;
  state_.plot_terminal = dialog.RadioGroup2->item_index();
  state_.generator_choice = dialog.RadioGroup3->item_index() + 1;
}

void TForm1::update_status() {
  const QStringList lines = status_lines(state_);
  const QFontMetrics metrics(StatusPanel->font());
  // Takes off the indent of 4 on both sides and the margin of 2 on both sides, 12 pixels in all; a
  // wider limit would let the ends of long lines be cut off.
  const int width = StatusPanel->contentsRect().width() - 2 * StatusPanel->indent() - 4;
  QStringList shown;
  // Long paths keep their beginning and end; the tooltip has them whole.
  for (const QString& line : lines) shown << metrics.elidedText(line, Qt::ElideMiddle, width);
  StatusPanel->setText(shown.join('\n'));
  StatusPanel->setToolTip(lines.join('\n'));
}

void TForm1::BitBtn1Click() {
  TForm3 dialog(state_, prompts_, this);
  // The names are set afresh from the current data directory at each opening, before the dialog is
  // asked to show them. Names picked earlier do not carry over.
  state_.psi_file_name = join_path(state_.data_dir, "psi.grd");
  state_.sdrl_file_name = join_path(state_.data_dir, "sdrl.grd");
  state_.ssy_file_name = join_path(state_.data_dir, "ssy.grd");
  state_.idl_file_name = join_path(state_.data_dir, "idl.grd");
  dialog.show_output_names();
  if (run_dialog_(dialog) == QDialog::Accepted) {
    // Names edited in the dialog are taken over only after OK.
    dialog.take_output_names();
    prompts_.message(this, "INPUT DATA FILES LOADED !!");
  } else {
    prompts_.message(this, "LOADING INPUT DATA FILES ABORTED...!!");
  }
}

void TForm1::BitBtn2Click() {
  const unsigned cores = std::thread::hardware_concurrency();
  // hardware_concurrency may return 0 when the number of cores is unknown; the settings then get
  // 1.
  const RunSettings settings =
      state_.run_settings(cores == 0 ? 1 : static_cast<std::int32_t>(cores));

  // Entries in missing stop the run, entries in warnings are only shown. All gaps are collected
  // first so that the user sees them in one message.
  std::vector<std::string> missing;
  std::vector<std::string> warnings;
  // First what the user has not done yet, then what the pre-run check finds
  // in the loaded data.
  const std::optional<Level> level = state_.level();
  if (!level) missing.push_back("no simulation level confirmed (OPTIONS)");
  if (state_.lus_grid.empty()) missing.push_back("Land Unit System (LUS) grid file (LOAD FILES)");
  if (state_.land_unit_table.count == 0) {
    missing.push_back("Land Units parameter table (LOAD FILES)");
  }
  // The test of level comes first because dereferencing an empty optional is undefined; without a
  // level, the message about OPTIONS stands alone.
  if (level && uses_ddn(*level) && state_.ddn_grid.empty()) {
    missing.push_back("Ddn map grid file, needed at simulation levels II and III (LOAD FILES)");
  }
  if (level && uses_slope(*level) && state_.slope_grid.empty()) {
    missing.push_back("Slope gradient map grid file, needed at simulation level III (LOAD FILES)");
  }
  const std::vector<std::string> outputs = {state_.psi_file_name, state_.sdrl_file_name,
                                            state_.ssy_file_name, state_.idl_file_name};
  // One empty name is enough to skip the check on writing, which needs all four paths.
  if (std::any_of(outputs.begin(), outputs.end(), [](const auto& n) { return n.empty(); })) {
    missing.push_back("output grid file names (LOAD FILES)");
  } else {
    // Every output must be writable before anything is simulated.
    for (const std::string& problem : output_problems(outputs)) missing.push_back(problem);
  }
  if (missing.empty()) {
    // Runs only when nothing is missing, so the check gets loaded data. It can add to missing
    // itself, which is why the test for a refused start comes after it.
    for (const Problem& problem : check_inputs(state_, settings)) {
      (problem.error ? missing : warnings).push_back(problem.message());
    }
  }
  if (!missing.empty()) {
    std::string text = "SIMULATION NOT STARTED: please complete the inputs first.\n";
    for (const std::string& m : missing) text += "\n- " + m;
    prompts_.message(this, text);
    return;
  }
  if (!warnings.empty()) {
    std::string text = "Warnings about the inputs (the simulation goes on):\n";
    for (const std::string& w : warnings) text += "\n- " + w;
    prompts_.message(this, text);
  }

  // The monitor starts with an empty log. The inner block destroys the dialog before the log is
  // cleared again below, and run_succeeded is asked while the dialog still exists.
  state_.run_log.clear();
  {
    TForm4 dialog(state_, prompts_, settings, this);
    run_dialog_(dialog);
    // The files, not the way the monitor was closed, decide the message: a
    // close during the run cancels it and replaces nothing.
    if (dialog.run_succeeded()) {
      prompts_.message(this, "OUTPUT GRIDS GENERATED .. PRESS VIEW MAPS for RESULTS");
    } else {
      prompts_.message(this, "OUTPUT GRIDS ABORTED ..");
    }
  }
  state_.run_log.clear();
}

void TForm1::BitBtn3Click() {
  TForm5 dialog(state_, prompts_, launcher_, this);
  // The result is not used: no step here depends on how the viewer was closed.
  run_dialog_(dialog);
}

void TForm1::BitBtn4Click() {
  // The workspace is released before the window closes. Closing the last window ends Qt's event
  // loop, and run() then returns; the state object belongs to run() and outlives the form.
  state_.release_workspace();
  close();
}

void TForm1::BitBtn5Click() {
  // The window has the form as parent, but unique_ptr deletes it on return; otherwise one hidden
  // window would pile up with each press until the program ends.
  std::unique_ptr<QDialog> window(
      make_text_window(QStringLiteral("TALVEN-L Help"), help_text(), this, 560, 520));
  run_dialog_(*window);
}

void TForm1::BitBtn6Click() {
  std::unique_ptr<QDialog> window(
      make_text_window(QStringLiteral("TALVEN-L Credits"), about_text(), this, 420, 360));
  run_dialog_(*window);
}

}  // namespace talven
