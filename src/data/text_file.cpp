/*
 * Scans text files through a sliding buffer, and writes files under a temporary name that takes
 * the target's place only on commit. In the scanner, pos_ to end_ is the unread part of the buffer
 * and buffer_offset_ is the file position of its first byte, so fill() can move bytes without
 * disturbing line and column numbers. In the writer, flush() empties the buffer, finish() closes
 * the temporary file, and commit() or commit_all() puts it in place; a file destroyed before
 * placed() is discarded.
 */
#include "data/text_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "data/error.h"
#include "data/stop.h"

namespace talven {

namespace {

constexpr std::size_t read_chunk = 1 << 20;

std::string system_reason(int error_number) { return std::strerror(error_number); }

// Control bytes count as white space, NUL included, so the scanning loops have to test for NUL
// themselves.
bool is_space(unsigned char c) { return c <= 32; }

}  // namespace

unsigned new_file_mode() {
  static const mode_t mode = [] {
    // The mask can only be read by setting it, so it is put back at once. A mask of 027 gives 0666
    // & ~027 = 0640.
    mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

// ---------------------------------------------------------------- scanner

TextScanner::TextScanner(std::string path) : path_(std::move(path)) {
  if (path_.empty()) throw Error(ErrorKind::file_io, "", "", "no file name given");
  // O_NONBLOCK keeps the open of a FIFO without a writer from hanging; the
  // type check below then refuses it.
  fd_ = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd_ < 0) {
    // errno is saved first, because building the message may change it.
    const int e = errno;
    throw Error(ErrorKind::file_io, path_, "", "cannot open the file: " + system_reason(e));
  }
  struct stat st {};
  if (::fstat(fd_, &st) != 0) {
    const int e = errno;
    ::close(fd_);
    throw Error(ErrorKind::file_io, path_, "", "cannot read the file: " + system_reason(e));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd_);
    throw Error(ErrorKind::file_io, path_, "", "is a directory, not a file");
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd_);
    throw Error(ErrorKind::file_io, path_, "",
                "is not a regular file (a device, FIFO or socket)");
  }
  const int flags = ::fcntl(fd_, F_GETFL);
  if (flags >= 0) ::fcntl(fd_, F_SETFL, flags & ~O_NONBLOCK);
  ::posix_fadvise(fd_, 0, 0, POSIX_FADV_SEQUENTIAL);
  file_size_ = static_cast<std::uint64_t>(st.st_size);
  // Small files get a small buffer; large ones read a megabyte at a time.
  chunk_ = static_cast<std::size_t>(
      std::clamp<std::uint64_t>(file_size_ + 1, 4096, static_cast<std::uint64_t>(read_chunk)));
  // Room for one chunk behind the unread rest of a token that the previous chunk cut off; fill()
  // enlarges the buffer if that rest is longer.
  buffer_.resize(chunk_ + std::min(chunk_, max_token_length));
}

TextScanner::~TextScanner() {
  if (fd_ >= 0) ::close(fd_);
}

// Appends at least one byte and returns true, or returns false at the end of the file. Unread
// bytes move to the front, so pointers, indexes and token views taken before the call must be
// taken again. With pos_ = 4000 and end_ = 4096, 96 bytes move, buffer_offset_ grows by 4000 and
// the new bytes land at index 96.
bool TextScanner::fill() {
  if (eof_) return false;
  // Every read of a megabyte (at most) is a place to stop.
  throw_if_stopped();
  // Keep the unread bytes, move them to the front, read after them.
  if (pos_ > 0) {
    std::memmove(buffer_.data(), buffer_.data() + pos_, end_ - pos_);
    buffer_offset_ += pos_;
    end_ -= pos_;
    pos_ = 0;
  }
  if (end_ + chunk_ > buffer_.size()) buffer_.resize(end_ + chunk_);
  for (;;) {
    const ssize_t n = ::read(fd_, buffer_.data() + end_, chunk_);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      throw Error(ErrorKind::file_io, path_, "", "cannot read the file: " + system_reason(e));
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    // Called before end_ grows, so buffer_offset_ + end_ is the file position of the first new
    // byte. After a reset() that seeks back, the observer gets the same bytes again.
    if (observer_) {
      observer_(buffer_.data() + end_, static_cast<std::size_t>(n), buffer_offset_ + end_);
    }
    end_ += static_cast<std::size_t>(n);
    return true;
  }
}

void TextScanner::fail_binary() const {
  throw Error::at_line(ErrorKind::format, path_, line_,
                       static_cast<long>(offset_of(pos_) - line_start_ + 1),
                       "holds a NUL byte: this is a binary file (or UTF-16 text), not a text "
                       "file of numbers");
}

// Must be called while pos_ is still on the line end, since the next line starts one byte later. A
// CR counts the line and an LF right after it only clears the flag: CR LF is one line end, LF LF
// and CR CR are two.
void TextScanner::note_line_end(char c) {
  if (c == '\r') {
    ++line_;
    after_cr_ = true;
  } else if (!after_cr_) {
    ++line_;
  } else {
    after_cr_ = false;
  }
  line_start_ = offset_of(pos_) + 1;
}

bool TextScanner::skip_white_space() {
  // The loops work on local copies of the buffer pointer and bounds: a
  // store through the buffer's char type could otherwise alias the members
  // and force them to be reloaded for every byte.
  for (;;) {
    const char* const data = buffer_.data();
    const std::size_t end = end_;
    std::size_t pos = pos_;
    while (pos < end) {
      const char c = data[pos];
      const auto u = static_cast<unsigned char>(c);
      if (!is_space(u)) {
        pos_ = pos;
        return true;
      }
      if (c == ' ') {
        after_cr_ = false;
        ++pos;
        continue;
      }
      // fail_binary() and note_line_end() compute positions from pos_, so the local copy is
      // written back first.
      pos_ = pos;
      if (u == 0) fail_binary();
      if (c == '\n' || c == '\r') {
        note_line_end(c);
      } else {
        after_cr_ = false;
      }
      ++pos;
    }
    pos_ = pos;
    if (!fill()) return false;
  }
}

bool TextScanner::next_token_full(std::string_view& token) {
  if (!skip_white_space()) return false;
  after_cr_ = false;
  token_line_ = line_;
  token_column_ = static_cast<long>(offset_of(pos_) - line_start_ + 1);
  // The length is kept across fill(), not an end index, because fill() moves the start of the
  // token.
  std::size_t length = 0;
  for (;;) {
    const char* const data = buffer_.data();
    const std::size_t end = end_;
    std::size_t i = pos_ + length;
    while (i < end && !is_space(static_cast<unsigned char>(data[i]))) ++i;
    length = i - pos_;
    if (i < end) break;
    // Stops an endless token from growing the buffer; the same test after the loop catches one
    // that ended within the bytes already read.
    if (length > max_token_length) {
      throw Error::at_line(ErrorKind::format, path_, token_line_, token_column_,
                           fmt::format("a token longer than {} characters", max_token_length));
    }
    if (!fill()) break;  // the token runs to the end of the file
  }
  if (length > max_token_length) {
    throw Error::at_line(ErrorKind::format, path_, token_line_, token_column_,
                         fmt::format("a token longer than {} characters", max_token_length));
  }
  // The view points into the buffer and holds only until the next fill().
  token = std::string_view(buffer_.data() + pos_, length);
  pos_ += length;
  return true;
}

void TextScanner::skip_rest_of_line() {
  for (;;) {
    while (pos_ < end_) {
      const char c = buffer_[pos_];
      if (c == '\n' || c == '\r') {
        if (c == '\n' && after_cr_) {
          // the LF of a CR LF whose CR ended the previous line
          after_cr_ = false;
          ++pos_;
          continue;
        }
        note_line_end(c);
        ++pos_;
        if (c == '\r') {
          // swallow the LF of a CR LF pair
          if (pos_ >= end_ && !fill()) return;
          if (buffer_[pos_] == '\n') {
            after_cr_ = false;
            // note_line_end() took the LF for the first byte of the new line; moving the start
            // past it keeps columns counted from 1.
            line_start_ = offset_of(pos_) + 1;
            ++pos_;
          }
        }
        return;
      }
      if (c == '\0') fail_binary();
      after_cr_ = false;
      ++pos_;
    }
    if (!fill()) return;
  }
}

// Returns false only when no byte is left at the start, so a last line without a line end still
// counts. "a", LF, LF, "b" gives "a", an empty line and "b".
bool TextScanner::read_line(std::string& line, std::size_t max_length) {
  line.clear();
  if (pos_ >= end_ && !fill()) return false;
  const long start_line = line_;
  for (;;) {
    while (pos_ < end_) {
      const char c = buffer_[pos_];
      if (c == '\n' || c == '\r') {
        skip_rest_of_line();
        return true;
      }
      if (c == '\0') fail_binary();
      after_cr_ = false;
      line.push_back(c);
      ++pos_;
      if (line.size() > max_length) {
        throw Error::at_line(ErrorKind::format, path_, start_line, 0,
                             fmt::format("the line is longer than {} characters", max_length));
      }
    }
    if (!fill()) return true;
  }
}

// The bytes are still read, so an observer sees the whole file, but lines are not counted on the
// way.
void TextScanner::skip_to_end() {
  pos_ = end_;
  while (fill()) pos_ = end_;
}

TextScanner::Mark TextScanner::mark() const {
  return Mark{offset_of(pos_), line_, line_start_};
}

void TextScanner::reset(const Mark& m) {
  // A mark within the buffer needs only pos_ moved, and eof_ stays valid because the descriptor
  // has not moved. Otherwise the buffer is emptied and the next fill() reads from the mark.
  if (m.offset >= buffer_offset_ && m.offset <= buffer_offset_ + end_) {
    pos_ = static_cast<std::size_t>(m.offset - buffer_offset_);
  } else {
    if (::lseek(fd_, static_cast<off_t>(m.offset), SEEK_SET) < 0) {
      const int e = errno;
      throw Error(ErrorKind::file_io, path_, "", "cannot read the file: " + system_reason(e));
    }
    buffer_offset_ = m.offset;
    pos_ = end_ = 0;
    eof_ = false;
  }
  line_ = m.line;
  line_start_ = m.line_start;
  after_cr_ = false;
}

// ---------------------------------------------------------------- atomic file

AtomicFile::AtomicFile(std::string target) : target_(std::move(target)) {
  temp_ = std::make_unique<Temporary>(target_);
  // A borrowed copy: closing goes through temp_, never through fd_ directly.
  fd_ = temp_->fd();
  buffer_.reserve(flush_size + 4096);
}

AtomicFile::~AtomicFile() {
  if (!committed_) discard();
}

void AtomicFile::discard() noexcept {
  fd_ = -1;
  if (temp_) temp_->discard();
}

void AtomicFile::flush() {
  const char* p = buffer_.data();
  std::size_t left = buffer_.size();
  // write() may take fewer bytes than asked, so the loop goes on with the rest.
  while (left > 0) {
    const ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int e = errno;
      discard();
      throw Error(ErrorKind::file_io, target_, "", "cannot write the file: " + system_reason(e));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
    written_ += static_cast<std::uint64_t>(n);
  }
  buffer_.clear();
  writeback_.written(fd_, written_);
}

void WritebackPacer::written(int fd, std::uint64_t total) {
  if (total - from_ >= step) finished(fd, total);
}

void WritebackPacer::finished(int fd, std::uint64_t total) {
  // A length of 0 would mean "to the end of the file" to sync_file_range.
  if (total == from_) return;
  ::sync_file_range(fd, static_cast<off_t>(from_), static_cast<off_t>(total - from_),
                    SYNC_FILE_RANGE_WRITE);
  from_ = total;
}

void start_writeback(int fd, std::uint64_t offset, std::uint64_t length) {
  ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length),
                    SYNC_FILE_RANGE_WRITE);
}

// May be called again after success: fd_ is then -1 while the temporary name remains, and nothing
// happens. commit_all() relies on this, as replacement() calls it a second time.
void AtomicFile::finish() {
  if (fd_ < 0) {
    if (!temp_ || temp_->name().empty()) {
      throw Error(ErrorKind::file_io, target_, "", "cannot write the file: it was abandoned");
    }
    return;
  }
  flush();
  fd_ = -1;
  try {
    temp_->close_fd();
  } catch (...) {
    discard();
    throw;
  }
}

Replacement AtomicFile::replacement() {
  finish();
  return {temp_->folder(), temp_->name(), file_name_of(target_), target_};
}

void AtomicFile::placed() noexcept {
  committed_ = true;
  temp_->placed();
}

// Both names are relative to the same open folder, and the rename swaps the file in one step, so a
// reader finds either the old content or the new.
void AtomicFile::commit() {
  const Replacement r = replacement();
  const int fd = r.folder->fd();
  if (::renameat(fd, r.temp.c_str(), fd, r.target.c_str()) != 0) {
    const int e = errno;
    discard();
    throw Error(ErrorKind::file_io, target_, "", "cannot replace the file: " + system_reason(e));
  }
  placed();
}

void commit_all(const std::vector<AtomicFile*>& files) {
  // Every file is written out and closed before the first target is replaced, so a full disk shows
  // up while the old files are still in place.
  for (AtomicFile* f : files) f->finish();
  std::vector<Replacement> items;
  for (AtomicFile* f : files) items.push_back(f->replacement());
  replace_together(items);
  // Marked only after the replacement succeeded; if it throws, the destructors still discard their
  // files.
  for (AtomicFile* f : files) f->placed();
}


}  // namespace talven
