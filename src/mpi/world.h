// The processes of an MPI job as the split run needs them: this module is
// the only one that calls MPI; the rest of the program sees ranks, sums,
// joins, byte strings and the first failure of all processes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "data/error.h"

namespace talven::mpi {

//! The job's processes (MPI_COMM_WORLD). One per process, made first in
//! main; MPI calls come from the thread that made it only. Every member
//! function marked collective must be called by all processes in the same
//! order.
class World {
 public:
  World(int& argc, char**& argv);
  ~World();
  World(const World&) = delete;
  World& operator=(const World&) = delete;

  int rank() const { return rank_; }
  int size() const { return size_; }

  //! Ends every process of the job at once, with this exit code.
  [[noreturn]] void abort(int code) const;

  //! Collective: the failure of the lowest rank that failed, the same on
  //! every process; none when no process failed.
  std::optional<Error> first_failure(const std::optional<Error>& mine) const;
  //! Collective: the same, the failure with the lowest order winning (the
  //! lowest rank among equal orders).
  std::optional<Error> first_failure(const std::optional<Error>& mine, std::uint64_t order) const;

  //! Collective: returns once every rank has called it, waiting with short
  //! sleeps instead of MPI's busy polling, for waits that may be long (a
  //! rank that spins takes a core from other ranks' and its own threads).
  void wait_for_all() const;

  //! Collective: the sum over all ranks.
  std::uint64_t sum(std::uint64_t value) const;
  //! Collective: each byte ORed over all ranks (every rank the same size).
  void or_bytes(std::vector<std::uint8_t>& bytes) const;
  //! Collective: every rank's values joined in rank order, on every rank.
  std::vector<std::uint32_t> join(const std::vector<std::uint32_t>& mine) const;
  //! Collective: root's bytes on every rank.
  void broadcast(std::string& bytes, int root) const;
  //! Collective: every rank's bytes, in rank order, on root (empty elsewhere).
  std::vector<std::string> gather(const std::string& mine, int root) const;

  //! Point to point, in order between a pair of ranks.
  void send(const void* data, std::size_t bytes, int to) const;
  void receive(void* data, std::size_t bytes, int from) const;

  //! Progress of the ranks other than 0, for rank 0 to show: post() sends
  //! this rank's figure (never from rank 0); the last post of a rank has
  //! final set. poll() takes what has arrived on rank 0 without waiting and
  //! returns true when something did.
  void post_progress(std::int64_t done, bool final) const;
  bool poll_progress(std::vector<std::int64_t>& done, std::vector<bool>& final) const;

 private:
  int rank_ = 0;
  int size_ = 1;
};

//! A nonblocking join of every rank's values (the same count on every
//! rank), in rank order: started collectively, finished by test() or
//! wait() on the thread of the World. Started joins finish in any order.
class PendingJoin {
 public:
  //! Collective: starts the join of mine.
  PendingJoin(const World& world, std::vector<std::uint64_t> mine);
  ~PendingJoin();
  PendingJoin(const PendingJoin&) = delete;
  PendingJoin& operator=(const PendingJoin&) = delete;

  //! True once every rank's values are in (then values() holds them).
  bool test();
  //! Waits for them with short sleeps.
  void wait();
  //! rank k's values start at k * count.
  const std::vector<std::uint64_t>& values() const { return all_; }

 private:
  std::vector<std::uint64_t> mine_;
  std::vector<std::uint64_t> all_;
  void* request_ = nullptr;
  bool done_ = false;
};

//! A text as its length (8 bytes) and its bytes, for messages between ranks.
void put_text(std::string& out, const std::string& text);
//! The text put_text wrote at in; in moves past it.
std::string take_text(const std::string& in, std::size_t& at);

}  // namespace talven::mpi
