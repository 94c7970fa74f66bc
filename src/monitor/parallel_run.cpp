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

struct RowChunk {
  std::int32_t first;
  std::int32_t last;
};

}  // namespace

void simulate_pixels_parallel(const PixelInputs& in, std::int32_t samples, std::int32_t threads,
                              UniformSource& source, real_grid& psi,
                              const RunCallbacks& callbacks) {
  const std::int32_t rows = in.lus.header.nrows;
  // Stream offset of every row start: the draws of all rows before it.
  std::vector<std::uint64_t> offset(static_cast<std::size_t>(rows) + 2, 0);
  for (std::int32_t r = 1; r <= rows; ++r) {
    offset[static_cast<std::size_t>(r) + 1] =
        offset[static_cast<std::size_t>(r)] + pixel_row_draws(in, r, r, samples);
  }
  const std::uint64_t total = offset[static_cast<std::size_t>(rows) + 1];

  // One chunk of rows of about equal work per thread, so that each worker
  // jumps ahead once; the split never changes a result.
  const std::uint64_t chunk_count =
      std::max<std::uint64_t>(1, std::min<std::uint64_t>(rows, std::uint64_t(threads)));
  std::vector<RowChunk> chunks;
  {
    std::int32_t first = 1;
    for (std::uint64_t k = 1; k <= chunk_count && first <= rows; ++k) {
      const std::uint64_t target = total / chunk_count * k;
      std::int32_t last = first;
      while (last < rows && (k == chunk_count || offset[static_cast<std::size_t>(last) + 1] < target)) {
        ++last;
      }
      chunks.push_back({first, last});
      first = last + 1;
    }
    if (first <= rows) chunks.back().last = rows;
  }

  std::atomic<bool> stop{false};
  std::atomic<std::size_t> next_chunk{0};
  std::atomic<std::int64_t> rows_done{0};
  std::atomic<std::int32_t> fail_row{std::numeric_limits<std::int32_t>::max()};
  std::mutex error_mutex;
  std::optional<Error> first_error;
  std::int32_t first_error_row = std::numeric_limits<std::int32_t>::max();
  std::atomic<int> running{0};

  const std::uint32_t workers = static_cast<std::uint32_t>(
      std::min<std::uint64_t>(static_cast<std::uint64_t>(threads), chunks.size()));
  running = static_cast<int>(workers);
  {
    Workers pool(stop);
    pool.start(static_cast<int>(workers), [&] {
      UniformSource mine = source;
      std::uint64_t position = 0;
      for (;;) {
        const std::size_t k = next_chunk.fetch_add(1);
        if (k >= chunks.size() || stop) break;
        const RowChunk chunk = chunks[k];
        if (chunk.first > fail_row) break;
        const std::uint64_t start = offset[static_cast<std::size_t>(chunk.first)];
        mine.skip(start - position);
        position = start;
        std::int32_t row = chunk.first;
        try {
          for (; row <= chunk.last && !stop && row <= fail_row; ++row) {
            simulate_pixel_row(in, row, samples, mine, psi);
            position = offset[static_cast<std::size_t>(row) + 1];
            ++rows_done;
          }
        } catch (const Error& e) {
          std::lock_guard lock(error_mutex);
          if (row < first_error_row) {
            first_error_row = row;
            first_error.emplace(e);
          }
          std::int32_t seen = fail_row.load();
          while (row < seen && !fail_row.compare_exchange_weak(seen, row)) {
          }
        }
      }
      --running;
    });
    bool cancelled = false;
    while (running > 0) {
      std::this_thread::sleep_for(poll_interval);
      if (callbacks.progress) callbacks.progress(rows_done.load(), rows);
      if (!cancelled && callbacks.cancelled && callbacks.cancelled()) {
        cancelled = true;
        stop = true;
      }
    }
    pool.join();
    if (first_error) throw *first_error;
    if (cancelled) throw_cancelled();
  }
  if (callbacks.progress) callbacks.progress(rows, rows);
  source.skip(total);
}

void simulate_land_units_parallel(
    LandUnitTable& table, std::int32_t level, std::int32_t threads, UniformSource& source,
    const RunCallbacks& callbacks,
    const std::function<void(std::int32_t unit, std::int64_t ms)>& report,
    const std::string& table_path) {
  const std::int32_t count = table.count;
  struct Slot {
    bool ready = false;
    land_unit_record record;
    std::int64_t ms = 0;
    std::optional<Error> error;
  };
  std::vector<Slot> slots(static_cast<std::size_t>(count) + 1);
  std::mutex mutex;
  std::condition_variable ready_cv;
  std::atomic<bool> stop{false};
  std::atomic<std::int32_t> next_unit{1};

  // Worker w takes units w+1, w+1+W, w+1+2W...: it always jumps by the
  // same stride, whose jump polynomial the source keeps.
  const std::int32_t worker_count = std::max(1, std::min(threads, count));
  Workers pool(stop);
  pool.start(worker_count, [&] {
    UniformSource mine = source;
    std::uint64_t position = 0;
    const std::int32_t first = next_unit.fetch_add(1);
    for (std::int32_t u = first;; u += worker_count) {
      if (u > count || stop) break;
      const std::uint64_t start = static_cast<std::uint64_t>(u - 1) * inverse_beta_unit_draws;
      mine.skip(start - position);
      position = start + inverse_beta_unit_draws;
      land_unit_record record;
      {
        std::lock_guard lock(mutex);
        record = table[u];
      }
      Slot result;
      clear_arithmetic_flags();
      try {
        const auto t0 = Clock::now();
        simulate_land_unit(land_unit_samples, record, generator_inverse_beta, mine);
        result.ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - t0).count();
        if (level == 1) land_unit_delivery(record);
        if (const int flags = raised_arithmetic_flags()) {
          result.error.emplace(ErrorKind::arithmetic, table_path, fmt::format("land unit {}", u),
                               fmt::format("{} in the land-unit model",
                                           describe_arithmetic_flags(flags)));
        }
      } catch (const Error& e) {
        result.error.emplace(e.kind(), table_path, fmt::format("land unit {}", u), e.cause());
      }
      result.record = record;
      {
        std::lock_guard lock(mutex);
        slots[static_cast<std::size_t>(u)] = std::move(result);
        slots[static_cast<std::size_t>(u)].ready = true;
      }
      ready_cv.notify_all();
    }
  });

  for (std::int32_t u = 1; u <= count; ++u) {
    std::unique_lock lock(mutex);
    while (!slots[static_cast<std::size_t>(u)].ready) {
      ready_cv.wait_for(lock, poll_interval);
      if (!slots[static_cast<std::size_t>(u)].ready && callbacks.cancelled) {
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
    Slot& slot = slots[static_cast<std::size_t>(u)];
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
    if (callbacks.cancelled && u < count && callbacks.cancelled()) {
      stop = true;
      throw_cancelled();
    }
  }
  source.skip(static_cast<std::uint64_t>(count) * inverse_beta_unit_draws);
}

}  // namespace talven
