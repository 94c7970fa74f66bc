// The view-maps dialog: input, parameter and output maps drawn by gnuplot,
// and a parameter map saved as a grid file.
#pragma once

#include <QDialog>

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/form_widgets.h"
#include "app/prompts.h"
#include "plot/plotgraph.h"

class QGroupBox;

namespace talven {

class TForm5 : public QDialog {
  Q_OBJECT
 public:
  TForm5(AppState& state, Prompts& prompts, PlotLauncher& launcher, QWidget* parent = nullptr);

  //! Asks for a file to write; on cancel shows "Cacelled file creation".
  std::optional<std::string> mySave_dialog(const std::string& title, const std::string& filter,
                                           const std::string& extension, int filter_index);

  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QGroupBox* GroupBox3;
  RadioGroup* RadioGroup1;  //!< input maps
  RadioGroup* RadioGroup2;  //!< output maps
  RadioGroup* RadioGroup3;  //!< parameter maps
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;
  QPushButton* Button4;
  ButtonPanel* ButtonPanel1;

 public slots:
  void Button1Click();  //!< view an input map
  void Button2Click();  //!< view a parameter map
  void Button3Click();  //!< view an output map
  void Button4Click();  //!< create a grid file from a parameter

 private:
  void plot(MapKind kind, int column, const integer_grid* lus, const real_grid* grid);
  //! Whether the maps a parameter grid is built from are loaded; false
  //! after a message naming the missing one.
  bool parameter_maps_ready();
  //! Builds param_grid for a column; false (after a message) when it cannot.
  bool build_parameter_grid(int column);
  AppState& state_;
  Prompts& prompts_;
  PlotLauncher& launcher_;
};

}  // namespace talven
