// GDAL behind our Error: driver registration and the routing of GDAL's
// messages. Private to the raster I/O units.
#pragma once

#include <string>

#include <cpl_conv.h>
#include <cpl_error.h>
#include <cpl_vsi.h>
#include <gdal.h>
#include <ogr_srs_api.h>

#include "data/error.h"

namespace talven::gdal {

// The GDAL functions this program calls.
#define TALVEN_GDAL_FUNCTIONS(X)                                                              \
  X(CPLGetConfigOption) X(CPLGetErrorHandlerUserData) X(CPLPopErrorHandler)                   \
  X(CPLPushErrorHandler) X(CPLPushErrorHandlerEx) X(CPLQuietErrorHandler)                     \
  X(CPLSetErrorHandler) X(GDALAllRegister) X(GDALClose) X(GDALCreate)                         \
  X(GDALDataTypeIsComplex) X(GDALGetDataTypeName) X(GDALGetDatasetDriver)                     \
  X(GDALGetDriverByName) X(GDALGetDriverShortName) X(GDALGetGeoTransform)                     \
  X(GDALGetProjectionRef) X(GDALGetRasterBand) X(GDALGetRasterCount)                          \
  X(GDALGetRasterDataType) X(GDALGetRasterNoDataValue) X(GDALGetRasterNoDataValueAsInt64)     \
  X(GDALGetRasterNoDataValueAsUInt64) X(GDALGetRasterXSize) X(GDALGetRasterYSize)             \
  X(GDALIdentifyDriverEx) X(GDALOpenEx) X(GDALRasterIO) X(GDALRasterIOEx)                    \
  X(GDALSetCacheMax64) X(GDALFlushRasterCache) X(GDALGetBlockSize) X(GDALWriteBlock)         \
  X(CPLSetThreadLocalConfigOption)                                                            \
  X(GDALSetGeoTransform) X(GDALSetProjection) X(GDALSetRasterNoDataValue)                     \
  X(OSRDestroySpatialReference) X(OSRExportToWkt) X(OSRExportToWktEx) X(OSRGetName)           \
  X(OSRImportFromESRI) X(OSRImportFromWkt) X(OSRIsGeographic) X(OSRIsSame)                    \
  X(OSRNewSpatialReference) X(VSIFCloseL) X(VSIFEofL) X(VSIFOpenL) X(VSIFReadL) X(VSIFree)    \
  X(VSIStatL)                                                                                 \
  X(OSRFindMatches) X(OSRFreeSRSArray) X(OSRGetAuthorityCode) X(OSRGetAuthorityName)          \
  X(OSRGetAxis) X(OSRIsProjected) X(OSRIsSameEx) X(OSRSetAxes) \
  X(OSRGetLinearUnits)

//! GDAL's functions, from the library loaded (once per process) at the first
//! call: a run that needs no GDAL raster or reference system never loads it.
//! A library that cannot be loaded is an Error naming it.
struct Api {
#define TALVEN_GDAL_SLOT(name) decltype(&::name) name = nullptr;
  TALVEN_GDAL_FUNCTIONS(TALVEN_GDAL_SLOT)
#undef TALVEN_GDAL_SLOT
};
const Api& api();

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
