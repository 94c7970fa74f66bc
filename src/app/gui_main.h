// The desktop program's entry.
#pragma once

namespace talven::gui {

//! Creates the application, the state and the main window and runs the
//! event loop until the main window closes; returns the exit code.
int run(int argc, char** argv);

//! The program's font and icon (the forms are laid out for them); needs the
//! application object.
void apply_look();

}  // namespace talven::gui
