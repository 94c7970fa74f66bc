// Work on a Dem's rows spread over threads the system may refuse.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <limits>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "data/threads.h"

namespace talven::terrain {

//! Rows a range of for_each_range holds so that it has about 2^14 cells: a
//! fraction of a millisecond of work, many ranges to share out.
inline std::size_t rows_per_range(std::int32_t ncols) {
  return std::max<std::size_t>(
      1, (std::size_t{1} << 14) / static_cast<std::size_t>(std::max(ncols, 1)));
}

//! Rows a range holds for work that wanders from its own rows over the
//! whole map (walks along flow paths): few ranges, so that threads work far
//! apart and seldom share a cache line, but enough of them (16 a thread) to
//! share out walks of uneven lengths.
inline std::size_t rows_per_wandering_range(std::int32_t ncols, std::int32_t nrows, int threads) {
  const auto ranges = static_cast<std::size_t>(std::max(threads, 1)) * 16;
  return std::max(rows_per_range(ncols), static_cast<std::size_t>(std::max(nrows, 1)) / ranges);
}

//! Calls body(first, last) once for each range [first, last) of
//! [0, count) cut every `step` (the last one shorter), on up to `threads`
//! threads, the calling thread among them. Ranges are handed out in order
//! as threads come free, so whatever a body writes must be its range's
//! own. When a body throws, no further range is started, and once every
//! thread has finished the exception of the lowest range that threw is
//! rethrown: every range before it ran whole, so it is the one a loop over
//! the ranges in order would meet first. Threads the system refuses are
//! noted (see threads.h) and the work goes on with those that started. The
//! bodies themselves look at the stop request (throw_if_stopped).
template <class Body>
void for_each_range(int threads, std::size_t count, std::size_t step, Body body) {
  step = std::max<std::size_t>(step, 1);
  const std::size_t ranges = count / step + (count % step != 0 ? 1 : 0);
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::mutex mutex;
  std::size_t failed_range = std::numeric_limits<std::size_t>::max();
  std::exception_ptr error;
  auto work = [&] {
    while (!failed.load(std::memory_order_relaxed)) {
      const std::size_t k = next.fetch_add(1, std::memory_order_relaxed);
      if (k >= ranges) return;
      try {
        body(k * step, std::min(count, (k + 1) * step));
      } catch (...) {
        std::lock_guard lock(mutex);
        if (k < failed_range) {
          failed_range = k;
          error = std::current_exception();
        }
        failed = true;
      }
    }
  };
  const std::size_t helpers =
      std::min<std::size_t>(static_cast<std::size_t>(std::max(threads, 1)), ranges) -
      (ranges > 0 ? 1 : 0);
  std::vector<std::thread> pool;
  pool.reserve(helpers);
  for (std::size_t t = 0; t < helpers; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error& e) {
      // The calling thread works as well: t + 1 threads run.
      const auto running = static_cast<std::int64_t>(t + 1);
      note_threads_refused(static_cast<std::int64_t>(helpers + 1), running, running,
                           e.code().message());
      break;
    }
  }
  work();
  for (std::thread& t : pool) t.join();
  if (error) std::rethrow_exception(error);
}

}  // namespace talven::terrain
