// Where a raster lies on the earth: its coordinate reference system and
// geotransform, and the comparison of two rasters meant to be paired cell by
// cell.
#pragma once

#include <array>
#include <string>

#include "data/grid.h"

namespace talven {

struct GeoReference {
  //! WKT2 or WKT1 of the coordinate reference system; empty when the raster
  //! has none.
  std::string crs_wkt;
  bool has_geotransform = false;
  //! In GDAL's order: x of the north-west corner, cell width, row rotation,
  //! y of the north-west corner, column rotation, cell height (negative for
  //! north-up rasters).
  std::array<double, 6> geotransform{};
  //! "AAIGrid" for our ESRI ASCII reader, else GDAL's short driver name.
  std::string driver;
};

//! The geotransform of an ESRI ASCII header: north-up square cells of
//! header.cellsize, the lower-left corner at (xllcorner, yllcorner).
std::array<double, 6> header_geotransform(const GridHeader& header);

//! Why a geotransform cannot describe our grids (rotated, south-up, cells
//! that are not square within 1e-6 of their width, or not finite and
//! positive in size), or "" when it can.
std::string geotransform_problem(const std::array<double, 6>& geotransform);

//! Sets the corner and cell size of a header of nrows rows from a
//! geotransform without a problem: xllcorner = gt[0], yllcorner = gt[3] +
//! nrows * gt[5], cellsize = gt[1].
void set_header_geometry(GridHeader& header, const std::array<double, 6>& geotransform);

//! Compares two rasters meant to be paired cell by cell: the same ncols and
//! nrows, geotransforms equal within 1e-6 of a cell size (a raster without
//! one takes its header's), and the same coordinate reference system when
//! both have one (crs_mismatch). Returns "" when they match, else what differs, e.g. "the
//! geotransform differs: origin (500000, 4650000) against (500010, 4650000)".
std::string georef_mismatch(const GridHeader& a, const GeoReference& ga, const GridHeader& b,
                            const GeoReference& gb);

//! Compares two coordinate reference systems (WKT1 or WKT2, in any dialect
//! GDAL reads: GeoTIFF keys, ESRI .prj files, GDAL's own) by what they mean:
//! the same when both are identified as the same EPSG system, or when GDAL
//! finds the same datum, projection and parameters, whatever the names and
//! whichever of easting and northing comes first. Returns "" when they are
//! the same or either is "", else what differs, e.g. "the coordinate
//! reference system differs: WGS 84 / UTM zone 33N against WGS 84 / UTM
//! zone 34N".
std::string crs_mismatch(const std::string& crs_wkt_a, const std::string& crs_wkt_b);

//! The ESRI (.prj) form of a coordinate reference system; "" for "". A text
//! that is not a readable CRS is an Error (format).
std::string esri_prj_text(const std::string& crs_wkt);

//! The .prj file beside a grid file: the path with the extension of its last
//! component replaced by ".prj" (or ".prj" appended when it has none).
std::string prj_path_beside(const std::string& grid_path);

//! The coordinate reference system (as WKT) in the .prj beside an ESRI ASCII
//! grid, "" when there is no such file. A .prj that cannot be read or is not
//! a CRS is an Error naming it.
std::string read_prj_beside(const std::string& grid_path);

//! A short readable name of a CRS (e.g. "WGS 84 / UTM zone 32N"), for
//! messages; "" for "".
std::string crs_name(const std::string& crs_wkt);

//! True when crs_wkt (WKT1 or WKT2, as GDAL reads it) is a geographic
//! reference system, whose coordinates are angles; false for a projected or
//! any other system and for "". A text that GDAL cannot read as a reference
//! system is an Error (format) with an empty path (the caller knows the
//! file).
bool crs_is_geographic(const std::string& crs_wkt);

//! The unit of a CRS's coordinates as map labels write it: "m" for metres
//! and for "" (grids without a reference system are taken in metres), "°"
//! for a geographic system, else GDAL's name of the linear unit (e.g. "US
//! survey foot"). A text GDAL cannot read gives "m".
std::string crs_unit(const std::string& crs_wkt);

}  // namespace talven
