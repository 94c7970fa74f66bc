/*
 * Puts the program's questions to the user through Qt and hands the answers back as plain strings.
 * A bar-separated filter is split into pairs, its patterns are adapted to Linux, and the list goes
 * to a file dialog or, joined, back to the caller. Opening and saving share one routine. Each
 * dialog blocks until it is closed, and a cancelled choice comes back as an empty optional rather
 * than an empty name.
 */
#include "app/prompts.h"

#include <memory>

#include <QDir>
#include <QFileDialog>
#include <QMessageBox>
#include <QStringList>

#include "app/help_window.h"

namespace talven {

namespace {

// Empty parts are kept, so descriptions and patterns stay at even and odd places: "a||b" gives
// "a", "" and "b". An empty text gives one empty part.
std::vector<std::string> split_bars(const std::string& text) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : text) {
    if (c == '|') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  parts.push_back(part);
  return parts;
}

std::string trim_blanks(const std::string& text) {
  std::size_t b = 0;
  std::size_t e = text.size();
  while (b < e && text[b] == ' ') ++b;
  while (e > b && text[e - 1] == ' ') --e;
  return text.substr(b, e - b);
}

// One pattern as Linux needs it: "*.*" is "*" (a name need not have a
// point), and "*.CSV" also offers "*.csv" (file names are case-sensitive).
std::string linux_pattern(const std::string& pattern) {
  if (pattern == "*.*") return "*";
  // A bare "*." has no extension to fold and is passed on unchanged.
  if (pattern.size() > 2 && pattern.compare(0, 2, "*.") == 0) {
    std::string lower = pattern;
    bool changed = false;
    for (char& c : lower) {
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c - 'A' + 'a');
        changed = true;
      }
    }
    // The pattern as written comes first: "*.Csv" gives "*.Csv *.csv". One already in lower case
    // is not doubled.
    if (changed) return pattern + " " + lower;
  }
  return pattern;
}

// A pattern list "*.grd;*.asc" as Qt writes it, "*.grd *.asc".
std::string linux_patterns(const std::string& patterns) {
  std::string out;
  std::string one;
  // The loop runs one step past the end so that the last pattern, which has no ';' after it, is
  // also added.
  for (std::size_t i = 0; i <= patterns.size(); ++i) {
    if (i == patterns.size() || patterns[i] == ';') {
      one = trim_blanks(one);
      // Empty patterns are dropped: "*.grd;;*.ASC" gives "*.grd *.ASC *.asc".
      if (!one.empty()) out += (out.empty() ? "" : " ") + linux_pattern(one);
      one.clear();
    } else {
      one += patterns[i];
    }
  }
  return out;
}

QStringList name_filter_list(const std::string& filter) {
  const std::vector<std::string> parts = split_bars(filter);
  QStringList list;
  // A last description without a pattern is ignored: "Grids|*.grd|any" gives one filter.
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string description = trim_blanks(parts[i]);
    const std::string pattern = linux_patterns(parts[i + 1]);
    // A description that already names its pattern keeps it; Qt reads the
    // patterns from the last parenthesis, so the Linux pattern replaces it.
    const std::size_t open = description.rfind('(');
    // back() is reached only when a parenthesis was found, so the description is not empty there.
    if (open != std::string::npos && description.back() == ')') {
      description = trim_blanks(description.substr(0, open));
    }
    list << QString::fromStdString(description + " (" + pattern + ")");
  }
  // The list is never empty, which lets run_file_dialog take its front without a check.
  if (list.isEmpty()) list << QStringLiteral("All files (*)");
  return list;
}

std::optional<std::string> run_file_dialog(QWidget* owner, const FileRequest& request,
                                           bool save) {
  QFileDialog dialog(owner, QString::fromStdString(request.title),
                     QDir::currentPath());
  const QStringList filters = name_filter_list(request.filter);
  dialog.setNameFilters(filters);
  std::string ext = request.default_extension;
  // ".grd" and "grd" thus give the same suffix.
  if (!ext.empty() && ext[0] == '.') ext.erase(0, 1);
  dialog.setDefaultSuffix(QString::fromStdString(ext));
  if (save) {
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, true);
    // The request counts from 1 and the list from 0, so filter_index 2 selects filters[1]. An
    // index outside the list leaves the dialog's own selection.
    const int index = request.filter_index - 1;
    if (index >= 0 && index < filters.size()) dialog.selectNameFilter(filters[index]);
  } else {
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setFileMode(QFileDialog::ExistingFile);
    dialog.selectNameFilter(filters.front());
  }
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList files = dialog.selectedFiles();
  if (files.isEmpty()) return std::nullopt;
  return trim_file_name(files.front().toStdString());
}

}  // namespace

std::string qt_name_filters(const std::string& filter, int* count) {
  const QStringList list = name_filter_list(filter);
  // The count is of filters, not of patterns; callers that do not need it pass null.
  if (count != nullptr) *count = static_cast<int>(list.size());
  return list.join(QStringLiteral(";;")).toStdString();
}

// The cast matters: where char is signed, the bytes of UTF-8 letters are negative and would be
// trimmed as if they were blanks.
std::string trim_file_name(const std::string& name) {
  std::size_t b = 0;
  std::size_t e = name.size();
  while (b < e && static_cast<unsigned char>(name[b]) <= 32) ++b;
  while (e > b && static_cast<unsigned char>(name[e - 1]) <= 32) --e;
  return name.substr(b, e - b);
}

std::optional<std::string> ask_save_file(Prompts& prompts, QWidget* owner,
                                         const FileRequest& request) {
  std::optional<std::string> name = prompts.save_file(owner, request);
  if (!name) {
    prompts.message(owner, "Cacelled file creation");
    return name;
  }
  // Trimmed here too, so the result does not depend on which Prompts implementation answered.
  return trim_file_name(*name);
}

std::optional<std::string> QtPrompts::open_file(QWidget* owner, const FileRequest& request) {
  return run_file_dialog(owner, request, false);
}

std::optional<std::string> QtPrompts::save_file(QWidget* owner, const FileRequest& request) {
  return run_file_dialog(owner, request, true);
}

std::optional<std::string> QtPrompts::choose_directory(QWidget* owner) {
  QFileDialog dialog(owner);
  dialog.setFileMode(QFileDialog::Directory);
  dialog.setOption(QFileDialog::ShowDirsOnly, true);
  dialog.setDirectory(QDir::currentPath());
  if (dialog.exec() != QDialog::Accepted) return std::nullopt;
  const QStringList dirs = dialog.selectedFiles();
  if (dirs.isEmpty()) return std::nullopt;
  return trim_file_name(dirs.front().toStdString());
}

void QtPrompts::message(QWidget* owner, const std::string& text) {
  QMessageBox box(owner);
  box.setWindowTitle(QStringLiteral("TALVEN-L"));
  // Without this Qt guesses the format, and a text containing something like a tag could be shown
  // as rich text.
  box.setTextFormat(Qt::PlainText);
  box.setText(QString::fromStdString(text));
  box.setStandardButtons(QMessageBox::Ok);
  box.exec();
}

}  // namespace talven

namespace talven {

void QtPrompts::help(QWidget* owner, const std::string& section) {
  // The window is destroyed on return instead of staying until its owner goes.
  std::unique_ptr<QDialog> window(make_help_window(section, owner));
  window->exec();
}

}  // namespace talven
