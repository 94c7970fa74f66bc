/*
 * Turns coordinate reference systems and geotransforms into plain text and numbers, and judges
 * whether two rasters can be paired cell by cell. Systems travel between functions as WKT strings;
 * each function that needs one parses it into a GDAL handle of its own, freed on return, so
 * nothing is cached or shared between calls. Geometry is checked arithmetically first, and
 * georef_mismatch hands over to crs_mismatch only once size and geotransform agree. The
 * comparisons report a difference as text and an agreement as "", whereas the .prj reader and
 * writer throw an Error on a system they cannot handle.
 */
#include "data/georef.h"
#include <cpl_error.h>
#include <type_traits>

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <memory>
#include <sstream>
#include <string_view>
#include <vector>

#include <cpl_conv.h>
#include <fmt/format.h>
#include <ogr_srs_api.h>

#include "data/error.h"
#include "data/gdal_support.h"

namespace talven {

namespace {

struct SrsDeleter {
  void operator()(OGRSpatialReferenceH h) const { gdal::api().OSRDestroySpatialReference(h); }
};
using Srs = std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsDeleter>;

// The CRS of a WKT text, or null when it cannot be read (cause set).
Srs import_wkt(const std::string& wkt, std::string& cause) {
  gdal::ErrorScope scope;
  Srs srs(gdal::api().OSRNewSpatialReference(nullptr));
  // GDAL moves this pointer past the text it has parsed, so it is given a local copy of the
  // pointer, not the string itself.
  char* text = const_cast<char*>(wkt.c_str());
  if (gdal::api().OSRImportFromWkt(srs.get(), &text) != OGRERR_NONE) {
    cause = scope.cause("not a coordinate reference system in WKT");
    return nullptr;
  }
  return srs;
}

// Takes ownership of a string GDAL allocated: it is copied and then released with GDAL's own free,
// since the buffer does not come from new. Null gives "".
std::string take_cpl_string(char* text) {
  std::string out = text == nullptr ? "" : text;
  gdal::api().VSIFree(text);
  return out;
}

std::string pair_text(double x, double y) { return fmt::format("({}, {})", x, y); }

// The EPSG code a system is found to be, with at least PROJ's confidence
// that the two are equivalent (70 of 100); "" when none is.
std::string identified_epsg(OGRSpatialReferenceH srs) {
  constexpr int equivalent = 70;
  gdal::ErrorScope scope;
  int count = 0;
  int* confidence = nullptr;
  OGRSpatialReferenceH* matches = gdal::api().OSRFindMatches(srs, nullptr, &count, &confidence);
  std::string code;
  // GDAL lists matches by falling confidence, so looking at the first is enough: a best match of
  // 25 leaves the code empty, one of 70 or more is accepted.
  if (matches != nullptr && count > 0 && confidence != nullptr && confidence[0] >= equivalent) {
    const char* authority = gdal::api().OSRGetAuthorityName(matches[0], nullptr);
    const char* number = gdal::api().OSRGetAuthorityCode(matches[0], nullptr);
    if (authority != nullptr && number != nullptr && std::string_view(authority) == "EPSG") {
      // The number belongs to the matched system, so it must be copied before the array is freed
      // below.
      code = number;
    }
  }
  if (matches != nullptr) gdal::api().OSRFreeSRSArray(matches);
  gdal::api().VSIFree(confidence);
  return code;
}

// A projected system defined northing first (as EPSG defines many national
// grids) is given easting first: a raster's geotransform puts easting first
// whatever the definition says, and ESRI's dialect of WKT, that of .prj
// files, has no axis order, so the order carries no meaning here. Axes
// other than east and north (a southing, a westing) are left as they are.
void easting_first(OGRSpatialReferenceH srs) {
  // Works on the handle in place. Geographic systems are passed over, as their axis order is left
  // to the comparison option in same_meaning.
  if (gdal::api().OSRIsProjected(srs) == 0) return;
  OGRAxisOrientation first = OAO_Other;
  OGRAxisOrientation second = OAO_Other;
  if (gdal::api().OSRGetAxis(srs, "PROJCS", 0, &first) == nullptr ||
      gdal::api().OSRGetAxis(srs, "PROJCS", 1, &second) == nullptr) {
    return;
  }
  if (first == OAO_North && second == OAO_East) {
    gdal::api().OSRSetAxes(srs, "PROJCS", "Easting", OAO_East, "Northing", OAO_North);
  }
}

// Whether two systems mean the same: identified as the same EPSG system,
// or the same datum, projection and parameters once both put easting first
// (GDAL's comparison, names and the order of geographic axes not counted).
bool same_meaning(OGRSpatialReferenceH a, OGRSpatialReferenceH b) {
  gdal::ErrorScope scope;
  const std::string code_a = identified_epsg(a);
  // The codes are looked up before easting_first alters the handles. Differing or absent codes do
  // not settle the matter: the comparison of definitions below still decides.
  if (!code_a.empty() && code_a == identified_epsg(b)) return true;
  easting_first(a);
  easting_first(b);
  const char* const options[] = {"IGNORE_DATA_AXIS_TO_SRS_AXIS_MAPPING=YES",
                                 "CRITERION=EQUIVALENT_EXCEPT_AXIS_ORDER_GEOGCRS", nullptr};
  return gdal::api().OSRIsSameEx(a, b, options) != 0;
}

}  // namespace

// The header stores the lower-left corner and the geotransform the upper-left, so the top is found
// by adding the grid's height: yllcorner 1000 with 200 rows of 30 gives 7000. set_header_geometry
// is the inverse.
std::array<double, 6> header_geotransform(const GridHeader& h) {
  return {h.xllcorner, h.cellsize, 0.0, h.yllcorner + static_cast<double>(h.nrows) * h.cellsize,
          0.0, -h.cellsize};
}

// The tests run in a fixed order: finite values first, so that a NaN is not reported as a
// rotation, and signs before squareness, whose tolerance is scaled by a width known to be
// positive.
std::string geotransform_problem(const std::array<double, 6>& gt) {
  for (double v : gt) {
    if (!std::isfinite(v)) return "the geotransform holds a value that is not a finite number";
  }
  if (gt[2] != 0.0 || gt[4] != 0.0) {
    return fmt::format("the raster is rotated (geotransform rotation terms {} and {}): the model "
                       "needs north-up rasters",
                       gt[2], gt[4]);
  }
  if (!(gt[1] > 0.0) || !(gt[5] < 0.0)) {
    return fmt::format("the cells are {} wide and {} high: the model needs north-up rasters "
                       "(a positive width and a negative height in the geotransform)",
                       gt[1], gt[5]);
  }
  // The height is negative, so the sum is the difference of the two sizes. With a width of 30 the
  // tolerance is 0.00003: a height of -30.0001 is refused.
  if (std::fabs(gt[1] + gt[5]) > 1e-6 * gt[1]) {
    return fmt::format("the cells are not square ({} by {}): the model needs square cells",
                       gt[1], -gt[5]);
  }
  return {};
}

// header.nrows must already be set, because the lower edge is counted down from the top: 7000 +
// 200 * -30 = 1000.
void set_header_geometry(GridHeader& header, const std::array<double, 6>& gt) {
  header.xllcorner = gt[0];
  header.yllcorner = gt[3] + static_cast<double>(header.nrows) * gt[5];
  header.cellsize = gt[1];
}

std::string georef_mismatch(const GridHeader& a, const GeoReference& ga, const GridHeader& b,
                            const GeoReference& gb) {
  if (!a.same_shape(b)) {
    return fmt::format("the size differs: {} columns x {} rows against {} columns x {} rows",
                       a.ncols, a.nrows, b.ncols, b.nrows);
  }
  const auto gta = ga.has_geotransform ? ga.geotransform : header_geotransform(a);
  const auto gtb = gb.has_geotransform ? gb.geotransform : header_geotransform(b);
  // The smaller cell sets one absolute tolerance for all six terms, so swapping the rasters gives
  // the same verdict. For cells of 30 it is 0.00003; a cell size off by that much shifts the far
  // edge of 4000 columns by 0.004 of a cell.
  const double tolerance = 1e-6 * std::min(std::fabs(gta[1]), std::fabs(gtb[1]));
  auto near = [&](int i) { return std::fabs(gta[i] - gtb[i]) <= tolerance; };
  if (!near(1) || !near(5)) {
    return fmt::format("the geotransform differs: cell size {} x {} against {} x {}", gta[1],
                       gta[5], gtb[1], gtb[5]);
  }
  if (!near(2) || !near(4)) {
    return fmt::format("the geotransform differs: rotation {} against {}",
                       pair_text(gta[2], gta[4]), pair_text(gtb[2], gtb[4]));
  }
  if (!near(0) || !near(3)) {
    return fmt::format("the geotransform differs: origin {} against {}", pair_text(gta[0], gta[3]),
                       pair_text(gtb[0], gtb[3]));
  }
  return crs_mismatch(ga.crs_wkt, gb.crs_wkt);
}

std::string crs_mismatch(const std::string& a, const std::string& b) {
  // A missing system is compatible with whatever the other raster has, so grids without a .prj can
  // still be paired.
  if (a.empty() || b.empty()) return {};
  std::string cause;
  const Srs sa = import_wkt(a, cause);
  if (!sa) return "the coordinate reference system of the first cannot be read: " + cause;
  const Srs sb = import_wkt(b, cause);
  if (!sb) return "the coordinate reference system of the second cannot be read: " + cause;
  if (same_meaning(sa.get(), sb.get())) return {};
  // The names are read afresh from the texts, not from the handles, whose axes same_meaning may
  // have changed.
  const std::string name_a = crs_name(a);
  const std::string name_b = crs_name(b);
  return fmt::format("the coordinate reference system differs: {} against {}{}", name_a, name_b,
                     name_a == name_b ? " (the same name, another datum, projection or parameters)"
                                      : "");
}

std::string esri_prj_text(const std::string& crs_wkt) {
  if (crs_wkt.empty()) return {};
  std::string cause;
  const Srs srs = import_wkt(crs_wkt, cause);
  if (!srs) {
    throw Error(ErrorKind::format, "", "",
                "the coordinate reference system cannot be read: " + cause);
  }
  gdal::ErrorScope scope;
  char* text = nullptr;
  const char* const options[] = {"FORMAT=WKT1_ESRI", nullptr};
  const OGRErr err = gdal::api().OSRExportToWktEx(srs.get(), &text, options);
  // Taken over before the error check, so the buffer is released even when the export failed.
  std::string out = take_cpl_string(text);
  if (err != OGRERR_NONE || out.empty()) {
    throw Error(ErrorKind::format, "", "",
                "the coordinate reference system has no ESRI form: " +
                    scope.cause("GDAL could not write it"));
  }
  return out;
}

std::string prj_path_beside(const std::string& grid_path) {
  const auto slash = grid_path.rfind('/');
  const std::size_t base = slash == std::string::npos ? 0 : slash + 1;
  const auto dot = grid_path.rfind('.');
  // A dot counts as an extension only after the first character of the last component:
  // "data/dem.asc" gives "data/dem.prj", but "run.1/grid" gives "run.1/grid.prj" and ".dem" gives
  // ".dem.prj".
  if (dot == std::string::npos || dot <= base) return grid_path + ".prj";
  return grid_path.substr(0, dot) + ".prj";
}

std::string read_prj_beside(const std::string& grid_path) {
  const std::string prj = prj_path_beside(grid_path);
  struct stat st {};
  if (::stat(prj.c_str(), &st) != 0) return {};
  if (!S_ISREG(st.st_mode)) {
    throw Error(ErrorKind::file_io, prj, "", "is not a regular file");
  }
  std::ifstream in(prj, std::ios::binary);
  std::stringstream text;
  // An empty file puts the stringstream, not the ifstream, in a failed state: the loop below then
  // yields no lines and the file is refused as a format error.
  text << in.rdbuf();
  if (!in) throw Error(ErrorKind::file_io, prj, "", "cannot read the file");
  // OSRImportFromESRI takes the file as lines: the old keyword form of .prj
  // files or one WKT text.
  std::vector<std::string> lines;
  std::string line;
  while (std::getline(text, line)) {
    // The file is opened in binary mode, so the carriage return of a CRLF line end is still there
    // and must go.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // The lines are passed on as C strings, which a NUL would silently cut short.
    if (line.find('\0') != std::string::npos) {
      throw Error(ErrorKind::format, prj, "", "holds a NUL byte: this is not a .prj text file");
    }
    lines.push_back(line);
  }
  std::vector<char*> pointers;
  // Pointers are collected only once lines is complete: a later push_back could move the strings
  // and leave them dangling. The closing null marks the end of the list for GDAL.
  for (std::string& l : lines) pointers.push_back(l.data());
  pointers.push_back(nullptr);

  gdal::ErrorScope scope;
  Srs srs(gdal::api().OSRNewSpatialReference(nullptr));
  if (lines.empty() || gdal::api().OSRImportFromESRI(srs.get(), pointers.data()) != OGRERR_NONE) {
    throw Error(ErrorKind::format, prj, "",
                "is not a coordinate reference system GDAL can read: " +
                    scope.cause("no projection found"));
  }
  char* wkt = nullptr;
  gdal::api().OSRExportToWkt(srs.get(), &wkt);
  std::string out = take_cpl_string(wkt);
  if (out.empty()) {
    throw Error(ErrorKind::format, prj, "",
                "is not a coordinate reference system GDAL can read: " +
                    scope.cause("no projection found"));
  }
  return out;
}

// Meant for messages, so a text that cannot be parsed gives a placeholder and not an Error;
// crs_mismatch can use the result directly.
std::string crs_name(const std::string& crs_wkt) {
  if (crs_wkt.empty()) return {};
  std::string cause;
  const Srs srs = import_wkt(crs_wkt, cause);
  if (!srs) return "(unreadable)";
  const char* name = gdal::api().OSRGetName(srs.get());
  return name == nullptr ? "(unnamed)" : quote_text(name, 200);
}

bool crs_is_geographic(const std::string& crs_wkt) {
  if (crs_wkt.empty()) return false;
  struct SrsDeleter {
    void operator()(OGRSpatialReferenceH h) const { gdal::api().OSRDestroySpatialReference(h); }
  };
  const std::unique_ptr<std::remove_pointer_t<OGRSpatialReferenceH>, SrsDeleter> srs(
      gdal::api().OSRNewSpatialReference(nullptr));
  // GDAL's own report of a bad text is not printed: the Error says it.
  gdal::api().CPLPushErrorHandler(gdal::api().CPLQuietErrorHandler);
  char* text = const_cast<char*>(crs_wkt.c_str());
  const OGRErr err = gdal::api().OSRImportFromWkt(srs.get(), &text);
  // Popped before the result is tested, so the quiet handler does not stay installed when the
  // Error is thrown.
  gdal::api().CPLPopErrorHandler();
  if (err != OGRERR_NONE) {
    throw Error(ErrorKind::format, "", "",
                "the reference system cannot be read as a coordinate reference system");
  }
  return gdal::api().OSRIsGeographic(srs.get()) != 0;
}

// Labels must always get some unit, so an unreadable text falls back to metres here, where
// crs_is_geographic would throw.
std::string crs_unit(const std::string& crs_wkt) {
  if (crs_wkt.empty()) return "m";
  std::string cause;
  const Srs srs = import_wkt(crs_wkt, cause);
  if (!srs) return "m";
  // Tested before the linear unit, which has no meaning for coordinates that are angles.
  if (gdal::api().OSRIsGeographic(srs.get()) != 0) return "\u00b0";
  char* name = nullptr;
  const double to_metre = gdal::api().OSRGetLinearUnits(srs.get(), &name);
  // A factor of exactly 1 is a metre whatever GDAL calls it; a system in kilometres has 1000 and
  // goes on to be labelled by name.
  if (name == nullptr || to_metre == 1.0) return "m";
  // The name is owned by the system's handle, so it is copied and not freed.
  const std::string text = name;
  if (text == "metre" || text == "meter" || text == "Meter") return "m";
  return quote_text(text, 100);
}

}  // namespace talven
