// GDAL behind our Error: driver registration and the routing of GDAL's
// messages. Private to the raster I/O units.
#pragma once

#include <string>

#include "data/error.h"

namespace talven::gdal {

//! Registers GDAL's drivers once per process, and installs a process-wide
//! handler that drops GDAL's messages, so that none ever prints on its own:
//! the messages that matter are caught by an ErrorScope.
void ensure_registered();

//! While alive, GDAL's messages on this thread (and only this one) are held
//! here instead of being printed: the first failure is kept as the cause of
//! the Error the caller throws; warnings and debug notes are dropped.
//! Scopes nest; the innermost one gets the messages.
class ErrorScope {
 public:
  ErrorScope();
  ~ErrorScope();
  ErrorScope(const ErrorScope&) = delete;
  ErrorScope& operator=(const ErrorScope&) = delete;

  bool failed() const { return failed_; }
  //! The first failure's message, or the fallback when GDAL gave none.
  std::string cause(const std::string& fallback) const;
  //! The kind of Error matching the first failure: file_io for a file that
  //! could not be opened, read or written, format otherwise.
  ErrorKind kind() const;
  //! Throws Error(kind(), path, "", what + ": " + the first failure's message)
  //! when a failure was reported since the scope began or was last cleared.
  void throw_if_failed(const std::string& path, const std::string& what) const;
  void clear();

  //! Takes one GDAL message (called by the handler the scope installs).
  void note(int error_class, int error_number, const char* message);

 private:
  bool failed_ = false;
  int error_number_ = 0;
  std::string first_;
};

}  // namespace talven::gdal
