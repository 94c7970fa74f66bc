// The readers take file names: each input is written to one scratch file.
#pragma once

#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

namespace talven::fuzz {

inline const std::string& write_input(const std::uint8_t* data, std::size_t size) {
  static const std::string path = "/tmp/talven-fuzz-" + std::to_string(::getpid()) + ".txt";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  if (f != nullptr) {
    if (size > 0) std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  return path;
}

}  // namespace talven::fuzz
