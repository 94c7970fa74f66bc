// Threads the system may refuse. std::thread and std::async throw
// std::system_error when no thread can be had (a process or memory limit,
// a busy machine); since no result depends on how many threads do the
// work, the work goes on with the threads that started, or on the calling
// thread, and the process says so once.
#pragma once

#include <chrono>
#include <cstdint>
#include <future>
#include <string>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>

namespace talven {

//! Notes that a pool of workers asked for `asked` threads and got
//! `started` (fewer), of which it keeps `running` (0: the calling thread
//! works), the system's refusal being `cause`. Thread-safe.
void note_threads_refused(std::int64_t asked, std::int64_t started, std::int64_t running,
                          const std::string& cause);

//! Of the `started` threads of a pool the system refused more, those to
//! keep: half, so that the memory the others would hold (a stack each) is
//! left to the work when the refusal came from a memory limit.
inline int threads_to_keep(int started) { return started / 2 + started % 2; }

//! Notes that a helper thread (reading or writing beside the work) was
//! refused and its work ran on the thread that asked for it. Thread-safe.
void note_helper_refused(const std::string& cause);

//! Once per process, after a refusal was noted: one sentence saying how
//! many threads ran; empty otherwise (and on every later call).
std::string take_thread_warning();

//! A thread running f, or an empty (not joinable) thread when the system
//! refuses one; the caller then does the work itself.
template <class F>
std::thread try_start_thread(F&& f) {
  try {
    return std::thread(std::forward<F>(f));
  } catch (const std::system_error& e) {
    note_helper_refused(e.code().message());
    return std::thread();
  }
}

//! std::async(std::launch::async, f), or, when the system refuses the
//! thread, a deferred future: f runs on the thread that waits for it.
template <class F>
auto async_or_deferred(F&& f) -> std::future<std::invoke_result_t<std::decay_t<F>>> {
  try {
    return std::async(std::launch::async, f);
  } catch (const std::system_error& e) {
    note_helper_refused(e.code().message());
    return std::async(std::launch::deferred, std::forward<F>(f));
  }
}

//! True when the future's work has not run and would run on the waiting
//! thread (a deferred future): a clean-up that only drains finishes
//! without doing it.
template <class Future>
bool is_deferred(const Future& f) {
  return f.valid() && f.wait_for(std::chrono::seconds(0)) == std::future_status::deferred;
}

}  // namespace talven
