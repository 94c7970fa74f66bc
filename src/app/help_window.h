// The help window and the about box of the main window.
#pragma once

#include <QString>

class QDialog;
class QWidget;

namespace talven {

//! Text of the help window (HTML): the commands, the file formats and where
//! the outputs go.
QString help_text();
//! Text of the about box (HTML): version and the libraries with licences.
QString about_text();

//! A dialog showing one of the texts above, with a Close button.
QDialog* make_text_window(const QString& title, const QString& html, QWidget* parent, int width,
                          int height);

}  // namespace talven
