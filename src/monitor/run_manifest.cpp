/*
 * Builds the text of run and prepare manifests, and supplies the digests, quoted words and
 * timestamps that go into them. Both formatters start with the same head and end with the same
 * times, with their own settings and the shared input lines in between. They only turn a filled-in
 * record into text, so digests and both times must be set before the call. Paths go through the
 * shell quoting, which keeps a space or line end in a name from breaking the line.
 */
#include "monitor/run_manifest.h"

#include <algorithm>
#include <atomic>
#include <ctime>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "build_config.h"
#include "data/error.h"
#include "data/raster_source.h"

namespace talven {

FileDigest digest_file(const std::string& path) {
  // Stays false for the life of the program, so this digest is not cancelled part way.
  static const std::atomic<bool> never{false};
  FileDigest digest;
  digest.sha256 = plain_file_sha256(path, never, &digest.size);
  return digest;
}

std::string shell_command_line(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& word : words) {
    // Testing out works even after an empty word, because that word has already added two quotes:
    // an empty word followed by a gives '' a.
    if (!out.empty()) out += ' ';
    const bool plain =
        !word.empty() && word.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                                "0123456789_./=:,+-@%") == std::string::npos;
    if (plain) {
      out += word;
      continue;
    }
    // A control character (a line end above all) is written as an escape
    // in the shell's $'...' form, so that every line of a manifest stays
    // one line; a word without one keeps its bytes.
    const bool control = std::any_of(word.begin(), word.end(), [](char c) {
      // Without the cast, bytes of UTF-8 text would be negative where char is signed and would
      // count as control characters.
      return static_cast<unsigned char>(c) < 0x20 || c == '\x7f';
    });
    if (control) {
      out += "$'";
      for (const char c : word) {
        // The hex escape has two digits, so a following character is not read as part of it: byte
        // 1 and then a give \x01a.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '\n') out += "\\n";
        else if (c == '\t') out += "\\t";
        else if (c == '\r') out += "\\r";
        else if (c == '\'' || c == '\\') out += fmt::format("\\{}", c);
        else if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
        else out += c;
      }
      out += '\'';
      continue;
    }
    out += '\'';
    for (const char c : word) {
      // Single quotes cannot hold a single quote, so the quoting is closed, an escaped quote added
      // and the quoting reopened: it's becomes 'it'\''s'.
      if (c == '\'') out += "'\\''";
      else out += c;
    }
    out += '\'';
  }
  return out;
}

std::string utc_timestamp() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buffer;
}

namespace {

// The lines every manifest begins with.
void append_head(std::string& out, const std::string& command,
                 const std::string& working_directory) {
  out += fmt::format("program: talven-l {}\n", build::version);
  // Goes in as it stands, so the caller must have quoted it already; quoting it again here would
  // turn the whole command into one word.
  out += fmt::format("command: {}\n", command);
  out += fmt::format("working directory: {}\n", shell_command_line({working_directory}));
}

void append_input(std::string& out, const ManifestInput& input) {
  // Spaces separate the fields after the role, so a path with a space must be quoted to stay one
  // field.
  out += fmt::format("input {}: {} size {} sha256 {}", input.role, shell_command_line({input.path}),
                     input.digest.size, input.digest.sha256);
  if (!input.format.empty()) out += fmt::format(" format {}", input.format);
  if (!input.crs.empty()) out += fmt::format(" crs {}", shell_command_line({input.crs}));
  out += "\n";
}

void append_times(std::string& out, const std::string& start, const std::string& end) {
  out += fmt::format("start: {}\n", start);
  out += fmt::format("end: {}\n", end);
}

}  // namespace

std::string format_run_manifest(const RunManifest& m) {
  std::string out;
  append_head(out, m.command, m.working_directory);
  out += fmt::format("seed: {}\n", m.seed);
  out += fmt::format("level: {}\n", m.level);
  out += fmt::format("generator: {}\n", m.generator);
  out += fmt::format("samples: {}\n", m.samples);
  out += fmt::format("threads: {}\n", m.threads);
  if (m.processes > 0) out += fmt::format("processes: {}\n", m.processes);
  if (!m.output_format.empty()) out += fmt::format("output format: {}\n", m.output_format);
  if (!m.recharge.empty()) out += fmt::format("recharge: {} mm/day\n", m.recharge);
  // Tests whether a code is set, not its value, so a code of 0 is still written.
  if (m.output_nodata) out += fmt::format("output no-data code: {}\n", *m.output_nodata);
  for (const ManifestInput& input : m.inputs) append_input(out, input);
  append_times(out, m.start_time, m.end_time);
  return out;
}

std::string format_prepare_manifest(const PrepareManifest& m) {
  std::string out;
  append_head(out, m.command, m.working_directory);
  for (const auto& [name, value] : m.options) out += fmt::format("{}: {}\n", name, value);
  for (const ManifestInput& input : m.inputs) append_input(out, input);
  for (const std::string& name : m.outputs) {
    out += fmt::format("output: {}\n", shell_command_line({name}));
  }
  append_times(out, m.start_time, m.end_time);
  return out;
}

}  // namespace talven
