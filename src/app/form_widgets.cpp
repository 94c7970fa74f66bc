/*
 * Builds the controls that the forms share and applies colours, fonts and fixed positions to them.
 * The free helpers build on each other: make_label goes through set_font, set_text_colour and
 * place, and make_button ends in place. RadioGroup and ButtonPanel keep plain pointers to buttons
 * that Qt's parent-child tree owns, so the pointers stay valid as long as the group or panel
 * lives. Pictures come from resources that program_picture registers on its first call.
 */
#include "app/form_widgets.h"

#include <QApplication>
#include <QButtonGroup>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QPalette>
#include <QPixmap>
#include <QRadioButton>
#include <QScreen>

// Resources of a static library are registered by hand.
static void init_program_resources() { Q_INIT_RESOURCE(resources); }

namespace talven {

RadioGroup::RadioGroup(const QString& caption, const QStringList& items, int columns,
                       QWidget* parent)
    : QGroupBox(caption, parent), group_(new QButtonGroup(this)) {
  auto* layout = new QGridLayout(this);
  layout->setContentsMargins(8, 4, 8, 4);
  layout->setVerticalSpacing(0);
  // Rounds up, so 5 items in 2 columns give (5 + 2 - 1) / 2 = 3 rows. Columns must be at least 1.
  // An empty list gives 0 rows, and the loop that divides by rows is then not entered.
  const int rows = (static_cast<int>(items.size()) + columns - 1) / columns;
  for (int i = 0; i < items.size(); ++i) {
    auto* button = new QRadioButton(items[i], this);
    button->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Preferred);
    // The id is the item's index in the list, which lets item_index return checkedId directly; it
    // is -1 while nothing is checked.
    group_->addButton(button, i);
    buttons_.push_back(button);
    // Fills column by column: with 3 rows, item 4 lands in row 1 of column 1.
    layout->addWidget(button, i % rows, i / rows);
  }
  // Items spread evenly over the group's height, as far apart in every group
  // of the same item height.
  for (int r = 0; r < rows; ++r) layout->setRowStretch(r, 1);
}

int RadioGroup::item_index() const { return group_->checkedId(); }

void RadioGroup::set_item_index(int index) {
  // An index out of range leaves the current choice as it is.
  if (index >= 0 && index < count()) buttons_[static_cast<std::size_t>(index)]->setChecked(true);
}

ButtonPanel::ButtonPanel(const QStringList& captions, QWidget* parent) : QWidget(parent) {
  auto* layout = new QHBoxLayout(this);
  layout->setContentsMargins(4, 2, 4, 2);
  bool first = true;
  for (const QString& caption : captions) {
    auto* button = new QPushButton(caption, this);
    // Enter presses the focused button; elsewhere in the dialog it presses OK.
    button->setAutoDefault(true);
    if (caption == QStringLiteral("&OK")) button->setDefault(true);
    button->setMinimumWidth(75);
    // A leading "&HELP" stays at the left edge and the stretch after it pushes the rest to the
    // right. With another first caption the stretch comes first and the whole row is aligned
    // right.
    if (first && caption == QStringLiteral("&HELP")) {
      layout->addWidget(button);
      layout->addStretch(1);
    } else {
      if (first) layout->addStretch(1);
      layout->addWidget(button);
    }
    first = false;
    buttons_[caption] = button;
  }
}

QPushButton* ButtonPanel::button(const QString& caption) const {
  // The key is the exact caption, ampersand included; an unknown one gives nullptr, so callers
  // test the result.
  const auto it = buttons_.find(caption);
  return it == buttons_.end() ? nullptr : it->second;
}

void ButtonPanel::close_dialog_with(QDialog* dialog) const {
  if (QPushButton* ok = button(QStringLiteral("&OK"))) {
    connect(ok, &QPushButton::clicked, dialog, &QDialog::accept);
  }
  for (const QString& caption : {QStringLiteral("Cancel"), QStringLiteral("&Close")}) {
    if (QPushButton* b = button(caption)) {
      connect(b, &QPushButton::clicked, dialog, &QDialog::reject);
    }
  }
}

void place(QWidget* widget, int left, int top, int width, int height) {
  widget->setGeometry(left, top, width, height);
}

void set_background(QWidget* widget, const QColor& colour) {
  QPalette palette = widget->palette();
  palette.setColor(QPalette::Window, colour);
  widget->setPalette(palette);
  // A child widget does not paint its Window colour by itself; without this the parent would show
  // through.
  widget->setAutoFillBackground(true);
}

void set_text_colour(QWidget* widget, const QColor& colour) {
  // Disabled controls keep the style's greyed text, so they look disabled.
  QPalette palette = widget->palette();
  for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive}) {
    palette.setColor(group, QPalette::WindowText, colour);
    palette.setColor(group, QPalette::ButtonText, colour);
    palette.setColor(group, QPalette::Text, colour);
  }
  widget->setPalette(palette);
}

void set_font(QWidget* widget, int style, int pixel_size) {
  QFont font = widget->font();
  // The styles are bits: bold_italic is 3, so both 3 & 1 and 3 & 2 are set, while plain clears
  // both.
  font.setBold((style & bold) != 0);
  font.setItalic((style & italic) != 0);
  if (pixel_size > 0) font.setPixelSize(pixel_size);
  widget->setFont(font);
}

QLabel* make_label(QWidget* parent, const QString& text, int left, int top, int style,
                   const QColor& colour, int width, int height) {
  auto* label = new QLabel(text, parent);
  label->setTextFormat(Qt::PlainText);
  set_font(label, style);
  if (colour.isValid()) set_text_colour(label, colour);
  if (width > 0) {
    // The height taken from sizeHint depends on the font, so the font has to be set before this
    // point.
    place(label, left, top, width, height > 0 ? height : label->sizeHint().height());
  } else {
    label->move(left, top);
    label->adjustSize();
  }
  return label;
}

QPushButton* make_button(QWidget* parent, const QString& caption, int left, int top, int width,
                         int height) {
  auto* button = new QPushButton(caption, parent);
  // Enter presses the focused button, as Space does, in dialogs and in the
  // main window alike.
  button->setAutoDefault(true);
  place(button, left, top, width, height);
  return button;
}

void size_and_centre(QWidget* form, int width, int height) {
  form->setFixedSize(width, height);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    const QRect area = screen->availableGeometry();
    // On a 1920 x 1080 area at the origin the centre is (959, 539), so a 477 x 424 form moves to
    // (721, 327).
    form->move(area.center() - QPoint(width / 2, height / 2));
  }
}

QPixmap program_picture(const char* name) {
  // The static initialiser runs once, before the first ":/" path is looked up; an unregistered
  // resource would give a null pixmap.
  static const bool registered = [] {
    init_program_resources();
    return true;
  }();
  (void)registered;
  return QPixmap(QStringLiteral(":/talven/images/") + QString::fromLatin1(name) +
                 QStringLiteral(".png"));
}

int exec_dialog(QDialog& dialog) { return dialog.exec(); }

}  // namespace talven
