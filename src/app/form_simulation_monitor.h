// The simulation monitor: runs the simulation once when first shown, off the
// GUI thread, with a line per land unit, a progress bar (land units or pixel
// rows), a Cancel button, the run's summary and the saving of the run log.
#pragma once

#include <QDialog>

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "app/app_state.h"
#include "app/form_widgets.h"
#include "app/prompts.h"
#include "monitor/run_driver.h"

class QGroupBox;
class QLineEdit;
class QPlainTextEdit;
class QProgressBar;

namespace talven {

class TForm4 : public QDialog {
  Q_OBJECT
 public:
  //! The run uses the state's inputs and output names; while it runs only
  //! run_log is touched on the GUI thread.
  TForm4(AppState& state, Prompts& prompts, const RunSettings& settings,
         QWidget* parent = nullptr);
  ~TForm4() override;

  bool running() const { return running_; }
  bool run_finished() const { return finished_; }
  //! True when the run wrote the four output files.
  bool run_succeeded() const { return succeeded_; }
  //! The run's summary row of all land units (summary.csv's "all" line)
  //! after a successful run; empty before.
  const std::string& summary_row() const { return summary_row_; }

  //! Asks for a file to write; on cancel shows "Cacelled file creation".
  std::optional<std::string> mySave_dialog(const std::string& title, const std::string& filter,
                                           const std::string& extension, int filter_index);

  QGroupBox* GroupBox1;
  QGroupBox* GroupBox2;
  QPlainTextEdit* Memo1;
  QLabel* Label4;   //!< status of levels I and II
  QLabel* Label12;  //!< status of level III
  QPushButton* Button2;  //!< Save Result to File
  QProgressBar* ProgressBar1;  //!< land units done (levels I, II), pixel rows (III)
  QLineEdit* Summary1;         //!< the summary row after a successful run
  ButtonPanel* ButtonPanel1;

 public slots:
  void Button2Click();
  //! Asks the running simulation to stop at the next unit or pixel row;
  //! nothing is replaced then.
  void cancel_run();
  void done(int result) override;

 signals:
  void run_ended();

 protected:
  void showEvent(QShowEvent* event) override;

 private:
  //! The run driver: started by the first showing only.
  void form_create();
  void on_log_line(const std::string& line);
  void on_phase(RunPhase phase);
  void on_progress(std::int64_t done, std::int64_t total);
  void on_finished(bool ok, bool cancelled, const std::string& error,
                   const std::string& summary_row);

  AppState& state_;
  Prompts& prompts_;
  RunSettings settings_;
  std::thread worker_;
  std::atomic<bool> cancel_{false};
  bool started_ = false;
  bool running_ = false;
  bool finished_ = false;
  bool succeeded_ = false;
  std::optional<int> pending_result_;
  //! The log lines received so far, on the GUI thread: the run driver
  //! appends the same lines to the state's run_log on its own thread, which
  //! the monitor leaves alone until the run has ended.
  std::vector<std::string> lines_;
  int last_percent_ = -1;
  std::string summary_row_;
};

//! The summary row as the monitor shows it: pixels, area, mean PSI, SDRL
//! and SSY, yield and mean IDL, rounded to four significant digits (the
//! yield in whole units); the exact row is the line's tooltip.
QString summary_text(const std::string& row);

}  // namespace talven
