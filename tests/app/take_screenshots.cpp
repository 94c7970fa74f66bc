// Screenshots of the desktop program on a real X display (run under Xvfb by
// scripts/gui-screenshots.sh): the main window before and after loading the
// demo data, each dialog, the monitor after a level-II run and in the middle
// of a level-III run, and a map in gnuplot's window.
//   talven_screenshots OUT_DIR SOURCE_DIR
#include <QApplication>
#include <QDir>
#include <QPixmap>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QRadioButton>
#include <QScreen>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/form_input_files.h"
#include "app/form_options.h"
#include "app/form_simulation_monitor.h"
#include "app/form_view_graphs.h"
#include "app/gui_main.h"
#include "app/help_window.h"
#include "app/mainform.h"
#include "gui_support.h"
#include "plot/plotgraph.h"

using namespace talven;

namespace {

QString out_dir;

void settle(int ms) { test::wait_until([] { return false; }, ms); }

void shoot(QWidget& widget, const char* name) {
  widget.show();
  widget.raise();
  widget.activateWindow();
  settle(400);
  QScreen* screen = QGuiApplication::primaryScreen();
  const QPixmap pixmap = screen->grabWindow(widget.winId());
  const QString path = out_dir + "/" + name;
  std::printf("%s %s\n", pixmap.save(path) ? "wrote" : "FAILED", path.toLocal8Bit().constData());
}

void shoot_screen(const char* name) {
  const QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(0);
  const QString path = out_dir + "/" + name;
  std::printf("%s %s\n", pixmap.save(path) ? "wrote" : "FAILED", path.toLocal8Bit().constData());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: talven_screenshots OUT_DIR SOURCE_DIR\n");
    return 2;
  }
  QApplication app(argc, argv);
  gui::apply_look();
  out_dir = QString::fromLocal8Bit(argv[1]);
  const std::string demo = std::string(argv[2]) + "/examples/demo/";

  AppState state;
  state.seed = 5489;
  state.data_dir = argv[1];
  test::ScriptedPrompts prompts;

  TForm1 main(state, prompts, system_launcher());
  shoot(main, "main-window-start.png");

  {
    TForm2 options(state, prompts, &main);
    shoot(options, "options.png");
  }
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<QDialog> window(
        i == 0 ? make_text_window("TALVEN-L Help", help_text(), &main, 560, 520)
               : make_text_window("TALVEN-L Credits", about_text(), &main, 420, 360));
    shoot(*window, i == 0 ? "help.png" : "credits.png");
  }
  {
    // The program's own file chooser, as the LOAD buttons open it.
    QtPrompts real;
    QTimer::singleShot(1500, [] {
      if (QWidget* modal = QApplication::activeModalWidget()) {
        const QPixmap pixmap = QGuiApplication::primaryScreen()->grabWindow(modal->winId());
        pixmap.save(out_dir + "/open-file.png");
        std::printf("wrote %s/open-file.png\n", out_dir.toLocal8Bit().constData());
        modal->close();
      }
    });
    // In the demo folder, whose maps the grid filter shows.
    const QString here = QDir::currentPath();
    QDir::setCurrent(QString::fromStdString(demo));
    real.open_file(&main, {"Land Unit (LUS) grid file (ASCII)", grid_load_filter, "grd", 1});
    QDir::setCurrent(here);
  }

  state.simulation_level = 3;
  state.generator_choice = 1;
  state.psi_file_name = state.data_dir + "/psi.grd";
  state.sdrl_file_name = state.data_dir + "/sdrl.grd";
  state.ssy_file_name = state.data_dir + "/ssy.grd";
  state.idl_file_name = state.data_dir + "/idl.grd";
  {
    TForm3 files(state, prompts, &main);
    files.show_output_names();
    prompts.open_answers = {demo + "lus.asc", demo + "table.csv", demo + "ddn.asc",
                            demo + "slope.asc"};
    files.Button1->click();
    files.Button2->click();
    files.Button3->click();
    files.Button8->click();
    shoot(files, "input-files.png");
  }

  {
    // Level II: the line-by-line log, after the run.
    RunSettings settings;
    settings.level = Level::two;
    settings.seed = 5489;
    TForm4 monitor(state, prompts, settings, &main);
    monitor.show();
    test::wait_until([&] { return monitor.run_finished(); });
    shoot(monitor, "monitor.png");
    monitor.accept();
  }
  {
    // Level III in the middle of the run.
    RunSettings settings;
    settings.level = Level::three;
    settings.pixel_samples = 3000;
    settings.threads = 2;
    TForm4 monitor(state, prompts, settings, &main);
    monitor.show();
    test::wait_until([&] { return monitor.ProgressBar1->value() >= 30 || monitor.run_finished(); });
    shoot(monitor, "monitor-level3.png");
    test::wait_until([&] { return monitor.run_finished(); }, 600000);
    monitor.accept();
  }

  // The main window with its status panel once everything is loaded.
  main.update_status();
  shoot(main, "main-window.png");
  {
    TForm5 view(state, prompts, system_launcher(), &main);
    view.RadioGroup2->item(2)->setChecked(true);
    shoot(view, "view-maps.png");
    state.plot_terminal = 1;
    view.Button3->click();  // SSY map in gnuplot's wxt window
    settle(5000);
    shoot_screen("gnuplot-ssy-map.png");
  }
  for (const std::string& m : prompts.messages) std::printf("message: %s\n", m.c_str());
  return 0;
}
