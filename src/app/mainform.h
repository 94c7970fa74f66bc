// The main window: seven commands, each a button.
#pragma once

#include <QStringList>
#include <QWidget>

#include "app/app_state.h"
#include "app/form_widgets.h"
#include "app/prompts.h"

class QLabel;
class QPushButton;

namespace talven {

class PlotLauncher;

//! What a run would use, as the main window's status panel shows it, one
//! line each: level, generator and samples; data directory; loaded inputs;
//! output folder.
QStringList status_lines(const AppState& state);

class TForm1 : public QWidget {
  Q_OBJECT
 public:
  //! The window works on the state, asks through the prompts and starts the
  //! plotter through the launcher; all three outlive the window.
  TForm1(AppState& state, Prompts& prompts, PlotLauncher& launcher, QWidget* parent = nullptr);

  //! Replaces the modal showing of the command dialogs (tests script them).
  void set_dialog_runner(DialogRunner runner) { run_dialog_ = std::move(runner); }

  QPushButton* BitBtn1;  //!< LOAD FILES
  QPushButton* BitBtn2;  //!< RUN SIMULATION
  QPushButton* BitBtn3;  //!< VIEW MAPS
  QPushButton* BitBtn4;  //!< EXIT
  QPushButton* BitBtn5;  //!< HELP
  QPushButton* BitBtn6;  //!< Credits
  QPushButton* BitBtn7;  //!< OPTIONS
  QLabel* StatusPanel;   //!< the settings and files a run would use

  //! Shows the state's current settings and files in StatusPanel.
  void update_status();

 public slots:
  void BitBtn7Click();  //!< OPTIONS
  void BitBtn1Click();  //!< LOAD FILES
  void BitBtn2Click();  //!< RUN SIMULATION
  void BitBtn3Click();  //!< VIEW MAPS
  void BitBtn4Click();  //!< EXIT
  void BitBtn5Click();  //!< HELP
  void BitBtn6Click();  //!< Credits

 private:
  AppState& state_;
  Prompts& prompts_;
  PlotLauncher& launcher_;
  DialogRunner run_dialog_ = exec_dialog;
};

}  // namespace talven
