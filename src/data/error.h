// The one exception type of the core, and the sink for warnings.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace talven {

//! What kind of failure an Error reports; the severity is always "failure".
enum class ErrorKind {
  file_io,     //!< a file or directory could not be opened, read or written
  format,      //!< the text of a file is not what its format allows
  limit,       //!< a count or index beyond a fixed limit of the program
  arithmetic,  //!< division by zero, an invalid operation or an overflow
  geometry,    //!< grids that should share rows and columns do not
  usage,       //!< a bad request of the caller (command-line use, settings)
  plotter,     //!< the external plotter could not be started or failed
  cancelled,   //!< the user stopped the work
};

//! A failure with enough context for the user to act on it: the file, the
//! place in it (a line and column of the text, or a row and column of a
//! grid), and the cause. what() is the composed message.
class Error : public std::runtime_error {
 public:
  Error(ErrorKind kind, std::string path, std::string where, std::string cause);

  //! A failure at a line and column of a text file (both from 1).
  static Error at_line(ErrorKind kind, std::string path, long line, long column,
                       std::string cause);
  //! A failure at a cell of a grid (row and column from 1).
  static Error at_cell(ErrorKind kind, std::string path, long row, long column,
                       std::string cause);

  ErrorKind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  const std::string& where() const { return where_; }
  const std::string& cause() const { return cause_; }

 private:
  static std::string compose(const std::string& path, const std::string& where,
                             const std::string& cause);

  ErrorKind kind_;
  std::string path_;
  std::string where_;
  std::string cause_;
};

//! A warning: the same fields as an Error, for problems that do not stop work.
struct Warning {
  std::string path;
  std::string where;
  std::string text;
  std::string message() const;
};

using WarningSink = std::function<void(const Warning&)>;

//! Shows a piece of file text in a message: non-printable bytes escaped,
//! long texts cut, so that binary garbage cannot spoil a terminal or a log.
std::string quote_text(std::string_view text, std::size_t max_length = 40);

}  // namespace talven
