/*
 * Runs one simulation on a worker thread and shows its progress in a dialog. The first showEvent
 * schedules form_create, which starts the thread with a set of callbacks. Each callback posts a
 * queued call to the window's thread, where on_log_line, on_phase and on_progress update the
 * widgets, and on_finished joins the thread and settles the result. The atomic cancel_ carries the
 * stop request the other way. A close asked for during the run is kept in pending_result_ and
 * carried out by on_finished.
 */
#include "app/form_simulation_monitor.h"

#include <QGroupBox>
#include <QLineEdit>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QScrollBar>
#include <QTimer>

#include <algorithm>
#include <limits>
#include <system_error>

#include "analysis/summary.h"
#include "data/error.h"
#include "data/text_file.h"

namespace talven {

namespace {

// Trailing newlines go first, otherwise the text after the last newline would be empty:
// "head\n1\nall\n" gives "all". Text without a newline comes back whole, and empty text stays
// empty.
std::string last_line(const std::string& text) {
  std::string body = text;
  while (!body.empty() && body.back() == '\n') body.pop_back();
  const auto newline = body.rfind('\n');
  return newline == std::string::npos ? body : body.substr(newline + 1);
}

}  // namespace

// Values are found through the position of their name in summary_csv_header, so the row must have
// its fields in the header's order.
QString summary_text(const std::string& row) {
  const QStringList names = QString::fromLatin1(summary_csv_header).split(',');
  const QStringList values = QString::fromStdString(row).split(',');
  // A figure by its column name, to four significant digits ("-" if empty).
  auto figure = [&](const char* name, bool whole = false) {
    // A name absent from the header gives index -1, for which value() returns an empty string. The
    // conversion then fails and "-" is shown, as for an empty field.
    const QString text = values.value(names.indexOf(QString::fromLatin1(name)));
    bool ok = false;
    const double value = text.toDouble(&ok);
    if (!ok) return QStringLiteral("-");
    // Whole figures avoid the exponent that four digits would bring: 1234567.8 shows as 1234568
    // instead of 1.235e+06. From 1e15 on, and for NaN, which fails the comparison, the short form
    // is used.
    return whole && value < 1e15 ? QString::number(value, 'f', 0) : QString::number(value, 'g', 4);
  };
  // One arg() call with all seven strings replaces the markers in a single pass, so a percent sign
  // inside a value is not taken for a marker.
  return QStringLiteral("All units: %1 pixels, %2 ha | PSI %3 | SDRL %4 | SSY %5 Mg/ha/yr"
                        " | yield %6 Mg/yr | IDL %7")
      .arg(values.value(names.indexOf(QStringLiteral("pixels"))), figure("area_ha"),
           figure("psi"), figure("sdrl_mean"), figure("ssy_mean"), figure("yield_mg_per_yr", true),
           figure("idl_mean"));
}

// Only builds the window; the run waits for the first showing. The settings are copied, but state
// and prompts are kept as references and must outlive the dialog.
TForm4::TForm4(AppState& state, Prompts& prompts, const RunSettings& settings, QWidget* parent)
    : QDialog(parent), state_(state), prompts_(prompts), settings_(settings) {
  setWindowTitle(QStringLiteral("TALVEN-L Simulation Monitor"));
  size_and_centre(this, 598, 371);
  set_background(this, QColor(165, 133, 67));
  set_text_colour(this, Qt::blue);

  GroupBox1 = new QGroupBox(
      QStringLiteral("TALVEN-L  SIMULATION MONITOR - Only for  Simulation level I and II"), this);
  set_font(GroupBox1, bold);
  place(GroupBox1, 8, 8, 576, 232);
  // Column captions stand above the memo's columns; the box's title takes
  // the first rows, so the captions sit 14 pixels lower than designed.
  const int dy = 14;
  make_label(GroupBox1, QStringLiteral("LUS UNIT "), 22, 0 + dy, bold, Qt::blue);
  make_label(GroupBox1, QStringLiteral("[number]"), 22, 16 + dy, bold_italic);
  make_label(GroupBox1, QStringLiteral("Processing Time "), 102, 0 + dy, bold, Qt::blue);
  make_label(GroupBox1, QStringLiteral("[ms]"), 134, 16 + dy, bold_italic);
  make_label(GroupBox1, QStringLiteral("PSI "), 262, 0 + dy, bold, Qt::blue);
  make_label(GroupBox1, QStringLiteral("[Mass Mov. probability]"), 206, 16 + dy, bold_italic);
  make_label(GroupBox1, QStringLiteral("SDRL"), 358, 0 + dy, bold, Qt::blue);
  make_label(GroupBox1, QStringLiteral("[-]"), 366, 17 + dy, bold_italic);
  make_label(GroupBox1, QStringLiteral("SSY"), 462, 0 + dy, bold, Qt::blue);
  make_label(GroupBox1, QStringLiteral("[Mg/ha/yr]"), 440, 16 + dy, bold_italic);

  Memo1 = new QPlainTextEdit(GroupBox1);
  Memo1->setReadOnly(true);
  Memo1->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  // A wrapped line would break the columns that the tab stops form under the captions.
  Memo1->setLineWrapMode(QPlainTextEdit::NoWrap);
  QFont memo_font(QStringLiteral("DejaVu Sans Mono"));
  memo_font.setStyleHint(QFont::Monospace);
  // Sized in pixels like the tab stops and captions, so that all three keep their proportions on
  // screens of different resolution.
  memo_font.setPixelSize(11);
  Memo1->setFont(memo_font);
  // Two TABs separate the fields: with 57-pixel tab stops field k starts
  // 114 * (k - 1) pixels in, under its column caption.
  Memo1->setTabStopDistance(57.0);
  // With dy = 14 the memo covers y 48 to 168. The summary line starts at 170 and ends at 188,
  // above the status label at 197; a change to one height has to respect the others.
  place(Memo1, 11, 32 + dy + 2, 547, 156 - dy - 2 - 20);

  // The catchment's figures once a run has succeeded: the "all" row of the
  // run's summary, below the log and apart from it.
  Summary1 = new QLineEdit(GroupBox1);
  Summary1->setReadOnly(true);
  Summary1->setFrame(false);
  Summary1->setFocusPolicy(Qt::ClickFocus);
  set_background(Summary1, QColor(165, 133, 67));
  {
    QPalette palette = Summary1->palette();
    // An alpha of 0 lets the box show through, so the read-only field looks like a plain label
    // while its text can still be selected.
    palette.setColor(QPalette::Base, QColor(0, 0, 0, 0));
    Summary1->setPalette(palette);
  }
  QFont summary_font = Summary1->font();
  summary_font.setBold(false);
  summary_font.setPixelSize(11);
  Summary1->setFont(summary_font);
  place(Summary1, 11, 32 + 156 - 18, 554, 18);

  Label4 = make_label(GroupBox1, QStringLiteral("--"), 14, 197, bold_italic, Qt::yellow, 400, 18);
  Button2 = make_button(GroupBox1, QStringLiteral("Save Result to File"), 423, 196, 140, 24);
  set_font(Button2, plain);

  GroupBox2 = new QGroupBox(
      QStringLiteral("TALVEN-L  SIMULATION MONITOR -   Only For Simulation level III"), this);
  set_font(GroupBox2, bold);
  place(GroupBox2, 9, 248, 575, 73);
  Label12 = make_label(GroupBox2, QStringLiteral("--- "), 10, 20, bold, Qt::blue, 555, 18);
  ProgressBar1 = new QProgressBar(GroupBox2);
  ProgressBar1->setRange(0, 100);
  ProgressBar1->setValue(0);
  set_font(ProgressBar1, plain);
  place(ProgressBar1, 10, 42, 555, 22);

  ButtonPanel1 = new ButtonPanel(
      {QStringLiteral("&HELP"), QStringLiteral("C&ancel run"), QStringLiteral("&OK")}, this);
  place(ButtonPanel1, 6, 331, 586, 34);
  ButtonPanel1->close_dialog_with(this);
  connect(ButtonPanel1->button(QStringLiteral("C&ancel run")), &QPushButton::clicked, this,
          &TForm4::cancel_run);
  connect(Button2, &QPushButton::clicked, this, &TForm4::Button2Click);
  connect(ButtonPanel1->button(QStringLiteral("&HELP")), &QPushButton::clicked, this,
          [this] { prompts_.help(this, "monitor"); });
  // There is nothing to cancel before form_create, which enables this button and disables OK;
  // on_finished swaps them back.
  ButtonPanel1->button(QStringLiteral("C&ancel run"))->setEnabled(false);
  // Level III keeps the range 0 to 100 and shows a percentage. The other levels show a count, and
  // on_progress replaces the range once the number of units is known.
  if (settings_.level == Level::three) {
    ProgressBar1->setFormat(QStringLiteral("%p%"));
  } else {
    ProgressBar1->setFormat(QStringLiteral("%v of %m land units"));
  }
}

// The worker's callbacks use this object, so it must have stopped before the members go.
// Destroying a std::thread that is still joinable would also terminate the program. Queued calls
// not yet delivered are dropped by Qt along with their receiver.
TForm4::~TForm4() {
  cancel_ = true;
  if (worker_.joinable()) worker_.join();
}

void TForm4::showEvent(QShowEvent* event) {
  QDialog::showEvent(event);
  // A dialog gets a show event each time it is shown again, and a second run would assign to a
  // thread that is still joinable.
  if (!started_) {
    started_ = true;
    // Start once the window is on screen, so the first lines are seen.
    QTimer::singleShot(0, this, &TForm4::form_create);
  }
}

void TForm4::form_create() {
  // Set before the thread exists, so that a close from here on goes through the waiting path in
  // done().
  running_ = true;
  ButtonPanel1->button(QStringLiteral("&OK"))->setEnabled(false);
  ButtonPanel1->button(QStringLiteral("C&ancel run"))->setEnabled(true);
  OutputPaths outputs;
  outputs.psi = state_.psi_file_name;
  outputs.sdrl = state_.sdrl_file_name;
  outputs.ssy = state_.ssy_file_name;
  outputs.idl = state_.idl_file_name;
  const RunSettings settings = settings_;
  AppState* state = &state_;
  std::atomic<bool>* cancel = &cancel_;
  // Everything the worker reports reaches the monitor through queued calls,
  // in the order it was reported; the state is the worker's until the end.
  auto work = [this, state, settings, outputs, cancel] {
    RunCallbacks callbacks;
    callbacks.log_line = [this](const std::string& line) {
      // The line is captured by value because the reference may no longer be valid when the
      // window's thread gets to the call.
      QMetaObject::invokeMethod(this, [this, line] { on_log_line(line); }, Qt::QueuedConnection);
    };
    callbacks.phase = [this](RunPhase phase) {
      QMetaObject::invokeMethod(this, [this, phase] { on_phase(phase); }, Qt::QueuedConnection);
    };
    callbacks.progress = [this](std::int64_t done, std::int64_t total) {
      QMetaObject::invokeMethod(this, [this, done, total] { on_progress(done, total); },
                                Qt::QueuedConnection);
    };
    callbacks.cancelled = [cancel] { return cancel->load(); };
    // The summary is made when the first band is done: the land units'
    // PSI are known by then.
    std::optional<SummaryAccumulator> summary;
    // The summary is captured by reference. It lives on the worker's stack beyond the return of
    // run_simulation, so it can still be read afterwards.
    callbacks.band_done = [&summary, state, settings](const BandInputs& band,
                                                      const OutputBand& out) {
      if (!summary) {
        summary.emplace(number_of(settings.level), state->land_unit_table.count,
                        state->lus_grid.header.cellsize, settings.pixel_samples,
                        unit_psi_values(state->land_unit_table));
      }
      summary->add_rows(band.lus, out.psi, out.sdrl, out.ssy, out.idl, band.cells(),
                        band.out_nodata);
    };
    bool ok = false;
    bool cancelled = false;
    std::string error;
    std::string summary_row;
    try {
      // Results are collected in a local object and moved into the state only after run_simulation
      // has returned. A cancelled or failed run throws past the moves and leaves the grids of an
      // earlier run in the state.
      OutputGrids results;
      run_simulation(*state, settings, outputs, callbacks, &results);
      // If no band was reported there is no summary; the row stays empty and on_finished leaves
      // the summary line blank.
      if (summary) summary_row = last_line(summary->csv());
      state->psi_grid = std::move(results.psi);
      state->sdrl_grid = std::move(results.sdrl);
      state->ssy_grid = std::move(results.ssy);
      state->idl_grid = std::move(results.idl);
      ok = true;
    } catch (const Error& e) {
      // Cancelling also arrives as an exception; its kind is what separates it from a real failure
      // in the messages.
      cancelled = e.kind() == ErrorKind::cancelled;
      error = e.what();
    } catch (const std::bad_alloc&) {
      error = "out of memory";
    } catch (const std::exception& e) {
      error = e.what();
    }
    // Posted as the worker's last act, behind the reports it queued before, so those have been
    // handled when on_finished runs.
    QMetaObject::invokeMethod(
        this,
        [this, ok, cancelled, error, summary_row] {
          on_finished(ok, cancelled, error, summary_row);
        },
        Qt::QueuedConnection);
  };
  try {
    worker_ = std::thread(work);
  } catch (const std::system_error& e) {
    // The run needs a thread beside the window's; without one it fails
    // as any run does, nothing written.
    const std::string error = "the system refused a thread for the run: " + e.code().message();
    // Queued here too, so that on_finished runs after form_create has returned, as it does for a
    // started run.
    QMetaObject::invokeMethod(
        this, [this, error] { on_finished(false, false, error, {}); }, Qt::QueuedConnection);
  }
}

void TForm4::on_log_line(const std::string& line) {
  // This copy is what Button2Click writes to the file.
  lines_.push_back(line);
  state_.run_log.push_back(line);
  Memo1->appendPlainText(QString::fromStdString(line));
  if (settings_.level != Level::three) {
    Label4->setText(settings_.level == Level::one ? QStringLiteral("Simulation Level I Running ...")
                                         : QStringLiteral("Simulation Level II Running ..."));
    Label12->setText(QStringLiteral(
        "Simulation Level III is not active .. Simulation Level I or II in process.."));
  }
}

// Status goes to Label12 at level III and to Label4 otherwise. The land_units phase changes
// neither.
void TForm4::on_phase(RunPhase phase) {
  const bool level3 = settings_.level == Level::three;
  switch (phase) {
    case RunPhase::land_units:
      break;
    case RunPhase::pixels:
      Label12->setText(QStringLiteral("Simulation Level III in process ... please Wait a bit..."));
      break;
    case RunPhase::composing:
      (level3 ? Label12 : Label4)
          ->setText(QStringLiteral("Simulation Completed !! .. Generating Final RASTER OUTPUT..."));
      break;
    case RunPhase::done:
      if (level3) {
        Label12->setText(
            QStringLiteral("Simulation Completed !! .. Pass to VIEW MAPS for Results..."));
      } else {
        Label4->setText(
            QStringLiteral("Simulation Completed !! .. NOW Pass to VIEW MAPS for Results..."));
      }
      break;
  }
}

void TForm4::on_progress(std::int64_t done, std::int64_t total) {
  if (settings_.level != Level::three) {
    // Land units done of the count; a run without units has nothing to show.
    if (total <= 0 || total > std::numeric_limits<int>::max()) return;
    // The bar takes int values, and the check above has already turned away totals that would not
    // fit this cast.
    if (ProgressBar1->maximum() != total) ProgressBar1->setRange(0, static_cast<int>(total));
    // Units may finish out of order on several threads: the bar never goes back.
    const int value = static_cast<int>(std::clamp<std::int64_t>(done, 0, total));
    // If 8 units have been reported and a late call brings 7, the bar stays at 8.
    ProgressBar1->setValue(std::max(value, ProgressBar1->value()));
    return;
  }
  // Integer division rounds down, so 100 appears only when everything is done: 199 of 200 gives
  // 99. An empty job counts as complete, which also avoids dividing by zero.
  const int percent = total <= 0 ? 100 : static_cast<int>(done * 100 / total);
  // With 2000 rows, twenty reports share one percentage and only the first touches the bar. The
  // start value -1 lets the first 0 through.
  if (percent != last_percent_) {
    last_percent_ = percent;
    ProgressBar1->setValue(percent);
  }
}

void TForm4::on_finished(bool ok, bool cancelled, const std::string& error,
                         const std::string& summary_row) {
  // The next run draws a stream of its own.
  state_.seed = millisecond_ticks();
  // The wait is short, since posting this call was the last thing the worker did. If no thread
  // could be started there is nothing to join.
  if (worker_.joinable()) worker_.join();
  running_ = false;
  finished_ = true;
  succeeded_ = ok;
  ButtonPanel1->button(QStringLiteral("&OK"))->setEnabled(true);
  ButtonPanel1->button(QStringLiteral("C&ancel run"))->setEnabled(false);
  if (ok) {
    ProgressBar1->setValue(ProgressBar1->maximum());
    summary_row_ = summary_row;
    if (!summary_row.empty()) {
      Summary1->setText(summary_text(summary_row));
      // setText leaves the cursor at the end, which would scroll a long line past its beginning.
      Summary1->setCursorPosition(0);
      Summary1->setToolTip(QString::fromLatin1(summary_csv_header) + '\n' +
                           QString::fromStdString(summary_row));
    }
  }
  if (!ok) {
    const QString status = cancelled ? QStringLiteral("Simulation cancelled: no output file written")
                                     : QStringLiteral("Simulation FAILED: no output file written");
    (settings_.level == Level::three ? Label12 : Label4)->setText(status);
  }
  // Listeners find the flags, buttons and status text already final, and are called before any
  // failure message.
  emit run_ended();
  if (!ok) {
    if (cancelled) {
      prompts_.message(this, "Simulation cancelled. No output grid file was replaced.");
    } else {
      prompts_.message(this, "Simulation stopped by an error; no output grid file was "
                             "replaced.\n\n" + error);
    }
  }
  // Comes last so that the messages above still have their parent window open. The base class is
  // called with the result that was asked for during the run.
  if (pending_result_) QDialog::done(*pending_result_);
}

void TForm4::done(int result) {
  // Closing during the run (the close box, Escape) cancels it; the window
  // closes when the run has stopped, with nothing replaced.
  if (running_) {
    // Rejected is 0, so the optional itself, not its value, tells whether a close is waiting. A
    // later attempt replaces the stored result.
    pending_result_ = result;
    cancel_run();
    return;
  }
  QDialog::done(result);
}

// Only raises the flag and returns at once. The worker sees it when the run next asks
// callbacks.cancelled, and the window changes when on_finished arrives.
void TForm4::cancel_run() { cancel_ = true; }

std::optional<std::string> TForm4::mySave_dialog(const std::string& title,
                                                 const std::string& filter,
                                                 const std::string& extension,
                                                 int filter_index) {
  return ask_save_file(prompts_, this, {title, filter, extension, filter_index});
}

// May be used during a run, and then saves the lines received so far. Writing happens on the
// window's thread, so no queued line can change the list in the middle of the loop.
void TForm4::Button2Click() {
  const auto name = mySave_dialog("Writing simulation output file",
                                  "file simulation output (*.txt)|*.txt", "txt", 1);
  if (!name) return;
  try {
    AtomicFile file(*name);
    for (const std::string& line : lines_) {
      file.write(line);
      file.write("\r\n");
    }
    // Reached only after every line was written; an Error on the way skips the commit and is
    // reported instead.
    file.commit();
  } catch (const Error& e) {
    prompts_.message(this, std::string("Simulation output file NOT saved:\n") + e.what());
    return;
  }
  prompts_.message(this, "Simulation output file saved in File.." + *name);
}

}  // namespace talven
