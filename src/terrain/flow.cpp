#include "terrain/flow.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <queue>

#include <fmt/format.h>

#include "data/error.h"
#include "data/stop.h"
#include "terrain/parallel.h"

namespace talven::terrain {

namespace {

// Marks a cell the flood has reached without a flat direction (a seed or a
// cell higher than the one that reached it), and a no-data cell while the
// flood runs. Not D8 codes.
constexpr std::uint8_t reached = 0xFF;
constexpr std::uint8_t outside_data = 0x03;

constexpr double sqrt2 = 1.4142135623730951;

// The cells waiting in the flood by elevation, lowest first: a radix heap
// (Ahuja, Mehlhorn, Orlin and Tarjan 1990), which needs every cell pushed to
// be no lower than the last one taken, as in the flood. Elevations map to
// 64-bit keys in the same order. Cells of equal keys always share a bucket,
// kept in push order, and bucket 0 is taken from the front: ties come out
// first in, first out.
class ElevationQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push(double z, std::uint32_t cell) {
    const std::uint64_t key = key_of(z);
    buckets_[bucket_of(key)].push_back({key, cell});
    ++size_;
  }
  //! The lowest elevation waiting; the queue must not be empty.
  double top() {
    settle();
    return z_of(buckets_[0][head_].key);
  }
  //! Takes the lowest cell; z is its elevation, bit for bit as pushed.
  std::uint32_t pop(double& z) {
    settle();
    const Entry& e = buckets_[0][head_++];
    z = z_of(e.key);
    --size_;
    return e.cell;
  }

 private:
  struct Entry {
    std::uint64_t key;
    std::uint32_t cell;
  };
  static std::uint64_t key_of(double z) {
    const auto bits = std::bit_cast<std::uint64_t>(z);
    return (bits >> 63) != 0 ? ~bits : bits | (std::uint64_t{1} << 63);
  }
  static double z_of(std::uint64_t key) {
    return std::bit_cast<double>((key >> 63) != 0 ? key & ~(std::uint64_t{1} << 63) : ~key);
  }
  std::size_t bucket_of(std::uint64_t key) const {
    return key == last_ ? 0 : 64 - static_cast<std::size_t>(std::countl_zero(key ^ last_));
  }
  // Brings the lowest keys to bucket 0.
  void settle() {
    if (head_ < buckets_[0].size()) return;
    buckets_[0].clear();
    head_ = 0;
    std::size_t b = 1;
    while (buckets_[b].empty()) ++b;
    std::uint64_t lowest = buckets_[b].front().key;
    for (const Entry& e : buckets_[b]) lowest = std::min(lowest, e.key);
    last_ = lowest;
    for (const Entry& e : buckets_[b]) buckets_[bucket_of(e.key)].push_back(e);
    buckets_[b].clear();
  }

  std::array<std::vector<Entry>, 65> buckets_;
  std::size_t head_ = 0;  // the next of bucket 0
  std::uint64_t last_ = 0;
  std::size_t size_ = 0;
};

// The index of the neighbour of (r, c) in direction k, or false when it is
// off the map.
inline bool neighbour(const Dem& dem, std::int32_t r, std::int32_t c, int k, std::size_t& j) {
  const std::int32_t rr = r + d8_row_step[k];
  const std::int32_t cc = c + d8_col_step[k];
  if (rr < 0 || rr >= dem.nrows || cc < 0 || cc >= dem.ncols) return false;
  j = static_cast<std::size_t>(rr) * static_cast<std::size_t>(dem.ncols) +
      static_cast<std::size_t>(cc);
  return true;
}

bool is_data_edge(const Dem& dem, std::int32_t r, std::int32_t c) {
  if (r == 0 || c == 0 || r == dem.nrows - 1 || c == dem.ncols - 1) return true;
  if (dem.nodata.empty()) return false;
  std::size_t j = 0;
  for (int k = 0; k < 8; ++k) {
    if (neighbour(dem, r, c, k, j) && !dem.is_data(j)) return true;
  }
  return false;
}

// Row and column of a cell index by a multiplication instead of a division
// (Lemire, Kaser and Kurz 2019): exact for every 32-bit index and more than
// one column.
__extension__ typedef unsigned __int128 uint128;

class RowColumn {
 public:
  explicit RowColumn(std::uint32_t ncols)
      : ncols_(ncols), magic_(~std::uint64_t{0} / ncols + 1) {}
  void split(std::uint32_t i, std::int32_t& r, std::int32_t& c) const {
    if (ncols_ == 1) {
      r = static_cast<std::int32_t>(i);
      c = 0;
      return;
    }
    const auto q = static_cast<std::uint32_t>(
        (static_cast<uint128>(magic_) * i) >> 64);
    r = static_cast<std::int32_t>(q);
    c = static_cast<std::int32_t>(i - q * ncols_);
  }

 private:
  std::uint32_t ncols_;
  std::uint64_t magic_;
};

// Index steps to the eight neighbours of a cell that is not on the map's
// edge; cells on the edge take neighbour().
struct NeighbourSteps {
  explicit NeighbourSteps(std::int32_t ncols) {
    for (int k = 0; k < 8; ++k) {
      offset[k] = std::ptrdiff_t{d8_row_step[k]} * ncols + d8_col_step[k];
    }
  }
  std::ptrdiff_t offset[8];
};

inline bool on_edge(const Dem& dem, std::int32_t r, std::int32_t c) {
  return r == 0 || c == 0 || r == dem.nrows - 1 || c == dem.ncols - 1;
}

// The neighbour of (r, c), cell i, in direction k, or false when it is off
// the map.
inline bool neighbour_of(const Dem& dem, const NeighbourSteps& steps, bool edge, std::int32_t r,
                         std::int32_t c, std::size_t i, int k, std::size_t& j) {
  if (edge) return neighbour(dem, r, c, k, j);
  j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + steps.offset[k]);
  return true;
}

[[noreturn]] void bad_directions(const Dem& dem, std::size_t i, const char* cause) {
  const auto nc = static_cast<std::size_t>(dem.ncols);
  throw Error::at_cell(ErrorKind::arithmetic, "", static_cast<long>(i / nc) + 1,
                       static_cast<long>(i % nc) + 1, cause);
}

}  // namespace

FlowRouting fill_and_route(Dem& dem, int threads) {
  const std::size_t cells = dem.cell_count();
  const std::int32_t nr = dem.nrows;
  const std::int32_t nc = dem.ncols;
  const std::size_t range_rows = rows_per_range(nc);
  FlowRouting out;
  std::vector<std::uint8_t>& dir = out.direction;
  dir.assign(cells, no_direction);

  // The flood. dir holds `reached` or, for a cell taken at the flood level,
  // the code pointing back to the cell that reached it; `outside_data` on
  // no-data cells, so that one look tells whether a neighbour is open. The
  // seeds are found on the threads, then queued in row order.
  const auto find_seeds = [&](std::size_t first, std::size_t last) {
    for (auto r = static_cast<std::int32_t>(first); r < static_cast<std::int32_t>(last); ++r) {
      throw_if_stopped();
      for (std::int32_t c = 0; c < nc; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * nc + c;
        if (!dem.is_data(i)) {
          dir[i] = outside_data;
        } else if (is_data_edge(dem, r, c)) {
          dir[i] = reached;
        }
      }
    }
  };
  for_each_range(threads, static_cast<std::size_t>(nr), range_rows, find_seeds);
  ElevationQueue open;
  std::queue<std::uint32_t> level;
  for (std::size_t i = 0; i < cells; ++i) {
    if (i % stop_poll_cells == 0) throw_if_stopped();
    if (dir[i] == reached) open.push(dem.z[i], static_cast<std::uint32_t>(i));
  }
  const RowColumn split(static_cast<std::uint32_t>(nc));
  std::ptrdiff_t offset[8];
  for (int k = 0; k < 8; ++k) offset[k] = std::ptrdiff_t{d8_row_step[k]} * nc + d8_col_step[k];
  double raised = 0.0;
  std::size_t taken = 0;
  while (!level.empty() || !open.empty()) {
    if (++taken % stop_poll_cells == 0) throw_if_stopped();
    // At each elevation the cells queued by elevation go first, so a flat
    // is entered from all its ways out at once.
    std::uint32_t i = 0;
    double zi = 0.0;
    if (!level.empty() && (open.empty() || open.top() > dem.z[level.front()])) {
      i = level.front();
      level.pop();
      zi = dem.z[i];
    } else {
      // The elevation comes with the cell: one scattered read less.
      i = open.pop(zi);
    }
    std::int32_t r = 0;
    std::int32_t c = 0;
    split.split(i, r, c);
    const bool border = r == 0 || c == 0 || r == nr - 1 || c == nc - 1;
    for (int k = 0; k < 8; ++k) {
      std::size_t j = 0;
      if (border) {
        if (!neighbour(dem, r, c, k, j)) continue;
      } else {
        j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + offset[k]);
      }
      if (dir[j] != no_direction) continue;
      if (dem.z[j] <= zi) {
        if (dem.z[j] < zi) {
          ++out.filled_cells;
          raised += zi - dem.z[j];
          dem.z[j] = zi;
        }
        dir[j] = static_cast<std::uint8_t>(1u << ((k + 4) % 8));
        level.push(static_cast<std::uint32_t>(j));
      } else {
        dir[j] = reached;
        open.push(dem.z[j], static_cast<std::uint32_t>(j));
      }
    }
  }
  out.fill_volume = raised * dem.cellsize * dem.cellsize;
  if (!std::isfinite(out.fill_volume)) {
    throw Error(ErrorKind::arithmetic, "", "",
                "the volume of the filled depressions overflows: the elevations are too far "
                "apart");
  }

  // Steepest descent on the filled model; flat cells keep the way back.
  // Each cell's direction is its own (no-data neighbours are told by the
  // model's flags, not by dir), so the rows go to the threads in ranges.
  const double distance[8] = {1.0, sqrt2, 1.0, sqrt2, 1.0, sqrt2, 1.0, sqrt2};
  std::atomic<std::uint64_t> flat_cells{0};
  std::atomic<std::uint64_t> outlets{0};
  const auto steepest_descent = [&](std::size_t first, std::size_t last) {
    std::uint64_t flats = 0;
    std::uint64_t ends = 0;
    for (auto r = static_cast<std::int32_t>(first); r < static_cast<std::int32_t>(last); ++r) {
      throw_if_stopped();
      for (std::int32_t c = 0; c < nc; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * nc + c;
        if (!dem.is_data(i)) {
          dir[i] = no_direction;
          continue;
        }
        const double zi = dem.z[i];
        double best = 0.0;
        int best_k = -1;
        for (int k = 0; k < 8; ++k) {
          std::size_t j = 0;
          if (!neighbour(dem, r, c, k, j) || !dem.is_data(j)) continue;
          const double drop = zi - dem.z[j];
          if (drop <= 0.0) continue;
          const double slope = drop / distance[k];
          if (slope > best) {
            best = slope;
            best_k = k;
          }
        }
        if (best_k >= 0) {
          dir[i] = static_cast<std::uint8_t>(1u << best_k);
        } else if (dir[i] != reached && dir[i] != no_direction) {
          ++flats;
        } else {
          dir[i] = no_direction;
          ++ends;
        }
      }
    }
    flat_cells += flats;
    outlets += ends;
  };
  for_each_range(threads, static_cast<std::size_t>(nr), range_rows, steepest_descent);
  out.flat_cells = flat_cells;
  out.outlets = outlets;
  return out;
}

std::vector<std::uint32_t> contributing_cells(const Dem& dem,
                                              const std::vector<std::uint8_t>& direction,
                                              int threads) {
  const std::size_t cells = dem.cell_count();
  const std::int32_t nc = dem.ncols;
  const std::size_t range_cells = rows_per_range(nc) * static_cast<std::size_t>(nc);
  std::vector<std::uint32_t> count(cells, 0);
  // In-degree of each cell, gathered from its neighbours' directions (each
  // cell writes only its own); `source` on a data cell without donors, so
  // that the walks below can tell their starts from cells counted down to
  // 0 by another thread; `done` once the cell has passed its count on.
  constexpr std::uint8_t source = 0x40;
  constexpr std::uint8_t done = 0xFF;
  std::vector<std::uint8_t> donors(cells, 0);
  std::atomic<std::size_t> data{0};
  const NeighbourSteps steps(nc);
  const auto unc = static_cast<std::size_t>(nc);
  for_each_range(threads, cells, range_cells, [&](std::size_t first, std::size_t last) {
    std::size_t mine = 0;
    for (std::size_t row_start = first; row_start < last; row_start += unc) {
      throw_if_stopped();
      const auto r = static_cast<std::int32_t>(row_start / unc);
      for (std::int32_t c = 0; c < nc; ++c) {
        const std::size_t i = row_start + static_cast<std::size_t>(c);
        if (!dem.is_data(i)) continue;
        ++mine;
        count[i] = 1;
        const bool edge = on_edge(dem, r, c);
        std::size_t j = 0;
        if (direction[i] != no_direction) {
          if (!neighbour_of(dem, steps, edge, r, c, i, d8_index(direction[i]), j)) {
            bad_directions(dem, i, "the flow direction points off the map");
          }
          if (!dem.is_data(j)) {
            bad_directions(dem, i, "the flow direction points to a no-data cell");
          }
        }
        std::uint8_t in = 0;
        for (int k = 0; k < 8; ++k) {
          // The neighbour in direction k is a donor when it points back.
          std::size_t n = 0;
          if (neighbour_of(dem, steps, edge, r, c, i, k, n) && dem.is_data(n) &&
              direction[n] == static_cast<std::uint8_t>(1u << ((k + 4) % 8))) {
            ++in;
          }
        }
        donors[i] = in != 0 ? in : source;
      }
    }
    data += mine;
  });
  // Each source starts a walk downstream that carries its count on and goes
  // on through every cell whose last donor it was; so every cell passes its
  // count on once, after all its donors did. Walks of different threads
  // meet only through the atomic additions and count-downs; sums of whole
  // numbers do not depend on their order.
  std::atomic<std::size_t> passed{0};
  const std::size_t walk_cells =
      rows_per_wandering_range(nc, dem.nrows, threads) * static_cast<std::size_t>(nc);
  for_each_range(threads, cells, walk_cells, [&](std::size_t first, std::size_t last) {
    std::size_t mine = 0;
    for (std::size_t i = first; i < last; ++i) {
      if ((i - first) % stop_poll_cells == 0) throw_if_stopped();
      if (!dem.is_data(i) ||
          std::atomic_ref<std::uint8_t>(donors[i]).load(std::memory_order_relaxed) != source) {
        continue;
      }
      std::size_t c = i;
      for (;;) {
        std::atomic_ref<std::uint8_t>(donors[c]).store(done, std::memory_order_relaxed);
        ++mine;
        const std::uint8_t code = direction[c];
        if (code == no_direction) break;
        const auto j =
            static_cast<std::size_t>(static_cast<std::ptrdiff_t>(c) + steps.offset[d8_index(code)]);
        const std::uint32_t carried =
            std::atomic_ref<std::uint32_t>(count[c]).load(std::memory_order_relaxed);
        std::atomic_ref<std::uint32_t>(count[j]).fetch_add(carried, std::memory_order_relaxed);
        // The last donor's count-down sees every other donor's addition.
        if (std::atomic_ref<std::uint8_t>(donors[j]).fetch_sub(1, std::memory_order_acq_rel) !=
            1) {
          break;
        }
        c = j;
      }
    }
    passed += mine;
  });
  if (passed != data) {
    for (std::size_t i = 0; i < cells; ++i) {
      if (dem.is_data(i) && donors[i] != done) {
        bad_directions(dem, i, "the flow directions form a closed loop through this cell");
      }
    }
  }
  return count;
}

std::vector<std::uint8_t> channels_by_area(const Dem& dem, const std::vector<std::uint32_t>& cells,
                                           double min_area, int threads) {
  const double cell_area = dem.cellsize * dem.cellsize;
  std::vector<std::uint8_t> channel(dem.cell_count(), 0);
  for_each_range(threads, channel.size(), rows_per_range(dem.ncols) * dem.ncols,
                 [&](std::size_t first, std::size_t last) {
                   throw_if_stopped();
                   for (std::size_t i = first; i < last; ++i) {
                     if (dem.is_data(i) && static_cast<double>(cells[i]) * cell_area >= min_area) {
                       channel[i] = 1;
                     }
                   }
                 });
  return channel;
}

DdnSummary ddn_lengths(const Dem& dem, const std::vector<std::uint8_t>& direction,
                       const std::vector<std::uint8_t>& channel, double nodata_value,
                       std::vector<double>& ddn, int threads) {
  const std::size_t cells = dem.cell_count();
  const std::int32_t nc = dem.ncols;
  const double step[8] = {dem.cellsize, dem.cellsize * sqrt2, dem.cellsize,
                          dem.cellsize * sqrt2, dem.cellsize, dem.cellsize * sqrt2,
                          dem.cellsize, dem.cellsize * sqrt2};
  // 0 unknown, 1 the path meets a channel, 2 it ends at an outlet first.
  enum : std::uint8_t { unknown = 0, meets = 1, ends = 2 };
  std::vector<std::uint8_t> state(cells, unknown);
  ddn.assign(cells, nodata_value);
  // Each path ends at its first channel cell, or at an outlet: the roots.
  // From each root the cells draining to it are gone through upstream, each
  // one step longer than its receiver, so each cell's length is the same
  // sum in the same order as along its path, from the root up. Every data
  // cell drains to one root, so the trees of different roots (and threads)
  // share no cell.
  const NeighbourSteps steps(nc);
  const RowColumn split(static_cast<std::uint32_t>(nc));
  const std::size_t walk_cells =
      rows_per_wandering_range(nc, dem.nrows, threads) * static_cast<std::size_t>(nc);
  const auto unc = static_cast<std::size_t>(nc);
  for_each_range(threads, cells, walk_cells, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> stack;
    for (std::size_t row_start = first; row_start < last; row_start += unc) {
      throw_if_stopped();
      const auto row = static_cast<std::int32_t>(row_start / unc);
      for (std::int32_t column = 0; column < nc; ++column) {
        const std::size_t i = row_start + static_cast<std::size_t>(column);
        if (!dem.is_data(i)) continue;
        std::size_t j = 0;
        if (channel[i] != 0) {
          state[i] = meets;
        } else if (direction[i] == no_direction ||
                   !neighbour_of(dem, steps, on_edge(dem, row, column), row, column, i,
                                 d8_index(direction[i]), j)) {
          state[i] = ends;
        } else {
          continue;
        }
        ddn[i] = 0.0;
        stack.assign(1, static_cast<std::uint32_t>(i));
        while (!stack.empty()) {
          const std::size_t c = stack.back();
          stack.pop_back();
          std::int32_t r = 0;
          std::int32_t col = 0;
          split.split(static_cast<std::uint32_t>(c), r, col);
          const bool edge = on_edge(dem, r, col);
          for (int k = 0; k < 8; ++k) {
            // The neighbour in direction k drains here when it points back.
            const int back = (k + 4) % 8;
            std::size_t n = 0;
            if (!neighbour_of(dem, steps, edge, r, col, c, k, n) || !dem.is_data(n) ||
                channel[n] != 0 || direction[n] != static_cast<std::uint8_t>(1u << back)) {
              continue;
            }
            ddn[n] = ddn[c] + step[back];
            state[n] = state[c];
            stack.push_back(static_cast<std::uint32_t>(n));
          }
        }
      }
    }
  });
  DdnSummary summary;
  for (std::size_t i = 0; i < cells; ++i) {
    if (i % stop_poll_cells == 0) throw_if_stopped();
    if (!dem.is_data(i)) continue;
    // A cell no root reaches drains into a closed loop.
    if (state[i] == unknown) bad_directions(dem, i, "the flow path from this cell never ends");
    if (channel[i] != 0) ++summary.channel_cells;
    if (state[i] == ends) ++summary.unreached;
    if (ddn[i] > summary.max_length) summary.max_length = ddn[i];
  }
  if (!std::isfinite(summary.max_length)) {
    throw Error(ErrorKind::arithmetic, "", "", "a flow path length overflows");
  }
  return summary;
}

}  // namespace talven::terrain
