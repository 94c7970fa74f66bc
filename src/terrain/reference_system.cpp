/*
 * Decides whether a WKT text describes a system in angles by letting GDAL parse it into a
 * temporary reference object, with GDAL's own messages muted during the parse.
 */
#include "terrain/reference_system.h"

#include <memory>
#include <type_traits>

#include <cpl_error.h>
#include <ogr_srs_api.h>

#include "data/error.h"

namespace talven::terrain {

bool is_geographic(const std::string& crs_wkt) {
  if (crs_wkt.empty()) return false;
  struct SrsDeleter {
    void operator()(OGRSpatialReferenceH h) const { OSRDestroySpatialReference(h); }
  };
  const std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsDeleter> srs(
      OSRNewSpatialReference(nullptr));
  // GDAL's own report of a bad text is not printed: the Error says it.
  CPLPushErrorHandler(CPLQuietErrorHandler);
  // The import takes a char** and moves the pointer along the text it reads, so it gets a local
  // pointer; crs_wkt itself stays unchanged.
  char* text = const_cast<char*>(crs_wkt.c_str());
  const OGRErr err = OSRImportFromWkt(srs.get(), &text);
  // Popped before the throw below, so the quiet handler never outlasts this call.
  CPLPopErrorHandler();
  if (err != OGRERR_NONE) {
    throw Error(ErrorKind::format, "", "",
                "the reference system cannot be read as a coordinate reference system");
  }
  return OSRIsGeographic(srs.get()) != 0;
}

}  // namespace talven::terrain
