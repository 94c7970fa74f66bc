/*
 * Joins and splits paths as plain text around '/', without checking that a path exists. The system
 * is asked only for the current directory, which absolute_directory puts before relative paths,
 * and for the monotonic clock.
 */
#include "data/paths.h"

#include <time.h>
#include <unistd.h>

#include <climits>
#include <filesystem>
#include <vector>

namespace talven {

std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string directory_of(const std::string& path) {
  const auto slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string file_name_of(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string replace_extension(const std::string& path, const std::string& extension) {
  const std::string name = file_name_of(path);
  const auto dot = name.rfind('.');
  // The dot is sought in the file name alone, so "v1.2/dem" just gets the extension appended, as
  // does ".grd", whose dot is its first character.
  if (dot == std::string::npos || dot == 0) return path + extension;
  // For "out/dem.asc" this keeps 11 - (7 - 3) = 7 characters, "out/dem".
  return path.substr(0, path.size() - (name.size() - dot)) + extension;
}

std::string current_directory() {
  std::vector<char> buffer(PATH_MAX + 1);
  if (::getcwd(buffer.data(), buffer.size()) == nullptr) return ".";
  return std::string(buffer.data());
}

std::string absolute_directory(const std::string& dir) {
  namespace fs = std::filesystem;
  const fs::path p(dir.empty() ? "." : dir);
  std::string out = (p.is_absolute() ? p : fs::path(current_directory()) / p).lexically_normal();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

std::uint32_t millisecond_ticks() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  const auto ms = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                  static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
  // The cut to 32 bits wraps to 0 after about 49.7 days; unsigned subtraction of two ticks still
  // gives shorter intervals.
  return static_cast<std::uint32_t>(ms);
}

}  // namespace talven
