#include "monitor/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "engine/land_unit_model.h"
#include "engine/pixel_model.h"
#include "engine/variates.h"

namespace talven {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(50);

[[noreturn]] void throw_cancelled() {
  throw Error(ErrorKind::cancelled, "", "", "the run was cancelled; no output file was written");
}

// Joins its threads however the scope is left, after asking them to stop.
class Workers {
 public:
  explicit Workers(std::atomic<bool>& stop) : stop_(stop) {}
  ~Workers() {
    stop_ = true;
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  template <class F>
  void start(int count, F body) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) threads_.emplace_back(body);
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::vector<BandChunk> band_chunks(const BandInputs& in, std::int32_t samples,
                                  std::int32_t threads) {
  const std::size_t cells = in.cells();
  const std::uint64_t per_pixel = 5u * static_cast<std::uint64_t>(samples);
  const std::uint64_t pixels = unmasked_pixels(in, 0, cells);
  // One chunk of about equal unmasked pixels per thread, so that each worker
  // jumps ahead once; the split never changes a result.
  std::vector<BandChunk> chunks;
  const std::uint64_t count =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(pixels, std::uint64_t(threads)));
  std::size_t begin = 0;
  std::uint64_t before = 0;  // unmasked pixels before begin
  std::uint64_t seen = 0;
  for (std::uint64_t k = 1; k <= count; ++k) {
    const std::uint64_t target = pixels / count * k + (k == count ? pixels % count : 0);
    std::size_t end = begin;
    while (end < cells && (k == count || seen < target)) {
      if (!pixel_masked(in, Level::three, end)) ++seen;
      ++end;
    }
    chunks.push_back({begin, end, before * per_pixel});
    before = seen;
    begin = end;
  }
  return chunks;
}

void prepare_band_jumps(const BandInputs& in, std::int32_t samples, std::int32_t threads,
                        std::uint64_t band_position) {
  for (const BandChunk& chunk : band_chunks(in, samples, threads)) {
    UniformSource::prepare_skip(band_position, chunk.offset);
  }
}

void simulate_band_parallel(const BandInputs& in, std::int32_t samples, std::int32_t threads,
                            UniformSource& source, double* psi, const RunCallbacks& callbacks,
                            std::int64_t rows_before, std::int64_t total_rows) {
  const std::size_t cells = in.cells();
  const std::vector<BandChunk> chunks = band_chunks(in, samples, threads);

  std::atomic<bool> stop{false};
  std::atomic<std::uint64_t> pixels_done{0};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  std::size_t first_error_chunk = chunks.size();
  std::atomic<std::size_t> fail_chunk{chunks.size()};
  std::atomic<int> running{static_cast<int>(chunks.size())};
  UniformSource after_last = source;
  {
    Workers pool(stop);
    std::atomic<std::size_t> next{0};
    pool.start(static_cast<int>(chunks.size()), [&] {
      const std::size_t k = next.fetch_add(1);
      const BandChunk chunk = chunks[k];
      UniformSource mine = source;
      mine.skip(chunk.offset);
      try {
        // Rows of the chunk one at a time, so a stop is seen soon.
        std::size_t i = chunk.begin;
        const std::size_t ncols = static_cast<std::size_t>(in.ncols);
        while (i < chunk.end && !stop && k < fail_chunk) {
          const std::size_t row_end = std::min(chunk.end, (i / ncols + 1) * ncols);
          simulate_pixel_cells(in, i, row_end, samples, mine, psi);
          pixels_done += row_end - i;
          i = row_end;
        }
        if (k + 1 == chunks.size() && i == chunk.end) after_last = mine;
      } catch (const Error& e) {
        std::lock_guard lock(error_mutex);
        if (k < first_error_chunk) {
          first_error_chunk = k;
          first_error.emplace(e);
        }
        std::size_t seen = fail_chunk.load();
        while (k < seen && !fail_chunk.compare_exchange_weak(seen, k)) {
        }
      }
      --running;
    });
    bool cancelled = false;
    const double rows_in_band = static_cast<double>(in.rows);
    while (running > 0) {
      std::this_thread::sleep_for(poll_interval);
      if (callbacks.progress && cells > 0) {
        const auto share = static_cast<double>(pixels_done.load()) / static_cast<double>(cells);
        callbacks.progress(rows_before + static_cast<std::int64_t>(share * rows_in_band),
                           total_rows);
      }
      if (!cancelled && callbacks.cancelled && callbacks.cancelled()) {
        cancelled = true;
        stop = true;
      }
    }
    pool.join();
    if (first_error) throw *first_error;
    if (cancelled) throw_cancelled();
  }
  source = after_last;
}

void simulate_land_units_parallel(
    LandUnitTable& table, Level level, std::int32_t threads, UniformSource& source,
    const RunCallbacks& callbacks,
    const std::function<void(std::int32_t unit, std::int64_t ms)>& report,
    const std::string& table_path) {
  simulate_land_units_parallel(table, level, threads, source, callbacks, report, table_path, 1,
                               table.count);
}

void simulate_land_units_parallel(
    LandUnitTable& table, Level level, std::int32_t threads, UniformSource& source,
    const RunCallbacks& callbacks,
    const std::function<void(std::int32_t unit, std::int64_t ms)>& report,
    const std::string& table_path, std::int32_t first_unit, std::int32_t last_unit) {
  const std::int32_t count = last_unit - first_unit + 1;
  if (count <= 0) return;
  struct Slot {
    bool ready = false;
    land_unit_record record;
    std::int64_t ms = 0;
    std::optional<Error> error;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(count) + 1);  // by u - first_unit + 1
  std::mutex mutex;
  std::condition_variable ready_cv;
  std::atomic<bool> stop{false};
  std::atomic<std::int32_t> next_unit{first_unit};

  // Worker w takes units w+1, w+1+W, w+1+2W...: it always jumps by the
  // same stride, whose jump polynomial the source keeps.
  const std::int32_t worker_count = std::max(1, std::min(threads, count));
  Workers pool(stop);
  pool.start(worker_count, [&] {
    UniformSource mine = source;
    std::uint64_t position = 0;
    const std::int32_t first = next_unit.fetch_add(1);
    for (std::int32_t u = first;; u += worker_count) {
      if (u > last_unit || stop) break;
      const std::uint64_t start =
          static_cast<std::uint64_t>(u - first_unit) * inverse_beta_unit_draws;
      mine.skip(start - position);
      position = start + inverse_beta_unit_draws;
      land_unit_record record;
      {
        std::lock_guard lock(mutex);
        record = table[u];
      }
      Slot result;
      try {
        result.ms = run_land_unit_step(record, u, level, Generator::inverse_beta, mine, table_path);
      } catch (const Error& e) {
        result.error.emplace(e);
      }
      result.record = record;
      {
        std::lock_guard lock(mutex);
        slots[static_cast<std::size_t>(u - first_unit + 1)] = std::move(result);
        slots[static_cast<std::size_t>(u - first_unit + 1)].ready = true;
      }
      ready_cv.notify_all();
    }
  });

  for (std::int32_t u = first_unit; u <= last_unit; ++u) {
    const auto at = static_cast<std::size_t>(u - first_unit + 1);
    std::unique_lock lock(mutex);
    while (!slots[at].ready) {
      ready_cv.wait_for(lock, poll_interval);
      if (!slots[at].ready && callbacks.cancelled) {
        lock.unlock();
        const bool cancel = callbacks.cancelled();
        lock.lock();
        if (cancel) {
          stop = true;
          lock.unlock();
          throw_cancelled();
        }
      }
    }
    Slot& slot = slots[at];
    if (slot.error) {
      stop = true;
      Error e = *slot.error;
      lock.unlock();
      throw e;
    }
    table[u] = slot.record;
    const std::int64_t ms = slot.ms;
    lock.unlock();
    report(u, ms);
    if (callbacks.cancelled && u < last_unit && callbacks.cancelled()) {
      stop = true;
      throw_cancelled();
    }
  }
  source.skip(static_cast<std::uint64_t>(count) * inverse_beta_unit_draws);
}

}  // namespace talven
