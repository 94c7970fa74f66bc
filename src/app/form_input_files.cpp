/*
 * Builds the dialog that loads the input files into the application state and names the output
 * grids. A load button asks for a file, reads it into the state, records its name and only then
 * shows that name in its edit box. Output names travel both ways: show_output_names() copies them
 * from the state to the edit boxes, and take_output_names() brings back what the user left there.
 * The Change buttons write to the state and the edit box together, so the two agree without
 * waiting for take_output_names().
 */
#include "app/form_input_files.h"

#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

#include "data/error.h"
#include "data/paths.h"
#include "data/raster_source.h"
#include "data/table_io.h"

namespace talven {

namespace {

const char* const grid_filter = grid_load_filter;
const char* const output_grid_filter = grid_save_filter;
// The workspace's size limit, as for every map the desktop program holds.
const OpenOptions workspace{.limit_4000 = true, .sha256 = false};

// A name typed relative to the data directory, made absolute so that it
// keeps naming the same file when the data directory changes later.
std::string absolute_file_name(const std::string& name) {
  // An empty name stays empty, so an output without a name does not turn into a directory path. A
  // name starting with a slash is already absolute and is returned as it is.
  if (name.empty() || name.front() == '/') return name;
  return join_path(absolute_directory(directory_of(name)), file_name_of(name));
}
const char* const table_filter = "Paramters table (*.CSV)|*.CSV|anyfile |*.*";

// One row of a group: a label, its button beside it and an edit box below.
QLineEdit* make_row(QGroupBox* box, int top, const QString& caption, int style,
                    const QString& button_caption, QPushButton*& button, const QString& text,
                    int width) {
  // A row is 45 units high: the edit box starts 24 below top and is 21 high. The output rows start
  // 46 apart (18, 64, 110, 156), which leaves one unit between them, so a taller edit box would
  // overlap the next row's button.
  make_label(box, caption, 10, top + 4, style);
  // button is a reference to the caller's member, which is filled in here; the connect calls in
  // the constructor therefore have to come after the rows are made.
  button = make_button(box, button_caption, width - 90, top, 80, 23);
  auto* edit = new QLineEdit(text, box);
  place(edit, 10, top + 24, width - 20, 21);
  return edit;
}

}  // namespace

TForm3::TForm3(AppState& state, Prompts& prompts, QWidget* parent)
    : QDialog(parent), state_(state), prompts_(prompts) {
  setWindowTitle(QStringLiteral("TALVEN-L Input/Output Files"));
  size_and_centre(this, 593, 485);
  set_background(this, QColor(0xA5, 0x85, 0x43));

  GroupBox1 = new QGroupBox(QStringLiteral("INPUT FILES"), this);
  set_font(GroupBox1, bold);
  set_background(GroupBox1, QColor(0xDC, 0xC0, 0x23));
  place(GroupBox1, 8, 6, 577, 226);
  // Has to match the width given to GroupBox1, since make_row measures from it: the button starts
  // at 577 - 90 = 487 and the edit box is 557 wide.
  const int w1 = 577;
  Edit1 = make_row(GroupBox1, 20, QStringLiteral("Land Unit System (LUS) Grid file"), bold_italic,
                   QStringLiteral("LOAD"), Button1, QString(), w1);
  Edit2 = make_row(GroupBox1, 72, QStringLiteral("Land Units parameter table (CSV file)"),
                   bold_italic, QStringLiteral("LOAD"), Button2, QString(), w1);
  Edit3 = make_row(
      GroupBox1, 124,
      QStringLiteral("Ddn map Grid file (mandatory only for SimulationLevel -II amd III )"),
      bold_italic, QStringLiteral("LOAD"), Button3, QString(), w1);
  Edit8 = make_row(
      GroupBox1, 176,
      QStringLiteral("Slope gradient  map grid file (mandatory only for Simulation level III)"),
      bold_italic, QStringLiteral("LOAD"), Button8, QString(), w1);

  GroupBox2 = new QGroupBox(QStringLiteral("OUTPUT FILES"), this);
  set_font(GroupBox2, bold);
  set_background(GroupBox2, QColor(0xDC, 0xC0, 0x23));
  place(GroupBox2, 8, 238, 400, 204);
  const int w2 = 400;
  // This text only fills the boxes until show_output_names() runs. That call has to come before
  // take_output_names(), which would take the placeholder for a relative file name.
  const QString unassigned = QStringLiteral("not assigned");
  Edit4 = make_row(GroupBox2, 18, QStringLiteral("PSI map Grid file"), bold_italic,
                   QStringLiteral("Change"), Button4, unassigned, w2);
  Edit5 = make_row(GroupBox2, 64, QStringLiteral("SDRL map Grid file"), bold_italic,
                   QStringLiteral("Change"), Button5, unassigned, w2);
  Edit6 = make_row(GroupBox2, 110, QStringLiteral("SSY map grid file"), bold_italic,
                   QStringLiteral("Change"), Button6, unassigned, w2);
  Edit7 = make_row(GroupBox2, 156, QStringLiteral("IDL map grid file"), plain,
                   QStringLiteral("Change"), Button7, unassigned, w2);

  auto* image1 = new QLabel(this);
  image1->setPixmap(program_picture("hillside"));
  image1->setScaledContents(true);
  place(image1, 416, 244, 169, 198);

  // The captions are also the keys by which button() finds a button, so a changed caption,
  // including its &, must be changed in the lookup below as well.
  ButtonPanel1 = new ButtonPanel({QStringLiteral("&HELP"), QStringLiteral("&OK"),
                                  QStringLiteral("&Close"), QStringLiteral("Cancel")},
                                 this);
  place(ButtonPanel1, 6, 447, 581, 34);
  ButtonPanel1->close_dialog_with(this);

  connect(ButtonPanel1->button(QStringLiteral("&HELP")), &QPushButton::clicked, this,
          [this] { prompts_.help(this, "files"); });
  connect(Button1, &QPushButton::clicked, this, &TForm3::Button1Click);
  connect(Button2, &QPushButton::clicked, this, &TForm3::Button2Click);
  connect(Button3, &QPushButton::clicked, this, &TForm3::Button3Click);
  connect(Button8, &QPushButton::clicked, this, &TForm3::Button8Click);
  connect(Button4, &QPushButton::clicked, this, &TForm3::Button4Click);
  connect(Button5, &QPushButton::clicked, this, &TForm3::Button5Click);
  connect(Button6, &QPushButton::clicked, this, &TForm3::Button6Click);
  connect(Button7, &QPushButton::clicked, this, &TForm3::Button7Click);
}

void TForm3::show_output_names() {
  Edit4->setText(QString::fromStdString(state_.psi_file_name));
  Edit5->setText(QString::fromStdString(state_.sdrl_file_name));
  Edit6->setText(QString::fromStdString(state_.ssy_file_name));
  Edit7->setText(QString::fromStdString(state_.idl_file_name));
}

// Names typed by hand reach the state only here. A box the user has emptied clears its name,
// because absolute_file_name() returns an empty name unchanged.
void TForm3::take_output_names() {
  state_.psi_file_name = absolute_file_name(Edit4->text().toStdString());
  state_.sdrl_file_name = absolute_file_name(Edit5->text().toStdString());
  state_.ssy_file_name = absolute_file_name(Edit6->text().toStdString());
  state_.idl_file_name = absolute_file_name(Edit7->text().toStdString());
}

// An empty result means that the user cancelled and has already been told so; callers just return
// without a second message. The last parameter is unnamed because the request is made with filter
// 1 whatever is passed.
std::optional<std::string> TForm3::myOpen_dialog(const std::string& title,
                                                 const std::string& filter,
                                                 const std::string& extension, int) {
  std::optional<std::string> name = prompts_.open_file(this, {title, filter, extension, 1});
  if (!name) {
    prompts_.message(this, "Cancelled  file loading");
    return name;
  }
  return trim_file_name(*name);
}

// Unlike myOpen_dialog(), this hands the filter index on to the chooser.
std::optional<std::string> TForm3::mySave_dialog(const std::string& title,
                                                 const std::string& filter,
                                                 const std::string& extension,
                                                 int filter_index) {
  return ask_save_file(prompts_, this, {title, filter, extension, filter_index});
}

// Each load reads the whole file first; the state changes only when it has
// been read completely, so a failed load leaves the previous data in place.
void TForm3::Button1Click() {
  // The other load handlers follow the same order: ask, read, record the name, report, show the
  // name. Returning at any earlier step leaves the grid, its name and the edit box as they were.
  const auto name = myOpen_dialog("Land Unit (LUS) grid file (ASCII)", grid_filter, "grd", 1);
  if (!name) return;
  try {
    state_.lus_grid = read_integer_raster(*name, workspace);
  } catch (const Error& e) {
    prompts_.message(this, std::string("LUS GRID file NOT loaded:\n") + e.what());
    return;
  }
  // Recorded only after the grid has been assigned, so that the name in the state belongs to the
  // data held there.
  state_.lus_file_name = *name;
  prompts_.message(this, "LUS GRID file  Loaded..");
  Edit1->setText(QString::fromStdString(*name));
}

void TForm3::Button2Click() {
  const auto name = myOpen_dialog("LOADING LUS UNIT Parameters table", table_filter, "CSV", 1);
  if (!name) return;
  try {
    // The table is filled through a reference instead of being returned like the grids, so keeping
    // the old table after a failure depends on read_land_unit_table() not touching its argument
    // before the whole file has been read.
    read_land_unit_table(*name, state_.land_unit_table);
  } catch (const Error& e) {
    prompts_.message(this, std::string("LUS UNIT Parameters table NOT loaded:\n") + e.what());
    return;
  }
  state_.table_file_name = *name;
  prompts_.message(this, "LUS UNIT Parameters table Loaded..");
  Edit2->setText(QString::fromStdString(*name));
}

void TForm3::Button3Click() {
  const auto name =
      myOpen_dialog("Average connectivity distance Dw grid file (ASCII)", grid_filter, "grd", 1);
  if (!name) return;
  // level() is empty until a level is confirmed; testing that first is what makes the dereference
  // in uses_ddn() valid. The check comes after the file chooser, so a file can be picked and still
  // be refused.
  if (!state_.level() || !uses_ddn(*state_.level())) {
    prompts_.message(this,
                     "Dw GRID file NOT Loaded.. please change at simulation level II or III");
    return;
  }
  try {
    state_.ddn_grid = read_real_raster(*name, workspace);
  } catch (const Error& e) {
    prompts_.message(this, std::string("Dw GRID file NOT loaded:\n") + e.what());
    return;
  }
  state_.ddn_file_name = *name;
  prompts_.message(this, "Dw GRID file  Loaded..");
  Edit3->setText(QString::fromStdString(*name));
}

void TForm3::Button8Click() {
  const auto name = myOpen_dialog("Slope Gradient map grid file (ASCII)", grid_filter, "grd", 1);
  if (!name) return;
  if (state_.level() != Level::three) {
    prompts_.message(
        this, "Slope Gradient GRID file NOT Loaded.. please change at simulation level III");
    return;
  }
  try {
    state_.slope_grid = read_real_raster(*name, workspace);
  } catch (const Error& e) {
    prompts_.message(this, std::string("Slope GRID file NOT loaded:\n") + e.what());
    return;
  }
  state_.slope_file_name = *name;
  prompts_.message(this, "Slope GRID file  Loaded..");
  Edit8->setText(QString::fromStdString(*name));
}

// variable refers to a field of the state, so the chosen name takes effect at once and not on OK.
// On cancel both the field and the edit box stay unchanged.
void TForm3::change_output(const std::string& title, std::string& variable,
                           const std::string& message, QLineEdit* edit) {
  const auto name = mySave_dialog(title, output_grid_filter, "grd", 1);
  if (!name) return;
  variable = *name;
  prompts_.message(this, message);
  edit->setText(QString::fromStdString(variable));
}

// The four output buttons differ only in what they pass on. The field and edit box must be paired
// as in show_output_names(); otherwise take_output_names() would store a name under the wrong
// grid.
void TForm3::Button4Click() {
  change_output("Assign Grid file for PSI values", state_.psi_file_name,
                "oputput PSI grid file assigned..", Edit4);
}
void TForm3::Button5Click() {
  change_output("Assign Grid file for SDRL values", state_.sdrl_file_name,
                "oputput SDRL grid file assigned..", Edit5);
}
void TForm3::Button6Click() {
  change_output("Assign Grid file for SSY values", state_.ssy_file_name,
                "oputput SSY grid file assigned..", Edit6);
}
void TForm3::Button7Click() {
  change_output("Assign Grid file for IDL values", state_.idl_file_name,
                "oputput IDL grid file assigned..", Edit7);
}

}  // namespace talven
