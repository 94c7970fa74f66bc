// Paths: joining, splitting and the process's directory, in one place.
#pragma once

#include <cstdint>
#include <string>

namespace talven {

//! Joins a directory and a file name with one '/'; an empty directory
//! gives the name alone.
std::string join_path(const std::string& dir, const std::string& name);

//! The directory part of a path without its trailing '/': "." for a bare
//! name, "/" for a file at the root.
std::string directory_of(const std::string& path);

//! The part of a path after its last '/'.
std::string file_name_of(const std::string& path);

//! The path with its last extension (".grd", ".tif") replaced; a name
//! without an extension gets it appended.
std::string replace_extension(const std::string& path, const std::string& extension);

//! The process's current directory, or "." when it cannot be read.
std::string current_directory();

//! An absolute form of a directory (made from the current directory when
//! relative), without a trailing '/' unless it is the root.
std::string absolute_directory(const std::string& dir);

//! The system's millisecond tick counter (time since boot), 32 bits.
std::uint32_t millisecond_ticks();

}  // namespace talven
