// The input/output files dialog: loads the four inputs at once and names the
// four output grid files.
#pragma once

#include <QDialog>

#include <optional>
#include <string>

#include "app/app_state.h"
#include "app/form_widgets.h"
#include "app/prompts.h"

class QGroupBox;
class QLineEdit;

namespace talven {

//! The file-chooser filters of the grid LOAD buttons and of the output
//! Change buttons. LOAD offers every raster the readers take: ESRI ASCII
//! grids by either extension and the usual GDAL formats; outputs are ESRI
//! ASCII grids.
inline constexpr const char* grid_load_filter =
    "Paramters table (*.grd)|*.grd;*.asc;*.tif;*.tiff;*.vrt;*.img;*.nc;*.bil;*.flt;*.sdat"
    "|anyfile |*.*";
inline constexpr const char* grid_save_filter = "Paramters table (*.grd)|*.grd;*.asc|anyfile |*.*";

class TForm3 : public QDialog {
  Q_OBJECT
 public:
  TForm3(AppState& state, Prompts& prompts, QWidget* parent = nullptr);

  //! Puts the state's four output names into Edit4..Edit7.
  void show_output_names();
  //! Takes Edit4..Edit7 into the state's output names (on OK).
  void take_output_names();

  //! Asks for an existing file; on cancel shows "Cancelled  file loading".
  //! The filter index is not used: the first filter is always selected.
  std::optional<std::string> myOpen_dialog(const std::string& title, const std::string& filter,
                                           const std::string& extension, int filter_index);
  //! Asks for a file to write; on cancel shows "Cacelled file creation".
  std::optional<std::string> mySave_dialog(const std::string& title, const std::string& filter,
                                           const std::string& extension, int filter_index);

  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QPushButton* Button1;
  QPushButton* Button2;
  QPushButton* Button3;
  QPushButton* Button4;
  QPushButton* Button5;
  QPushButton* Button6;
  QPushButton* Button7;
  QPushButton* Button8;
  QLineEdit* Edit1;
  QLineEdit* Edit2;
  QLineEdit* Edit3;
  QLineEdit* Edit4;
  QLineEdit* Edit5;
  QLineEdit* Edit6;
  QLineEdit* Edit7;
  QLineEdit* Edit8;
  ButtonPanel* ButtonPanel1;

 public slots:
  void Button1Click();  //!< load the LUS grid
  void Button2Click();  //!< load the parameter table
  void Button3Click();  //!< load the Ddn grid (levels II and III)
  void Button8Click();  //!< load the slope grid (level III)
  void Button4Click();  //!< PSI output name
  void Button5Click();  //!< SDRL output name
  void Button6Click();  //!< SSY output name
  void Button7Click();  //!< IDL output name

 private:
  void change_output(const std::string& title, std::string& variable, const std::string& message,
                     QLineEdit* edit);
  AppState& state_;
  Prompts& prompts_;
};

}  // namespace talven
