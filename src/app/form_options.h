// The options dialog: simulation level, slope-spectrum generator, level-III
// sample count, data directory and plot terminal.
#pragma once

#include <QDialog>

#include "app/app_state.h"
#include "app/form_widgets.h"
#include "app/prompts.h"

class QLineEdit;
class QSpinBox;

namespace talven {

class TForm2 : public QDialog {
  Q_OBJECT
 public:
  //! Shows data_dir and pixel_samples of the state; the three radio groups
  //! open on their designed defaults (level III, Tanizaki, wxt).
  TForm2(AppState& state, Prompts& prompts, QWidget* parent = nullptr);

  RadioGroup* RadioGroup1;  //!< simulation level
  RadioGroup* RadioGroup2;  //!< plot terminal
  RadioGroup* RadioGroup3;  //!< generator
  QSpinBox* SpinEdit1;
  QLineEdit* Edit1;
  QPushButton* Button1;
  ButtonPanel* ButtonPanel1;

 public slots:
  //! "Change": choose (and create) a data directory; stores the sample
  //! count whatever the outcome.
  void Button1Click();

 private:
  void formcreate();
  AppState& state_;
  Prompts& prompts_;
};

}  // namespace talven
