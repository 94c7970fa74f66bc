/*
 * Builds the options dialog and handles its data directory button. The constructor lays out the
 * controls with preset values, connects the buttons, sets the tab order and finally calls
 * formcreate(), which replaces the directory and sample count with those of the state. Of the
 * choices shown, this code writes only the sample count back to the state; the directory, level,
 * generator and terminal stay in their controls.
 */
#include "app/form_options.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <QLineEdit>
#include <QRadioButton>
#include <QSpinBox>

namespace talven {

TForm2::TForm2(AppState& state, Prompts& prompts, QWidget* parent)
    : QDialog(parent), state_(state), prompts_(prompts) {
  setWindowTitle(QStringLiteral("TALVEN-L Options"));
  size_and_centre(this, 445, 450);
  set_background(this, QColor(165, 133, 67));

  ButtonPanel1 = new ButtonPanel(
      {QStringLiteral("&HELP"), QStringLiteral("&OK"), QStringLiteral("Cancel"),
       QStringLiteral("&Close")},
      this);
  place(ButtonPanel1, 6, 410, 433, 34);

  RadioGroup1 = new RadioGroup(QStringLiteral("SELECTION of SIMULATION LEVEL"),
                               {QStringLiteral("Simulation Level - I    (Lower Detail)"),
                                QStringLiteral("Simulation Level - II   (Intermediate Detail)"),
                                QStringLiteral("Simulation Level - III  (Higher Detail )")},
                               1, this);
  place(RadioGroup1, 24, 8, 400, 113);
  set_background(RadioGroup1, QColor(0, 255, 0));
  set_font(RadioGroup1, bold);
  // Items count from 0, so this preselects level III. It sets only the control: simulation_level
  // in the state is not changed.
  RadioGroup1->set_item_index(2);

  make_label(this, QStringLiteral("No. Montercarlo samples  for each pixel (sim. Level III only)"),
             24, 141, bold);
  SpinEdit1 = new QSpinBox(this);
  // The range must be set before the value: a new QSpinBox ends at 99 and would cut 1000 down to
  // that.
  SpinEdit1->setRange(10, 10000);
  SpinEdit1->setValue(1000);
  place(SpinEdit1, 352, 136, 72, 23);

  make_label(this, QStringLiteral("DATA Directory"), 24, 184, bold);
  Button1 = make_button(this, QStringLiteral("Change"), 120, 175, 83, 24);
  Edit1 = new QLineEdit(QStringLiteral("Edit1"), this);
  place(Edit1, 24, 200, 400, 23);

  RadioGroup3 = new RadioGroup(
      QStringLiteral("Slope Spectrum Montecarlo Generator - For Sim. level I and II Only"),
      {QStringLiteral("TANIZAKI (2008) - Fast and accurate"),
       QStringLiteral("GNU Scientific library (GSL 1.8) - Benchmark Slower but accurate")},
      1, this);
  place(RadioGroup3, 24, 240, 400, 89);
  set_font(RadioGroup3, bold);
  // Item 0 stands for generator_choice 1, because the state keeps 0 for no choice.
  RadioGroup3->set_item_index(0);

  RadioGroup2 = new RadioGroup(QStringLiteral("GNUPLOT Raster Rendering GraphicTerminal "),
                               {QStringLiteral("WIN (fast)"),
                                QStringLiteral("Qt  (usefull for export to PDF or images)")},
                               2, this);
  place(RadioGroup2, 24, 344, 402, 45);
  set_font(RadioGroup2, bold);
  // Here item and state number agree: item 1 matches plot_terminal 1, its start value.
  RadioGroup2->set_item_index(1);

  ButtonPanel1->close_dialog_with(this);
  connect(Button1, &QPushButton::clicked, this, &TForm2::Button1Click);
  connect(ButtonPanel1->button(QStringLiteral("&HELP")), &QPushButton::clicked, this,
          [this] { prompts_.help(this, "options"); });

  // Tab order: button row, level, directory field, Change, terminal,
  // generator, sample count.
  QWidget* order[] = {ButtonPanel1->button(QStringLiteral("&OK")),
                      ButtonPanel1->button(QStringLiteral("Cancel")),
                      ButtonPanel1->button(QStringLiteral("&Close")),
                      ButtonPanel1->button(QStringLiteral("&HELP")),
                      RadioGroup1->item(0), RadioGroup1->item(1), RadioGroup1->item(2),
                      Edit1, Button1,
                      RadioGroup2->item(0), RadioGroup2->item(1),
                      RadioGroup3->item(0), RadioGroup3->item(1),
                      SpinEdit1};
  // Each call links one neighbouring pair, so the 14 widgets need 13 calls; the bound i + 1 keeps
  // order[i + 1] inside the array.
  for (std::size_t i = 0; i + 1 < std::size(order); ++i) setTabOrder(order[i], order[i + 1]);

  // Has to come after the controls are made, since it writes to Edit1 and SpinEdit1.
  formcreate();
}

void TForm2::formcreate() {
  Edit1->setText(QString::fromStdString(state_.data_dir));
  // The spin box limits the value to 10..10000; the state's start value of 200 fits.
  SpinEdit1->setValue(state_.pixel_samples);
}

void TForm2::Button1Click() {
  const std::optional<std::string> chosen = prompts_.choose_directory(this);
  if (chosen) {
    Edit1->setText(QString::fromStdString(*chosen));
    const std::string name = Edit1->text().toStdString();
    struct stat info {};
    if (::stat(name.c_str(), &info) != 0) {
      // A single level, as a directory chooser offers; a failure is said.
      if (::mkdir(name.c_str(), 0777) == 0) {
        prompts_.message(this, "New data directory created: " + name);
      } else {
        prompts_.message(this, "New data directory NOT created: " + name + " (" +
                                   std::strerror(errno) + ")");
      }
    }
  } else {
    prompts_.message(this, "Data directory not changed !");
  }
  // Runs on both paths, so the sample count is stored even when the directory choice was
  // cancelled.
  state_.pixel_samples = SpinEdit1->value();
}

}  // namespace talven
