/*
 * Builds the text shown for failures and warnings: an optional path, an optional place and the
 * cause, joined by colons. The path goes through quote_text, which escapes control bytes and
 * broken sequences; place and cause are taken as they are, so file text in them must be quoted by
 * the caller.
 */
#include "data/error.h"

#include <fmt/format.h>

namespace talven {

// The base is initialised first, so compose reads the strings before the members move them away.
Error::Error(ErrorKind kind, std::string path, std::string where, std::string cause)
    : std::runtime_error(compose(path, where, cause)),
      kind_(kind),
      path_(std::move(path)),
      where_(std::move(where)),
      cause_(std::move(cause)) {}

Error Error::at_line(ErrorKind kind, std::string path, long line, long column,
                     std::string cause) {
  std::string where = column > 0 ? fmt::format("line {}, column {}", line, column)
                                 : fmt::format("line {}", line);
  return Error(kind, std::move(path), std::move(where), std::move(cause));
}

Error Error::at_cell(ErrorKind kind, std::string path, long row, long column,
                     std::string cause) {
  return Error(kind, std::move(path), fmt::format("row {}, column {}", row, column),
               std::move(cause));
}

std::string Error::compose(const std::string& path, const std::string& where,
                           const std::string& cause) {
  std::string message;
  if (!path.empty()) message += quote_text(path, 4096) + ": ";
  if (!where.empty()) message += where + ": ";
  message += cause;
  return message;
}

std::string Warning::message() const {
  std::string out;
  if (!path.empty()) out += quote_text(path, 4096) + ": ";
  if (!where.empty()) out += where + ": ";
  out += text;
  return out;
}

namespace {
// Length of the valid UTF-8 sequence at the start of s, or 0.
std::size_t utf8_sequence(std::string_view s) {
  // Reads s[0] unchecked, so s must not be empty.
  const auto b0 = static_cast<unsigned char>(s[0]);
  std::size_t n = 0;
  // C0 and C1 could only start overlong forms, and lead bytes above F4 would pass U+10FFFF.
  if (b0 >= 0xC2 && b0 <= 0xDF) n = 2;
  else if (b0 >= 0xE0 && b0 <= 0xEF) n = 3;
  else if (b0 >= 0xF0 && b0 <= 0xF4) n = 4;
  if (n == 0 || s.size() < n) return 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0;
  }
  return n;
}
}  // namespace

std::string quote_text(std::string_view text, std::size_t max_length) {
  std::string out;
  const bool cut = text.size() > max_length;
  // The limit counts input bytes, so the cut can split a character: "abcé" cut at 4 leaves C3
  // alone, shown as abc\xc3 and the dots.
  if (cut) text = text.substr(0, max_length);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto ch = static_cast<unsigned char>(text[i]);
    // Doubled, so that a literal \n in the text differs from an escaped newline.
    if (ch == '\\') {
      out += "\\\\";
    } else if (ch >= 32 && ch < 127) {
      out += static_cast<char>(ch);
    } else if (const std::size_t n = ch >= 128 ? utf8_sequence(text.substr(i)) : 0; n > 0) {
      out.append(text.substr(i, n));  // readable non-ASCII text stays as it is
      i += n - 1;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else {
      out += fmt::format("\\x{:02x}", ch);
    }
  }
  if (cut) out += "...";
  return out;
}

}  // namespace talven
