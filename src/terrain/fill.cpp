#include "terrain/fill.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <functional>
#include <limits>
#include <queue>
#include <utility>
#include <vector>

#include "data/exact_sum.h"
#include "data/stop.h"
#include "terrain/neighbours.h"
#include "terrain/parallel.h"

namespace talven::terrain {

namespace {

// The cells waiting in the flood by elevation, lowest first: a radix heap
// (Ahuja, Mehlhorn, Orlin and Tarjan 1990), which needs every cell pushed to
// be no lower than the last one taken, as in the flood. Elevations map to
// 64-bit keys in the same order. Cells of equal keys always share a bucket,
// kept in push order, and bucket 0 is taken from the front: ties come out
// first in, first out. A key below the last one taken would be misplaced.
class ElevationQueue {
 public:
  bool empty() const { return size_ == 0; }
  void push(double z, std::uint32_t cell) {
    const std::uint64_t key = key_of(z);
    buckets_[bucket_of(key)].push_back({key, cell});
    ++size_;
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

// Region labels: 0 a cell not yet reached, 1 the region drained by the
// edges of the data, 2 and up the regions started by the cells of the
// strips' inner edge rows, `waiting` on such a cell not yet taken nor
// reached. The high bit marks a cell the strip's own flood raised.
constexpr std::uint32_t unreached = 0;
constexpr std::uint32_t sea = 1;
constexpr std::uint32_t raised_bit = 0x80000000u;
constexpr std::uint32_t waiting = raised_bit - 1;
constexpr std::uint32_t max_labels = waiting - 1;
// A no-data cell, while the strip's flood runs: one look at a neighbour's
// label tells whether it is open.
constexpr std::uint32_t outside = 0xFFFFFFFFu;

// Two regions that meet, and the lowest elevation at which they do: the
// higher of the two cells' (locally filled) elevations.
struct Meeting {
  std::uint32_t a;
  std::uint32_t b;
  double z;
};

struct Strip {
  std::int32_t first_row = 0;
  std::int32_t end_row = 0;
  std::uint32_t first_label = 0;  // of the regions its inner edge rows start
  std::uint32_t labels = 0;       // regions started
  std::vector<Meeting> meetings;
  ExactSum rises;  // the filled elevations minus the original ones
  std::uint64_t raised = 0;
};

std::int32_t strip_height(const Dem& dem, std::int32_t asked) {
  // Fixed by the map's size, never by the thread count: about 32 strips,
  // none under 256 rows.
  std::int32_t rows = asked > 0 ? asked : std::max<std::int32_t>(256, (dem.nrows + 31) / 32);
  rows = std::min(rows, dem.nrows);
  // Labels for two rows a strip must stay within 31 bits.
  const auto labels_for = [&](std::int32_t h) {
    const std::uint64_t strips = (static_cast<std::uint64_t>(dem.nrows) + h - 1) / h;
    return 2 + 2 * strips * static_cast<std::uint64_t>(dem.ncols);
  };
  while (rows < dem.nrows && labels_for(rows) > max_labels) rows = std::min(dem.nrows, rows * 2);
  return rows;
}

// The priority flood of one strip from the edge cells of the data in it
// and from every cell of its inner edge rows (those beside another strip).
//
// A cell first reached from a lower level keeps its own elevation, and so
// does every cell beyond it not below it: such cells are taken at once,
// up the slope, without the queue by elevation (Zhou, Sun and Fu 2016).
// A cell of that climb beside a cell not reached yet and lower than
// itself (or beside a lower inner-row cell still waiting) waits in the
// queue for its turn instead, as the other cell may fill from elsewhere.
void flood_strip(Dem& dem, Strip& strip, std::vector<std::uint32_t>& label) {
  const std::int32_t nc = dem.ncols;
  const auto unc = static_cast<std::size_t>(nc);
  const std::int32_t r0 = strip.first_row;
  const std::int32_t r1 = strip.end_row;
  const bool top_inner = r0 > 0;
  const bool bottom_inner = r1 < dem.nrows;
  ElevationQueue open;
  // Cells at the flood's level, first in first out: taken from head on,
  // emptied whenever all are taken.
  std::vector<std::uint32_t> level;
  std::size_t level_head = 0;
  // Cells reached above the flood's level, their neighbourhood not yet
  // taken: the climb from the cell last taken, first in first out.
  std::vector<std::uint32_t> climb;
  for (std::int32_t r = r0; r < r1; ++r) {
    throw_if_stopped();
    for (std::int32_t c = 0; c < nc; ++c) {
      const std::size_t i = static_cast<std::size_t>(r) * unc + static_cast<std::size_t>(c);
      if (!dem.is_data(i)) {
        label[i] = outside;
        continue;
      }
      if (is_data_edge(dem, r, c)) {
        label[i] = sea;
      } else if ((top_inner && r == r0) || (bottom_inner && r == r1 - 1)) {
        label[i] = waiting;
      } else {
        continue;
      }
      open.push(dem.z[i], static_cast<std::uint32_t>(i));
    }
  }
  const NeighbourSteps steps(nc);
  const RowColumn split(static_cast<std::uint32_t>(nc));
  // A cell's row and column, and whether it is on the map's edge or on the
  // strip's first or last row (neighbours beyond those are another
  // strip's).
  struct Place {
    std::int32_t r = 0;
    std::int32_t c = 0;
    bool edge = false;
  };
  const auto place_of = [&](std::uint32_t i) {
    Place p;
    split.split(i, p.r, p.c);
    p.edge = on_edge(dem, p.r, p.c) || p.r == r0 || p.r == r1 - 1;
    return p;
  };
  // The neighbour of cell i at p in direction k within the strip's rows,
  // or false.
  const auto neighbour_in_strip = [&](const Place& p, std::size_t i, int k, std::size_t& j) {
    if (!p.edge) {
      j = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(i) + steps.offset[k]);
      return true;
    }
    if (!neighbour(dem, p.r, p.c, k, j)) return false;
    const std::int32_t rj = p.r + d8_row_step[k];
    return rj >= r0 && rj < r1;
  };
  // Takes the neighbourhood of cell i, of region `region`, at elevation zi:
  // its filled elevation when it comes from the queues (the flood's level),
  // its own when it comes from a climb, in which case no neighbour not
  // reached is below it.
  const auto take = [&](std::uint32_t i, const Place& p, double zi, std::uint32_t region,
                        bool climbing) {
    for (int k = 0; k < 8; ++k) {
      std::size_t j = 0;
      if (!neighbour_in_strip(p, i, k, j)) continue;
      const std::uint32_t other = label[j];
      if (other == outside) continue;
      if (other == waiting) {
        // Reached before its turn (never from above its own elevation): it
        // joins this region, as a cell that is no seed would; it keeps its
        // elevation and its place.
        label[j] = region;
        continue;
      }
      if (other != unreached) {
        const std::uint32_t theirs = other & ~raised_bit;
        if (theirs != region) {
          const double z = std::max(zi, dem.z[j]);
          if (!strip.meetings.empty() && strip.meetings.back().a == region &&
              strip.meetings.back().b == theirs) {
            strip.meetings.back().z = std::min(strip.meetings.back().z, z);
          } else {
            strip.meetings.push_back({region, theirs, z});
          }
        }
        continue;
      }
      if (dem.z[j] < zi) {
        strip.rises.add(zi);
        strip.rises.add(-dem.z[j]);
        ++strip.raised;
        dem.z[j] = zi;
        label[j] = region | raised_bit;
        level.push_back(static_cast<std::uint32_t>(j));
      } else {
        label[j] = region;
        if (dem.z[j] == zi && !climbing) {
          level.push_back(static_cast<std::uint32_t>(j));
        } else {
          climb.push_back(static_cast<std::uint32_t>(j));
        }
      }
    }
  };
  std::size_t taken = 0;
  while (level_head < level.size() || !open.empty()) {
    if (++taken % stop_poll_cells == 0) throw_if_stopped();
    // The plain queue first: its cells are at the elevation of the last
    // cell taken by elevation, so the elevation queue is never asked for
    // its lowest cell while a lower one may still be pushed (the radix
    // heap needs every push at or above the last key it gave out).
    std::uint32_t i = 0;
    double zi = 0.0;
    if (level_head < level.size()) {
      i = level[level_head++];
      if (level_head == level.size()) {
        level.clear();
        level_head = 0;
      }
      zi = dem.z[i];
    } else {
      i = open.pop(zi);
    }
    // An inner-row cell that nothing reached starts a region of its own.
    if (label[i] == waiting) label[i] = strip.first_label + strip.labels++;
    const std::uint32_t region = label[i] & ~raised_bit;
    take(i, place_of(i), zi, region, false);
    for (std::size_t h = 0; h < climb.size(); ++h) {
      if (++taken % stop_poll_cells == 0) throw_if_stopped();
      const std::uint32_t t = climb[h];
      const double zt = dem.z[t];
      const Place pt = place_of(t);
      bool wait = false;
      for (int k = 0; k < 8 && !wait; ++k) {
        std::size_t j = 0;
        if (!neighbour_in_strip(pt, t, k, j)) continue;
        const std::uint32_t other = label[j];
        wait = (other == unreached || other == waiting) && dem.z[j] < zt;
      }
      if (wait) {
        open.push(zt, t);
      } else {
        take(t, pt, zt, region, true);
      }
    }
    climb.clear();
  }
}

// Where the last row of one strip meets the first row of the next.
void meetings_between(const Dem& dem, const std::vector<std::uint32_t>& label,
                      std::int32_t upper_row, std::vector<Meeting>& out) {
  const auto unc = static_cast<std::size_t>(dem.ncols);
  for (std::int32_t c = 0; c < dem.ncols; ++c) {
    const std::size_t a = static_cast<std::size_t>(upper_row) * unc + static_cast<std::size_t>(c);
    if (!dem.is_data(a)) continue;
    for (std::int32_t dc = -1; dc <= 1; ++dc) {
      const std::int32_t cc = c + dc;
      if (cc < 0 || cc >= dem.ncols) continue;
      const std::size_t b = a + unc + static_cast<std::size_t>(static_cast<std::ptrdiff_t>(dc));
      if (!dem.is_data(b)) continue;
      const std::uint32_t la = label[a] & ~raised_bit;
      const std::uint32_t lb = label[b] & ~raised_bit;
      if (la != lb) out.push_back({la, lb, std::max(dem.z[a], dem.z[b])});
    }
  }
}

// The spill elevation of every region: the lowest, over the chains of
// meetings from it to the sea, of the highest meeting on the chain.
std::vector<double> spill_elevations(std::uint32_t labels, const std::vector<Strip>& strips,
                                     const std::vector<std::vector<Meeting>>& between) {
  std::vector<std::uint32_t> start(static_cast<std::size_t>(labels) + 1, 0);
  const auto each_meeting = [&](auto&& f) {
    for (const Strip& s : strips) {
      for (const Meeting& m : s.meetings) f(m);
    }
    for (const std::vector<Meeting>& rows : between) {
      for (const Meeting& m : rows) f(m);
    }
  };
  each_meeting([&](const Meeting& m) {
    ++start[m.a + 1];
    ++start[m.b + 1];
  });
  for (std::size_t l = 1; l < start.size(); ++l) start[l] += start[l - 1];
  struct Link {
    std::uint32_t to;
    double z;
  };
  std::vector<Link> links(start.back());
  std::vector<std::uint32_t> fill = start;
  each_meeting([&](const Meeting& m) {
    links[fill[m.a]++] = {m.b, m.z};
    links[fill[m.b]++] = {m.a, m.z};
  });
  std::vector<double> spill(labels, HUGE_VAL);
  using Item = std::pair<double, std::uint32_t>;
  std::priority_queue<Item, std::vector<Item>, std::greater<>> queue;
  spill[sea] = -HUGE_VAL;
  queue.push({-HUGE_VAL, sea});
  std::size_t taken = 0;
  while (!queue.empty()) {
    if (++taken % stop_poll_cells == 0) throw_if_stopped();
    const auto [z, l] = queue.top();
    queue.pop();
    if (z > spill[l]) continue;
    for (std::uint32_t k = start[l]; k < start[l + 1]; ++k) {
      const double through = std::max(z, links[k].z);
      if (through < spill[links[k].to]) {
        spill[links[k].to] = through;
        queue.push({through, links[k].to});
      }
    }
  }
  return spill;
}

}  // namespace

FillSummary fill_depressions(Dem& dem, int threads, std::int32_t strip_rows,
                             const std::function<void()>& flooded,
                             std::vector<std::uint32_t>* spare) {
  const std::int32_t height = strip_height(dem, strip_rows);
  const std::int32_t count = (dem.nrows + height - 1) / height;
  std::vector<Strip> strips(static_cast<std::size_t>(count));
  std::uint32_t next_label = sea + 1;
  for (std::int32_t s = 0; s < count; ++s) {
    Strip& strip = strips[static_cast<std::size_t>(s)];
    strip.first_row = s * height;
    strip.end_row = std::min(dem.nrows, strip.first_row + height);
    strip.first_label = next_label;
    next_label += 2 * static_cast<std::uint32_t>(dem.ncols);
  }
  std::vector<std::uint32_t> label(dem.cell_count(), unreached);
  for_each_range(threads, strips.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) flood_strip(dem, strips[s], label);
  });
  if (flooded) flooded();
  // Where each strip meets the next, on the threads.
  std::vector<std::vector<Meeting>> between(static_cast<std::size_t>(count - 1));
  for_each_range(threads, between.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      meetings_between(dem, label, strips[s].end_row - 1, between[s]);
    }
  });
  const std::vector<double> spill = spill_elevations(next_label, strips, between);
  between = {};
  // Each cell to its region's spill elevation where that is higher.
  for_each_range(threads, strips.size(), 1, [&](std::size_t first, std::size_t last) {
    for (std::size_t s = first; s < last; ++s) {
      Strip& strip = strips[s];
      strip.meetings = {};
      const std::size_t begin =
          static_cast<std::size_t>(strip.first_row) * static_cast<std::size_t>(dem.ncols);
      const std::size_t end =
          static_cast<std::size_t>(strip.end_row) * static_cast<std::size_t>(dem.ncols);
      for (std::size_t i = begin; i < end; ++i) {
        if ((i - begin) % stop_poll_cells == 0) throw_if_stopped();
        if (!dem.is_data(i)) continue;
        const double to = spill[label[i] & ~raised_bit];
        if (to > dem.z[i]) {
          strip.rises.add(to);
          strip.rises.add(-dem.z[i]);
          if ((label[i] & raised_bit) == 0) ++strip.raised;
          dem.z[i] = to;
        }
      }
    }
  });
  if (spare != nullptr) *spare = std::move(label);
  ExactSum rises;
  FillSummary out;
  for (const Strip& s : strips) {
    rises.add(s.rises);
    out.filled_cells += s.raised;
  }
  out.fill_volume = static_cast<double>(rises.value()) * dem.cellsize * dem.cellsize;
  return out;
}

}  // namespace talven::terrain
