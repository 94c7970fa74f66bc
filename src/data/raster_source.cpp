#include "data/raster_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <cpl_conv.h>
#include <cpl_vsi.h>
#include <fmt/format.h>
#include <gdal.h>
#include <openssl/evp.h>

#include "data/error.h"
#include "data/gdal_support.h"
#include "data/threads.h"
#include "data/grid_io.h"
#include "data/stop.h"
#include "data/text_file.h"

namespace talven {

namespace {

// ---------------------------------------------------------------- hashing

class Sha256 {
 public:
  explicit Sha256(const std::string& path) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
    if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) {
      throw Error(ErrorKind::file_io, path, "", "the SHA-256 digest could not be set up");
    }
  }
  void update(const void* data, std::size_t size) { EVP_DigestUpdate(ctx_.get(), data, size); }
  std::string hex(const std::string& path) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(ctx_.get(), md, &length) != 1) {
      throw Error(ErrorKind::file_io, path, "", "the SHA-256 digest could not be computed");
    }
    std::string out;
    for (unsigned int i = 0; i < length; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx_;
};

// The SHA-256 of a file through GDAL's file layer (so /vsi paths work too),
// reading it in large pieces; gives up early when stop is set, and throws
// the cancel once the process is asked to stop. A read may give fewer bytes
// than asked for without being the last (GDAL's zip and gzip readers end a
// piece of the compressed stream so): only a read that gives nothing ends
// the file, and a failure is what GDAL reports, or an end that is not one.
std::string hash_file(const std::string& path, const std::atomic<bool>& stop) {
  gdal::ErrorScope scope;
  VSILFILE* file = gdal::api().VSIFOpenL(path.c_str(), "rb");
  if (file == nullptr) {
    throw Error(ErrorKind::file_io, path, "",
                "cannot be opened to compute its digest: " + scope.cause("no such file"));
  }
  struct Closer {
    VSILFILE* f;
    ~Closer() { gdal::api().VSIFCloseL(f); }
  } closer{file};
  Sha256 digest(path);
  std::vector<unsigned char> buffer(1 << 20);
  std::uint64_t bytes = 0;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return {};
    throw_if_stopped();
    const std::size_t n = gdal::api().VSIFReadL(buffer.data(), 1, buffer.size(), file);
    if (scope.failed()) break;
    if (n == 0) break;
    digest.update(buffer.data(), n);
    bytes += n;
  }
  // Without an end of file set, the read that gave nothing failed, unless
  // every byte the file layer says there is has been read.
  bool whole = !scope.failed() && gdal::api().VSIFEofL(file) != 0;
  if (!whole && !scope.failed()) {
    VSIStatBufL st;
    whole = gdal::api().VSIStatL(path.c_str(), &st) == 0 &&
            static_cast<std::uint64_t>(st.st_size) == bytes;
  }
  if (!whole) {
    throw Error(ErrorKind::file_io, path, "",
                "cannot be read to compute its digest: " + scope.cause("read error"));
  }
  return digest.hex(path);
}

}  // namespace

std::string plain_file_sha256(const std::string& path, const std::atomic<bool>& stop,
                              std::uint64_t* size) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    throw Error(ErrorKind::file_io, path, "",
                fmt::format("cannot be opened to compute its digest: {}", std::strerror(errno)));
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  Sha256 digest(path);
  std::vector<unsigned char> buffer(1 << 20);
  std::uint64_t bytes = 0;
  for (;;) {
    if (stop.load(std::memory_order_relaxed)) return {};
    throw_if_stopped();
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      throw Error(ErrorKind::file_io, path, "",
                  fmt::format("cannot be read to compute its digest: {}", std::strerror(errno)));
    }
    if (n == 0) break;
    bytes += static_cast<std::uint64_t>(n);
    digest.update(buffer.data(), static_cast<std::size_t>(n));
  }
  if (size != nullptr) *size = bytes;
  return digest.hex(path);
}

namespace {

// ---------------------------------------------------------------- choice of reader

// True when the first line of the file, past leading blanks, begins with the
// word "ncols" in any letter case: the header of an ESRI ASCII grid.
bool starts_with_ncols(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  char head[256];
  ssize_t n;
  do {
    n = ::read(fd, head, sizeof head);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return false;
  std::size_t i = 0;
  const auto size = static_cast<std::size_t>(n);
  while (i < size && static_cast<unsigned char>(head[i]) <= 32 && head[i] != '\n' &&
         head[i] != '\r' && head[i] != '\0') {
    ++i;
  }
  const char* word = "ncols";
  for (std::size_t k = 0; k < 5; ++k, ++i) {
    if (i >= size) return false;
    const char c = head[i];
    const char lower = (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
    if (lower != word[k]) return false;
  }
  return i == size || static_cast<unsigned char>(head[i]) <= 32;
}

enum class Reader { ascii, gdal };

Reader choose_reader(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    // Our reader refuses directories, devices and FIFOs with its own words,
    // before anything could block on them.
    if (!S_ISREG(st.st_mode)) return Reader::ascii;
    if (starts_with_ncols(path)) return Reader::ascii;
  }
  gdal::ensure_registered();
  gdal::ErrorScope scope;
  GDALDriverH driver = gdal::api().GDALIdentifyDriverEx(path.c_str(), GDAL_OF_RASTER, nullptr, nullptr);
  // A file GDAL does not know goes to our reader too, whose message says
  // what is wrong with it as a grid (an empty file, a NUL byte, a bad header).
  if (driver == nullptr) return Reader::ascii;
  if (EQUAL(gdal::api().GDALGetDriverShortName(driver), "AAIGrid")) return Reader::ascii;
  return Reader::gdal;
}

// ---------------------------------------------------------------- ASCII source

class AsciiSource final : public RasterSource {
 public:
  AsciiSource(const RasterName& named, CellType type, const OpenOptions& options)
      : RasterSource(named.path, named.band, type), limit_(options.limit_4000) {
    if (options.sha256) digest_.emplace(path_);
    open_reader();
    if (named.band != 1) {
      throw Error(ErrorKind::format, path_, "",
                  fmt::format("is an ESRI ASCII grid, which has one band: there is no band {}",
                              named.band));
    }
    header_ = reader_->header();
    file_size_ = reader_->scanner().file_size();
    georef_.crs_wkt = read_prj_beside(path_);
    georef_.has_geotransform = true;
    georef_.geotransform = header_geotransform(header_);
    georef_.driver = "AAIGrid";
  }

  void read_rows(std::int32_t first, std::int32_t count, std::int32_t* out) override {
    check_request(first, count, CellType::integer);
    read(first, count, out);
  }
  void read_rows(std::int32_t first, std::int32_t count, double* out) override {
    check_request(first, count, CellType::real);
    read(first, count, out);
  }

  void rewind() override {
    open_reader();
    if (!(reader_->header() == header_)) {
      throw Error(ErrorKind::file_io, path_, "", "the file changed while it was being read");
    }
  }

  std::string sha256() override {
    if (hex_) return *hex_;
    if (!digest_) {
      throw Error(ErrorKind::usage, path_, "", "the file's SHA-256 was not asked for at open");
    }
    if (reader_->next_row() <= header_.nrows) {
      throw Error(ErrorKind::usage, path_, "",
                  fmt::format("the SHA-256 of an ESRI ASCII grid is known once all its rows are "
                              "read; the next row to read is {} of {}",
                              reader_->next_row(), header_.nrows));
    }
    reader_->scanner().skip_to_end();
    if (hashed_ != file_size_) {
      throw Error(ErrorKind::file_io, path_, "", "the file changed while it was being read");
    }
    hex_ = digest_->hex(path_);
    return *hex_;
  }

 private:
  void open_reader() {
    TextScanner::ByteObserver observer;
    if (digest_ && !hex_) {
      // Bytes come in file order, but after a rewind (or a header read
      // again) from an earlier place: only those not yet hashed are taken.
      observer = [this](const char* data, std::size_t size, std::uint64_t offset) {
        if (offset > hashed_) return;  // cannot happen: reads are contiguous
        const std::uint64_t skip = hashed_ - offset;
        if (skip >= size) return;
        digest_->update(data + skip, size - static_cast<std::size_t>(skip));
        hashed_ = offset + size;
      };
    }
    reader_.reset();
    reader_ = std::make_unique<AsciiGridReader>(path_, limit_, std::move(observer));
  }

  template <class T>
  void read(std::int32_t first, std::int32_t count, T* out) {
    if (count == 0) return;
    if (first < reader_->next_row()) {
      throw Error(ErrorKind::usage, path_, "",
                  fmt::format("ESRI ASCII grids are read forward: row {} was asked for after row "
                              "{} (rewind first)",
                              first, reader_->next_row() - 1));
    }
    // Rows before first are passed over, not parsed: whoever reads them
    // checks their values.
    if (first > reader_->next_row()) reader_->skip_rows(first - reader_->next_row());
    reader_->read_rows(count, out);
  }

  bool limit_;
  std::unique_ptr<AsciiGridReader> reader_;
  std::optional<Sha256> digest_;
  std::uint64_t hashed_ = 0;
  std::optional<std::string> hex_;
};

// ---------------------------------------------------------------- GDAL source

bool is_whole_int32(double v) {
  return v >= static_cast<double>(std::numeric_limits<std::int32_t>::min()) &&
         v <= static_cast<double>(std::numeric_limits<std::int32_t>::max()) && std::trunc(v) == v;
}

// Band types that GDAL converts to Int32 without loss.
bool fits_int32(GDALDataType t) {
  return t == GDT_Byte || t == GDT_UInt16 || t == GDT_Int16 || t == GDT_Int32;
}

bool is_integer_type(GDALDataType t) {
  return fits_int32(t) || t == GDT_UInt32 || t == GDT_Int64 || t == GDT_UInt64;
}

// A GDAL configuration option on this thread while in scope, when wanted
// and unless the user set it (in the environment or otherwise).
class ThreadOption {
 public:
  ThreadOption(const char* key, const std::string& value, bool wanted = true)
      : key_(key), set_(wanted && gdal::api().CPLGetConfigOption(key, nullptr) == nullptr) {
    if (set_) gdal::api().CPLSetThreadLocalConfigOption(key_, value.c_str());
  }
  ~ThreadOption() {
    if (set_) gdal::api().CPLSetThreadLocalConfigOption(key_, nullptr);
  }
  ThreadOption(const ThreadOption&) = delete;
  ThreadOption& operator=(const ThreadOption&) = delete;

 private:
  const char* key_;
  bool set_;
};

class GdalSource final : public RasterSource {
 public:
  GdalSource(const RasterName& named, CellType type, const OpenOptions& options)
      : RasterSource(named.path, named.band, type) {
    gdal::ensure_registered();
    gdal::ErrorScope scope;
    {
      // Both taken at the opening. An uncompressed GeoTIFF is read straight
      // from the file into the caller's rows rather than strip by strip
      // through GDAL's block cache: several times faster for the one-row
      // strips such files often have. A compressed one is decoded on the
      // threads asked for, blocks at once.
      const ThreadOption direct("GTIFF_DIRECT_IO", "YES");
      const ThreadOption decoders("GDAL_NUM_THREADS", std::to_string(options.threads),
                                  options.threads > 1);
      dataset_ = gdal::api().GDALOpenEx(path_.c_str(),
                                        GDAL_OF_RASTER | GDAL_OF_READONLY | GDAL_OF_VERBOSE_ERROR,
                                        nullptr, nullptr, nullptr);
    }
    if (dataset_ == nullptr) {
      throw Error(scope.failed() ? scope.kind() : ErrorKind::format, path_, "",
                  "cannot be opened as a raster: " +
                      scope.cause("not a raster format GDAL can read"));
    }
    try {
      describe(named, options, scope);
    } catch (...) {
      close();
      throw;
    }
    if (options.sha256) {
      hash_ = async_or_deferred([path = path_, this] { return hash_file(path, stop_hashing_); });
    }
  }

  ~GdalSource() override {
    stop_hashing_ = true;
    if (hash_.valid() && !is_deferred(hash_)) hash_.wait();
    close();
  }

  void read_rows(std::int32_t first, std::int32_t count, std::int32_t* out) override {
    check_request(first, count, CellType::integer);
    if (count == 0 || header_.ncols == 0) return;
    if (fits_int32(data_type_)) {
      raster_io(first, count, out, GDT_Int32);
      return;
    }
    scratch_.resize(static_cast<std::size_t>(count) * static_cast<std::size_t>(header_.ncols));
    raster_io(first, count, scratch_.data(), GDT_Float64);
    const double* v = scratch_.data();
    for (std::int32_t r = first; r < first + count; ++r) {
      for (std::int32_t c = 1; c <= header_.ncols; ++c, ++v, ++out) {
        if (std::isnan(*v) || (map_nodata_ && *v == band_nodata_)) {
          *out = header_.nodata_value;
        } else if (is_whole_int32(*v)) {
          *out = static_cast<std::int32_t>(*v);
        } else {
          throw Error::at_cell(ErrorKind::format, path_, r, c,
                               fmt::format("{} (band {}) is not a whole number in the 32-bit range",
                                           *v, band_));
        }
      }
    }
  }

  void read_rows(std::int32_t first, std::int32_t count, double* out) override {
    check_request(first, count, CellType::real);
    if (count == 0 || header_.ncols == 0) return;
    raster_io(first, count, out, GDT_Float64);
    if (is_integer_type(data_type_) && !map_nodata_) return;
    // One pass without branches, then a second one only to name the first
    // infinite cell.
    const double code = header_.nodata_value;
    const double nodata = map_nodata_ ? band_nodata_ : std::numeric_limits<double>::quiet_NaN();
    const std::size_t n = static_cast<std::size_t>(count) * static_cast<std::size_t>(header_.ncols);
    bool finite = true;
    for (std::size_t i = 0; i < n; ++i) {
      const double v = out[i];
      const double w = (v != v || v == nodata) ? code : v;
      out[i] = w;
      finite &= std::fabs(w) <= std::numeric_limits<double>::max();
    }
    if (finite) return;
    for (std::size_t i = 0; i < n; ++i) {
      if (std::isinf(out[i])) {
        const auto ncols = static_cast<std::size_t>(header_.ncols);
        const auto row = first + static_cast<std::int32_t>(i / ncols);
        const auto col = 1 + static_cast<std::int32_t>(i % ncols);
        throw Error::at_cell(ErrorKind::format, path_, row, col,
                             fmt::format("{} (band {}) is not a finite number", out[i], band_));
      }
    }
  }

  void rewind() override {}

  std::string sha256() override {
    if (hex_) return *hex_;
    if (!hash_.valid()) {
      throw Error(ErrorKind::usage, path_, "", "the file's SHA-256 was not asked for at open");
    }
    hex_ = hash_.get();
    return *hex_;
  }

 private:
  void describe(const RasterName& named, const OpenOptions& options, gdal::ErrorScope& scope) {
    const int bands = gdal::api().GDALGetRasterCount(dataset_);
    if (named.band > bands) {
      throw Error(ErrorKind::format, path_, "",
                  fmt::format("has {} band{}: there is no band {}", bands, bands == 1 ? "" : "s",
                              named.band));
    }
    band_h_ = gdal::api().GDALGetRasterBand(dataset_, named.band);
    int block_columns = 0;
    gdal::api().GDALGetBlockSize(band_h_, &block_columns, &block_rows_);
    data_type_ = gdal::api().GDALGetRasterDataType(band_h_);
    integer_band_ = is_integer_type(data_type_);
    if (gdal::api().GDALDataTypeIsComplex(data_type_)) {
      throw Error(ErrorKind::format, path_, "",
                  fmt::format("band {} holds complex numbers ({}): a grid needs real values",
                              named.band, gdal::api().GDALGetDataTypeName(data_type_)));
    }
    header_.ncols = gdal::api().GDALGetRasterXSize(dataset_);
    header_.nrows = gdal::api().GDALGetRasterYSize(dataset_);
    if (options.limit_4000 &&
        (header_.ncols > max_grid_dimension || header_.nrows > max_grid_dimension)) {
      throw Error(ErrorKind::limit, path_, "",
                  fmt::format("{} columns x {} rows exceed the limit of {}", header_.ncols,
                              header_.nrows, max_grid_dimension));
    }
    std::array<double, 6> gt{};
    if (gdal::api().GDALGetGeoTransform(dataset_, gt.data()) != CE_None) {
      throw Error(ErrorKind::format, path_, "",
                  "has no geotransform: the position and size of its cells are unknown");
    }
    if (const std::string problem = geotransform_problem(gt); !problem.empty()) {
      throw Error(ErrorKind::format, path_, "", problem);
    }
    set_header_geometry(header_, gt);
    georef_.has_geotransform = true;
    georef_.geotransform = gt;
    const char* wkt = gdal::api().GDALGetProjectionRef(dataset_);
    georef_.crs_wkt = wkt == nullptr ? "" : wkt;
    georef_.driver = gdal::api().GDALGetDriverShortName(gdal::api().GDALGetDatasetDriver(dataset_));

    int has_nodata = 0;
    if (data_type_ == GDT_Int64) {
      const auto v = gdal::api().GDALGetRasterNoDataValueAsInt64(band_h_, &has_nodata);
      band_nodata_ = static_cast<double>(v);
    } else if (data_type_ == GDT_UInt64) {
      const auto v = gdal::api().GDALGetRasterNoDataValueAsUInt64(band_h_, &has_nodata);
      band_nodata_ = static_cast<double>(v);
    } else {
      band_nodata_ = gdal::api().GDALGetRasterNoDataValue(band_h_, &has_nodata);
    }
    // A Float32 band holds its no-data value as a float: cells are compared
    // with that float, not with the double of the metadata text.
    if (has_nodata && data_type_ == GDT_Float32 && std::isfinite(band_nodata_) &&
        std::fabs(band_nodata_) <= std::numeric_limits<float>::max()) {
      band_nodata_ = static_cast<double>(static_cast<float>(band_nodata_));
    }
    header_.nodata_value = default_nodata_value;
    if (has_nodata) {
      if (is_whole_int32(band_nodata_)) {
        header_.nodata_value = static_cast<std::int32_t>(band_nodata_);
      } else {
        map_nodata_ = true;
      }
    }
    VSIStatBufL st;
    if (gdal::api().VSIStatL(path_.c_str(), &st) == 0) file_size_ = static_cast<std::uint64_t>(st.st_size);
    scope.throw_if_failed(path_, "cannot be read as a raster");
  }

  template <class T>
  void raster_io(std::int32_t first, std::int32_t count, T* out, GDALDataType buffer_type) {
    throw_if_stopped();
    gdal::ErrorScope scope;
    // GDAL's own loop over the blocks asks whether to go on: a stop ends it.
    GDALRasterIOExtraArg extra;
    INIT_RASTERIO_EXTRA_ARG(extra);
    extra.pfnProgress = [](double, const char*, void*) -> int { return stop_requested() ? FALSE : TRUE; };
    const CPLErr err =
        gdal::api().GDALRasterIOEx(band_h_, GF_Read, 0, first - 1, header_.ncols, count, out,
                                   header_.ncols, count, buffer_type, 0, 0, &extra);
    throw_if_stopped();
    if (err != CE_None || scope.failed()) {
      throw Error(scope.failed() ? scope.kind() : ErrorKind::file_io, path_, "",
                  fmt::format("cannot read rows {} to {} of band {}: {}", first, first + count - 1,
                              band_, scope.cause("GDAL reported a failure")));
    }
    // Rows are read in order: once a read ends on a block's last row, no
    // block cached so far is needed again. Dropped, their memory serves the
    // next blocks instead of new pages (a map of one-row strips would
    // otherwise fill GDAL's whole cache, page by page).
    const std::int32_t end = first - 1 + count;
    if (block_rows_ > 0 && (end % block_rows_ == 0 || end == header_.nrows)) {
      gdal::api().GDALFlushRasterCache(band_h_);
    }
  }

  void close() noexcept {
    if (dataset_ == nullptr) return;
    gdal::ErrorScope scope;
    gdal::api().GDALClose(dataset_);
    dataset_ = nullptr;
  }

  GDALDatasetH dataset_ = nullptr;
  GDALRasterBandH band_h_ = nullptr;
  int block_rows_ = 0;  // rows of a block of the band
  GDALDataType data_type_ = GDT_Unknown;
  double band_nodata_ = 0.0;
  bool map_nodata_ = false;  // cells equal to band_nodata_ become the code
  std::vector<double> scratch_;
  std::atomic<bool> stop_hashing_{false};
  std::future<std::string> hash_;
  std::optional<std::string> hex_;
};

template <class T>
Grid<T> read_whole(const std::string& raster_text, CellType type, const OpenOptions& options) {
  OpenOptions o = options;
  o.sha256 = false;
  const auto source = open_raster(raster_text, type, o);
  Grid<T> grid;
  grid.reset(source->header());
  const std::int32_t nrows = grid.nrows();
  const std::int32_t step = std::max<std::int32_t>(1, (1 << 20) / std::max(1, grid.ncols()));
  for (std::int32_t first = 1; first <= nrows; first += step) {
    source->read_rows(first, std::min(step, nrows - first + 1), grid.row_data(first));
  }
  return grid;
}

}  // namespace

// ---------------------------------------------------------------- public

RasterName parse_raster_name(const std::string& text) {
  struct stat st {};
  if (::stat(text.c_str(), &st) == 0) return {text, 1};
  const auto hash = text.rfind('#');
  if (hash == std::string::npos || hash + 1 == text.size()) return {text, 1};
  const std::string_view digits = std::string_view(text).substr(hash + 1);
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return {text, 1};
  }
  int band = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), band);
  if (ec != std::errc() || end != digits.data() + digits.size() || band < 1) {
    throw Error(ErrorKind::usage, text.substr(0, hash), "",
                fmt::format("'#{}' is not a band number: bands are numbered from 1",
                            quote_text(digits)));
  }
  return {text.substr(0, hash), band};
}

RasterSource::RasterSource(std::string path, int band, CellType type)
    : path_(std::move(path)), band_(band), type_(type) {}

RasterSource::~RasterSource() = default;

void RasterSource::check_request(std::int32_t first, std::int32_t count, CellType wanted) const {
  if (wanted != type_) {
    throw Error(ErrorKind::usage, path_, "",
                type_ == CellType::integer
                    ? "the raster was opened for whole numbers, not real values"
                    : "the raster was opened for real values, not whole numbers");
  }
  if (count < 0 || first < 1 || (count > 0 && first > header_.nrows - count + 1)) {
    throw Error(ErrorKind::usage, path_, "",
                fmt::format("rows {} to {} asked for, but the raster has rows 1 to {}", first,
                            static_cast<long long>(first) + count - 1, header_.nrows));
  }
}

std::unique_ptr<RasterSource> open_raster(const std::string& raster_text, CellType type,
                                          const OpenOptions& options) {
  const RasterName named = parse_raster_name(raster_text);
  if (choose_reader(named.path) == Reader::ascii) {
    return std::make_unique<AsciiSource>(named, type, options);
  }
  return std::make_unique<GdalSource>(named, type, options);
}

integer_grid read_integer_raster(const std::string& raster_text, const OpenOptions& options) {
  return read_whole<std::int32_t>(raster_text, CellType::integer, options);
}

real_grid read_real_raster(const std::string& raster_text, const OpenOptions& options) {
  return read_whole<double>(raster_text, CellType::real, options);
}

std::string file_sha256(const RasterSource& source, const std::atomic<bool>& stop) {
  return source.georef().driver == "AAIGrid" ? plain_file_sha256(source.path(), stop)
                                             : hash_file(source.path(), stop);
}

}  // namespace talven
