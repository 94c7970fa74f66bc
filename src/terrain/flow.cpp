#include "terrain/flow.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <functional>
#include <mutex>
#include <queue>

#include <fmt/format.h>

#include "data/error.h"
#include "data/stop.h"
#include "terrain/fill.h"
#include "terrain/neighbours.h"
#include "terrain/parallel.h"

namespace talven::terrain {

namespace {

// Marks a cell without a lower neighbour that is not an edge cell of the
// data (a cell of a flat) until its direction is found. Not a D8 code.
constexpr std::uint8_t on_flat = 0xFF;

constexpr double sqrt2 = 1.4142135623730951;

[[noreturn]] void bad_directions(const Dem& dem, std::size_t i, const char* cause) {
  const auto nc = static_cast<std::size_t>(dem.ncols);
  throw Error::at_cell(ErrorKind::arithmetic, "", static_cast<long>(i / nc) + 1,
                       static_cast<long>(i % nc) + 1, cause);
}

// Directions on the flats: each flat cell drains to a neighbour of the
// same elevation one D8 step closer to the nearest way out of its flat (a
// cell of the same elevation with a direction, or an outlet); of several,
// the first in the order east, south-east ... north-east. The steps are
// counted by a search from the way outs; the directions are then each
// cell's own, so they go to the threads in ranges of rows.
void drain_flats(const Dem& dem, std::vector<std::uint8_t>& dir, std::uint64_t flat_cells,
                 int threads, std::vector<std::uint32_t>& steps_out) {
  const std::size_t cells = dem.cell_count();
  const std::int32_t nc = dem.ncols;
  const auto unc = static_cast<std::size_t>(nc);
  const std::size_t range_rows = rows_per_range(nc);
  const NeighbourSteps steps(nc);
  const RowColumn split(static_cast<std::uint32_t>(nc));
  // Steps to the way out; 0 on every other cell (set in the first pass).
  steps_out.resize(cells);
  // body(first row of the range, r, c, i) for every cell, rows in ranges.
  const auto each_cell = [&](auto body) {
    for_each_range(threads, static_cast<std::size_t>(dem.nrows), range_rows,
                   [&](std::size_t first, std::size_t last) {
                     for (auto r = static_cast<std::int32_t>(first);
                          r < static_cast<std::int32_t>(last); ++r) {
                       throw_if_stopped();
                       for (std::int32_t c = 0; c < nc; ++c) {
                         body(first, r, c, static_cast<std::size_t>(r) * unc +
                                               static_cast<std::size_t>(c));
                       }
                     }
                   });
  };
  // The flat cells beside a way out, in row order.
  std::vector<std::vector<std::uint32_t>> firsts((static_cast<std::size_t>(dem.nrows) +
                                                  range_rows - 1) / range_rows);
  each_cell([&](std::size_t first, std::int32_t r, std::int32_t c, std::size_t i) {
    steps_out[i] = 0;
    if (dir[i] != on_flat) return;
    const auto way_out = [&](std::size_t j) { return dir[j] != on_flat && dem.z[j] == dem.z[i]; };
    if (first_neighbour(dem, steps, r, c, i, way_out) >= 0) {
      firsts[first / range_rows].push_back(static_cast<std::uint32_t>(i));
    }
  });
  std::queue<std::uint32_t> queue;
  for (const auto& range : firsts) {
    for (const std::uint32_t i : range) {
      steps_out[i] = 1;
      queue.push(i);
    }
  }
  firsts = {};
  std::uint64_t found = 0;
  while (!queue.empty()) {
    if (++found % stop_poll_cells == 0) throw_if_stopped();
    const std::uint32_t i = queue.front();
    queue.pop();
    std::int32_t r = 0;
    std::int32_t c = 0;
    split.split(i, r, c);
    const bool edge = on_edge(dem, r, c);
    for (int k = 0; k < 8; ++k) {
      std::size_t j = 0;
      if (neighbour_of(dem, steps, edge, r, c, i, k, j) && dem.is_data(j) && dir[j] == on_flat &&
          steps_out[j] == 0 && dem.z[j] == dem.z[i]) {
        steps_out[j] = steps_out[i] + 1;
        queue.push(static_cast<std::uint32_t>(j));
      }
    }
  }
  if (found != flat_cells) {
    throw Error(ErrorKind::arithmetic, "", "", "a flat of the filled model has no way out");
  }
  // A cell's own direction only: the way outs' steps (0) and the flat
  // cells' steps are read, never the directions other threads write.
  each_cell([&](std::size_t, std::int32_t r, std::int32_t c, std::size_t i) {
    const std::uint32_t n = steps_out[i];
    if (n == 0) return;
    const auto closer = [&](std::size_t j) { return steps_out[j] == n - 1 && dem.z[j] == dem.z[i]; };
    dir[i] = static_cast<std::uint8_t>(1u << first_neighbour(dem, steps, r, c, i, closer));
  });
}

}  // namespace

FlowRouting fill_and_route(Dem& dem, int threads, const std::function<void()>& flooded) {
  const std::int32_t nr = dem.nrows;
  const std::int32_t nc = dem.ncols;
  const std::size_t range_rows = rows_per_range(nc);
  FlowRouting out;
  const FillSummary fill = fill_depressions(dem, threads, 0, flooded, &out.spare);
  out.filled_cells = fill.filled_cells;
  out.fill_volume = fill.fill_volume;
  if (!std::isfinite(out.fill_volume)) {
    throw Error(ErrorKind::arithmetic, "", "",
                "the volume of the filled depressions overflows: the elevations are too far "
                "apart");
  }

  // Steepest descent on the filled model. Each cell's direction is its own,
  // so the rows go to the threads in ranges.
  std::vector<std::uint8_t>& dir = out.direction;
  dir.assign(dem.cell_count(), no_direction);
  const NeighbourSteps steps(nc);
  std::atomic<std::uint64_t> flat_cells{0};
  std::atomic<std::uint64_t> outlets{0};
  const auto steepest_descent = [&](std::size_t first, std::size_t last) {
    std::uint64_t flats = 0;
    std::uint64_t ends = 0;
    for (auto r = static_cast<std::int32_t>(first); r < static_cast<std::int32_t>(last); ++r) {
      throw_if_stopped();
      for (std::int32_t c = 0; c < nc; ++c) {
        const std::size_t i = static_cast<std::size_t>(r) * nc + c;
        if (!dem.is_data(i)) continue;
        const double zi = dem.z[i];
        const bool edge = on_edge(dem, r, c);
        double best = 0.0;
        int best_k = -1;
        for (int k = 0; k < 8; ++k) {
          std::size_t j = 0;
          if (!neighbour_of(dem, steps, edge, r, c, i, k, j) || !dem.is_data(j)) continue;
          const double drop = zi - dem.z[j];
          // A slope is never above its drop (best starts at 0: no rise or
          // level neighbour either).
          if (drop <= best) continue;
          // Over one cell size the drop is the slope itself (x / 1 is x).
          const double slope = (k & 1) != 0 ? drop / sqrt2 : drop;
          if (slope > best) {
            best = slope;
            best_k = k;
          }
        }
        if (best_k >= 0) {
          dir[i] = static_cast<std::uint8_t>(1u << best_k);
        } else if (is_data_edge(dem, r, c)) {
          ++ends;
        } else {
          dir[i] = on_flat;
          ++flats;
        }
      }
    }
    flat_cells += flats;
    outlets += ends;
  };
  for_each_range(threads, static_cast<std::size_t>(nr), range_rows, steepest_descent);
  out.flat_cells = flat_cells;
  out.outlets = outlets;
  if (out.flat_cells > 0) drain_flats(dem, dir, out.flat_cells, threads, out.spare);
  return out;
}

std::vector<std::uint32_t> contributing_cells(const Dem& dem,
                                              const std::vector<std::uint8_t>& direction,
                                              int threads, std::vector<std::uint32_t> memory) {
  const std::size_t cells = dem.cell_count();
  const std::int32_t nc = dem.ncols;
  const std::size_t range_cells = rows_per_range(nc) * static_cast<std::size_t>(nc);
  // Every cell is set below.
  std::vector<std::uint32_t> count = std::move(memory);
  count.resize(cells);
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
        if (!dem.is_data(i)) {
          count[i] = 0;
          continue;
        }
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
                       std::vector<double>& ddn, int threads,
                       const std::function<void(std::int32_t)>& rows_final) {
  const std::size_t cells = dem.cell_count();
  const std::int32_t nc = dem.ncols;
  const auto unc = static_cast<std::size_t>(nc);
  const double step[8] = {dem.cellsize, dem.cellsize * sqrt2, dem.cellsize,
                          dem.cellsize * sqrt2, dem.cellsize, dem.cellsize * sqrt2,
                          dem.cellsize, dem.cellsize * sqrt2};
  // 0 unknown, 1 the path meets a channel, 2 it ends at an outlet first.
  enum : std::uint8_t { unknown = 0, meets = 1, ends = 2 };
  std::vector<std::uint8_t> state(cells, unknown);
  // Every cell is written below: no-data cells by the range that holds
  // them, data cells by a walk.
  ddn.resize(cells);
  // Each path ends at its first channel cell, or at an outlet: the roots
  // (length 0). The cells are taken in row order; from a cell whose length
  // is not known yet the path is followed down to a root or to a cell of
  // known length, and the lengths are then set back up the path, each one
  // step longer than its receiver's: so each cell's length is the same sum
  // in the same order as along its path, from the root up, whichever walk
  // sets it. Two threads may walk the same cells at once and both set them,
  // to the same bits; lengths and states go through atomic references, a
  // state stored after its length.
  const auto load_state = [&](std::size_t i) {
    return std::atomic_ref<std::uint8_t>(state[i]).load(std::memory_order_acquire);
  };
  const auto set = [&](std::size_t i, double length, std::uint8_t how) {
    std::atomic_ref<double>(ddn[i]).store(length, std::memory_order_relaxed);
    std::atomic_ref<std::uint8_t>(state[i]).store(how, std::memory_order_release);
  };
  const auto length_of = [&](std::size_t i) {
    return std::atomic_ref<double>(ddn[i]).load(std::memory_order_relaxed);
  };
  const NeighbourSteps steps(nc);
  const RowColumn split(static_cast<std::uint32_t>(nc));
  // A path of more steps than there are cells goes round a loop.
  const std::size_t longest_path = cells;
  const std::size_t walk_cells =
      rows_per_wandering_range(nc, dem.nrows, threads) * unc;
  const std::size_t ranges = (cells + walk_cells - 1) / walk_cells;
  std::vector<DdnSummary> parts(ranges);
  // The ranges done, and how many rows from the first are final.
  std::vector<std::uint8_t> range_done(ranges, 0);
  std::size_t ranges_final = 0;
  std::mutex final_mutex;
  for_each_range(threads, cells, walk_cells, [&](std::size_t first, std::size_t last) {
    std::vector<std::uint32_t> path;
    DdnSummary& part = parts[first / walk_cells];
    for (std::size_t row_start = first; row_start < last; row_start += unc) {
      throw_if_stopped();
      for (std::size_t i = row_start; i < row_start + unc; ++i) {
        if (!dem.is_data(i)) {
          ddn[i] = nodata_value;
          continue;
        }
        if (load_state(i) == unknown) {
          // Down the path to a cell of known length or a root.
          path.clear();
          std::size_t c = i;
          double length = 0.0;
          std::uint8_t how = unknown;
          for (;;) {
            how = load_state(c);
            if (how != unknown) {
              length = length_of(c);
              break;
            }
            std::int32_t r = 0;
            std::int32_t col = 0;
            split.split(static_cast<std::uint32_t>(c), r, col);
            std::size_t j = 0;
            if (channel[c] != 0) {
              how = meets;
            } else if (direction[c] == no_direction ||
                       !neighbour_of(dem, steps, on_edge(dem, r, col), r, col, c,
                                     d8_index(direction[c]), j)) {
              how = ends;
            }
            if (how != unknown) {
              set(c, 0.0, how);
              break;
            }
            // A path into no-data or round a loop never ends.
            if (!dem.is_data(j) || path.size() == longest_path) {
              bad_directions(dem, i, "the flow path from this cell never ends");
            }
            path.push_back(static_cast<std::uint32_t>(c));
            c = j;
          }
          // Back up the path.
          for (auto p = path.rbegin(); p != path.rend(); ++p) {
            length = length + step[d8_index(direction[*p])];
            set(*p, length, how);
          }
        }
        if (channel[i] != 0) ++part.channel_cells;
        if (load_state(i) == ends) ++part.unreached;
        const double length = length_of(i);
        if (length > part.max_length) part.max_length = length;
      }
    }
    if (!rows_final) return;
    // Tell how many rows from the first are final, once a range ends the
    // run of ranges done from the first.
    std::lock_guard lock(final_mutex);
    range_done[first / walk_cells] = 1;
    const std::size_t before = ranges_final;
    while (ranges_final < ranges && range_done[ranges_final] != 0) ++ranges_final;
    if (ranges_final != before) {
      rows_final(static_cast<std::int32_t>(std::min(cells, ranges_final * walk_cells) / unc));
    }
  });
  DdnSummary summary;
  for (const DdnSummary& part : parts) {
    summary.channel_cells += part.channel_cells;
    summary.unreached += part.unreached;
    summary.max_length = std::max(summary.max_length, part.max_length);
  }
  if (!std::isfinite(summary.max_length)) {
    throw Error(ErrorKind::arithmetic, "", "", "a flow path length overflows");
  }
  return summary;
}

void read_final_rows(const std::vector<double>& ddn, std::size_t first, std::size_t count,
                     double* out) {
  for (std::size_t k = 0; k < count; ++k) {
    // Loads only: the reference never stores.
    out[k] = std::atomic_ref<double>(const_cast<double&>(ddn[first + k]))
                 .load(std::memory_order_relaxed);
  }
}

}  // namespace talven::terrain
