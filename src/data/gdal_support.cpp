#include "data/gdal_support.h"

#include <dlfcn.h>

#include <cstdint>
#include <mutex>
#include <type_traits>

namespace talven::gdal {

const Api& api() {
  // A failed load throws, and the next call tries again.
  static const Api loaded = [] {
    void* library = dlopen(TALVEN_GDAL_LIBRARY, RTLD_NOW | RTLD_GLOBAL);
    if (library == nullptr) {
      const char* why = dlerror();
      throw Error(ErrorKind::file_io, TALVEN_GDAL_LIBRARY, "",
                  std::string("GDAL's library cannot be loaded: ") +
                      (why != nullptr ? why : "no reason given"));
    }
    Api a;
    auto take = [library](auto& slot, const char* name) {
      void* address = dlsym(library, name);
      if (address == nullptr) {
        throw Error(ErrorKind::file_io, TALVEN_GDAL_LIBRARY, "",
                    std::string("GDAL's library has no function ") + name);
      }
      slot = reinterpret_cast<std::remove_reference_t<decltype(slot)>>(address);
    };
#define TALVEN_GDAL_TAKE(name) take(a.name, #name);
    TALVEN_GDAL_FUNCTIONS(TALVEN_GDAL_TAKE)
#undef TALVEN_GDAL_TAKE
    return a;
  }();
  return loaded;
}

namespace {

void CPL_STDCALL drop_message(CPLErr, CPLErrorNum, const char*) {}

void CPL_STDCALL to_scope(CPLErr error_class, CPLErrorNum error_number, const char* message) {
  auto* scope = static_cast<ErrorScope*>(gdal::api().CPLGetErrorHandlerUserData());
  if (scope != nullptr) scope->note(static_cast<int>(error_class), error_number, message);
}

}  // namespace

void ensure_registered() {
  static std::once_flag once;
  std::call_once(once, [] {
    gdal::api().CPLSetErrorHandler(drop_message);
    ErrorScope scope;
    gdal::api().GDALAllRegister();
    // Rasters are read and written in bands of rows, so GDAL's block cache
    // needs to hold a band's tiles, not a share of the machine's memory (its
    // default, 5 %, would be more than a whole run needs). GDAL_CACHEMAX
    // set by the user still wins.
    if (gdal::api().CPLGetConfigOption("GDAL_CACHEMAX", nullptr) == nullptr) {
      gdal::api().GDALSetCacheMax64(std::int64_t{64} << 20);
    }
  });
}

ErrorScope::ErrorScope() { gdal::api().CPLPushErrorHandlerEx(to_scope, this); }

ErrorScope::~ErrorScope() { gdal::api().CPLPopErrorHandler(); }

void ErrorScope::note(int error_class, int error_number, const char* message) {
  if (error_class < CE_Failure || failed_) return;
  failed_ = true;
  error_number_ = error_number;
  // GDAL's text may quote bytes of the file: shown escaped, as ours are.
  first_ = message == nullptr ? "" : quote_text(message, 2000);
}

std::string ErrorScope::cause(const std::string& fallback) const {
  return failed_ && !first_.empty() ? first_ : fallback;
}

ErrorKind ErrorScope::kind() const {
  switch (error_number_) {
    case CPLE_FileIO:
    case CPLE_OpenFailed:
    case CPLE_NoWriteAccess:
    case CPLE_OutOfMemory:
      return ErrorKind::file_io;
    default:
      return ErrorKind::format;
  }
}

void ErrorScope::throw_if_failed(const std::string& path, const std::string& what) const {
  if (failed_) throw Error(kind(), path, "", what + ": " + cause("GDAL reported a failure"));
}

void ErrorScope::clear() {
  failed_ = false;
  error_number_ = 0;
  first_.clear();
}

}  // namespace talven::gdal
