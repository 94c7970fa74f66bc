// Small building blocks shared by the forms: a radio group with a caption,
// a row of dialog buttons, and helpers that place controls at fixed
// positions with the colours and fonts the forms are designed with.
#pragma once

#include <QColor>
#include <QDialog>
#include <QGroupBox>
#include <QLabel>
#include <QPushButton>
#include <QStringList>
#include <QWidget>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QButtonGroup;
class QRadioButton;

namespace talven {

//! Font styles of a control's text.
enum FontStyle { plain = 0, bold = 1, italic = 2, bold_italic = 3 };

//! A captioned box of radio buttons in one or more columns; exactly one item
//! is checked once set_item_index has been called.
class RadioGroup : public QGroupBox {
  Q_OBJECT
 public:
  RadioGroup(const QString& caption, const QStringList& items, int columns, QWidget* parent);
  int item_index() const;
  void set_item_index(int index);
  QRadioButton* item(int index) const { return buttons_.at(static_cast<std::size_t>(index)); }
  int count() const { return static_cast<int>(buttons_.size()); }

 private:
  QButtonGroup* group_;
  std::vector<QRadioButton*> buttons_;
};

//! The row of dialog buttons along a form's bottom edge. Buttons are named
//! by their caption ("&OK", "Cancel", "&Close", "&HELP", ...). "&OK" is the
//! dialog's default button; Enter presses the focused button.
class ButtonPanel : public QWidget {
  Q_OBJECT
 public:
  ButtonPanel(const QStringList& captions, QWidget* parent);
  QPushButton* button(const QString& caption) const;
  //! "&OK" accepts the dialog; "Cancel" and "&Close" reject it. Buttons the
  //! row does not have are skipped.
  void close_dialog_with(QDialog* dialog) const;

 private:
  std::map<QString, QPushButton*> buttons_;
};

//! Puts a control at (left, top) with the given size.
void place(QWidget* widget, int left, int top, int width, int height);
//! Background colour of a form or control.
void set_background(QWidget* widget, const QColor& colour);
//! Text colour of a control (and of the controls inside it).
void set_text_colour(QWidget* widget, const QColor& colour);
//! Font style and, when pixel_size > 0, size in pixels.
void set_font(QWidget* widget, int style, int pixel_size = 0);
//! A label at (left, top), sized to its text unless width > 0.
QLabel* make_label(QWidget* parent, const QString& text, int left, int top, int style = plain,
                   const QColor& colour = QColor(), int width = 0, int height = 0);
//! A button at a position; Enter presses it when it has the focus.
QPushButton* make_button(QWidget* parent, const QString& caption, int left, int top, int width,
                         int height);
//! Sizes a form's client area and centres it on the screen.
void size_and_centre(QWidget* form, int width, int height);

//! The program's icon and pictures (resources drawn for this program).
QPixmap program_picture(const char* name);

//! Shows a dialog modally and returns its result. The program uses exec();
//! tests put a scripted driver in its place.
using DialogRunner = std::function<int(QDialog&)>;
int exec_dialog(QDialog& dialog);

}  // namespace talven
