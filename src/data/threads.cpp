#include "data/threads.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

namespace talven {

namespace {

// What the process was refused; the warning is made from it once.
struct Refusals {
  std::mutex mutex;
  std::int64_t asked = 0;    // of the pool that got the fewest threads
  std::int64_t started = -1;  // -1: no pool was refused
  std::int64_t running = 0;
  std::int64_t helpers = 0;
  std::string cause;
  bool told = false;
};

Refusals& refusals() {
  static Refusals r;
  return r;
}

}  // namespace

void note_threads_refused(std::int64_t asked, std::int64_t started, std::int64_t running,
                          const std::string& cause) {
  Refusals& r = refusals();
  std::lock_guard lock(r.mutex);
  if (r.started < 0 || running < r.running) {
    r.asked = asked;
    r.started = started;
    r.running = running;
  }
  if (r.cause.empty()) r.cause = cause;
}

void note_helper_refused(const std::string& cause) {
  Refusals& r = refusals();
  std::lock_guard lock(r.mutex);
  ++r.helpers;
  if (r.cause.empty()) r.cause = cause;
}

std::string take_thread_warning() {
  Refusals& r = refusals();
  std::lock_guard lock(r.mutex);
  if (r.told || (r.started < 0 && r.helpers == 0)) return {};
  r.told = true;
  std::string text;
  if (r.started >= 0) {
    // The calling thread takes the work when no worker runs.
    const std::int64_t running = std::max<std::int64_t>(r.running, 1);
    text = fmt::format("the system started {} of the {} threads asked for ({}); the work ran on "
                       "{} thread{}, with the same results",
                       r.started, r.asked, r.cause, running, running == 1 ? "" : "s");
  } else {
    text = fmt::format("the system refused {} helper thread{} ({}); their work ran on the "
                       "threads that asked for it, with the same results",
                       r.helpers, r.helpers == 1 ? "" : "s", r.cause);
  }
  return text;
}

}  // namespace talven
