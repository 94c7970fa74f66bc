// The help window and the about box of the main window.
#pragma once

#include <QString>

#include <string>

class QDialog;
class QWidget;

namespace talven {

//! Text of the help window (HTML): the commands, the file formats and where
//! the outputs go.
QString help_text();
//! Text of the about box (HTML): version and the libraries with licences.
QString about_text();

//! The help window, scrolled to a section once shown: "options", "files",
//! "monitor" or "view-maps" (one per dialog); "" for the top.
QDialog* make_help_window(const std::string& section, QWidget* parent);

//! A dialog showing one of the texts above, with a Close button.
QDialog* make_text_window(const QString& title, const QString& html, QWidget* parent, int width,
                          int height);

}  // namespace talven
