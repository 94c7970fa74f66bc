/*
 * Creates small rasters through GDAL's C API, reads them back as doubles, and builds or compares
 * CRS texts for the tests. make_raster writes a layout band by band and gets its projection from
 * utm32_wkt; read_back reopens a raster and copies band 1 out. Both register the drivers first, so
 * callers need no setup.
 */
#include "raster_support.h"

#include <cpl_conv.h>
#include <gtest/gtest.h>
#include <ogr_srs_api.h>

namespace talven::test {

std::string utm32_wkt(int epsg) {
  OGRSpatialReferenceH srs = OSRNewSpatialReference(nullptr);
  EXPECT_EQ(OSRImportFromEPSG(srs, epsg), OGRERR_NONE);
  char* wkt = nullptr;
  OSRExportToWkt(srs, &wkt);
  // The copy must come before CPLFree, which releases the text GDAL allocated.
  std::string out = wkt;
  CPLFree(wkt);
  OSRDestroySpatialReference(srs);
  return out;
}

bool same_crs(const std::string& a, const std::string& b) {
  OGRSpatialReferenceH sa = OSRNewSpatialReference(a.c_str());
  OGRSpatialReferenceH sb = OSRNewSpatialReference(b.c_str());
  // WKT that GDAL cannot parse gives a null handle; that counts as different and does not reach
  // OSRIsSame.
  const bool same = sa != nullptr && sb != nullptr && OSRIsSame(sa, sb);
  OSRDestroySpatialReference(sa);
  OSRDestroySpatialReference(sb);
  return same;
}

void make_raster(const std::string& path, const TestRaster& layout, const char* driver) {
  GDALAllRegister();
  std::vector<char*> options;
  for (const std::string& o : layout.options) options.push_back(const_cast<char*>(o.c_str()));
  // GDAL reads the options up to a null pointer.
  options.push_back(nullptr);
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName(driver), path.c_str(), layout.ncols, layout.nrows,
                               static_cast<int>(layout.bands.size()), layout.type, options.data());
  ASSERT_NE(ds, nullptr) << path;
  GDALSetGeoTransform(ds, const_cast<double*>(layout.gt.data()));
  if (layout.with_crs) GDALSetProjection(ds, utm32_wkt(layout.epsg).c_str());
  for (std::size_t b = 0; b < layout.bands.size(); ++b) {
    GDALRasterBandH band = GDALGetRasterBand(ds, static_cast<int>(b) + 1);
    // A non-empty nodata needs one entry per band, since b indexes both lists.
    if (!layout.nodata.empty()) GDALSetRasterNoDataValue(band, layout.nodata[b]);
    std::vector<double> cells = layout.bands[b];
    // The buffer is Float64 whatever the band's type; GDAL converts on writing.
    ASSERT_EQ(GDALRasterIO(band, GF_Write, 0, 0, layout.ncols, layout.nrows, cells.data(), layout.ncols,
                           layout.nrows, GDT_Float64, 0, 0),
              CE_None);
  }
  // Closing flushes the raster to disk, so it can be opened afterwards.
  GDALClose(ds);
}

ReadBack read_back(const std::string& path) {
  GDALAllRegister();
  ReadBack out;
  GDALDatasetH ds = GDALOpen(path.c_str(), GA_ReadOnly);
  EXPECT_NE(ds, nullptr) << path;
  // EXPECT does not return, so a failed open hands back an empty 0 x 0 result here.
  if (ds == nullptr) return out;
  out.ncols = GDALGetRasterXSize(ds);
  out.nrows = GDALGetRasterYSize(ds);
  GDALGetGeoTransform(ds, out.gt.data());
  out.crs_wkt = GDALGetProjectionRef(ds);
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  int has = 0;
  out.nodata = GDALGetRasterNoDataValue(band, &has);
  out.has_nodata = has != 0;
  out.cells.resize(static_cast<std::size_t>(out.ncols) * static_cast<std::size_t>(out.nrows));
  EXPECT_EQ(GDALRasterIO(band, GF_Read, 0, 0, out.ncols, out.nrows, out.cells.data(), out.ncols,
                         out.nrows, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(ds);
  return out;
}

}  // namespace talven::test
