#include "app/gui_main.h"

#include <QApplication>
#include <QFont>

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

int run(int argc, char** argv) {
  QApplication app(argc, argv);
  apply_look();

  auto state = std::make_unique<AppState>();
  QtPrompts prompts;
  TForm1 form(*state, prompts, system_launcher());
  form.show();
  return QApplication::exec();
}

}  // namespace talven::gui
