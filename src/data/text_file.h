// Buffered reading of text files token by token, and atomic writing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "data/number_text.h"
#include "data/output_files.h"
#include "data/paths.h"

namespace talven {

//! Reads a text file as white-space separated tokens and lines, keeping the
//! line and column of what it returns for messages. White space is any byte
//! of code 1 to 32; a NUL byte marks a binary file and is an error, which
//! also stops a sparse or zero-filled file at its first byte instead of
//! after reading all of it. Line ends may be CR LF, LF or CR.
class TextScanner {
 public:
  //! Opens a regular file for reading; a directory, a device, a FIFO or a
  //! file that cannot be opened is an Error (file_io) naming the path.
  explicit TextScanner(std::string path);
  ~TextScanner();
  TextScanner(const TextScanner&) = delete;
  TextScanner& operator=(const TextScanner&) = delete;

  const std::string& path() const { return path_; }
  std::uint64_t file_size() const { return file_size_; }

  //! Called with the bytes of each read of the file and the file offset of
  //! the first of them, in the order they are read. After a reset() to an
  //! earlier place, bytes already seen are passed again.
  using ByteObserver =
      std::function<void(const char* data, std::size_t size, std::uint64_t offset)>;
  void set_byte_observer(ByteObserver observer) { observer_ = std::move(observer); }

  //! Reads the rest of the file without looking at it (so that a byte
  //! observer sees every byte); the scanner is then at the end.
  void skip_to_end();

  //! Skips white space across line ends and returns the next token, or
  //! false at the end of the file. The view is valid until the next call.
  bool next_token(std::string_view& token) {
    // The common case, inline: blanks, then a token that ends inside the
    // buffer. Everything else (line ends, refills, errors) takes the full path.
    const char* const data = buffer_.data();
    const std::size_t end = end_;
    std::size_t start = pos_;
    while (start < end && data[start] == ' ') ++start;
    if (start < end && static_cast<unsigned char>(data[start]) > 32) {
      std::size_t stop = start + 1;
      while (stop < end && static_cast<unsigned char>(data[stop]) > 32) ++stop;
      if (stop < end && stop - start <= max_token_length) {
        after_cr_ = false;
        token_line_ = line_;
        token_column_ = static_cast<long>(offset_of(start) - line_start_ + 1);
        token = std::string_view(data + start, stop - start);
        pos_ = stop;
        return true;
      }
    }
    return next_token_full(token);
  }
  //! Line and column (from 1) of the token returned last.
  long token_line() const { return token_line_; }
  long token_column() const { return token_column_; }

  //! Skips the rest of the current line and its line end.
  void skip_rest_of_line();
  //! Skips white space; false when the end of the file follows.
  bool skip_white_space();
  //! Reads the rest of the current line without its line end; false at the
  //! end of the file. A line longer than max_length is an Error.
  bool read_line(std::string& line, std::size_t max_length);

  //! The line (from 1) at the current position.
  long line() const { return line_; }

  struct Mark {
    std::uint64_t offset;
    long line;
    std::uint64_t line_start;
  };
  Mark mark() const;
  void reset(const Mark& m);

  //! Largest token the scanner accepts.
  static constexpr std::size_t max_token_length = 65536;

 private:
  bool next_token_full(std::string_view& token);
  bool fill();  // false when nothing more could be read
  [[noreturn]] void fail_binary() const;
  void note_line_end(char c);
  std::uint64_t offset_of(std::size_t pos) const { return buffer_offset_ + pos; }

  std::string path_;
  int fd_ = -1;
  std::uint64_t file_size_ = 0;
  std::size_t chunk_ = 0;  // bytes asked of each read
  std::vector<char> buffer_;
  std::size_t pos_ = 0;
  std::size_t end_ = 0;
  bool eof_ = false;
  std::uint64_t buffer_offset_ = 0;  // file offset of buffer_[0]
  long line_ = 1;
  std::uint64_t line_start_ = 0;  // file offset where the current line starts
  bool after_cr_ = false;
  long token_line_ = 0;
  long token_column_ = 0;
  ByteObserver observer_;
};

//! Outcome of reading one number from a scanner.
enum class NumberRead {
  ok,            //!< the value is set
  end_of_file,   //!< no token before the end of the file
  not_a_number,  //!< the token does not convert
};

//! The number reader the table and the real grids share: skips white space
//! across line ends and reads the next token as a decimal real (see
//! parse_real). The end of the file is never a value.
NumberRead read_number(TextScanner& scanner, double& value, std::string_view& token);

//! The same for whole numbers in the 32-bit range (see parse_whole): the
//! land-unit map's codes.
NumberRead read_whole_number(TextScanner& scanner, std::int32_t& value,
                             std::string_view& token);

//! Starts the kernel's writeback of a large file being written, every few
//! MiB, so that its dirty pages do not pile up until the end (where renaming
//! it over an older file would wait for them). Only a hint: errors surface
//! when the file is written or closed.
class WritebackPacer {
 public:
  //! total: the bytes written to fd so far.
  void written(int fd, std::uint64_t total);
  //! The same when nothing more is written: what is left starts too.
  void finished(int fd, std::uint64_t total);

 private:
  static constexpr std::uint64_t step = std::uint64_t{8} << 20;
  std::uint64_t from_ = 0;  // where the next writeback starts
};

//! Starts the kernel's writeback of bytes [offset, offset + length) of the
//! file open as fd, written at places of their own rather than in order. A
//! hint as above.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length);

//! Writes a file by way of a temporary file beside the target (see
//! output_files.h), renamed over the target only by commit(); until then the
//! target is untouched, and a file that is not committed leaves no temporary
//! behind. Every write and the close are checked.
class AtomicFile {
 public:
  explicit AtomicFile(std::string target);
  ~AtomicFile();
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;

  const std::string& target() const { return target_; }

  //! Text waiting to be written; append to it and call flush_if_full().
  std::string& buffer() { return buffer_; }
  void flush_if_full() {
    if (buffer_.size() >= flush_size) flush();
  }
  void write(std::string_view text) {
    buffer_.append(text);
    flush_if_full();
  }
  //! Writes out the buffer and closes the temporary file.
  void finish();
  //! finish(), then renames the temporary file over the target.
  void commit();
  //! finish(), then what commit() would rename, for replace_together; call
  //! placed() once that has succeeded.
  Replacement replacement();
  void placed() noexcept;

  static constexpr std::size_t flush_size = 1 << 20;

 private:
  void flush();
  void discard() noexcept;

  std::string target_;
  std::unique_ptr<Temporary> temp_;
  int fd_ = -1;
  bool committed_ = false;
  std::string buffer_;
  std::uint64_t written_ = 0;  // bytes written to the file
  WritebackPacer writeback_;
};

//! Permission bits of the files we create: 0666 less the process's umask
//! (read once), as a plain open() would give them.
unsigned new_file_mode();

//! Commits a set of prepared files together: all are finished first, so that
//! a write error leaves every target untouched; then all are put in place
//! together or not at all (replace_together).
void commit_all(const std::vector<AtomicFile*>& files);


inline NumberRead read_number(TextScanner& scanner, double& value, std::string_view& token) {
  if (!scanner.next_token(token)) return NumberRead::end_of_file;
  return parse_real(token, value) ? NumberRead::ok : NumberRead::not_a_number;
}

inline NumberRead read_whole_number(TextScanner& scanner, std::int32_t& value,
                                    std::string_view& token) {
  if (!scanner.next_token(token)) return NumberRead::end_of_file;
  return parse_whole(token, value) ? NumberRead::ok : NumberRead::not_a_number;
}

}  // namespace talven
