// The grid of a map picture reduced to its pixels, read in bands of rows.
#include <algorithm>
#include <atomic>
#include <cmath>
#include <exception>
#include <limits>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/raster_source.h"
#include "data/stop.h"
#include "data/threads.h"
#include "plot/map_picture.h"

namespace talven {

// Lays out a map picture in pixels and reduces a raster to one value per bin of that picture,
// reading it a band of rows at a time. bin_raster opens the raster, gets the sizes from
// map_geometry, resets the bins and feeds grid rows through a MapBinner, alone or with several
// workers on separate runs of bin rows. A binner writes finished bin rows straight into the shared
// MapBins but keeps its range and counts to itself until merge. It needs its rows in order and
// complete, and workers sharing the bins must hold the lock to merge.
MapGeometry map_geometry(const GridHeader& h, int width) {
  MapGeometry g;
  g.width = width;
  g.font_px = std::max(9, static_cast<int>(std::lround(width / 90.0)));
  const int f = g.font_px;
  // Left: the y tick labels and the axis title; right: the colour bar or
  // legend with its labels; top: the title; bottom: the x tick labels, the
  // axis title, the reference system and the scale bar.
  const int left = 9 * f;
  const int right = 15 * f;
  const int top = 3 * f;
  const int bottom = 9 * f;
  // For a width of 900 the font is 10 pixels, the side margins 90 and 150, and the box left for
  // the map 660 by 990. The lower bound of 1 covers widths smaller than the margins.
  const int box_w = std::max(1, width - left - right);
  const int box_h = std::max(1, box_w * 3 / 2);
  const double ncols = static_cast<double>(h.ncols);
  const double nrows = static_cast<double>(h.nrows);
  // The tighter direction sets the scale, so cells stay square: 2000 columns by 1000 rows in a box
  // of 660 by 990 give min(0.33, 0.99) = 0.33, a map of 660 by 330 pixels. The clamps below keep
  // one pixel for the short side of a very thin grid, which would round to 0.
  const double scale = std::min(box_w / ncols, box_h / nrows);
  g.map_w = std::clamp(static_cast<int>(std::lround(ncols * scale)), 1, box_w);
  g.map_h = std::clamp(static_cast<int>(std::lround(nrows * scale)), 1, box_h);
  g.map_x = left;
  g.map_y = top;
  // A flat map still gets 12 font heights, so that the colour bar or legend beside it has room.
  g.height = top + std::max(g.map_h, 12 * f) + bottom;
  // With a pixel or more per cell nothing is reduced and each cell is its own bin. Otherwise there
  // is about one bin per pixel, but never more bins than cells, which the MapBinner constructor
  // insists on.
  if (scale >= 1.0) {
    g.bin_cols = h.ncols;
    g.bin_rows = h.nrows;
  } else {
    g.bin_cols = std::min<std::int32_t>(h.ncols, g.map_w);
    g.bin_rows = std::min<std::int32_t>(h.nrows, g.map_h);
  }
  return g;
}

// Real maps use only mean, class maps only code and filled; the arrays of the other kind are left
// empty, so readers must test classes first. NaN marks a real bin without data, while a class bin
// needs filled, because 0 may be a true code.
void MapBins::reset(std::int32_t bin_cols, std::int32_t bin_rows, bool class_map) {
  cols = bin_cols;
  rows = bin_rows;
  classes = class_map;
  const auto n = static_cast<std::size_t>(cols) * static_cast<std::size_t>(rows);
  mean.clear();
  code.clear();
  filled.clear();
  if (classes) {
    code.assign(n, 0);
    filled.assign(n, 0);
  } else {
    mean.assign(n, std::numeric_limits<double>::quiet_NaN());
  }
  // The inverted infinities let the first value set both ends through min and max. If no value
  // comes, smallest stays above largest, which is how colour_scale recognises a map without data.
  smallest = std::numeric_limits<double>::infinity();
  largest = -std::numeric_limits<double>::infinity();
  data_cells = 0;
  class_cells.clear();
}

// Gives the first grid row of bin row b by solving the centre rule for r and rounding up. With 10
// grid rows and 4 bin rows, b = 0 to 4 gives 0, 2, 5, 7, 10, so the bins hold 2, 3, 2 and 3 rows.
// Passing b = bin_rows yields nrows, the end of the last bin, and with bin_rows no larger than
// nrows no bin is empty.
std::int32_t first_row_of_bin(std::int32_t b, std::int32_t nrows, std::int32_t bin_rows) {
  // Grid row r (from 0) goes to bin floor((2r + 1) * bin_rows / (2 nrows)),
  // the bin holding its centre.
  const std::int64_t num = 2 * static_cast<std::int64_t>(b) * nrows - bin_rows;
  if (num <= 0) return 0;
  const std::int64_t den = 2 * static_cast<std::int64_t>(bin_rows);
  // Adding den - 1 makes the integer division round up; this holds only for a positive num, hence
  // the early return above.
  return static_cast<std::int32_t>((num + den - 1) / den);
}

// Takes the grid rows of bin rows bin_first up to, but not including, bin_end. It keeps references
// to the header and the bins, so both must outlive it.
MapBinner::MapBinner(const GridHeader& h, MapBins& out, std::int32_t bin_first,
                     std::int32_t bin_end)
    : header_(h),
      out_(out),
      bin_row_(bin_first),
      bin_end_(bin_end),
      smallest_(std::numeric_limits<double>::infinity()),
      largest_(-std::numeric_limits<double>::infinity()) {
  if (bin_first < 0 || bin_end > out.rows || bin_first > bin_end || out.cols <= 0 ||
      out.cols > h.ncols || out.rows > h.nrows) {
    throw Error(ErrorKind::usage, "", "map bins",
                fmt::format("bin rows {} to {} of {} x {} bins do not fit a grid of {} x {}",
                            bin_first, bin_end, out.cols, out.rows, h.ncols, h.nrows));
  }
  row_first_ = first_row_of_bin(bin_first, h.nrows, out.rows);
  row_end_ = first_row_of_bin(bin_end, h.nrows, out.rows);
  next_ = row_first_;
  bin_of_col_.resize(static_cast<std::size_t>(h.ncols));
  // Columns follow the same centre rule as rows. The table never decreases from left to right, so
  // the columns of one bin lie side by side, and close_class_row depends on that.
  for (std::int32_t c = 0; c < h.ncols; ++c) {
    bin_of_col_[static_cast<std::size_t>(c)] = static_cast<std::int32_t>(
        (2 * static_cast<std::int64_t>(c) + 1) * out.cols / (2 * static_cast<std::int64_t>(h.ncols)));
  }
  rows_in_bin_ = first_row_of_bin(bin_row_ + 1, h.nrows, out.rows);  // end of this bin row
  if (out.classes) {
    // Room for the tallest bin row: 10 grid rows in 4 bin rows reserve 10 / 4 + 1 = 3 rows, and
    // the bins hold 2 or 3.
    held_.reserve(static_cast<std::size_t>(h.ncols) *
                  static_cast<std::size_t>(h.nrows / std::max(out.rows, 1) + 1));
  } else {
    sums_.assign(static_cast<std::size_t>(out.cols), 0.0);
    counts_.assign(static_cast<std::size_t>(out.cols), 0);
  }
}

void MapBinner::take(std::int32_t count) {
  // Checked before any row is used, so a refused call changes nothing. The test subtracts from
  // row_end_ instead of adding to next_, which cannot overflow for a large count.
  if (count < 0 || count > row_end_ - next_) {
    throw Error(ErrorKind::usage, "", "map bins",
                fmt::format("{} rows given from row {}, but the bins take rows {} to {}", count,
                            next_ + 1, row_first_ + 1, row_end_));
  }
}

// Adds real rows to the running sums of the current bin row, so no grid row has to be kept. A call
// may end in the middle of a bin row; the next one carries on from there.
void MapBinner::add_rows(const double* rows, std::int32_t count) {
  if (out_.classes) {
    throw Error(ErrorKind::usage, "", "map bins", "real rows given to the bins of a class map");
  }
  take(count);
  const std::int32_t ncols = header_.ncols;
  const std::int32_t code = header_.nodata_value;
  const std::int32_t* bin = bin_of_col_.data();
  for (std::int32_t r = 0; r < count; ++r) {
    const double* row = rows + static_cast<std::size_t>(r) * static_cast<std::size_t>(ncols);
    for (std::int32_t c = 0; c < ncols; ++c) {
      const double v = row[c];
      // One NaN or infinity would spoil the mean of its whole bin and the range of the map, so
      // such cells count as no data.
      if (is_nodata(v, code) || !std::isfinite(v)) continue;
      sums_[static_cast<std::size_t>(bin[c])] += v;
      counts_[static_cast<std::size_t>(bin[c])] += 1;
      smallest_ = std::min(smallest_, v);
      largest_ = std::max(largest_, v);
      ++data_cells_;
    }
    ++next_;
    if (next_ == rows_in_bin_) close_real_row();
  }
}

void MapBinner::close_real_row() {
  const auto cols = static_cast<std::size_t>(out_.cols);
  double* mean = out_.mean.data() + static_cast<std::size_t>(bin_row_) * cols;
  for (std::size_t b = 0; b < cols; ++b) {
    // A bin whose cells were all no-data keeps the NaN written by reset. Sums and counts are then
    // zeroed for the next bin row.
    if (counts_[b] > 0) mean[b] = sums_[b] / static_cast<double>(counts_[b]);
    sums_[b] = 0.0;
    counts_[b] = 0;
  }
  ++bin_row_;
  rows_in_bin_ = first_row_of_bin(bin_row_ + 1, header_.nrows, out_.rows);
}

// Counts the codes cell by cell, but holds the rows themselves until their bin row is complete,
// because the commonest code of a bin is known only then.
void MapBinner::add_rows(const std::int32_t* rows, std::int32_t count) {
  if (!out_.classes) {
    throw Error(ErrorKind::usage, "", "map bins", "class rows given to the bins of a real map");
  }
  take(count);
  const auto ncols = static_cast<std::size_t>(header_.ncols);
  const std::int32_t code = header_.nodata_value;
  for (std::int32_t r = 0; r < count; ++r) {
    const std::int32_t* row = rows + static_cast<std::size_t>(r) * ncols;
    for (std::size_t c = 0; c < ncols; ++c) {
      const std::int32_t v = row[c];
      if (v == code) continue;
      // Neighbouring cells often share a code, so the counter of the last one is kept to save a
      // lookup. This relies on codes_ not moving its entries when others are added. The null test
      // covers the first cell, when last_code_ means nothing yet.
      if (last_count_ == nullptr || v != last_code_) {
        last_code_ = v;
        last_count_ = &codes_[v];
      }
      ++*last_count_;
      smallest_ = std::min(smallest_, static_cast<double>(v));
      largest_ = std::max(largest_, static_cast<double>(v));
      ++data_cells_;
    }
    held_.insert(held_.end(), row, row + ncols);
    ++next_;
    if (next_ == rows_in_bin_) close_class_row();
  }
}

// Gives each bin of the held rows its commonest code, taking the columns of one bin at a time.
void MapBinner::close_class_row() {
  const auto ncols = static_cast<std::size_t>(header_.ncols);
  const std::size_t held_rows = held_.size() / std::max<std::size_t>(ncols, 1);
  const std::int32_t code = header_.nodata_value;
  const auto base = static_cast<std::size_t>(bin_row_) * static_cast<std::size_t>(out_.cols);
  // The codes of one bin and their counts: few per bin, searched in turn.
  std::vector<std::pair<std::int32_t, std::int32_t>> tally;
  std::size_t c0 = 0;
  while (c0 < ncols) {
    const std::int32_t b = bin_of_col_[c0];
    std::size_t c1 = c0;
    while (c1 < ncols && bin_of_col_[c1] == b) ++c1;
    tally.clear();
    for (std::size_t r = 0; r < held_rows; ++r) {
      const std::int32_t* row = held_.data() + r * ncols;
      for (std::size_t c = c0; c < c1; ++c) {
        const std::int32_t v = row[c];
        if (v == code) continue;
        auto it = std::find_if(tally.begin(), tally.end(),
                               [v](const auto& t) { return t.first == v; });
        if (it == tally.end()) {
          tally.emplace_back(v, 1);
        } else {
          ++it->second;
        }
      }
    }
    if (!tally.empty()) {
      auto best = tally.begin();
      for (auto it = tally.begin(); it != tally.end(); ++it) {
        // A tie goes to the smaller code, whatever order the cells came in: two cells of 5 and two
        // of 3 give 3.
        if (it->second > best->second || (it->second == best->second && it->first < best->first)) {
          best = it;
        }
      }
      out_.code[base + static_cast<std::size_t>(b)] = best->first;
      out_.filled[base + static_cast<std::size_t>(b)] = 1;
    }
    c0 = c1;
  }
  held_.clear();
  ++bin_row_;
  rows_in_bin_ = first_row_of_bin(bin_row_ + 1, header_.nrows, out_.rows);
}

// Adds this binner's range and counts to the shared totals, so it may run once per binner; a
// second call would count the cells twice. Minimum, maximum and sums do not depend on order, so
// workers may merge as they finish.
void MapBinner::merge() const {
  if (next_ != row_end_) {
    throw Error(ErrorKind::usage, "", "map bins",
                fmt::format("the bins were given rows up to {} of {}", next_, row_end_));
  }
  out_.smallest = std::min(out_.smallest, smallest_);
  out_.largest = std::max(out_.largest, largest_);
  out_.data_cells += data_cells_;
  for (const auto& [code, cells] : codes_) out_.class_cells[code] += cells;
}

namespace {

// Rows read at once: at most this many cells (16 MB of reals) and rows.
constexpr std::size_t cells_per_read = std::size_t{1} << 21;
constexpr std::size_t most_rows_per_read = 512;

// A grid of 5000 columns is read 419 rows at a time, one of 1000 columns is held to 512, and a row
// wider than the cell limit is still read whole.
std::int32_t rows_per_read(const GridHeader& h) {
  const std::size_t by_cells =
      cells_per_read / std::max<std::size_t>(static_cast<std::size_t>(h.ncols), 1);
  return static_cast<std::int32_t>(std::clamp<std::size_t>(by_cells, 1, most_rows_per_read));
}

// Feeds a binner every row it takes from a source, a band at a time.
void bin_from(RasterSource& source, MapBinner& binner, bool classes) {
  const GridHeader& h = source.header();
  const std::int32_t step = rows_per_read(h);
  const auto ncols = static_cast<std::size_t>(h.ncols);
  std::vector<double> reals;
  std::vector<std::int32_t> codes;
  for (std::int32_t row = binner.first_row(); row <= binner.last_row(); row += step) {
    // Asked once per band, so a stop request waits for one band at most.
    throw_if_stopped();
    const std::int32_t count = std::min(step, binner.last_row() - row + 1);
    const std::size_t cells = static_cast<std::size_t>(count) * ncols;
    if (classes) {
      codes.resize(cells);
      source.read_rows(row, count, codes.data());
      binner.add_rows(codes.data(), count);
    } else {
      reals.resize(cells);
      source.read_rows(row, count, reals.data());
      binner.add_rows(reals.data(), count);
    }
  }
}

// Runs of bin rows for the workers: each about `rows` grid rows.
std::vector<std::pair<std::int32_t, std::int32_t>> bin_runs(const GridHeader& h,
                                                            std::int32_t bin_rows,
                                                            std::int32_t rows) {
  std::vector<std::pair<std::int32_t, std::int32_t>> runs;
  std::int32_t start = 0;
  for (std::int32_t b = 1; b <= bin_rows; ++b) {
    // With 10 grid rows, 4 bin rows and 4 rows wanted, the runs are bins 0 to 2 (5 rows) and 2 to
    // 4 (5 rows). Runs end on bin boundaries, so no bin is shared by two workers; the last one
    // takes what is left and may be shorter.
    const std::int32_t grid_rows =
        first_row_of_bin(b, h.nrows, bin_rows) - first_row_of_bin(start, h.nrows, bin_rows);
    if (grid_rows >= rows || b == bin_rows) {
      runs.emplace_back(start, b);
      start = b;
    }
  }
  return runs;
}

}  // namespace

MapBins bin_raster(const std::string& raster, MapKind kind, int column, int width, int threads,
                   MapDescription& map, MapGeometry& geometry) {
  OpenOptions options;
  options.sha256 = false;
  std::unique_ptr<RasterSource> source =
      open_raster(raster, kind == MapKind::lus ? CellType::integer : CellType::real, options);
  // Any map whose band holds integers is binned as classes, not just land use; a source opened for
  // reals is then opened again for integers.
  const bool classes = kind == MapKind::lus || source->integer_band();
  const CellType type = classes ? CellType::integer : CellType::real;
  if (source->cell_type() != type) source = open_raster(raster, type, options);
  // Taken only after the possible reopening, which destroys the first source and its header with
  // it.
  const GridHeader& h = source->header();
  if (h.cell_count() == 0) {
    throw Error(ErrorKind::format, source->path(), "",
                fmt::format("the grid has no cells ({} rows, {} columns): there is no map to draw",
                            h.nrows, h.ncols));
  }
  map.kind = kind;
  map.column = column;
  map.header = h;
  map.georef = source->georef();
  geometry = map_geometry(h, width);
  MapBins bins;
  bins.reset(geometry.bin_cols, geometry.bin_rows, classes);

  // The hardware count may be reported as 0, hence the floor of one.
  unsigned wanted = threads > 0 ? static_cast<unsigned>(threads)
                                : std::max(1u, std::thread::hardware_concurrency());
  const bool ascii = map.georef.driver == "AAIGrid";
  const std::int32_t step = rows_per_read(h);
  // A grid of at most two bands is read by the calling thread alone.
  if (wanted < 2 || h.nrows <= 2 * step) {
    MapBinner binner(h, bins);
    bin_from(*source, binner, classes);
    binner.merge();
    return bins;
  }

  // Each worker takes the next run of bin rows and reads its grid rows with
  // a source of its own, in order (our ASCII reader reads forward only,
  // passing over the rows of the others without parsing them). GDAL
  // rasters: a few runs per worker, so that a slow one does not hold the
  // others up, and long, so that few tiles are read twice. ASCII grids: one
  // run per worker, so that each passes over as little as it can.
  const std::int32_t run_rows =
      ascii ? h.nrows / static_cast<std::int32_t>(wanted)
            : h.nrows / static_cast<std::int32_t>(4 * wanted);
  const auto runs = bin_runs(h, bins.rows, std::max(step, run_rows));
  wanted = std::min<unsigned>(wanted, static_cast<unsigned>(runs.size()));
  // Hands out the run numbers. They only rise, so the runs one worker gets also lie in ascending
  // order, as a forward-only reader needs.
  std::atomic<std::size_t> next_run{0};
  std::atomic<bool> failed{false};
  std::mutex lock;
  std::exception_ptr failure;
  auto work = [&](RasterSource* own) {
    // An exception that left a thread function would end the program, so opening and reading both
    // happen inside this block and the first failure is kept for the caller.
    try {
      std::unique_ptr<RasterSource> opened;
      if (own == nullptr) {
        opened = open_raster(raster, type, options);
        own = opened.get();
      }
      for (;;) {
        const std::size_t k = next_run.fetch_add(1);
        if (k >= runs.size() || failed.load()) break;
        MapBinner binner(h, bins, runs[k].first, runs[k].second);
        bin_from(*own, binner, classes);
        // Only the totals need the lock; the bin rows were already written without it, since no
        // two runs overlap.
        const std::lock_guard<std::mutex> hold(lock);
        binner.merge();
      }
    } catch (...) {
      failed = true;
      const std::lock_guard<std::mutex> hold(lock);
      if (!failure) failure = std::current_exception();
    }
  };
  std::vector<std::thread> helpers;
  // Destroying a running std::thread ends the program, so this joins the helpers if an exception
  // leaves the function. Being declared after the state that work refers to, it is destroyed
  // before it.
  struct Joiner {
    std::vector<std::thread>& threads;
    ~Joiner() {
      for (std::thread& t : threads) {
        if (t.joinable()) t.join();
      }
    }
  } joiner{helpers};
  for (unsigned i = 1; i < wanted; ++i) {
    std::thread t = try_start_thread([&work] { work(nullptr); });
    // Fewer helpers than wanted do no harm: the runs are taken on demand, and the calling thread
    // works through them too.
    if (!t.joinable()) break;
    helpers.push_back(std::move(t));
  }
  work(source.get());
  for (std::thread& t : helpers) t.join();
  // Read after the joins, when no worker can still set it. A failure discards the bins, which may
  // be half filled.
  if (failure) std::rethrow_exception(failure);
  return bins;
}

}  // namespace talven
