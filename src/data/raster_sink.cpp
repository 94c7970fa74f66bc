/*
 * Takes a raster in consecutive bands of rows, builds it in a temporary file and puts that in the
 * target's place only on commit. The base class checks the order of the rows and refuses to go on
 * once a failed write has set spoilt_, while AscSink and GtiffSink encode the rows. The calls run
 * write_rows, finish, replacements, replace_together, placed; commit does the last four for one
 * sink and commit_all for several sinks and files at once.
 */
#include "data/raster_sink.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>

#include <fmt/format.h>
#include <gdal.h>

#include "data/error.h"
#include "data/gdal_support.h"
#include "data/grid_io.h"
#include "data/stop.h"
#include "data/paths.h"
#include "data/text_file.h"

namespace talven {

namespace {

Error not_finite(const std::string& target, std::int32_t row, std::int32_t col) {
  return Error::at_cell(ErrorKind::arithmetic, target, row, col,
                        "refusing to write a value that is not a finite number");
}

// Refuses a bad target before any temporary is made, rather than at the final rename. A failing
// stat passes, since the target need not exist yet.
void refuse_directory(const std::string& target) {
  if (target.empty()) throw Error(ErrorKind::file_io, "", "", "no output file name given");
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    throw Error(ErrorKind::file_io, target, "", "cannot write the file: it is a directory");
  }
}

// ---------------------------------------------------------------- ESRI ASCII

class AscSink final : public RasterSink {
 public:
  AscSink(const std::string& target, const GridHeader& header, const GeoReference& georef,
          HeaderPrecision precision)
      : RasterSink(target, header), grid_(target) {
    // Prepared before any row is accepted, so a CRS that cannot be put in ESRI form fails here and
    // not after a long write.
    prj_ = prj_file_beside(target, georef.crs_wkt);
    append_grid_header(grid_.buffer(), header_, precision);
  }

  void write_rows(std::int32_t first, std::int32_t count, const double* rows) override {
    // Kept outside the try: a request refused for its row numbers has written nothing, so it does
    // not spoil the sink.
    take_rows(first, count);
    try {
      write_grid_rows(rows, first, count, header_, grid_);
    } catch (...) {
      // take_rows has already counted these rows and the output may hold part of them, so the band
      // cannot simply be given again.
      spoilt_ = true;
      throw;
    }
  }

  void finish() override {
    // commit and commit_all reach finish a second time through replacements; the repeat must do
    // nothing.
    if (finished_) return;
    check_complete();
    try {
      grid_.finish();
      if (prj_) prj_->finish();
    } catch (...) {
      spoilt_ = true;
      throw;
    }
    finished_ = true;
  }

  void commit() override {
    std::vector<Replacement> items;
    replacements(items);
    replace_together(items);
    placed();
  }

  void replacements(std::vector<Replacement>& items) override {
    finish();
    items.push_back(grid_.replacement());
    if (prj_) items.push_back(prj_->replacement());
  }

  void placed() noexcept override {
    grid_.placed();
    if (prj_) prj_->placed();
  }

 private:
  AtomicFile grid_;
  // Null when the georeference has no CRS, hence the test before each use.
  std::unique_ptr<AtomicFile> prj_;
  bool finished_ = false;
};

// ---------------------------------------------------------------- GeoTIFF

// Rows kept before they go to GDAL: one row of tiles, so that each tile is
// written once, whole.
constexpr std::int32_t tile_size = 256;
// Most threads GDAL is asked to compress with (a pool of its own).
constexpr int max_compress_threads = 64;

// Gathers rows as floats in strip_ until a row of tiles is full, then cuts them into tiles for
// GDAL. A strip therefore starts on a tile boundary whatever the heights of the bands given.
class GtiffSink final : public RasterSink {
 public:
  GtiffSink(const std::string& target, const GridHeader& header, const GeoReference& georef,
            int threads)
      : RasterSink(target, header) {
    refuse_directory(target);
    const auto code = static_cast<float>(header.nodata_value);
    // The code is stored both in the cells and as the band's no-data value, so it must survive the
    // trip through float. -9999 does; 16777217 would turn into 16777216 and is refused.
    if (static_cast<double>(code) != static_cast<double>(header.nodata_value)) {
      throw Error(ErrorKind::usage, target, "",
                  fmt::format("the no-data code {} cannot be held exactly by a 32-bit float: "
                              "choose one within +-16777216",
                              header.nodata_value));
    }
    // create turns away only negative sizes, so zero rows or columns are caught here.
    if (header.ncols < 1 || header.nrows < 1) {
      throw Error(ErrorKind::usage, target, "",
                  fmt::format("a GeoTIFF needs at least one row and one column ({} rows, {} "
                              "columns given)",
                              header.nrows, header.ncols));
    }
    gdal::ensure_registered();
    make_temporary();
    gdal::ErrorScope scope;
    try {
      GDALDriverH driver = gdal::api().GDALGetDriverByName("GTiff");
      if (driver == nullptr) {
        throw Error(ErrorKind::file_io, target_, "", "GDAL has no GeoTIFF driver");
      }
      // GDAL compresses the tiles of a row of tiles on its own threads and
      // writes them in order: the same bytes for any number of threads.
      // DEFLATE's fastest level: on grids of 32-bit floats after the
      // floating-point predictor it costs half the processor time of the
      // default level 6 for files 1 to 8 % larger.
      const std::string num_threads =
          fmt::format("NUM_THREADS={}", std::clamp(threads, 1, max_compress_threads));
      // The block sizes must equal tile_size, because flush_strip hands over whole blocks of that
      // side; change them together. The list ends with a null pointer, as GDAL requires.
      const char* const options[] = {"TILED=YES",        "BLOCKXSIZE=256", "BLOCKYSIZE=256",
                                     "COMPRESS=DEFLATE", "PREDICTOR=3",    "ZLEVEL=1",
                                     "BIGTIFF=IF_SAFER", num_threads.c_str(), nullptr};
      dataset_ = gdal::api().GDALCreate(driver, temp_path_.c_str(), header.ncols, header.nrows, 1, GDT_Float32,
                            const_cast<char**>(options));
      if (dataset_ == nullptr) {
        throw Error(ErrorKind::file_io, target_, "",
                    "cannot create the file: " + scope.cause("GDAL gave no reason"));
      }
      std::array<double, 6> gt =
          georef.has_geotransform ? georef.geotransform : header_geotransform(header);
      gdal::api().GDALSetGeoTransform(dataset_, gt.data());
      if (!georef.crs_wkt.empty()) gdal::api().GDALSetProjection(dataset_, georef.crs_wkt.c_str());
      band_ = gdal::api().GDALGetRasterBand(dataset_, 1);
      gdal::api().GDALSetRasterNoDataValue(band_, static_cast<double>(header.nodata_value));
      // The results of the calls that set the geotransform, CRS and no-data value are not looked
      // at one by one; an error reported by them surfaces here.
      scope.throw_if_failed(target_, "cannot create the file");
    } catch (...) {
      // A constructor that throws does not get its destructor run, so the dataset has to be closed
      // here.
      discard();
      throw;
    }
    // Room for a full row of tiles at once: 1000 columns need 256 x 1000 floats. Flushing clears
    // the vector but keeps its memory, so later strips reuse it.
    strip_.reserve(static_cast<std::size_t>(tile_size) * static_cast<std::size_t>(header.ncols));
  }

  ~GtiffSink() override {
    if (!committed_) discard();
  }

  void write_rows(std::int32_t first, std::int32_t count, const double* rows) override {
    // Asked before take_rows, so a stop leaves the row count as it was.
    throw_if_stopped();
    take_rows(first, count);
    const auto ncols = static_cast<std::size_t>(header_.ncols);
    const std::int32_t code = header_.nodata_value;
    const auto code_float = static_cast<float>(code);
    for (std::int32_t r = first; r < first + count; ++r, rows += ncols) {
      // One pass without branches (NaN, infinities and values beyond the
      // Float32 range all give a float that is not finite), then a second
      // one only to name the first bad cell.
      const std::size_t at = strip_.size();
      strip_.resize(at + ncols);
      float* out = strip_.data() + at;
      bool finite = true;
      for (std::size_t i = 0; i < ncols; ++i) {
        const double v = rows[i];
        // The no-data test comes before the rounding, so that cells close to the code become
        // exactly the code. With code 0, a cell of 0.0000005 would otherwise stay a tiny value
        // that readers take for data.
        const float f = is_nodata(v, code) ? code_float : static_cast<float>(v);
        out[i] = f;
        finite &= std::isfinite(f);
      }
      if (!finite) {
        spoilt_ = true;
        for (std::size_t i = 0; i < ncols; ++i) {
          const auto c = static_cast<std::int32_t>(i + 1);
          // Tells the two causes apart: 1e39 is finite as a double and passes this test, but is an
          // infinity as a float and gets the message below.
          if (!std::isfinite(rows[i])) throw not_finite(target_, r, c);
          if (!std::isfinite(out[i])) {
            throw Error::at_cell(ErrorKind::arithmetic, target_, r, c,
                                 fmt::format("{} is beyond the range of a 32-bit float", rows[i]));
          }
        }
      }
      // With strip_first_ at 257, row 512 makes 512 - 257 + 1 = 256 rows and sends the strip off,
      // even in the middle of a band.
      if (r - strip_first_ + 1 == tile_size) flush_strip();
    }
  }

  void finish() override {
    if (finished_) return;
    check_complete();
    // Writes the last, shorter strip; when the number of rows is a multiple of 256 nothing is left
    // and the call returns at once.
    flush_strip();
    gdal::ErrorScope scope;
    // Write errors of the compressed tiles surface when the file is closed.
#if GDAL_VERSION_NUM >= GDAL_COMPUTE_VERSION(3, 7, 0)
    const bool closed = gdal::api().GDALClose(dataset_) == CE_None;
#else
    // Before GDAL 3.7 GDALClose returns nothing, so a failure can only be seen through scope.
    gdal::api().GDALClose(dataset_);
    const bool closed = true;
#endif
    // The handle is gone even when closing failed; cleared, it cannot be closed again by discard.
    dataset_ = nullptr;
    if (!closed || scope.failed()) {
      // finished_ stays false here, so this flag is what makes a later finish or commit throw
      // instead of working on the closed dataset.
      spoilt_ = true;
      discard();
      throw Error(ErrorKind::file_io, target_, "",
                  "cannot write the file: " + scope.cause("GDAL could not close it"));
    }
    finished_ = true;
  }

  void commit() override {
    std::vector<Replacement> items;
    replacements(items);
    replace_together(items);
    placed();
  }

  void replacements(std::vector<Replacement>& items) override {
    finish();
    items.push_back({temp_->folder(), temp_->name(), file_name_of(target_), target_});
  }

  void placed() noexcept override {
    // From here on the destructor leaves the file alone. Call this only after the rename has
    // succeeded, or the temporary is not cleaned up.
    committed_ = true;
    temp_->placed();
  }

 private:
  // An empty file beside the target, named as every temporary is (with
  // ".tif" so that GDAL knows its kind), that GDAL then writes over in place
  // through the folder's descriptor.
  void make_temporary() {
    temp_ = std::make_unique<Temporary>(target_, ".tif");
    // GDAL opens the file itself by path, so our own descriptor is not needed.
    temp_->close_fd();
    // This path leans on the folder's descriptor, which must stay open for as long as GDAL may use
    // the path.
    temp_path_ = temp_->folder()->path_through_fd(temp_->name());
  }

  // The rows gathered go to the file as whole tiles, straight to the
  // driver (GDALWriteBlock: no copy in GDAL's block cache, and each tile is
  // compressed on GDAL's threads as soon as it is given); the cells of an
  // edge tile beyond the grid's last row or column hold the no-data code.
  void flush_strip() {
    if (strip_.empty()) return;
    const auto ncols = static_cast<std::size_t>(header_.ncols);
    const auto rows = static_cast<std::int32_t>(strip_.size() / ncols);
    const auto side = static_cast<std::size_t>(tile_size);
    tile_.resize(side * side);
    const auto code = static_cast<float>(header_.nodata_value);
    gdal::ErrorScope scope;
    // Tiles count from 0 and rows from 1: a strip starting at row 257 is tile row 256 / 256 = 1.
    const int tile_row = (strip_first_ - 1) / tile_size;
    for (std::size_t x0 = 0; x0 < ncols; x0 += side) {
      // A grid 600 columns wide gives tiles of 256, 256 and 88 columns; the other 168 columns of
      // the last one are padding.
      const std::size_t width = std::min(side, ncols - x0);
      for (std::size_t y = 0; y < side; ++y) {
        float* out = tile_.data() + y * side;
        if (y < static_cast<std::size_t>(rows)) {
          std::copy_n(strip_.data() + y * ncols + x0, width, out);
          std::fill(out + width, out + side, code);
        } else {
          std::fill(out, out + side, code);
        }
      }
      const CPLErr err = gdal::api().GDALWriteBlock(band_, static_cast<int>(x0 / side), tile_row,
                                                    tile_.data());
      if (err != CE_None || scope.failed()) {
        spoilt_ = true;
        throw Error(ErrorKind::file_io, target_, "",
                    fmt::format("cannot write rows {} to {}: {}", strip_first_,
                                strip_first_ + rows - 1, scope.cause("GDAL reported a failure")));
      }
    }
    strip_.clear();
    // Moves on only after all tiles of the strip were accepted; a failure above leaves the strip
    // in place, but the sink is spoilt by then.
    strip_first_ += rows;
  }

  // Closes the dataset before dropping the temporary, since closing can still write to the file.
  // After a failed finish the destructor comes here again, which the null handle allows for.
  void discard() noexcept {
    if (dataset_ != nullptr) {
      gdal::ErrorScope scope;
      gdal::api().GDALClose(dataset_);
      dataset_ = nullptr;
    }
    if (temp_) temp_->discard();
  }

  std::unique_ptr<Temporary> temp_;
  std::string temp_path_;  // the temporary through the folder's descriptor
  GDALDatasetH dataset_ = nullptr;
  // Belongs to dataset_: it is not freed on its own and is invalid once the dataset is closed.
  GDALRasterBandH band_ = nullptr;
  // Rows waiting for their row of tiles, one after another, already rounded to float and with the
  // no-data code set; at most tile_size of them between calls.
  std::vector<float> strip_;
  std::vector<float> tile_;  // one tile of strip_, padded
  std::int32_t strip_first_ = 1;  // row of strip_'s first value
  bool finished_ = false;
  bool committed_ = false;
};

}  // namespace

RasterSink::RasterSink(std::string target, const GridHeader& header)
    : target_(std::move(target)), header_(header) {}

RasterSink::~RasterSink() = default;

void RasterSink::take_rows(std::int32_t first, std::int32_t count) {
  if (spoilt_) {
    throw Error(ErrorKind::usage, target_, "", "cannot go on writing after an earlier failure");
  }
  // first is known to be next_row_ when count is compared, and the subtraction avoids the overflow
  // that first + count could cause. With 10 rows and row 9 next, up to 2 rows are accepted; an
  // empty band passes even after the last row.
  if (first != next_row_ || count < 0 || count > header_.nrows - first + 1) {
    throw Error(ErrorKind::usage, target_, "",
                fmt::format("rows {} to {} given, but row {} of {} is the next one expected", first,
                            static_cast<long long>(first) + count - 1, next_row_, header_.nrows));
  }
  // Counted before the caller has written the rows, so a failure after this point must set
  // spoilt_.
  next_row_ += count;
}

void RasterSink::check_complete() const {
  if (spoilt_) {
    throw Error(ErrorKind::usage, target_, "", "cannot finish the file after an earlier failure");
  }
  // next_row_ ends one past the last row, 11 for a grid of 10. A grid of no rows is complete from
  // the start.
  if (next_row_ != header_.nrows + 1) {
    throw Error(ErrorKind::usage, target_, "",
                fmt::format("only {} of {} rows were written", next_row_ - 1, header_.nrows));
  }
}

std::unique_ptr<RasterSink> RasterSink::create(const std::string& target, RasterFormat format,
                                               const GridHeader& header,
                                               const GeoReference& georef,
                                               HeaderPrecision precision, int threads) {
  if (header.ncols < 0 || header.nrows < 0) {
    throw Error(ErrorKind::usage, target, "",
                fmt::format("a raster of {} rows and {} columns cannot be written", header.nrows,
                            header.ncols));
  }
  // precision matters only to the ASCII writer and threads only to the GeoTIFF one; the other
  // format ignores them.
  if (format == RasterFormat::asc) return std::make_unique<AscSink>(target, header, georef, precision);
  return std::make_unique<GtiffSink>(target, header, georef, threads);
}

void commit_all(const std::vector<RasterSink*>& sinks, const std::vector<AtomicFile*>& files) {
  for (RasterSink* s : sinks) s->finish();
  for (AtomicFile* f : files) f->finish();
  std::vector<Replacement> items;
  // The sinks are already finished, so the finish inside replacements returns at once and this
  // loop only collects the renames.
  for (RasterSink* s : sinks) s->replacements(items);
  for (AtomicFile* f : files) items.push_back(f->replacement());
  replace_together(items);
  // Reached only when replace_together did not throw; otherwise the GeoTIFF sinks stay uncommitted
  // and their destructors discard the temporaries.
  for (RasterSink* s : sinks) s->placed();
  for (AtomicFile* f : files) f->placed();
}

std::unique_ptr<AtomicFile> prj_file_beside(const std::string& grid_path,
                                            const std::string& crs_wkt) {
  if (crs_wkt.empty()) return nullptr;
  const std::string prj = prj_path_beside(grid_path);
  // A grid named "dem.prj" would share its name with its own .prj file, and one of the two would
  // replace the other at commit.
  if (prj == grid_path) {
    throw Error(ErrorKind::usage, grid_path, "",
                "the grid would overwrite its own .prj file: give it another extension");
  }
  std::string text;
  try {
    text = esri_prj_text(crs_wkt);
  } catch (const Error& e) {
    // Thrown anew with the same kind and cause, so that the message names the .prj file.
    throw Error(e.kind(), prj, "", e.cause());
  }
  auto file = std::make_unique<AtomicFile>(prj);
  // The text is only handed to the file here; finishing it and putting it in place are left to the
  // caller, together with the grid.
  file->write(text);
  return file;
}

}  // namespace talven
