// The desktop program's entry.
#pragma once

namespace talven::gui {

//! True when the environment names a display for Qt: DISPLAY,
//! WAYLAND_DISPLAY or a platform chosen by QT_QPA_PLATFORM.
bool display_named();

//! Creates the application, the state and the main window and runs the
//! event loop until the main window closes; returns the exit code.
//! Without a display it says so on stderr and returns 2.
int run(int argc, char** argv);

//! The program's font and icon (the forms are laid out for them); needs the
//! application object.
void apply_look();

}  // namespace talven::gui
