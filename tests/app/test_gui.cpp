// The desktop program's forms driven through scripted prompts under the
// offscreen platform: options, files, run, monitor and view maps.
#include <unistd.h>

#include <QApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTest>
#include <QTextBlock>
#include <QTextBrowser>
#include <QProgressBar>
#include <QScrollBar>
#include <QDir>

#include <filesystem>
#include <memory>
#include <sstream>

#include "app/app_state.h"
#include "app/form_input_files.h"
#include "app/form_options.h"
#include "app/form_simulation_monitor.h"
#include "app/form_view_graphs.h"
#include "app/gui_main.h"
#include "app/mainform.h"
#include "build_config.h"
#include "cli/cli.h"
#include "data/grid_io.h"
#include "data/param_grid.h"
#include "data/paths.h"
#include "data/raster_sink.h"
#include "data/table_io.h"
#include "app/help_window.h"
#include "gui_support.h"
#include "test_support.h"

namespace talven::test {

namespace {

// Works the forms by clicking their widgets, while file choosers, messages and program launches go
// to recording doubles, then compares the shared AppState, the recorded messages and the files on
// disk. Typically a test queues a lambda, clicks a main window button, and the lambda receives the
// dialog opened by that click, sets its controls and returns its result. Answers and scripts are
// consumed in order, so they must be queued before the click that needs them. The test classes run
// one after another in one process and share its working directory, so tests that change it hold a
// guard.
std::string demo(const std::string& name) { return source_path("examples/demo/" + name); }

// A small catchment of 3 x 4 cells, two land units, one no-data cell.
struct SmallInputs {
  // Owns the directory that the five names below point into. Tests also put converted maps,
  // outputs and logs here.
  TempDir dir;
  std::string lus, table, ddn, slope, bad_lus;
  SmallInputs() {
    // One header for the three good maps, so their shapes agree. A cell of side 10 covers 100
    // square metres, or 0.01 ha, and 11 of the 12 cells hold data, which gives the 0.11 ha that
    // progress_and_summary expects.
    const std::string header =
        "ncols 4\nnrows 3\nxllcorner 0\nyllcorner 0\ncellsize 10\nNODATA_value -9999\n";
    // The codes are record positions in the table: 1 takes its first record and 2 its second. The
    // no-data cell is row 3, column 1 in the three good maps.
    lus = dir.write("lus.grd", header + "1 1 2 2\n1 1 2 2\n-9999 1 2 2\n");
    ddn = dir.write("ddn.grd", header + "50 40 30 20\n45 35 25 15\n-9999 30 20 10\n");
    slope = dir.write("slope.grd", header + "0.5 0.6 0.7 0.8\n0.5 0.6 0.7 0.8\n-9999 0.6 0.7 0.8\n");
    // Blanks separate the values, whatever the extension says. create_grid_file relies on the
    // third value of each record: 28 for code 1 and 26 for code 2.
    table = dir.write("table.csv",
                      "5 10 28 34 0.1 0.4 0.8 1.5 17 19 0.2 0.9 2 3 10 2 20\n"
                      "2 6 26 32 0.2 0.5 0.5 1.2 16 18 0.3 1.1 2.5 2.5 15 1.5 30\n");
    // Broken in two ways: the header promises three rows but two follow, and row 2 has an x in
    // column 3 where a code belongs.
    bad_lus = dir.write("bad.grd", header + "1 1 2 2\n1 1 x 2\n");
  }
};

// Restores the process's working directory at the end of a test.
struct KeepCwd {
  // Read when the guard is constructed, so the guard has to be declared before the test changes
  // directory itself or confirms OPTIONS, which enters the chosen directory.
  std::string saved = current_directory();
  // Runs on early exits too: a failed QCOMPARE or QVERIFY leaves the test function at once, and
  // the next test must still start in the old directory.
  ~KeepCwd() {
    if (::chdir(saved.c_str()) != 0) {
    }
  }
};

// Finds the panel by its type and the button by its caption. The dialog must own a ButtonPanel,
// and the caption must match exactly, including the mnemonic sign: "&OK" and "&Close", but plain
// "Cancel".
QPushButton* panel(QDialog& dialog, const char* caption) {
  auto* buttons = dialog.findChild<ButtonPanel*>();
  return buttons->button(QString::fromLatin1(caption));
}

// The click runs the dialog's handlers before it returns, so result() is already the final value.
// Scripts pass it on as their own return value.
int click_ok(QDialog& dialog) {
  panel(dialog, "&OK")->click();
  return dialog.result();
}

// Plays the monitor: shows it, waits for the run's end, closes it with OK.
int play_monitor(QDialog& dialog) {
  // A cast to a reference throws std::bad_cast when some other dialog arrives, so a script that is
  // out of step with the clicks fails here instead of working the wrong form.
  auto& monitor = dynamic_cast<TForm4&>(dialog);
  // Showing the window is what starts the run; nothing else here does.
  monitor.show();
  // On a timeout the script returns -1, which is neither Rejected (0) nor Accepted (1).
  if (!wait_until([&] { return monitor.run_finished(); })) return -1;
  return click_ok(monitor);
}

// The four output names in a directory.
void outputs_in(AppState& state, const std::string& dir) {
  // For tests that fill the state directly and skip LOAD FILES, where these names are otherwise
  // proposed. RUN SIMULATION refuses to start while they are unnamed.
  state.psi_file_name = join_path(dir, "psi.grd");
  state.sdrl_file_name = join_path(dir, "sdrl.grd");
  state.ssy_file_name = join_path(dir, "ssy.grd");
  state.idl_file_name = join_path(dir, "idl.grd");
}

// A grid written as a GeoTIFF (Float32), for loading through GDAL.
template <class T>
std::string write_geotiff(const Grid<T>& grid, const std::string& path) {
  auto sink = RasterSink::create(path, RasterFormat::gtiff, grid.header, GeoReference{});
  // The sink takes doubles, so the integer codes of a LUS grid are widened first; small whole
  // numbers lose nothing by it.
  std::vector<double> values(grid.cells.begin(), grid.cells.end());
  // Rows count from 1, and the whole grid goes out in one call: for the small map, 3 rows of 4
  // columns, 12 values.
  sink->write_rows(1, grid.header.nrows, values.data());
  // The commit has to come before the path is handed back, because callers open the file at once.
  sink->commit();
  return path;
}

// The patterns of the first Qt name filter of a bar-separated filter.
QStringList first_patterns(const std::string& filter) {
  // The Qt form joins its filters with ";;", so the part before the first one is the filter that a
  // chooser starts with.
  const QString first = QString::fromStdString(qt_name_filters(filter)).split(";;").front();
  // Searched from the end, so that a bracket earlier in the caption does no harm. In "Paramters
  // table (*.CSV *.csv)" the bracket is at 16 of 29 characters; mid(17, 11) then gives "*.CSV
  // *.csv", without either bracket.
  const qsizetype open = first.lastIndexOf('(');
  return first.mid(open + 1, first.size() - open - 2).split(' ', Qt::SkipEmptyParts);
}

// Names of the entries of a directory, sorted, separated by blanks.
std::string listing_of(const std::string& dir) {
  // Folders are listed along with files, so a stray subfolder shows up too. Hidden entries are not
  // asked for, and an empty directory gives an empty string.
  QStringList names =
      QDir(QString::fromStdString(dir)).entryList(QDir::AllEntries | QDir::NoDotAndDotDot);
  // Sorts case-sensitively, which fixes the order that the expected strings are written in.
  names.sort();
  return names.join(' ').toStdString();
}

// A main window with everything it talks to, built anew for each test row so that no setting or
// message carries over. The window is declared last and therefore destroyed first, while the
// state, prompts and launcher it was given still exist.
struct World {
  AppState state;
  ScriptedPrompts prompts;
  RecordingLauncher launcher;
  DialogScript script;
  std::unique_ptr<TForm1> main;
  World() {
    // A fixed seed makes runs repeatable; level2_run_matches_command_line passes the same number
    // to the command line.
    state.seed = 5489;
    main = std::make_unique<TForm1>(state, prompts, launcher);
    // Set before any click, so that the dialogs opened by the main window reach the queued
    // scripts.
    main->set_dialog_runner(script.runner());
  }
  // OPTIONS with the given level item (0..2) and generator item, confirmed.
  void options(int level_item, int generator_item, const std::string& dir) {
    // Items count from 0 but the state counts levels and generators from 1: options(1, 0, dir)
    // picks level II and the Tanizaki generator, stored as 2 and 1. The lambda copies its
    // arguments, so it does not depend on their lifetime while it is queued.
    script.scripts.push_back([=](QDialog& d) {
      auto& f = dynamic_cast<TForm2&>(d);
      f.RadioGroup1->item(level_item)->setChecked(true);
      f.RadioGroup3->item(generator_item)->setChecked(true);
      f.Edit1->setText(QString::fromStdString(dir));
      return click_ok(f);
    });
    // The script runs inside this click, so the caller can check the state as soon as options()
    // returns.
    main->BitBtn7->click();
  }
};

}  // namespace

// Opens OPTIONS through the main window and checks what reaches the state for each way of leaving
// it. By Qt Test's convention a slot ending in _data fills a table, and the slot of the same name
// without the ending runs once per row.
class OptionsTest : public QObject {
  Q_OBJECT
 private slots:
  void confirm_takes_settings_data() {
    QTest::addColumn<int>("level_item");
    QTest::addColumn<int>("terminal_item");
    QTest::addColumn<int>("generator_item");
    QTest::addColumn<bool>("touch");
    // With touch false the three items are not used: the test then expects the dialog's own
    // defaults, level 3, terminal 1 and generator 1. The next row has the same numbers but really
    // selects them.
    QTest::newRow("untouched: designed defaults") << 0 << 0 << 0 << false;
    QTest::newRow("level I, x11, Tanizaki") << 0 << 0 << 0 << true;
    QTest::newRow("level II, wxt, GSL") << 1 << 1 << 1 << true;
    QTest::newRow("level III, x11, GSL") << 2 << 0 << 1 << true;
  }
  void confirm_takes_settings() {
    QFETCH(int, level_item);
    QFETCH(int, terminal_item);
    QFETCH(int, generator_item);
    QFETCH(bool, touch);
    KeepCwd keep;
    TempDir dir;
    World w;
    w.state.simulation_level = 1;  // the dialog never opens on the current settings
    // Recorded in the script and verified after the click, because QVERIFY returns nothing and
    // cannot stand in a lambda that returns int. Starting from false also makes the test fail if
    // the dialog never opens.
    bool opened_on_defaults = false;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm2&>(d);
      // Item 2 is level III although the state says level 1. The directory is compared here,
      // before the script types a new one.
      opened_on_defaults = f.RadioGroup1->item_index() == 2 &&
                           f.RadioGroup2->item_index() == 1 &&
                           f.RadioGroup3->item_index() == 0 &&
                           f.Edit1->text().toStdString() == w.state.data_dir &&
                           f.SpinEdit1->value() == 200;
      if (touch) {
        f.RadioGroup1->item(level_item)->setChecked(true);
        f.RadioGroup2->item(terminal_item)->setChecked(true);
        f.RadioGroup3->item(generator_item)->setChecked(true);
      }
      f.SpinEdit1->setValue(500);  // not taken without "Change"
      f.Edit1->setText(QString::fromStdString(dir.path()));
      return click_ok(f);
    });
    w.main->BitBtn7->click();
    QVERIFY(opened_on_defaults);
    // A selected item 0 is stored as level 1, while an untouched dialog yields 3. The terminal two
    // lines on is stored as its item number without the added 1.
    QCOMPARE(w.state.simulation_level, touch ? level_item + 1 : 3);
    QCOMPARE(w.state.plot_terminal, touch ? terminal_item : 1);
    QCOMPARE(w.state.generator_choice, touch ? generator_item + 1 : 1);
    // The 500 typed in the script must not arrive: OK leaves the sample count at 200.
    QCOMPARE(w.state.pixel_samples, 200);
    QCOMPARE(w.state.data_dir, dir.path());
    // The system reports the working directory with symbolic links resolved, so the expected path
    // is resolved too; otherwise a temporary folder reached through a link would fail the
    // comparison.
    QCOMPARE(current_directory(), std::filesystem::canonical(dir.path()).string());
    QCOMPARE(w.prompts.messages, std::vector<std::string>{"Data Directory activated: " + dir.path()});
  }

  // However the directory is typed, it is kept absolute and without a
  // trailing '/', so the outputs, the plot files and a whole run land in it.
  void data_directory_is_kept_absolute_data() {
    QTest::addColumn<QString>("typed");  // relative to the scratch directory; "@" its path
    QTest::newRow("relative") << "sub";
    QTest::newRow("relative, trailing slash") << "sub/";
    QTest::newRow("relative, dots") << "./sub/../sub";
    QTest::newRow("absolute, trailing slashes") << "@/sub//";
  }
  void data_directory_is_kept_absolute() {
    QFETCH(QString, typed);
    KeepCwd keep;
    SmallInputs in;
    TempDir scratch;
    const std::string sub = scratch.file("sub");
    // The folder has to exist before OK, because a directory that cannot be entered is not taken.
    std::filesystem::create_directory(sub);
    // The relative rows are resolved against the working directory, so it must be the scratch
    // folder by the time OPTIONS is confirmed.
    QVERIFY(::chdir(scratch.path().c_str()) == 0);
    World w;
    std::string text = typed.toStdString();
    // The scratch path is not known when the table is filled, so "@" marks its place: "@/sub//"
    // becomes the scratch path followed by "/sub//".
    if (text[0] == '@') text = scratch.path() + text.substr(1);
    w.options(0, 0, text);
    QCOMPARE(w.state.data_dir, sub);
    QCOMPARE(current_directory(), sub);
    QCOMPARE(w.prompts.messages.back(), "Data Directory activated: " + sub);

    // Answers are taken in click order: the map for Button1, then the table for Button2.
    w.prompts.open_answers = {in.lus, in.table};
    QStringList outputs;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      f.Button1->click();
      f.Button2->click();
      // The first and the last of the four proposed output names. They show that the proposals are
      // built from the cleaned directory and not from the text as typed.
      outputs << f.Edit4->text() << f.Edit7->text();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    QCOMPARE(outputs, (QStringList{QString::fromStdString(sub + "/psi.grd"),
                                   QString::fromStdString(sub + "/idl.grd")}));

    // The monitor's script goes in after the files dialog has used its own, so the queue holds one
    // script when RUN SIMULATION is clicked.
    w.script.scripts.push_back(play_monitor);
    w.main->BitBtn2->click();
    QCOMPARE(w.prompts.messages.back(),
             std::string("OUTPUT GRIDS GENERATED .. PRESS VIEW MAPS for RESULTS"));
    w.script.scripts.push_back([](QDialog& d) {
      dynamic_cast<TForm5&>(d).Button1->click();  // the LUS map
      return click_ok(d);
    });
    w.main->BitBtn3->click();
    QCOMPARE(w.launcher.calls.size(), std::size_t{1});
    // The working directory moved from scratch to sub on OK. A relative name resolved against the
    // old one would leave a second entry here.
    QCOMPARE(listing_of(scratch.path()), std::string("sub"));
    // The four grids of the run and the two files of the plot, in sorted order. The exact list
    // also catches a leftover temporary file.
    QCOMPARE(listing_of(sub),
             std::string("idl.grd matrixplot.tmp output.gnuplot.plt psi.grd sdrl.grd ssy.grd"));
  }

  void closing_without_ok_takes_nothing_data() {
    QTest::addColumn<QString>("button");
    QTest::newRow("Cancel") << "Cancel";
    QTest::newRow("Close") << "&Close";
  }
  void closing_without_ok_takes_nothing() {
    QFETCH(QString, button);
    World w;
    const std::string before = w.state.data_dir;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm2&>(d);
      // Item 0 would be stored as level 1, so if the dialog wrongly took its settings the level
      // would no longer be 0.
      f.RadioGroup1->item(0)->setChecked(true);
      f.Edit1->setText(QStringLiteral("/elsewhere"));
      panel(f, button.toLatin1().constData())->click();
      return f.result();
    });
    w.main->BitBtn7->click();
    // Level and generator 0 mean that nothing has been chosen yet, the state of a World whose
    // OPTIONS was never confirmed.
    QCOMPARE(w.state.simulation_level, 0);
    QCOMPARE(w.state.generator_choice, 0);
    QCOMPARE(w.state.data_dir, before);
    QVERIFY(w.prompts.messages.empty());
  }

  // A directory that cannot be entered is reported, not announced as active.
  void missing_directory_is_not_activated() {
    KeepCwd keep;
    World w;
    const std::string before = w.state.data_dir;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm2&>(d);
      f.Edit1->setText(QStringLiteral("/no/such/talven/dir"));
      return click_ok(f);
    });
    w.main->BitBtn7->click();
    QCOMPARE(w.state.data_dir, before);
    // The refusal concerns the directory alone: the level is taken all the same, here the dialog's
    // default of III.
    QCOMPARE(w.state.simulation_level, 3);
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    // Compared up to the opening bracket; the cause that follows it is left open.
    QVERIFY(w.prompts.messages[0].rfind("Data Directory NOT activated: /no/such/talven/dir (", 0) == 0);
  }

  void change_button_data() {
    QTest::addColumn<int>("answer");  // 0 cancel, 1 existing dir, 2 new dir, 3 new dir in missing parent
    QTest::addColumn<QString>("message");
    QTest::newRow("cancelled") << 0 << "Data directory not changed !";
    QTest::newRow("existing") << 1 << "";
    QTest::newRow("new") << 2 << "New data directory created: ";
    QTest::newRow("cannot create") << 3 << "New data directory NOT created: ";
  }
  void change_button() {
    QFETCH(int, answer);
    QFETCH(QString, message);
    TempDir dir;
    // The new folder "fresh" has an existing parent. For "a/b" the parent "a" does not exist, and
    // the dialog is expected to fail instead of creating both levels.
    const std::string chosen = answer == 1 ? dir.path()
                               : answer == 2 ? dir.file("fresh")
                                             : dir.file("a/b");
    World w;
    // With no answer queued the chooser counts as cancelled, which is what row 0 needs.
    if (answer != 0) w.prompts.directory_answers.push_back(chosen);
    const std::string before = w.state.data_dir;
    QString edit_after;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm2&>(d);
      // Set before Button1 is clicked, because that click is what stores the count. The Cancel
      // further down does not undo it.
      f.SpinEdit1->setValue(750);
      f.Button1->click();
      edit_after = f.Edit1->text();
      panel(f, "Cancel")->click();
      return f.result();
    });
    w.main->BitBtn7->click();
    QCOMPARE(w.state.pixel_samples, 750);  // stored whatever the outcome
    QCOMPARE(w.state.data_dir, before);    // only OK takes the directory
    // The edit box shows the chosen name even when the folder could not be created; after a
    // cancelled chooser it keeps the old one.
    QCOMPARE(edit_after.toStdString(), answer == 0 ? before : chosen);
    if (message.isEmpty()) {
      QVERIFY(w.prompts.messages.empty());
    } else {
      QCOMPARE(w.prompts.messages.size(), std::size_t{1});
      QVERIFY(w.prompts.messages[0].rfind(message.toStdString(), 0) == 0);
    }
    if (answer == 2) QVERIFY(std::filesystem::is_directory(chosen));
  }
};

// Opens LOAD FILES through the main window. Buttons 1, 2, 3 and 8 load the LUS map, the table, the
// Ddn map and the slope map; buttons 4 to 7 name the PSI, SDRL, SSY and IDL outputs. Edit boxes
// carry the number of their button.
class FilesTest : public QObject {
  Q_OBJECT
 private slots:
  void load_everything_and_confirm() {
    SmallInputs in;
    World w;
    // Level III is the one level at which both the Ddn and the slope button accept a map.
    w.state.simulation_level = 3;
    // The blanks and the line end around the first name must be gone from both the edit box and
    // the state.
    w.prompts.open_answers = {"  " + in.lus + "\n", in.table, in.ddn, in.slope};
    QStringList edits;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      // Read before anything is clicked, so these are the names the dialog proposes by itself.
      for (QLineEdit* e : {f.Edit4, f.Edit5, f.Edit6, f.Edit7}) edits << e->text();
      f.Button1->click();
      f.Button2->click();
      f.Button3->click();
      f.Button8->click();
      for (QLineEdit* e : {f.Edit1, f.Edit2, f.Edit3, f.Edit8}) edits << e->text();
      // Typed after the boxes were read, so it is absent from the list below. OK has to carry it
      // into the state, while the other three outputs keep their proposals.
      f.Edit5->setText(QStringLiteral("/typed/sdrl.grd"));
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    const std::string& d = w.state.data_dir;
    QCOMPARE(edits, (QStringList{QString::fromStdString(d + "/psi.grd"),
                                 QString::fromStdString(d + "/sdrl.grd"),
                                 QString::fromStdString(d + "/ssy.grd"),
                                 QString::fromStdString(d + "/idl.grd"),
                                 QString::fromStdString(in.lus), QString::fromStdString(in.table),
                                 QString::fromStdString(in.ddn), QString::fromStdString(in.slope)}));
    QCOMPARE(w.prompts.messages,
             (std::vector<std::string>{"LUS GRID file  Loaded..", "LUS UNIT Parameters table Loaded..",
                                       "Dw GRID file  Loaded..", "Slope GRID file  Loaded..",
                                       "INPUT DATA FILES LOADED !!"}));
    QCOMPARE(w.state.lus_file_name, in.lus);  // trimmed
    QCOMPARE(w.state.lus_grid.ncols(), 4);
    QCOMPARE(w.state.land_unit_table.count, 2);
    // Cells are addressed by row and column from 1: at(1, 1) is the first value of the first row,
    // 50, and at(3, 4) the last value of the last row, 0.8.
    QCOMPARE(w.state.ddn_grid.at(1, 1), 50.0);
    QCOMPARE(w.state.slope_grid.at(3, 4), 0.8);
    QCOMPARE(w.state.sdrl_file_name, std::string("/typed/sdrl.grd"));
    QCOMPARE(w.state.idl_file_name, d + "/idl.grd");
    // The requests carry the titles, filters and extensions of each button.
    QCOMPARE(w.prompts.requests[1].title, std::string("LOADING LUS UNIT Parameters table"));
    QCOMPARE(w.prompts.requests[1].filter,
             std::string("Paramters table (*.CSV)|*.CSV|anyfile |*.*"));
    QCOMPARE(w.prompts.requests[2].default_extension, std::string("grd"));
  }

  void cancelled_choosers_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("message");
    // The four load buttons share one message, and the four output buttons in the next loop share
    // another.
    for (int b : {1, 2, 3, 8}) {
      QTest::addRow("LOAD %d", b) << b << "Cancelled  file loading";
    }
    for (int b : {4, 5, 6, 7}) {
      QTest::addRow("Change %d", b) << b << "Cacelled file creation";
    }
  }
  void cancelled_choosers() {
    QFETCH(int, button);
    QFETCH(QString, message);
    World w;
    w.state.simulation_level = 3;
    QString edit_text;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      // The empty first slot lets the button number from the table serve directly as the index,
      // here and in the list of edit boxes.
      QPushButton* buttons[] = {nullptr,    f.Button1, f.Button2, f.Button3, f.Button4,
                                f.Button5, f.Button6, f.Button7, f.Button8};
      QLineEdit* edits[] = {nullptr, f.Edit1, f.Edit2, f.Edit3, f.Edit4,
                            f.Edit5, f.Edit6, f.Edit7, f.Edit8};
      const QString before = edits[button]->text();
      buttons[button]->click();
      edit_text = edits[button]->text() == before ? QStringLiteral("unchanged") : QString();
      panel(f, "Cancel")->click();
      return f.result();
    });
    w.main->BitBtn1->click();
    QCOMPARE(edit_text, QStringLiteral("unchanged"));
    // Two messages are due: one from the cancelled chooser, and one for the dialog itself being
    // closed with Cancel.
    QCOMPARE(w.prompts.messages,
             (std::vector<std::string>{message.toStdString(),
                                       "LOADING INPUT DATA FILES ABORTED...!!"}));
    QVERIFY(w.state.lus_grid.empty() && w.state.land_unit_table.count == 0);
    // The proposed output names are in the state even though the dialog was cancelled.
    QCOMPARE(w.state.psi_file_name, w.state.data_dir + "/psi.grd");
  }

  void level_refusals_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("message");
    const QString ddn = "Dw GRID file NOT Loaded.. please change at simulation level II or III";
    const QString slope =
        "Slope Gradient GRID file NOT Loaded.. please change at simulation level III";
    QTest::newRow("Ddn, no level") << 3 << 0 << ddn;
    QTest::newRow("Ddn, level I") << 3 << 1 << ddn;
    QTest::newRow("slope, level I") << 8 << 1 << slope;
    QTest::newRow("slope, level II") << 8 << 2 << slope;
  }
  void level_refusals() {
    QFETCH(int, button);
    QFETCH(int, level);
    QFETCH(QString, message);
    SmallInputs in;
    World w;
    w.state.simulation_level = level;
    // A good map is on offer, so the level is the one thing that can keep the edit box and the
    // grid empty.
    w.prompts.open_answers = {button == 3 ? in.ddn : in.slope};
    QString edit;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      (button == 3 ? f.Button3 : f.Button8)->click();
      edit = (button == 3 ? f.Edit3 : f.Edit8)->text();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    // Only the first message is compared, as confirming the dialog may add one of its own.
    QCOMPARE(w.prompts.messages.front(), message.toStdString());
    QVERIFY(edit.isEmpty());
    QVERIFY(w.state.ddn_grid.empty() && w.state.slope_grid.empty());
  }

  // A file that fails to read changes nothing: grid, name and edit box stay.
  void failed_load_changes_nothing() {
    SmallInputs in;
    World w;
    // Level 0 is enough here because the LUS map and the table load at any level. The first answer
    // succeeds and the next two fail.
    w.prompts.open_answers = {in.lus, in.bad_lus, in.bad_lus};
    QString edit;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      f.Button1->click();
      f.Button1->click();
      f.Button2->click();  // the same broken file as a table
      edit = f.Edit1->text();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    QCOMPARE(edit.toStdString(), in.lus);
    QCOMPARE(w.state.lus_file_name, in.lus);
    // Row 2, column 3 is where the broken file has its x. The 2 from the first load shows that the
    // failed read did not touch the grid.
    QCOMPARE(w.state.lus_grid.at(2, 3), 2);
    QCOMPARE(w.state.land_unit_table.count, 0);
    QVERIFY(w.state.table_file_name.empty());
    // One message for the good load, two for the failures and one for OK.
    QCOMPARE(w.prompts.messages.size(), std::size_t{4});
    QVERIFY(w.prompts.messages[1].rfind("LUS GRID file NOT loaded:\n", 0) == 0);
    QVERIFY(w.prompts.messages[1].find(in.bad_lus) != std::string::npos);
    QVERIFY(w.prompts.messages[2].rfind("LUS UNIT Parameters table NOT loaded:\n", 0) == 0);
  }

  // The grid choosers show the demo maps (.asc) and the rasters the readers
  // take; the output choosers ESRI ASCII names. The captions stay.
  void grid_filters_show_every_readable_map_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QStringList>("shown");
    QTest::addColumn<QStringList>("hidden");
    const QStringList maps{"lus.asc", "ddn.asc", "slope.asc", "a.grd", "a.tif", "a.tiff",
                           "a.vrt", "a.img", "a.nc"};
    // The table stands for files that must stay hidden from a chooser of maps.
    for (int b : {1, 3, 8}) QTest::addRow("LOAD %d", b) << b << maps << QStringList{"table.csv"};
    // The upper-case name is there because the same file may come with either spelling of the
    // extension.
    QTest::newRow("table") << 2 << QStringList{"table.csv", "T.CSV"} << QStringList{"lus.asc"};
    for (int b : {4, 7}) {
      QTest::addRow("Change %d", b) << b << QStringList{"psi.grd", "psi.asc"}
                                    << QStringList{"psi.tif"};
    }
  }
  void grid_filters_show_every_readable_map() {
    QFETCH(int, button);
    QFETCH(QStringList, shown);
    QFETCH(QStringList, hidden);
    World w;
    w.state.simulation_level = 3;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      QPushButton* buttons[] = {nullptr,    f.Button1, f.Button2, f.Button3, f.Button4,
                                f.Button5, f.Button6, f.Button7, f.Button8};
      // No answer is queued, so the chooser is cancelled, but its request with the filter is
      // recorded and can be examined.
      buttons[button]->click();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    QCOMPARE(w.prompts.requests.size(), std::size_t{1});
    const std::string& filter = w.prompts.requests[0].filter;
    const QStringList patterns = first_patterns(filter);
    for (const QString& name : shown) QVERIFY2(QDir::match(patterns, name), qPrintable(name));
    for (const QString& name : hidden) QVERIFY2(!QDir::match(patterns, name), qPrintable(name));
    // The caption in front of the first bar is compared as it stands, although the patterns behind
    // it go well beyond the extension it names.
    QVERIFY(filter.rfind(button == 2 ? "Paramters table (*.CSV)|" : "Paramters table (*.grd)|",
                         0) == 0);
    QVERIFY(filter.find("|anyfile |*.*") != std::string::npos);
    if (button == 1) {
      // The demo folder is not empty under the first filter.
      const QStringList listed = QDir(QString::fromStdString(source_path("examples/demo")))
                                     .entryList(patterns, QDir::Files, QDir::Name);
      // The folder also holds table.csv, which the patterns must leave out.
      QCOMPARE(listed, (QStringList{"ddn.asc", "dem.asc", "lus.asc", "slope.asc"}));
    }
  }

  // Maps in any raster format load through the readers of the command line,
  // within the workspace's 4000 x 4000.
  void rasters_in_any_format_data() {
    QTest::addColumn<int>("button");
    QTest::addColumn<QString>("file");  // tif: the small map as a GeoTIFF; big: 4001 columns
    QTest::addColumn<QString>("message");
    QTest::newRow("LUS GeoTIFF") << 1 << "tif" << "LUS GRID file  Loaded..";
    QTest::newRow("Ddn GeoTIFF") << 3 << "tif" << "Dw GRID file  Loaded..";
    QTest::newRow("slope GeoTIFF") << 8 << "tif" << "Slope GRID file  Loaded..";
    QTest::newRow("LUS beyond 4000 columns") << 1 << "big" << "LUS GRID file NOT loaded:\n";
    QTest::newRow("slope beyond 4000 columns") << 8 << "big" << "Slope GRID file NOT loaded:\n";
  }
  void rasters_in_any_format() {
    QFETCH(int, button);
    QFETCH(QString, file);
    QFETCH(QString, message);
    SmallInputs in;
    World w;
    w.state.simulation_level = 3;
    const std::string source = button == 1 ? in.lus : button == 3 ? in.ddn : in.slope;
    std::string path;
    if (file == "tif") {
      // The LUS map is read as integers and the other two as reals, matching the grid types of the
      // state.
      path = button == 1 ? write_geotiff(read_integer_grid(source), in.dir.file("map.tif"))
                         : write_geotiff(read_real_grid(source), in.dir.file("map.tif"));
    } else {
      // The single row is 8002 blanks without any number. An answer that names the 4000 limit
      // therefore shows that the size is judged from the header, before missing values could be
      // reported.
      path = in.dir.write("big.asc", "ncols 4001\nnrows 1\nxllcorner 0\nyllcorner 0\n"
                                     "cellsize 10\n" + std::string(4001 * 2, ' ') + "\n");
    }
    w.prompts.open_answers = {path};
    QString edit;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      (button == 1 ? f.Button1 : button == 3 ? f.Button3 : f.Button8)->click();
      edit = (button == 1 ? f.Edit1 : button == 3 ? f.Edit3 : f.Edit8)->text();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    // The load message comes first; OK may add another after it.
    const std::string& said = w.prompts.messages.front();
    QVERIFY2(said.rfind(message.toStdString(), 0) == 0, said.c_str());
    if (file == "tif") {
      QCOMPARE(edit.toStdString(), path);
      if (button == 1) QCOMPARE(w.state.lus_grid.cells, read_integer_grid(in.lus).cells);
      // The Ddn values are whole numbers such as 50 and 45, which Float32 holds exactly, so the
      // cells can be compared one for one.
      if (button == 3) QCOMPARE(w.state.ddn_grid.cells, read_real_grid(in.ddn).cells);
      // Values such as 0.6 change slightly when stored as Float32, so only the number of cells is
      // compared: 3 rows of 4 columns make 12.
      if (button == 8) QCOMPARE(w.state.slope_grid.cells.size(), std::size_t{12});
    } else {
      QVERIFY2(said.find(path) != std::string::npos, said.c_str());
      QVERIFY2(said.find("4000") != std::string::npos, said.c_str());
      QVERIFY(edit.isEmpty());
      QVERIFY(w.state.lus_grid.empty() && w.state.slope_grid.empty());
    }
  }

  void change_buttons_store_names() {
    World w;
    // In the order of buttons 4 to 7: PSI, SDRL, SSY, IDL.
    w.prompts.save_answers = {"/out/p.grd", "/out/s.grd", "/out/y.grd", "/out/i.grd"};
    QStringList edits;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      for (QPushButton* b : {f.Button4, f.Button5, f.Button6, f.Button7}) b->click();
      for (QLineEdit* e : {f.Edit4, f.Edit5, f.Edit6, f.Edit7}) edits << e->text();
      panel(f, "&Close")->click();  // names stored by Change stay
      return f.result();
    });
    w.main->BitBtn1->click();
    QCOMPARE(edits, (QStringList{"/out/p.grd", "/out/s.grd", "/out/y.grd", "/out/i.grd"}));
    // The last line comes from leaving with Close, which counts as an abort although the four
    // names were stored as soon as their choosers returned.
    QCOMPARE(w.prompts.messages,
             (std::vector<std::string>{"oputput PSI grid file assigned..",
                                       "oputput SDRL grid file assigned..",
                                       "oputput SSY grid file assigned..",
                                       "oputput IDL grid file assigned..",
                                       "LOADING INPUT DATA FILES ABORTED...!!"}));
    QCOMPARE(w.state.psi_file_name, std::string("/out/p.grd"));
    QCOMPARE(w.state.idl_file_name, std::string("/out/i.grd"));
    QCOMPARE(w.prompts.requests[3].title, std::string("Assign Grid file for IDL values"));
    QCOMPARE(w.prompts.requests[3].filter_index, 1);
  }
};

// Checks what a run needs before it starts, how it ends and what it leaves on disk. Some tests go
// through RUN SIMULATION in the main window, which checks the inputs first; others build the
// monitor directly and hand it their own settings.
class RunTest : public QObject {
  Q_OBJECT
 private slots:
  // Runs that cannot succeed are refused with one message naming everything
  // missing; no monitor opens and nothing is written.
  void refused_runs_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<QString>("loaded");  // l lus, t table, d ddn, s slope, o output names
    QTest::addColumn<QStringList>("expected");
    // Four things are missing at once, and one message has to name them all, so that the user need
    // not try again for each.
    QTest::newRow("nothing done")
        << 0 << "" << QStringList{"no simulation level", "(LUS) grid", "parameter table",
                                  "output grid file names"};
    QTest::newRow("level II without Ddn") << 2 << "lto" << QStringList{"Ddn map"};
    QTest::newRow("level III without slope") << 3 << "ltdo" << QStringList{"Slope gradient"};
    QTest::newRow("level I without table") << 1 << "lo" << QStringList{"parameter table"};
    // The capital D loads a map of 1 row and 2 columns beside a LUS map of 3 rows and 4 columns:
    // present, but unusable.
    QTest::newRow("level II, Ddn of another shape") << 2 << "ltDo" << QStringList{"Ddn"};
  }
  void refused_runs() {
    QFETCH(int, level);
    QFETCH(QString, loaded);
    QFETCH(QStringList, expected);
    SmallInputs in;
    World w;
    w.state.simulation_level = level;
    w.state.generator_choice = level == 0 ? 0 : 1;
    if (loaded.contains('l')) w.state.lus_grid = read_integer_grid(in.lus);
    if (loaded.contains('t')) read_land_unit_table(in.table, w.state.land_unit_table);
    if (loaded.contains('d')) w.state.ddn_grid = read_real_grid(in.ddn);
    if (loaded.contains('D')) {
      w.state.ddn_grid = read_real_grid(
          in.dir.write("ddn2.grd", "ncols 2\nnrows 1\nxllcorner 0\nyllcorner 0\ncellsize 10\n1 2\n"));
      w.state.ddn_file_name = in.dir.file("ddn2.grd");
    }
    if (loaded.contains('o')) {
      w.state.psi_file_name = in.dir.file("psi.grd");
      w.state.sdrl_file_name = in.dir.file("sdrl.grd");
      w.state.ssy_file_name = in.dir.file("ssy.grd");
      w.state.idl_file_name = in.dir.file("idl.grd");
    }
    // Taken after the odd-shaped map was written, so any difference at the end comes from the
    // refused run.
    const std::string listing = in.dir.listing();
    w.main->BitBtn2->click();
    // No dialog was opened at all: the refusal comes before the monitor.
    QCOMPARE(w.script.shown, 0);
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    const std::string& text = w.prompts.messages[0];
    QVERIFY(text.rfind("SIMULATION NOT STARTED", 0) == 0);
    for (const QString& e : expected) {
      QVERIFY2(text.find(e.toStdString()) != std::string::npos, text.c_str());
    }
    QCOMPARE(in.dir.listing(), listing);
  }

  // An output that cannot be written stops RUN SIMULATION before anything
  // is simulated, naming the file, like a missing input.
  void unwritable_outputs_refuse_the_run_data() {
    QTest::addColumn<QString>("how");  // typed into Edit5, or chosen with Change (Button5)
    QTest::addColumn<QString>("name");  // under the scratch directory
    QTest::addColumn<QString>("cause");
    QTest::newRow("typed, missing folder") << "typed" << "none/sdrl.grd" << "does not exist";
    QTest::newRow("Change, missing folder") << "change" << "none/sdrl.grd" << "does not exist";
    QTest::newRow("typed, two missing levels") << "typed" << "a/b/sdrl.grd" << "does not exist";
    // SmallInputs has written table.csv, so the output's folder part names an ordinary file.
    QTest::newRow("typed, folder is a file")
        << "typed" << "table.csv/sdrl.grd" << "is not a folder";
    QTest::newRow("typed, a directory") << "typed" << "dir" << "it is a directory";
  }
  void unwritable_outputs_refuse_the_run() {
    QFETCH(QString, how);
    QFETCH(QString, name);
    QFETCH(QString, cause);
    SmallInputs in;
    std::filesystem::create_directory(in.dir.file("dir"));
    World w;
    w.state.simulation_level = 1;
    w.state.generator_choice = 1;
    // The proposed outputs are built from this directory, so the three that are not under test can
    // be written.
    w.state.data_dir = in.dir.path();
    const std::string bad = in.dir.file(name.toStdString());
    w.prompts.open_answers = {in.lus, in.table};
    if (how == "change") w.prompts.save_answers = {bad};
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      f.Button1->click();
      f.Button2->click();
      if (how == "change") {
        f.Button5->click();
      } else {
        f.Edit5->setText(QString::fromStdString(bad));
      }
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    // Listed after the files dialog and before the run, to be compared once the run has been
    // refused.
    const std::string listing = listing_of(in.dir.path());
    // The messages about loading are dropped, so the count below covers the refusal alone.
    w.prompts.messages.clear();
    w.main->BitBtn2->click();
    QCOMPARE(w.script.shown, 1);  // the files dialog only: no monitor
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    const std::string& text = w.prompts.messages[0];
    QVERIFY2(text.rfind("SIMULATION NOT STARTED", 0) == 0, text.c_str());
    // The message has one line per problem, made of a dash, the full path and the cause.
    QVERIFY2(text.find("- " + bad + ": ") != std::string::npos, text.c_str());
    QVERIFY2(text.find(cause.toStdString()) != std::string::npos, text.c_str());
    // The other three outputs are fine and not named.
    QVERIFY(text.find("psi.grd") == std::string::npos);
    // Testing whether the outputs can be written must not leave a file behind either.
    QCOMPARE(listing_of(in.dir.path()), listing);
  }

  // The close box during a run acts as Cancel; after a run the final
  // message follows what happened to the files, however the monitor closes.
  void closing_the_monitor_data() {
    QTest::addColumn<bool>("during");
    QTest::addColumn<bool>("close_box");
    QTest::addColumn<QString>("message");
    QTest::newRow("close box during the run") << true << true << "OUTPUT GRIDS ABORTED ..";
    QTest::newRow("close box after the run")
        << false << true << "OUTPUT GRIDS GENERATED .. PRESS VIEW MAPS for RESULTS";
    QTest::newRow("OK after the run")
        << false << false << "OUTPUT GRIDS GENERATED .. PRESS VIEW MAPS for RESULTS";
  }
  void closing_the_monitor() {
    QFETCH(bool, during);
    QFETCH(bool, close_box);
    QFETCH(QString, message);
    TempDir out;
    World w;
    // The demo catchment at level III is long enough to be closed mid-run.
    w.state.simulation_level = during ? 3 : 1;
    w.state.generator_choice = 1;
    w.state.pixel_samples = 10000;
    w.state.lus_grid = read_integer_grid(demo("lus.asc"));
    read_land_unit_table(demo("table.csv"), w.state.land_unit_table);
    w.state.ddn_grid = read_real_grid(demo("ddn.asc"));
    w.state.slope_grid = read_real_grid(demo("slope.asc"));
    outputs_in(w.state, out.path());
    // An existing output makes replacement visible: after a cancelled run it still reads "old",
    // after a finished one it holds a grid. The IDL file does not exist yet, which covers the
    // other case.
    write_file(w.state.psi_file_name, "old");
    bool closed_while_running = false;
    bool message_before_close = false;
    w.script.scripts.push_back([&](QDialog& d) {
      auto& monitor = dynamic_cast<TForm4&>(d);
      monitor.show();
      if (during) {
        // The close has to hit a run that has begun; before that there would be nothing to cancel.
        if (!wait_until([&] { return monitor.running(); })) return -1;
        monitor.close();  // the window's close box
        closed_while_running = monitor.isVisible();  // waits for the run to stop
        // The window hides itself once the run has stopped, without a second close.
        if (!wait_until([&] { return !monitor.isVisible(); })) return -1;
        // Read before the script returns to the main window, so a message found here came from the
        // monitor.
        message_before_close = !w.prompts.messages.empty();
        return monitor.result();
      }
      if (!wait_until([&] { return monitor.run_finished(); })) return -1;
      if (close_box) {
        monitor.close();
        return monitor.result();
      }
      return click_ok(monitor);
    });
    w.main->BitBtn2->click();
    QCOMPARE(w.prompts.messages.back(), message.toStdString());
    if (during) {
      QVERIFY(closed_while_running);
      QVERIFY(message_before_close);
      // The monitor's message is the first and the main window's "ABORTED" the last.
      QCOMPARE(w.prompts.messages.front(),
               std::string("Simulation cancelled. No output grid file was replaced."));
      QCOMPARE(read_file(w.state.psi_file_name), std::string("old"));
      QVERIFY(!file_exists(w.state.idl_file_name));
    } else {
      QCOMPARE(w.prompts.messages.size(), std::size_t{1});
      // The text now starts with a grid header, so the old content has been replaced.
      QVERIFY(read_file(w.state.psi_file_name).rfind("Ncols", 0) == 0);
      QVERIFY(file_exists(w.state.idl_file_name));
    }
  }

  // The bar counts land units at levels I and II and ends full after any
  // successful run; the summary row appears below the log.
  void progress_and_summary_data() {
    QTest::addColumn<int>("level");
    QTest::newRow("level I") << 1;
    QTest::newRow("level II") << 2;
    QTest::newRow("level III") << 3;
  }
  void progress_and_summary() {
    QFETCH(int, level);
    SmallInputs in;
    World w;
    w.state.lus_grid = read_integer_grid(in.lus);
    read_land_unit_table(in.table, w.state.land_unit_table);
    w.state.ddn_grid = read_real_grid(in.ddn);
    w.state.slope_grid = read_real_grid(in.slope);
    outputs_in(w.state, in.dir.path());
    RunSettings settings;
    // The result is dereferenced directly, so the table may hold only valid levels, 1 to 3.
    settings.level = *level_from_number(level);
    settings.pixel_samples = 50;
    TForm4 monitor(w.state, w.prompts, settings);
    std::vector<int> values;
    // Connected before the window is shown, because showing it starts the run and the first steps
    // would otherwise be missed.
    connect(monitor.ProgressBar1, &QProgressBar::valueChanged, this,
            [&](int v) { values.push_back(v); });
    QCOMPARE(monitor.Summary1->text(), QString());
    monitor.show();
    QVERIFY(wait_until([&] { return monitor.run_finished(); }));
    QVERIFY(monitor.run_succeeded());
    QCOMPARE(monitor.ProgressBar1->value(), monitor.ProgressBar1->maximum());
    if (level == 3) {
      QCOMPARE(monitor.ProgressBar1->maximum(), 100);
      QCOMPARE(monitor.ProgressBar1->text(), QStringLiteral("100%"));
    } else {
      // The map has two land units, so the bar moves to 1 and then to 2. The full list also rules
      // out repeated or skipped steps.
      QCOMPARE(values, (std::vector<int>{1, 2}));
      QCOMPARE(monitor.ProgressBar1->text(), QStringLiteral("2 of 2 land units"));
    }
    // The summary of all 11 pixels with data, 0.01 ha each.
    const std::string& row = monitor.summary_row();
    // 12 cells less one without data are 11 pixels, and 11 times 0.01 ha is 0.11 ha.
    QVERIFY2(row.rfind("all,11,0.11,", 0) == 0, row.c_str());
    const QString shown = monitor.Summary1->text();
    QVERIFY2(shown.startsWith("All units: 11 pixels, 0.11 ha | PSI "), qPrintable(shown));
    // The label shows a readable extract, while the tooltip ends with the complete row on a line
    // of its own.
    QVERIFY(monitor.Summary1->toolTip().endsWith(QString::fromStdString("\n" + row)));
    // The log keeps its own lines only.
    QCOMPARE(monitor.Memo1->toPlainText().split('\n').size(), level == 3 ? 1 : 2);
  }

  // OPTIONS, LOAD FILES and RUN SIMULATION on the demo data give the grids
  // of the command line's run with the same seed.
  void level2_run_matches_command_line() {
    KeepCwd keep;
    TempDir gui_dir;
    TempDir cli_dir;
    World w;
    // Level II and generator 1, the same choice as "--level 2 --generator 1" in the command below.
    w.options(1, 0, gui_dir.path());
    w.prompts.open_answers = {demo("lus.asc"), demo("table.csv"), demo("ddn.asc")};
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      f.Button1->click();
      f.Button2->click();
      f.Button3->click();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    QStringList memo;
    std::string summary;
    w.script.scripts.push_back([&](QDialog& d) {
      // The log and the summary must be read inside the script, as the monitor no longer exists
      // once the click on RUN SIMULATION returns.
      const int result = play_monitor(d);
      memo = dynamic_cast<TForm4&>(d).Memo1->toPlainText().split('\n');
      summary = dynamic_cast<TForm4&>(d).summary_row();
      return result;
    });
    w.main->BitBtn2->click();
    QCOMPARE(w.prompts.messages.back(),
             std::string("OUTPUT GRIDS GENERATED .. PRESS VIEW MAPS for RESULTS"));
    // One log line is expected for each record of the table.
    QCOMPARE(memo.size(), qsizetype{w.state.land_unit_table.count});
    for (const QString& line : memo) QVERIFY(line.endsWith("#######\t\t#######"));
    QVERIFY(w.state.run_log.empty());  // destroyed when the monitor closed

    std::ostringstream out, err;
    const int code = cli::run({"run", "--level", "2", "--generator", "1", "--lus",
                               demo("lus.asc"), "--table", demo("table.csv"), "--ddn",
                               demo("ddn.asc"), "--seed", "5489", "--threads", "1", "--out-dir", cli_dir.path(),
                               "--quiet"},
                              out, err);
    QCOMPARE(code, 0);
    // The monitor's summary row is the "all" row of the command line's file.
    const std::string csv = read_file(cli_dir.file("summary.csv"));
    // The line break in the pattern ties it to the start of a row, so "all," inside another row
    // cannot match. Adding 1 then skips that break.
    const std::size_t all = csv.rfind("\nall,");
    QVERIFY(all != std::string::npos);
    // summary_row() has no line end, so one is added. Comparing with the rest of the file also
    // shows that this row is the last.
    QCOMPARE(summary + "\n", csv.substr(all + 1));
    for (const char* name : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd"}) {
      const std::string mine = read_file(gui_dir.file(name));
      // Checked first, since two empty texts would pass the comparison that follows.
      QVERIFY(!mine.empty());
      QVERIFY2(mine == read_file(cli_dir.file(name)), name);
    }
  }

  void monitor_saves_log_and_runs_once() {
    SmallInputs in;
    World w;
    w.state.simulation_level = 1;
    w.state.generator_choice = 1;
    w.state.lus_grid = read_integer_grid(in.lus);
    read_land_unit_table(in.table, w.state.land_unit_table);
    w.state.psi_file_name = in.dir.file("psi.grd");
    w.state.sdrl_file_name = in.dir.file("sdrl.grd");
    w.state.ssy_file_name = in.dir.file("ssy.grd");
    w.state.idl_file_name = in.dir.file("idl.grd");
    RunSettings settings;
    settings.level = Level::one;
    TForm4 monitor(w.state, w.prompts, settings);
    monitor.show();
    QVERIFY(wait_until([&] { return monitor.run_finished(); }));
    QVERIFY(monitor.run_succeeded());
    // Showing it again does not run again.
    monitor.hide();
    monitor.show();
    // Keeps the event loop going for 50 ms, so that a second run started by show() would have time
    // to add its lines.
    QTest::qWait(50);
    // Two land units gave two lines; a second run would have left more.
    QCOMPARE(monitor.Memo1->toPlainText().split('\n').size(), 2);
    QCOMPARE(monitor.Label4->text(),
             QStringLiteral("Simulation Completed !! .. NOW Pass to VIEW MAPS for Results..."));
    QCOMPARE(monitor.Label12->text(),
             QStringLiteral("Simulation Level III is not active .. Simulation Level I or II in process.."));

    // The first save gets a name and the second is cancelled, so one click tests each outcome.
    w.prompts.save_answers = {in.dir.file("log.txt"), std::nullopt};
    monitor.Button2->click();
    monitor.Button2->click();
    // The saved log ends its lines with a carriage return and a line feed, the last line included.
    const std::string expected = w.state.run_log[0] + "\r\n" + w.state.run_log[1] + "\r\n";
    QCOMPARE(read_file(in.dir.file("log.txt")), expected);
    QCOMPARE(w.prompts.messages,
             (std::vector<std::string>{"Simulation output file saved in File.." +
                                           in.dir.file("log.txt"),
                                       "Cacelled file creation"}));
    QCOMPARE(w.prompts.requests[0].title, std::string("Writing simulation output file"));
  }

  // A run stopped by an error or by Cancel replaces no output file, keeps
  // its lines and says why.
  void stopped_runs_replace_nothing_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("engine error") << false;
    QTest::newRow("cancelled") << true;
  }
  void stopped_runs_replace_nothing() {
    QFETCH(bool, cancel);
    SmallInputs in;
    World w;
    // The demo catchment at level III is long enough to be cancelled.
    w.state.lus_grid = read_integer_grid(cancel ? demo("lus.asc") : in.lus);
    read_land_unit_table(cancel ? demo("table.csv") : in.table, w.state.land_unit_table);
    w.state.ddn_grid = read_real_grid(cancel ? demo("ddn.asc") : in.ddn);
    w.state.slope_grid = read_real_grid(cancel ? demo("slope.asc") : in.slope);
    // The table has two records, so code 7 has no parameters and the engine has to stop. The
    // monitor is built directly here, without the main window's checks.
    if (!cancel) w.state.lus_grid.at(2, 2) = 7;  // no record backs code 7
    const std::string psi = in.dir.write("psi.grd", "old");
    w.state.psi_file_name = psi;
    w.state.sdrl_file_name = in.dir.file("sdrl.grd");
    w.state.ssy_file_name = in.dir.file("ssy.grd");
    w.state.idl_file_name = in.dir.file("idl.grd");
    RunSettings settings;
    settings.level = cancel ? Level::three : Level::one;
    settings.pixel_samples = 10000;
    TForm4 monitor(w.state, w.prompts, settings);
    monitor.show();
    if (cancel) {
      // Waits until the run is under way, so that reject() really cancels something.
      QVERIFY(wait_until([&] { return monitor.running(); }));
      monitor.reject();  // a close during the run cancels it and waits for its end
      QVERIFY(monitor.isVisible());
    }
    QVERIFY(wait_until([&] { return monitor.run_finished(); }));
    QVERIFY(!monitor.run_succeeded());
    QCOMPARE(read_file(psi), std::string("old"));
    QVERIFY(!file_exists(in.dir.file("idl.grd")));
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    if (cancel) {
      QCOMPARE(w.prompts.messages[0],
               std::string("Simulation cancelled. No output grid file was replaced."));
      QVERIFY(!monitor.isVisible());  // the pending close took effect
      // QCOMPARE wants both sides of one type, so the enumerator is turned into an int.
      QCOMPARE(monitor.result(), int{QDialog::Rejected});
      // The lines logged before the stop stay and can be saved.
      QCOMPARE(monitor.Memo1->toPlainText(), QString::fromLatin1(level3_log_line));
      w.prompts.save_answers = {in.dir.file("log.txt")};
      // The window is already hidden at this point, but the form still exists and can save its
      // log.
      monitor.Button2->click();
      QCOMPARE(read_file(in.dir.file("log.txt")), std::string(level3_log_line) + "\r\n");
    } else {
      QVERIFY(w.prompts.messages[0].rfind("Simulation stopped by an error", 0) == 0);
      // The message has to name the land unit code that caused the stop.
      QVERIFY2(w.prompts.messages[0].find("7") != std::string::npos,
               w.prompts.messages[0].c_str());
      QCOMPARE(monitor.Label4->text(),
               QStringLiteral("Simulation FAILED: no output file written"));

    }
  }
};

// Builds the VIEW MAPS dialog directly and checks the files it writes for gnuplot. The launcher
// records the command instead of starting a plotter, so no gnuplot is needed.
class ViewMapsTest : public QObject {
  Q_OBJECT
 private slots:
  void each_map_writes_matrix_and_script_data() {
    QTest::addColumn<int>("group");  // 1 input, 2 parameter, 3 output
    QTest::addColumn<int>("item");
    for (int i = 0; i < 3; ++i) QTest::addRow("input %d", i) << 1 << i;
    for (int i = 0; i < parameter_count; ++i) QTest::addRow("parameter %d", i) << 2 << i;
    for (int i = 0; i < 4; ++i) QTest::addRow("output %d", i) << 3 << i;
  }
  void each_map_writes_matrix_and_script() {
    QFETCH(int, group);
    QFETCH(int, item);
    SmallInputs in;
    TempDir data;
    World w;
    // A directory apart from the inputs, so that the files found in it come from the plot alone.
    w.state.data_dir = data.path();
    w.state.simulation_level = 3;
    w.state.lus_grid = read_integer_grid(in.lus);
    read_land_unit_table(in.table, w.state.land_unit_table);
    w.state.ddn_grid = read_real_grid(in.ddn);
    w.state.slope_grid = read_real_grid(in.slope);
    // No run is made. The output maps only have to be present to be plotted, so the Ddn map is
    // copied into all four.
    for (real_grid* g : {&w.state.psi_grid, &w.state.sdrl_grid, &w.state.ssy_grid,
                         &w.state.idl_grid}) {
      *g = w.state.ddn_grid;
    }
    TForm5 form(w.state, w.prompts, w.launcher);
    // The dialog's own numbers cross over: group 2, the parameters, is RadioGroup3 with Button2,
    // and group 3, the outputs, is RadioGroup2 with Button3. The two lists have to be kept in
    // step.
    RadioGroup* groups[] = {nullptr, form.RadioGroup1, form.RadioGroup3, form.RadioGroup2};
    QPushButton* views[] = {nullptr, form.Button1, form.Button2, form.Button3};
    groups[group]->item(item)->setChecked(true);
    views[group]->click();
    // The description needs its own case for an empty list, where there is no first message to
    // quote.
    QVERIFY2(w.prompts.messages.empty(),
             w.prompts.messages.empty() ? "" : w.prompts.messages[0].c_str());
    QCOMPARE(w.launcher.calls.size(), std::size_t{1});
    QVERIFY(w.launcher.calls[0].argument.find("output.gnuplot.plt") != std::string::npos);
    const std::string matrix = read_file(data.file("matrixplot.tmp"));
    QVERIFY(matrix.rfind("#my grid", 0) == 0);
    QVERIFY(read_file(data.file("output.gnuplot.plt")).find("matrixplot.tmp") !=
            std::string::npos);
    // A parameter map is first made from the table and the LUS map and written to this file; input
    // and output maps are plotted without it.
    QCOMPARE(file_exists(data.file("temp_grid.grd")), group == 2);
    if (group == 2) {
      QCOMPARE(read_grid_text(data.file("temp_grid.grd")).ncols(), 4);
    }
  }

  void refused_maps_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<int>("group");
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("message");
    const QString l1 = "Simulation level I activated DW and Slope gradient map not visible";
    const QString l2 = "Simulation level II activated  Slope gradient map not visible";
    QTest::newRow("level I, Ddn") << 1 << 1 << 1 << l1;
    QTest::newRow("level I, slope") << 1 << 1 << 2 << l1;
    QTest::newRow("level II, slope") << 2 << 1 << 2 << l2;
    // No level has been chosen here, so the missing map is the reason given, not the level.
    QTest::newRow("LUS never loaded") << 0 << 1 << 0 << "The LUS map has not been loaded";
    QTest::newRow("parameter without LUS") << 1 << 2 << 3 << "The LUS map has not been loaded";
    QTest::newRow("no run yet") << 3 << 3 << 2 << "The SSY map has not been computed yet";
  }
  void refused_maps() {
    QFETCH(int, level);
    QFETCH(int, group);
    QFETCH(int, item);
    QFETCH(QString, message);
    TempDir data;
    World w;
    w.state.data_dir = data.path();
    w.state.simulation_level = level;
    TForm5 form(w.state, w.prompts, w.launcher);
    RadioGroup* groups[] = {nullptr, form.RadioGroup1, form.RadioGroup3, form.RadioGroup2};
    QPushButton* views[] = {nullptr, form.Button1, form.Button2, form.Button3};
    groups[group]->item(item)->setChecked(true);
    views[group]->click();
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    QVERIFY(w.prompts.messages[0].rfind(message.toStdString(), 0) == 0);
    QVERIFY(w.launcher.calls.empty());
    // The refusal comes before the matrix or the script is written, so the directory is still
    // empty.
    QCOMPARE(data.listing(), std::string());
  }

  void missing_plotter_is_named() {
    SmallInputs in;
    TempDir data;
    World w;
    w.state.data_dir = data.path();
    w.state.lus_grid = read_integer_grid(in.lus);
    // Makes the launcher report a failed start. The message must then give the plotter's path and
    // the system's reason, so that the user can tell what to install.
    w.launcher.fail = true;
    TForm5 form(w.state, w.prompts, w.launcher);
    form.Button1->click();
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    const std::string& text = w.prompts.messages[0];
    QVERIFY(text.find("plotter did not start") != std::string::npos);
    QVERIFY(text.find(plotter_location().path()) != std::string::npos);
    QVERIFY(text.find("No such file or directory") != std::string::npos);
  }

  void create_grid_file() {
    SmallInputs in;
    World w;
    w.state.simulation_level = 1;
    w.state.lus_grid = read_integer_grid(in.lus);
    read_land_unit_table(in.table, w.state.land_unit_table);
    TForm5 form(w.state, w.prompts, w.launcher);
    form.RadioGroup3->item(6)->setChecked(true);
    // The first click meets a cancelled chooser and the second gets a name.
    w.prompts.save_answers = {std::nullopt, in.dir.file("phi.grd")};
    form.Button4->click();
    form.Button4->click();
    // The cancelled click gives two messages, one from the chooser and one about the grid file,
    // and the successful click gives one.
    QCOMPARE(w.prompts.messages,
             (std::vector<std::string>{"Cacelled file creation", "Grid File geneation aborted..",
                                       "Grid File from table parameter generated.." +
                                           in.dir.file("phi.grd")}));
    QCOMPARE(w.prompts.requests[1].title, std::string("Writing Grid file from Table value"));
    QCOMPARE(w.prompts.requests[1].filter, std::string("Table to Grid output (*.grd)|*.grd"));
    const real_grid written = read_real_grid(in.dir.file("phi.grd"));
    // Column 1 has code 1, whose record holds 28, and column 3 has code 2 with 26. The cell
    // without data in row 3 stays at -9999.
    QCOMPARE(written.at(1, 1), 28.0);
    QCOMPARE(written.at(1, 3), 26.0);
    QCOMPARE(written.at(3, 1), -9999.0);
    QVERIFY(w.launcher.calls.empty());
  }

  // "Create a grid file" says what is missing before asking for a name.
  void create_grid_file_without_maps_data() {
    QTest::addColumn<int>("level");
    QTest::addColumn<bool>("lus");
    QTest::addColumn<QString>("message");
    QTest::newRow("no LUS map") << 1 << false << "The LUS map has not been loaded";
    QTest::newRow("level II without Ddn") << 2 << true << "The Ddn map";
  }
  void create_grid_file_without_maps() {
    QFETCH(int, level);
    QFETCH(bool, lus);
    QFETCH(QString, message);
    SmallInputs in;
    World w;
    w.state.simulation_level = level;
    if (lus) w.state.lus_grid = read_integer_grid(in.lus);
    read_land_unit_table(in.table, w.state.land_unit_table);
    TForm5 form(w.state, w.prompts, w.launcher);
    // A name is ready, so a form that asked too early would go on and write p.grd, which the last
    // check would find.
    w.prompts.save_answers = {in.dir.file("p.grd")};
    form.Button4->click();
    // No chooser was opened: the missing map is reported first.
    QVERIFY(w.prompts.requests.empty());
    QCOMPARE(w.prompts.messages.size(), std::size_t{1});
    QVERIFY2(w.prompts.messages[0].rfind(message.toStdString(), 0) == 0,
             w.prompts.messages[0].c_str());
    QVERIFY(!file_exists(in.dir.file("p.grd")));
  }

  // The items of the two left-hand groups stand the same distance apart,
  // none touching the next.
  void left_groups_space_their_items_alike() {
    World w;
    TForm5 form(w.state, w.prompts, w.launcher);
    form.show();
    // Positions are read below, and they are settled only once the window has been shown and laid
    // out.
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    // Gives the smallest distance between the tops of neighbouring items, or -1 when two of them
    // are too close. Tops at 10, 34 and 57 give steps of 24 and 23, so 23. The group needs at
    // least two items, as the minimum is taken without a test for an empty list.
    auto pitch = [](RadioGroup* group) {
      std::vector<int> steps;
      for (int i = 0; i + 1 < group->count(); ++i) {
        const QRect a = group->item(i)->geometry();
        const QRect b = group->item(i + 1)->geometry();
        // Each item fills its row; its text needs sizeHint's height of it.
        if (b.top() - a.top() < group->item(i)->sizeHint().height() + 2) return -1;  // touching
        steps.push_back(b.top() - a.top());
      }
      return *std::min_element(steps.begin(), steps.end());
    };
    const int inputs = pitch(form.RadioGroup1);
    const int outputs = pitch(form.RadioGroup2);
    // There is no such check for the inputs because the next one covers them: with -1 for the
    // inputs and 22 for the outputs the difference is 23, far above 2.
    QVERIFY2(outputs > 0, "output items touch");
    QVERIFY2(std::abs(inputs - outputs) <= 2,
             qPrintable(QString("input pitch %1, output pitch %2").arg(inputs).arg(outputs)));
    // Both groups and their View buttons stay inside the dialog's column.
    QVERIFY(form.Button3->mapTo(&form, QPoint(0, form.Button3->height())).y() <
            form.ButtonPanel1->y());
  }

 private:
  static real_grid read_grid_text(const std::string& path) { return read_real_grid(path); }
};

// Covers the main window itself: its help windows, closing, keyboard use and status panel, and
// with them how the dialogs answer to Enter and HELP.
class MainWindowTest : public QObject {
  Q_OBJECT
 private slots:
  void help_and_credits_open_windows() {
    World w;
    QStringList titles;
    QString about;
    // One script per window, in click order: Help first, then Credits.
    w.script.scripts.push_back([&](QDialog& d) {
      titles << d.windowTitle();
      return int{QDialog::Rejected};
    });
    w.script.scripts.push_back([&](QDialog& d) {
      titles << d.windowTitle();
      // The text is read inside the script, while the window still exists.
      about = d.findChild<QTextBrowser*>()->toPlainText();
      return int{QDialog::Rejected};
    });
    w.main->BitBtn5->click();
    w.main->BitBtn6->click();
    QCOMPARE(titles, (QStringList{"TALVEN-L Help", "TALVEN-L Credits"}));
    for (const char* text : {"Qt 6", "LGPL", "GSL", "fmt", "fast_float", "CLI11", "OpenSSL",
                             "gnuplot", build::version}) {
      QVERIFY2(about.contains(QString::fromLatin1(text)), text);
    }
    QVERIFY(w.prompts.messages.empty());
  }

  void exit_releases_workspace_and_closes() {
    SmallInputs in;
    World w;
    // Something has to be loaded, or the empty grid at the end would prove nothing.
    w.state.lus_grid = read_integer_grid(in.lus);
    w.main->show();
    w.main->BitBtn4->click();
    QVERIFY(!w.main->isVisible());
    QVERIFY(w.state.lus_grid.empty());
  }

  // Enter presses the focused button everywhere; in a dialog it presses OK
  // from any other control; the main window has no default button.
  void enter_presses_buttons() {
    World w;
    // With a default button, Enter on another control would start an action that the user did not
    // choose.
    for (QPushButton* b : w.main->findChildren<QPushButton*>()) {
      QVERIFY2(!b->isDefault(), qPrintable(b->text()));
    }
    QStringList titles;
    for (int i = 0; i < 2; ++i) {
      w.script.scripts.push_back([&](QDialog& d) {
        titles << d.windowTitle();
        return int{QDialog::Rejected};
      });
    }
    // Qt tells the main key (Return) from the keypad key (Enter), and both have to work. Credits
    // is opened first here, so the titles come in that order.
    QTest::keyClick(w.main->BitBtn6, Qt::Key_Return);
    QTest::keyClick(w.main->BitBtn5, Qt::Key_Enter);
    QCOMPARE(titles, (QStringList{"TALVEN-L Credits", "TALVEN-L Help"}));
  }

  void dialogs_default_to_ok_data() {
    QTest::addColumn<QString>("dialog");
    QTest::newRow("options") << "options";
    QTest::newRow("files") << "files";
    QTest::newRow("view maps") << "view maps";
    QTest::newRow("monitor") << "monitor";
  }
  void dialogs_default_to_ok() {
    QFETCH(QString, dialog);
    SmallInputs in;
    World w;
    RunSettings settings;
    std::unique_ptr<QDialog> form;
    QWidget* field = nullptr;  // a control that is not a button
    if (dialog == "options") {
      // Created through its own type, because the field to be tested is a member of that form, and
      // then handed to the owning pointer as a plain QDialog.
      auto* f = new TForm2(w.state, w.prompts);
      field = f->Edit1;
      form.reset(f);
    } else if (dialog == "files") {
      auto* f = new TForm3(w.state, w.prompts);
      field = f->Edit6;
      form.reset(f);
    } else if (dialog == "view maps") {
      auto* f = new TForm5(w.state, w.prompts, w.launcher);
      field = f->RadioGroup2->item(1);
      form.reset(f);
    } else {
      // Showing the monitor starts a run, so this dialog alone needs a map, a table and output
      // names.
      w.state.lus_grid = read_integer_grid(in.lus);
      read_land_unit_table(in.table, w.state.land_unit_table);
      outputs_in(w.state, in.dir.path());
      auto* f = new TForm4(w.state, w.prompts, settings);
      field = f->Memo1;
      form.reset(f);
    }
    int defaults = 0;
    for (QPushButton* b : form->findChildren<QPushButton*>()) {
      // An autoDefault button reacts to Enter while it has the focus. The default button is the
      // one that reacts from other controls.
      QVERIFY2(b->autoDefault(), qPrintable(b->text()));
      if (b->isDefault()) {
        ++defaults;
        QCOMPARE(b->text(), QStringLiteral("&OK"));
      }
    }
    QCOMPARE(defaults, 1);
    form->show();
    // The run must be over before Enter is pressed, since a close during a run waits for its end
    // and the window would still be visible.
    if (auto* monitor = dynamic_cast<TForm4*>(form.get())) {
      QVERIFY(wait_until([&] { return monitor->run_finished(); }));
    }
    QVERIFY(form->isVisible());
    field->setFocus();
    QTest::keyClick(field, Qt::Key_Return);
    QVERIFY(!form->isVisible());
    QCOMPARE(form->result(), int{QDialog::Accepted});
  }

  // Each dialog's HELP opens the help at its own section, which the help
  // window shows at the top.
  void help_buttons_open_their_section_data() {
    QTest::addColumn<QString>("dialog");
    QTest::addColumn<QString>("section");
    QTest::addColumn<QString>("heading");
    QTest::newRow("options") << "options" << "options" << "OPTIONS";
    QTest::newRow("files") << "files" << "files" << "LOAD FILES";
    QTest::newRow("monitor") << "monitor" << "monitor" << "RUN SIMULATION";
    QTest::newRow("view maps") << "view maps" << "view-maps" << "VIEW MAPS";
  }
  void help_buttons_open_their_section() {
    QFETCH(QString, dialog);
    QFETCH(QString, section);
    QFETCH(QString, heading);
    World w;
    RunSettings settings;
    std::unique_ptr<QDialog> form;
    if (dialog == "options") form = std::make_unique<TForm2>(w.state, w.prompts);
    if (dialog == "files") form = std::make_unique<TForm3>(w.state, w.prompts);
    if (dialog == "monitor") form = std::make_unique<TForm4>(w.state, w.prompts, settings);
    if (dialog == "view maps") form = std::make_unique<TForm5>(w.state, w.prompts, w.launcher);
    // The scripted prompts record the requested section and open nothing, so the help window is
    // built separately below from the same name.
    panel(*form, "&HELP")->click();
    QCOMPARE(w.prompts.help_sections, std::vector<std::string>{section.toStdString()});
    QVERIFY(w.prompts.messages.empty());

    std::unique_ptr<QDialog> help(make_help_window(section.toStdString(), nullptr));
    help->show();
    QVERIFY(QTest::qWaitForWindowExposed(help.get()));
    auto* text = help->findChild<QTextBrowser*>();
    // The jump to the section takes effect after the window is shown, so the test waits for the
    // bar to leave the top, for 2 seconds at most.
    QVERIFY(wait_until([&] { return text->verticalScrollBar()->value() > 0; }, 2000));
    // The section's heading is in view: the first line, unless the text
    // ends before it could scroll that far.
    QTextBlock block = text->document()->firstBlock();
    while (block.isValid() && block.text() != heading) block = block.next();
    QVERIFY(block.isValid());
    const QRect place = text->cursorRect(QTextCursor(block));
    // cursorRect counts from the viewport's corner, so it can be compared with the viewport's own
    // rectangle.
    QVERIFY(text->viewport()->rect().contains(place));
    const bool at_end = text->verticalScrollBar()->value() == text->verticalScrollBar()->maximum();
    // The point lies a few pixels inside the corner, within the first visible line and clear of
    // the edge.
    if (!at_end) QCOMPARE(text->cursorForPosition(QPoint(4, 4)).block().text(), heading);
  }

  // The panel below the buttons shows what a run would use, after every
  // dialog.
  void status_panel_follows_the_dialogs() {
    KeepCwd keep;
    SmallInputs in;
    TempDir data;
    World w;
    // Reads the tooltip, which holds the full lines; the visible text may be shortened to fit the
    // panel.
    auto lines = [&] { return w.main->StatusPanel->toolTip().split('\n'); };
    QCOMPARE(lines(), (QStringList{
                          "Level: none (choose in OPTIONS)    Generator: Tanizaki (default)    "
                          "Samples per pixel: 200",
                          QString::fromStdString("Data directory: " + w.state.data_dir),
                          "Inputs: LUS -  |  table -  |  Ddn -  |  slope -",
                          "Output folder: not named yet (LOAD FILES)"}));
    // The trailing slash must not appear in the panel. Items 1 and 1 are level II and the GSL
    // generator.
    w.options(1, 1, data.path() + "/");
    QCOMPARE(lines()[0], QStringLiteral("Level: II    Generator: GSL inverse beta    "
                                        "Samples per pixel: 200"));
    QCOMPARE(lines()[1], QString::fromStdString("Data directory: " + data.path()));

    // "Change" stores the sample count even when the dialog is cancelled.
    w.prompts.directory_answers.push_back(std::nullopt);
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm2&>(d);
      f.SpinEdit1->setValue(750);
      f.Button1->click();
      panel(f, "Cancel")->click();
      return f.result();
    });
    w.main->BitBtn7->click();
    QCOMPARE(lines()[0], QStringLiteral("Level: II    Generator: GSL inverse beta    "
                                        "Samples per pixel: 750"));

    w.prompts.open_answers = {in.lus, in.table, in.ddn};
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      f.Button1->click();
      f.Button2->click();
      f.Button3->click();
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    // The panel shows file names without their folders, and a dash for the slope map, which was
    // not loaded.
    QCOMPARE(lines()[2], QStringLiteral("Inputs: LUS lus.grd  |  table table.csv  |  Ddn ddn.grd"
                                        "  |  slope -"));
    QCOMPARE(lines()[3], QString::fromStdString("Output folder: " + data.path()));

    // Outputs typed relative to the data directory are kept absolute.
    w.script.scripts.push_back([&](QDialog& d) {
      auto& f = dynamic_cast<TForm3&>(d);
      f.Edit4->setText(QStringLiteral("elsewhere/psi.grd"));
      return click_ok(f);
    });
    w.main->BitBtn1->click();
    QCOMPARE(w.state.psi_file_name, data.path() + "/elsewhere/psi.grd");
    // The PSI output now has a folder of its own, while the other three still share the data
    // directory. Each folder is named once, and the label changes to the plural.
    QCOMPARE(lines()[3], QString::fromStdString("Output folders: " + data.path() +
                                                "/elsewhere, " + data.path()));
    // What is shown fits the panel: long lines are shortened in the middle.
    const QStringList shown = w.main->StatusPanel->text().split('\n');
    QCOMPARE(shown.size(), 4);
    const QFontMetrics metrics(w.main->StatusPanel->font());
    for (const QString& line : shown) {
      QVERIFY2(metrics.horizontalAdvance(line) <= w.main->StatusPanel->contentsRect().width(),
               qPrintable(line));
    }
  }

  void caption_and_tab_order() {
    World w;
    QCOMPARE(w.main->windowTitle(), QStringLiteral("TALVEN-L (rel. 1.3 2015) 64Bit"));
    QCOMPARE(w.main->size(), QSize(477, 350 + 74));  // and the status panel
    QWidget* expected[] = {w.main->BitBtn1, w.main->BitBtn2, w.main->BitBtn3, w.main->BitBtn4,
                           w.main->BitBtn5, w.main->BitBtn6, w.main->BitBtn7};
    // The next control that Tab reaches (labels and pictures take no focus).
    auto next_tab_stop = [](QWidget* widget) {
      // Steps at least once, so a control is never its own successor. The focus chain is a ring,
      // so the loop ends as long as one widget in it accepts Tab.
      do {
        widget = widget->nextInFocusChain();
      } while ((widget->focusPolicy() & Qt::TabFocus) == 0);
      return widget;
    };
    for (std::size_t i = 0; i + 1 < std::size(expected); ++i) {
      QCOMPARE(next_tab_stop(expected[i]), expected[i + 1]);
    }
    // Closes the ring: Tab on the last button leads back to the first, with no other stop in
    // between.
    QCOMPARE(next_tab_stop(w.main->BitBtn7), w.main->BitBtn1);
  }
};

// Checks the two text helpers behind the file choosers; no window is needed.
class FiltersTest : public QObject {
  Q_OBJECT
 private slots:
  void qt_filters_data() {
    QTest::addColumn<QString>("filter");
    QTest::addColumn<QString>("expected");
    // The patterns replace the bracket already in the caption, and the blank after "anyfile" is
    // dropped. "*.*" turns into "*", because in Qt the former would hide names without a dot.
    QTest::newRow("grid") << "Paramters table (*.grd)|*.grd|anyfile |*.*"
                          << "Paramters table (*.grd);;anyfile (*)";
    // A pattern in capitals gets a lower-case twin directly behind it: "*.TIF" yields "*.TIF
    // *.tif". The blank before it in the input is dropped.
    QTest::newRow("grid, several patterns")
        << "Paramters table (*.grd)|*.grd;*.asc; *.TIF|anyfile |*.*"
        << "Paramters table (*.grd *.asc *.TIF *.tif);;anyfile (*)";
    QTest::newRow("table") << "Paramters table (*.CSV)|*.CSV|anyfile |*.*"
                           << "Paramters table (*.CSV *.csv);;anyfile (*)";
    // A single caption with its pattern gives one filter, without the ";;" separator.
    QTest::newRow("log") << "file simulation output (*.txt)|*.txt"
                         << "file simulation output (*.txt)";
  }
  void qt_filters() {
    QFETCH(QString, filter);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(qt_name_filters(filter.toStdString())), expected);
  }
  void trims_control_characters() {
    // Only the ends are trimmed; the blank inside "a b" belongs to the name and stays.
    QCOMPARE(trim_file_name(" \t/a b/c.grd\r\n"), std::string("/a b/c.grd"));
  }
};

}  // namespace talven::test

int main(int argc, char** argv) {
  // Has to exist before any widget or font is used, and one application serves all the test
  // classes.
  QApplication app(argc, argv);
  talven::gui::apply_look();  // the program's font: the forms are laid out for it
  // Collects the failures of all classes. qExec returns 0 when a class passes, and the results are
  // joined with OR, so a later success cannot hide an earlier failure: 0, 2 and 1 give 3.
  int status = 0;
  {
    // The block ends the test object's life before the next class starts.
    talven::test::OptionsTest t;
    status |= QTest::qExec(&t, argc, argv);
  }
  {
    talven::test::FilesTest t;
    status |= QTest::qExec(&t, argc, argv);
  }
  {
    talven::test::RunTest t;
    status |= QTest::qExec(&t, argc, argv);
  }
  {
    talven::test::ViewMapsTest t;
    status |= QTest::qExec(&t, argc, argv);
  }
  {
    talven::test::MainWindowTest t;
    status |= QTest::qExec(&t, argc, argv);
  }
  {
    talven::test::FiltersTest t;
    status |= QTest::qExec(&t, argc, argv);
  }
  // Not 0 as soon as one class had a failure, which is how the caller of the program learns of it.
  return status;
}

#include "test_gui.moc"
