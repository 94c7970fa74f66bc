#include "data/stop.h"

#include <atomic>
#include <csignal>

#include "data/error.h"

namespace talven {

namespace {

// Lock-free, so that a signal handler may set it.
std::atomic<int> stop_state{-1};  // -1: no request; otherwise the signal (0: none)
static_assert(std::atomic<int>::is_always_lock_free);

extern "C" void on_stop_signal(int signal) {
  if (stop_state.load(std::memory_order_relaxed) >= 0) {
    std::signal(signal, SIG_DFL);
    std::raise(signal);
    return;
  }
  stop_state.store(signal, std::memory_order_relaxed);
}

}  // namespace

void stop_on_signals() {
  for (const int s : {SIGINT, SIGTERM, SIGHUP}) {
    struct sigaction action {};
    action.sa_handler = on_stop_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // reads and writes go on; the loops poll the request
    ::sigaction(s, &action, nullptr);
  }
}

void request_stop(int signal) noexcept {
  int none = -1;
  stop_state.compare_exchange_strong(none, signal, std::memory_order_relaxed);
}

bool stop_requested() noexcept { return stop_state.load(std::memory_order_relaxed) >= 0; }

int stop_signal() noexcept {
  const int s = stop_state.load(std::memory_order_relaxed);
  return s > 0 ? s : 0;
}

void throw_if_stopped() {
  if (stop_requested()) {
    throw Error(ErrorKind::cancelled, "", "", "cancelled");
  }
}

void clear_stop_request() noexcept { stop_state.store(-1, std::memory_order_relaxed); }

}  // namespace talven
