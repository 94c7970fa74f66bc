// Map pictures drawn here, without a plotter: the grid binned to the
// picture's pixels as it is read in bands, then painted into a PNG with the
// colour scales of the plot scripts.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "data/georef.h"
#include "data/grid.h"
#include "plot/plotgraph.h"

namespace talven {

//! Default and allowed widths of a map picture, in pixels.
inline constexpr int default_picture_width = 1200;
inline constexpr int min_picture_width = 300;
inline constexpr int max_picture_width = 20000;

//! Where everything goes in a picture of a grid: the picture's size, the
//! map's rectangle (its north-west corner at map_x, map_y) and the bins the
//! grid is reduced to. The map keeps the grid's aspect: a cell covers the
//! same number of pixels across and down. A grid with fewer cells than the
//! map has pixels is not reduced (bins are cells, each painted as the
//! square it covers); a larger one is binned, each cell going to the bin
//! that holds its centre, so a bin shows the cells it covers.
struct MapGeometry {
  int width = 0;
  int height = 0;
  int font_px = 0;
  int map_x = 0;
  int map_y = 0;
  int map_w = 0;
  int map_h = 0;
  std::int32_t bin_cols = 0;
  std::int32_t bin_rows = 0;
};

//! The geometry of a picture `width` pixels wide of a grid with header h
//! (at least one row and column). The height follows the map's aspect,
//! within at most 1.5 times the map's width.
MapGeometry map_geometry(const GridHeader& h, int width);

//! A grid reduced to bins: for real maps the mean of the data cells of each
//! bin, for class maps the code most cells of the bin have (the smallest
//! such code on a tie); a bin is no-data only when all its cells are. Also
//! the smallest and largest data value of all cells, and for class maps the
//! cells of each code.
struct MapBins {
  std::int32_t cols = 0;
  std::int32_t rows = 0;
  bool classes = false;
  std::vector<double> mean;          //!< real maps: row after row, NaN for no-data
  std::vector<std::int32_t> code;    //!< class maps: row after row
  std::vector<std::uint8_t> filled;  //!< class maps: 1 where the bin has data
  double smallest = 0.0;
  double largest = 0.0;
  std::int64_t data_cells = 0;
  std::map<std::int32_t, std::int64_t> class_cells;

  void reset(std::int32_t bin_cols, std::int32_t bin_rows, bool class_map);
};

//! Bins the grid rows of a run of bin rows [bin_first, bin_end), taking the
//! grid rows in order, a band at a time, and writing those bin rows of out
//! (sized by MapBins::reset). Binners of disjoint bin rows may run at the
//! same time on one MapBins; merge() then adds each one's totals.
class MapBinner {
 public:
  MapBinner(const GridHeader& h, MapBins& out, std::int32_t bin_first, std::int32_t bin_end);
  MapBinner(const GridHeader& h, MapBins& out)
      : MapBinner(h, out, 0, out.rows) {}

  //! The grid rows (from 1) this binner takes: first_row() to last_row().
  std::int32_t first_row() const { return row_first_ + 1; }
  std::int32_t last_row() const { return row_end_; }
  //! The grid row (from 1) expected next.
  std::int32_t next_row() const { return next_ + 1; }

  //! count rows of ncols cells, starting at next_row(); the first form for
  //! real maps, the second for class maps. Rows out of order are an Error
  //! (usage).
  void add_rows(const double* rows, std::int32_t count);
  void add_rows(const std::int32_t* rows, std::int32_t count);
  //! Adds this binner's totals (range, cells, codes) to out; every row must
  //! have been given (an Error (usage) otherwise).
  void merge() const;

 private:
  void take(std::int32_t count);
  void close_real_row();
  void close_class_row();

  GridHeader header_;
  MapBins& out_;
  std::vector<std::int32_t> bin_of_col_;
  std::int32_t bin_row_ = 0;   // the bin row being filled
  std::int32_t bin_end_ = 0;
  std::int32_t row_first_ = 0;  // grid rows from 0
  std::int32_t row_end_ = 0;
  std::int32_t next_ = 0;
  std::int32_t rows_in_bin_ = 0;
  std::vector<double> sums_;
  std::vector<std::int32_t> counts_;
  std::vector<std::int32_t> held_;  // class maps: the grid rows of the bin row
  double smallest_;
  double largest_;
  std::int64_t data_cells_ = 0;
  std::map<std::int32_t, std::int64_t> codes_;
  std::int32_t last_code_ = 0;
  std::int64_t* last_count_ = nullptr;
};

//! The first grid row (from 0) of bin row b of a grid of nrows rows in
//! bin_rows bins (b may be bin_rows: then nrows).
std::int32_t first_row_of_bin(std::int32_t b, std::int32_t nrows, std::int32_t bin_rows);

//! Everything a picture says beside the cells.
struct MapDescription {
  MapKind kind = MapKind::psi;
  int column = 0;
  GridHeader header;
  GeoReference georef;
};

//! The colour scale of the plot scripts for a map: the range, log or
//! linear, and the palette's stops. Data values never take the white of
//! the lowest stop, which the scripts keep for no-data.
struct ColourScale {
  bool logscale = false;
  double zmin = 0.0;
  double zmax = 1.0;
  double threshold = 0.0;
  double cyan = 0.001;  //!< the fraction of the cyan stop
};
ColourScale colour_scale(const MapStyle& style, bool classes, double smallest, double largest);
//! The colour (0xRRGGBB) of a data value (a mean, or a class code).
std::uint32_t value_colour(const ColourScale& scale, double value);

//! A coordinate as an axis labels it: plain digits, never an exponent,
//! with as many decimals as the tick step needs (none for a step of 1 or
//! more); "-0" is written "0".
std::string axis_tick_label(double value, double step);
//! Tick values from lo to hi, a multiple of a step of 1, 2 or 5 times a
//! power of ten, about `count` of them; the step in step.
std::vector<double> nice_ticks(double lo, double hi, int count, double& step);

//! The picture as PNG bytes: the binned map with no-data transparent, axes
//! in the reference system's unit, its name under the map, the title, a
//! colour bar (or a class legend), a scale bar and a north arrow.
std::string draw_map_png(const MapDescription& map, const MapGeometry& geometry,
                         const MapBins& bins);

//! Reads a raster (as open_raster names it) for a map of the given kind
//! and bins it for a picture `width` pixels wide, in bands of rows, GDAL
//! rasters on up to `threads` threads (0: one per core), each reading its
//! own runs of rows. Class maps: the land-unit map, and any raster whose
//! band has an integer type. Fills map and geometry.
MapBins bin_raster(const std::string& raster, MapKind kind, int column, int width, int threads,
                   MapDescription& map, MapGeometry& geometry);

//! Lets Qt paint text on images in this process while it lives: when there
//! is no application object yet, one is made for the scope, on the
//! offscreen platform unless QT_QPA_PLATFORM names another, so that no
//! display is needed. Made on the main thread.
class PaintingScope {
 public:
  PaintingScope();
  ~PaintingScope();
  PaintingScope(const PaintingScope&) = delete;
  PaintingScope& operator=(const PaintingScope&) = delete;

 private:
  struct App;
  std::unique_ptr<App> app_;
};

}  // namespace talven
