#include "app/gui_main.h"

#include <QApplication>
#include <QFont>

#include <cstdlib>
#include <iostream>
#include <memory>
#include <new>

#include "app/app_state.h"
#include "app/form_widgets.h"
#include "app/mainform.h"
#include "app/prompts.h"
#include "plot/plotgraph.h"

namespace talven::gui {

void apply_look() {
  QApplication::setApplicationName(QStringLiteral("TALVEN-L"));
  QApplication::setWindowIcon(QIcon(program_picture("icon")));
  // The forms are laid out at fixed positions for a narrow 12-pixel font.
  QFont font(QStringLiteral("DejaVu Sans"));
  font.setStretch(QFont::Condensed);
  font.setPixelSize(12);
  QApplication::setFont(font);
}

bool display_named() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return true;
  }
  return false;
}

int run(int argc, char** argv) {
  // Qt ends the process when it finds no display: say it first, and what
  // runs without one.
  if (!display_named()) {
    std::cerr << "talven-l: the desktop program needs a display, and none is set (DISPLAY, "
                 "WAYLAND_DISPLAY and QT_QPA_PLATFORM are empty).\n"
                 "The commands run without one: 'talven-l --help' lists them.\n";
    return 2;
  }
  QApplication app(argc, argv);
  apply_look();

  auto state = std::make_unique<AppState>();
  QtPrompts prompts;
  TForm1 form(*state, prompts, system_launcher());
  form.show();
  return QApplication::exec();
}

}  // namespace talven::gui
