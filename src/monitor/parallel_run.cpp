#include "monitor/parallel_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <limits>
#include <numeric>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/fp_check.h"
#include "data/stop.h"
#include "data/threads.h"
#include "engine/land_unit_model.h"
#include "engine/mt19937.h"
#include "engine/pixel_model.h"
#include "engine/variates.h"

namespace talven {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(50);

// A stop of the process, or the caller's cancel.
bool cancel_asked(const RunCallbacks& callbacks) {
  return stop_requested() || (callbacks.cancelled && callbacks.cancelled());
}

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
  //! Starts up to count threads running body(); fewer when the system
  //! refuses some. The threads started, of which the caller keeps
  //! threads_to_keep() when some were refused (noted for the warning).
  template <class F>
  int start(int count, F body) {
    threads_.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
      try {
        threads_.emplace_back(body);
      } catch (const std::system_error& e) {
        note_threads_refused(count, i, threads_to_keep(i), e.code().message());
        break;
      }
    }
    return static_cast<int>(threads_.size());
  }

 private:
  std::atomic<bool>& stop_;
  std::vector<std::thread> threads_;
};

}  // namespace

namespace {

// Values per chunk of pixels: a few tens of milliseconds of work, against
// a fraction of a millisecond for a worker's jump to it.
constexpr std::uint64_t chunk_draws = std::uint64_t{1} << 24;

}  // namespace

std::uint64_t PixelWorkers::chunk_pixels(std::int32_t samples) {
  const std::uint64_t per_pixel = 5u * static_cast<std::uint64_t>(std::max(samples, 1));
  const auto block = static_cast<std::uint64_t>(Mt19937::n);
  const std::uint64_t step = block / std::gcd(block, per_pixel);
  const std::uint64_t pixels = std::max<std::uint64_t>(1, chunk_draws / per_pixel);
  return (pixels + step - 1) / step * step;
}

struct PixelWorkers::State {
  struct Band {
    BandInputs in;
    double* psi = nullptr;
    double* wetness = nullptr;  // hydrology runs
    std::size_t chunks_left = 0;  // neither finished nor skipped
    std::uint64_t seq_end = 0;    // one past the sequence number of its last chunk
    std::atomic<std::uint64_t> cells_done{0};
  };
  struct Chunk {
    Band* band = nullptr;
    std::size_t begin = 0;
    std::size_t end = 0;
    std::uint64_t position = 0;  // stream position of its first value
    std::uint64_t pixels = 0;    // unmasked
    std::uint64_t seq = 0;       // stream order
  };

  std::int32_t samples = 0;
  std::uint64_t per_pixel = 0;
  std::uint64_t chunk_pixels = 0;
  UniformSource origin;
  std::uint64_t origin_position = 0;
  std::uint64_t next_position = 0;  // after the bands submitted
  std::uint64_t next_seq = 0;

  std::mutex mutex;
  std::condition_variable work_cv;  // a chunk queued, or stop
  std::condition_variable done_cv;  // a chunk finished or skipped
  std::deque<Chunk> queue;
  std::deque<std::unique_ptr<Band>> bands;  // submitted, not yet waited for
  bool stop = false;
  std::size_t active = std::numeric_limits<std::size_t>::max();  // workers from here on leave
  std::atomic<bool> halt{false};  // running chunks stop between rows
  // The earliest failing chunk, and what it threw: the serial run's error.
  std::atomic<std::uint64_t> fail_seq{std::numeric_limits<std::uint64_t>::max()};
  std::optional<Error> first_error;
  std::vector<std::thread> threads;
  // When no worker started, the thread that waits simulates the chunks
  // itself, from this copy of the source.
  UniformSource caller_source;
  std::uint64_t caller_at = 0;
  bool caller_known = true;

  void work(std::size_t index);
  // Simulates a chunk taken from the queue on mine (at stream position at)
  // and counts it done; known turns false when it was left midway.
  void run_chunk(const Chunk& c, UniformSource& mine, std::uint64_t& at, bool& known);
  // Simulates the chunk on source (at its position); false when it was left
  // before its end.
  bool simulate(const Chunk& c, UniformSource& source);
};

bool PixelWorkers::State::simulate(const Chunk& c, UniformSource& source) {
  const BandInputs& in = c.band->in;
  const std::size_t ncols = static_cast<std::size_t>(in.ncols);
  // Rows of the chunk one at a time, so a stop is seen soon.
  std::size_t i = c.begin;
  while (i < c.end) {
    if (halt || c.seq > fail_seq) return false;
    const std::size_t row_end = std::min(c.end, (i / ncols + 1) * ncols);
    simulate_pixel_cells(in, i, row_end, samples, source, c.band->psi, c.band->wetness);
    c.band->cells_done += row_end - i;
    i = row_end;
  }
  return true;
}

void PixelWorkers::State::work(std::size_t index) {
  UniformSource mine = origin;
  std::uint64_t at = origin_position;  // mine's stream position
  bool known = true;                   // false once a chunk was left midway
  for (;;) {
    Chunk c;
    {
      std::unique_lock lock(mutex);
      work_cv.wait(lock, [&] { return stop || index >= active || !queue.empty(); });
      if (stop || index >= active) return;
      c = queue.front();
      queue.pop_front();
    }
    run_chunk(c, mine, at, known);
  }
}

void PixelWorkers::State::run_chunk(const Chunk& c, UniformSource& mine, std::uint64_t& at,
                                    bool& known) {
  // Chunks after a failing one are skipped: the run fails with the
  // earliest error, which only the chunks before it could change.
  if (!halt && c.seq < fail_seq) {
    try {
      if (!known) {
        mine = origin;
        at = origin_position;
      }
      mine.skip(c.position - at);  // chunks come in stream order: forward
      known = simulate(c, mine);
      at = c.position + c.pixels * per_pixel;
    } catch (const Error& e) {
      known = false;
      std::lock_guard lock(mutex);
      if (c.seq < fail_seq) {
        fail_seq = c.seq;
        first_error.emplace(e);
      }
    }
  }
  {
    std::lock_guard lock(mutex);
    --c.band->chunks_left;
  }
  done_cv.notify_all();
}

PixelWorkers::PixelWorkers(std::int32_t samples, std::int32_t threads, const UniformSource& source,
                           std::uint64_t position, std::uint64_t chunk)
    : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.samples = samples;
  s.per_pixel = 5u * static_cast<std::uint64_t>(samples);
  s.chunk_pixels = chunk != 0 ? chunk : chunk_pixels(samples);
  s.origin = source;
  s.origin_position = position;
  s.next_position = position;
  s.caller_source = source;
  s.caller_at = position;
  // As many workers as the system gives; none, and the waiting thread
  // does the work (wait_oldest). A thread that did start is joined by the
  // destructor, which runs since state_ is whole.
  const std::int32_t wanted = std::max(threads, 1);
  s.threads.reserve(static_cast<std::size_t>(wanted));
  for (std::int32_t t = 0; t < wanted; ++t) {
    try {
      s.threads.emplace_back([&s, t] { s.work(static_cast<std::size_t>(t)); });
    } catch (const std::system_error& e) {
      const int keep = threads_to_keep(t);
      note_threads_refused(wanted, t, keep, e.code().message());
      // The others leave before any work is queued.
      {
        std::lock_guard lock(s.mutex);
        s.active = static_cast<std::size_t>(keep);
      }
      s.work_cv.notify_all();
      for (std::size_t i = static_cast<std::size_t>(keep); i < s.threads.size(); ++i) {
        s.threads[i].join();
      }
      s.threads.resize(static_cast<std::size_t>(keep));
      break;
    }
  }
}

PixelWorkers::~PixelWorkers() {
  State& s = *state_;
  {
    std::lock_guard lock(s.mutex);
    s.stop = true;
    s.halt = true;
  }
  s.work_cv.notify_all();
  for (auto& t : s.threads) t.join();
}

void PixelWorkers::submit(const BandInputs& in, double* psi, double* wetness) {
  State& s = *state_;
  auto band = std::make_unique<State::Band>();
  band->in = in;
  band->psi = psi;
  band->wetness = wetness;
  // Cut after every chunk_pixels-th unmasked pixel.
  std::vector<State::Chunk> chunks;
  const std::size_t cells = in.cells();
  std::size_t begin = 0;
  std::uint64_t pixels = 0;
  for (std::size_t i = 0; i < cells; ++i) {
    if (pixel_masked(in, Level::three, i)) continue;
    if (++pixels == s.chunk_pixels) {
      chunks.push_back({band.get(), begin, i + 1, s.next_position, pixels, s.next_seq++});
      s.next_position += pixels * s.per_pixel;
      begin = i + 1;
      pixels = 0;
    }
  }
  if (begin < cells || chunks.empty()) {
    chunks.push_back({band.get(), begin, cells, s.next_position, pixels, s.next_seq++});
    s.next_position += pixels * s.per_pixel;
  }
  band->chunks_left = chunks.size();
  band->seq_end = s.next_seq;
  {
    std::lock_guard lock(s.mutex);
    s.queue.insert(s.queue.end(), chunks.begin(), chunks.end());
    s.bands.push_back(std::move(band));
  }
  s.work_cv.notify_all();
}

void PixelWorkers::jump_to(std::uint64_t position) { state_->next_position = position; }

void PixelWorkers::wait_oldest(const RunCallbacks& callbacks, std::int64_t rows_before,
                               std::int64_t total_rows) {
  State& s = *state_;
  std::unique_lock lock(s.mutex);
  if (s.bands.empty()) return;
  State::Band& band = *s.bands.front();
  const double cells = static_cast<double>(band.in.cells());
  const double rows = static_cast<double>(band.in.rows);
  while (band.chunks_left > 0) {
    if (s.threads.empty()) {
      // No worker: the next chunk here (the queue holds the oldest band's
      // chunks first), then the progress and the cancel as below.
      const State::Chunk c = s.queue.front();
      s.queue.pop_front();
      lock.unlock();
      s.run_chunk(c, s.caller_source, s.caller_at, s.caller_known);
    } else {
      if (s.done_cv.wait_for(lock, poll_interval, [&] { return band.chunks_left == 0; })) break;
      lock.unlock();
    }
    if (callbacks.progress && cells > 0) {
      const double share = static_cast<double>(band.cells_done.load()) / cells;
      callbacks.progress(rows_before + static_cast<std::int64_t>(share * rows), total_rows);
    }
    if (cancel_asked(callbacks)) {
      s.halt = true;
      throw_cancelled();
    }
    lock.lock();
  }
  if (s.fail_seq < band.seq_end) {
    s.halt = true;
    throw *s.first_error;
  }
  s.bands.pop_front();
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

  // Simulates unit u on mine (at stream position position) into its slot.
  auto run_unit = [&](std::int32_t u, UniformSource& mine, std::uint64_t& position) {
    const std::uint64_t start = static_cast<std::uint64_t>(u - first_unit) * inverse_beta_unit_draws;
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
  };

  // Worker w takes units w+1, w+1+W, w+1+2W...: it always jumps by the
  // same stride, whose jump polynomial the source keeps. W is the number of
  // workers the system started, known once they all are: they wait for it.
  std::int32_t stride = 0;  // under mutex; 0 until the workers are started
  Workers pool(stop);
  const std::int32_t asked = std::max(1, std::min(threads, count));
  const std::int32_t started = pool.start(asked, [&] {
    std::int32_t w = 0;
    {
      std::unique_lock lock(mutex);
      ready_cv.wait(lock, [&] { return stride != 0 || stop; });
      w = stride;
    }
    const std::int32_t first = next_unit.fetch_add(1);
    if (first - first_unit >= w) return;  // a worker beyond those kept
    UniformSource mine = source;
    std::uint64_t position = 0;
    for (std::int32_t u = first; u <= last_unit && !stop; u += w) {
      run_unit(u, mine, position);
    }
  });
  const std::int32_t working = started < asked ? threads_to_keep(started) : started;
  {
    std::lock_guard lock(mutex);
    stride = std::max(working, 1);
  }
  ready_cv.notify_all();
  // No worker started: the units one after the other on this thread.
  UniformSource caller_source = source;
  std::uint64_t caller_position = 0;

  for (std::int32_t u = first_unit; u <= last_unit; ++u) {
    const auto at = static_cast<std::size_t>(u - first_unit + 1);
    if (working == 0) run_unit(u, caller_source, caller_position);
    std::unique_lock lock(mutex);
    while (!slots[at].ready) {
      ready_cv.wait_for(lock, poll_interval);
      if (!slots[at].ready) {
        lock.unlock();
        const bool cancel = cancel_asked(callbacks);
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
    if (u < last_unit && cancel_asked(callbacks)) {
      stop = true;
      throw_cancelled();
    }
  }
  source.skip(static_cast<std::uint64_t>(count) * inverse_beta_unit_draws);
}

}  // namespace talven
