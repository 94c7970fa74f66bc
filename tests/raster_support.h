// GeoTIFFs and other GDAL rasters made in tests, with GDAL's C API, in a
// projected CRS (UTM zone 32N unless told).
#pragma once

#include <array>
#include <string>
#include <vector>

#include <gdal.h>

namespace talven::test {

//! The WKT of an EPSG code's reference system.
std::string utm32_wkt(int epsg = 32632);

//! Whether two WKT texts name the same reference system.
bool same_crs(const std::string& a, const std::string& b);

//! A raster of the given bands; cells per band in row order.
struct TestRaster {
  TestRaster(int ncols_, int nrows_, GDALDataType type_, std::vector<std::vector<double>> bands_,
           std::vector<double> nodata_ = {})
      : ncols(ncols_),
        nrows(nrows_),
        type(type_),
        bands(std::move(bands_)),
        nodata(std::move(nodata_)) {}
  int ncols = 0;
  int nrows = 0;
  GDALDataType type = GDT_Float64;
  std::vector<std::vector<double>> bands;
  std::vector<double> nodata;  //!< one per band; empty: no no-data value
  std::array<double, 6> gt{500000.0, 30.0, 0.0, 4650000.0, 0.0, -30.0};
  bool with_crs = true;
  int epsg = 32632;
  std::vector<std::string> options;
};

//! Writes the raster (GTiff unless another driver is named).
void make_raster(const std::string& path, const TestRaster& layout, const char* driver = "GTiff");

//! Band 1 of a raster as doubles, with its geotransform, CRS and no-data.
struct ReadBack {
  int ncols = 0;
  int nrows = 0;
  std::vector<double> cells;
  std::array<double, 6> gt{};
  std::string crs_wkt;
  double nodata = 0.0;
  bool has_nodata = false;
};
ReadBack read_back(const std::string& path);

}  // namespace talven::test
