// File choosers and message boxes of the desktop program, behind one small
// interface so that tests can answer them without a person.
#pragma once

#include <optional>
#include <string>

class QWidget;

namespace talven {

//! What a file chooser asks for. The filter is a list of description and
//! pattern pairs separated by vertical bars ("Grids (*.grd)|*.grd|any|*.*");
//! a pattern may list several, separated by ';' ("*.grd;*.asc").
struct FileRequest {
  std::string title;
  std::string filter;
  std::string default_extension;  //!< without or with a leading point
  int filter_index = 1;           //!< 1-based; open choosers always use 1
};

class Prompts {
 public:
  virtual ~Prompts() = default;
  //! An existing file, or nothing when the user cancels. Starts in the
  //! process's current directory. The name comes back trimmed.
  virtual std::optional<std::string> open_file(QWidget* owner, const FileRequest& request) = 0;
  //! Any file name, existing or new, without asking before an existing file
  //! is chosen; nothing when the user cancels.
  virtual std::optional<std::string> save_file(QWidget* owner, const FileRequest& request) = 0;
  //! A directory (possibly one that does not exist yet), or nothing.
  virtual std::optional<std::string> choose_directory(QWidget* owner) = 0;
  //! A plain message with one OK button; returns when it is dismissed.
  virtual void message(QWidget* owner, const std::string& text) = 0;
  //! The help window opened at a section (see make_help_window); returns
  //! when it is closed.
  virtual void help(QWidget* owner, const std::string& section) = 0;
};

//! The program's prompts: Qt's file dialogs and message boxes.
class QtPrompts : public Prompts {
 public:
  std::optional<std::string> open_file(QWidget* owner, const FileRequest& request) override;
  std::optional<std::string> save_file(QWidget* owner, const FileRequest& request) override;
  std::optional<std::string> choose_directory(QWidget* owner) override;
  void message(QWidget* owner, const std::string& text) override;
  void help(QWidget* owner, const std::string& section) override;
};

//! A bar-separated filter as Qt name filters ("desc (pattern)"), one per
//! pair. "*.*" becomes "*" (on Linux a name need not have a point) and an
//! upper-case extension pattern also matches the lower-case one.
std::string qt_name_filters(const std::string& filter, int* count = nullptr);

//! A chosen name without leading and trailing bytes of codes 0 to 32.
std::string trim_file_name(const std::string& name);

//! The save-file prompt every form uses: the chosen name trimmed, or, when
//! the user cancels, the message "Cacelled file creation" and no name.
std::optional<std::string> ask_save_file(Prompts& prompts, QWidget* owner,
                                         const FileRequest& request);

}  // namespace talven
