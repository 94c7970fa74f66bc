/*
 * Wraps MPI calls on MPI_COMM_WORLD in plain C++ types. Collective members hand their values to
 * MPI reductions, gathers and broadcasts, so every rank must reach them in the same order or the
 * job hangs. A variable-sized payload travels as its length first and then its bytes, which lets
 * the other side size its buffer. Failures cross ranks as flat byte strings: a reduction picks the
 * winning rank, then that rank broadcasts its error. Long waits test a nonblocking request between
 * short sleeps. World brackets all of this, since its constructor initializes MPI and its
 * destructor finalizes it.
 */
#include "mpi/world.h"

#include <mpi.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <limits>
#include <thread>

#include <fmt/format.h>

namespace talven::mpi {

namespace {

// Separate tags keep the two kinds of traffic apart: poll_progress probes any source, and with a
// shared tag it could take a piece of a gather as a progress figure.
constexpr int progress_tag = 7;
constexpr int data_tag = 8;
// Largest piece of one MPI call (counts are ints).
constexpr std::size_t piece_bytes = std::size_t{1} << 30;

// The field order here and in error_of must match. Numbers are copied in native byte order, so the
// ranks must share one representation.
std::string error_bytes(const Error& e) {
  std::string out;
  const auto kind = static_cast<std::int32_t>(e.kind());
  out.append(reinterpret_cast<const char*>(&kind), sizeof kind);
  put_text(out, e.path());
  put_text(out, e.where());
  put_text(out, e.cause());
  return out;
}

Error error_of(const std::string& in) {
  std::int32_t kind = 0;
  std::memcpy(&kind, in.data(), sizeof kind);
  std::size_t at = sizeof kind;
  std::string path = take_text(in, at);
  std::string where = take_text(in, at);
  std::string cause = take_text(in, at);
  return Error(static_cast<ErrorKind>(kind), path, where, cause);
}

// (order, rank) pairs of 64-bit words, reduced to the lowest pair.
void lowest_pair(void* in, void* inout, int* count, MPI_Datatype*) {
  // MPI may hand over several pairs in one call, with count counting pairs, not words. For example
  // (3, 2) beats both (5, 1) and (3, 3).
  const auto* a = static_cast<const std::uint64_t*>(in);
  auto* b = static_cast<std::uint64_t*>(inout);
  for (int i = 0; i < *count; ++i, a += 2, b += 2) {
    if (a[0] < b[0] || (a[0] == b[0] && a[1] < b[1])) {
      b[0] = a[0];
      b[1] = a[1];
    }
  }
}

MPI_Datatype pair_type() {
  static MPI_Datatype type = [] {
    MPI_Datatype t;
    MPI_Type_contiguous(2, MPI_UINT64_T, &t);
    MPI_Type_commit(&t);
    return t;
  }();
  return type;
}

MPI_Op pair_min() {
  static MPI_Op op = [] {
    MPI_Op o;
    // The 1 declares the operation commutative, so MPI may combine ranks in any order; taking the
    // lowest pair gives the same result either way.
    MPI_Op_create(&lowest_pair, 1, &o);
    return o;
  }();
  return op;
}

}  // namespace

void put_text(std::string& out, const std::string& text) {
  const std::uint64_t n = text.size();
  out.append(reinterpret_cast<const char*>(&n), sizeof n);
  out += text;
}

std::string take_text(const std::string& in, std::size_t& at) {
  std::uint64_t n = 0;
  // Copied with memcpy because at may be unaligned after an earlier text of odd length.
  std::memcpy(&n, in.data() + at, sizeof n);
  at += sizeof n;
  std::string text = in.substr(at, n);
  at += n;
  return text;
}

World::World(int& argc, char**& argv) {
  int provided = 0;
  MPI_Init_thread(&argc, &argv, MPI_THREAD_FUNNELED, &provided);
  MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
  MPI_Comm_size(MPI_COMM_WORLD, &size_);
}

World::~World() { MPI_Finalize(); }

// std::abort keeps the noreturn promise should MPI_Abort come back.
void World::abort(int code) const { MPI_Abort(MPI_COMM_WORLD, code); std::abort(); }

std::optional<Error> World::first_failure(const std::optional<Error>& mine) const {
  return first_failure(mine, 0);
}

std::optional<Error> World::first_failure(const std::optional<Error>& mine,
                                          std::uint64_t order) const {
  // The lowest (order, rank) of the failing ranks; none is all ones.
  constexpr std::uint64_t none = std::numeric_limits<std::uint64_t>::max();
  // A rank without a failure sends all ones as its order and so loses to every real one; a
  // failure's order must therefore stay below that value. With orders 5 on rank 1 and 3 on ranks 2
  // and 3, the result is (3, 2) and rank 2 broadcasts.
  const std::uint64_t key[2] = {mine ? order : none, static_cast<std::uint64_t>(rank_)};
  std::uint64_t first[2] = {none, none};
  MPI_Allreduce(key, first, 1, pair_type(), pair_min(), MPI_COMM_WORLD);
  if (first[0] == none) return std::nullopt;
  const int failing = static_cast<int>(first[1]);
  // Only the failing rank may dereference mine; the others pass an empty string that broadcast
  // resizes.
  std::string bytes = failing == rank_ ? error_bytes(*mine) : std::string();
  broadcast(bytes, failing);
  return error_of(bytes);
}

void World::wait_for_all() const {
  MPI_Request request = MPI_REQUEST_NULL;
  MPI_Ibarrier(MPI_COMM_WORLD, &request);
  for (;;) {
    int done = 0;
    MPI_Test(&request, &done, MPI_STATUS_IGNORE);
    if (done != 0) return;
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
}

std::uint64_t World::sum(std::uint64_t value) const {
  std::uint64_t total = 0;
  MPI_Allreduce(&value, &total, 1, MPI_UINT64_T, MPI_SUM, MPI_COMM_WORLD);
  return total;
}

void World::or_bytes(std::vector<std::uint8_t>& bytes) const {
  MPI_Allreduce(MPI_IN_PLACE, bytes.data(), static_cast<int>(bytes.size()), MPI_UINT8_T, MPI_BOR,
                MPI_COMM_WORLD);
}

std::vector<std::uint32_t> World::join(const std::vector<std::uint32_t>& mine) const {
  const int count = static_cast<int>(mine.size());
  std::vector<int> counts(static_cast<std::size_t>(size_));
  MPI_Allgather(&count, 1, MPI_INT, counts.data(), 1, MPI_INT, MPI_COMM_WORLD);
  // Counts 2, 0, 3 give displacements 0, 2, 2 and a total of 5. Offsets are ints for MPI, so the
  // joined count must fit in one.
  std::vector<int> displacements(static_cast<std::size_t>(size_), 0);
  std::size_t total = 0;
  for (int k = 0; k < size_; ++k) {
    displacements[static_cast<std::size_t>(k)] = static_cast<int>(total);
    total += static_cast<std::size_t>(counts[static_cast<std::size_t>(k)]);
  }
  std::vector<std::uint32_t> all(total);
  MPI_Allgatherv(mine.data(), count, MPI_UINT32_T, all.data(), counts.data(),
                 displacements.data(), MPI_UINT32_T, MPI_COMM_WORLD);
  return all;
}

void World::broadcast(std::string& bytes, int root) const {
  std::uint64_t n = bytes.size();
  MPI_Bcast(&n, 1, MPI_UINT64_T, root, MPI_COMM_WORLD);
  bytes.resize(n);
  // Every rank now holds the same n and cuts the same pieces, so the calls pair up: 2.5 GiB goes
  // as 1, 1 and 0.5 GiB. Zero bytes make no call on any rank.
  for (std::size_t at = 0; at < n; at += piece_bytes) {
    const auto piece = static_cast<int>(std::min<std::size_t>(piece_bytes, n - at));
    MPI_Bcast(bytes.data() + at, piece, MPI_BYTE, root, MPI_COMM_WORLD);
  }
}

std::vector<std::string> World::gather(const std::string& mine, int root) const {
  std::vector<std::string> all;
  if (rank_ != root) {
    const std::uint64_t n = mine.size();
    // Length and bytes share a tag and rely on MPI keeping messages between two ranks in order.
    // The root serves ranks in ascending order, so a large send may block until its turn.
    send(&n, sizeof n, root);
    send(mine.data(), mine.size(), root);
    return all;
  }
  all.resize(static_cast<std::size_t>(size_));
  for (int k = 0; k < size_; ++k) {
    if (k == root) {
      all[static_cast<std::size_t>(k)] = mine;
      continue;
    }
    std::uint64_t n = 0;
    receive(&n, sizeof n, k);
    all[static_cast<std::size_t>(k)].resize(n);
    receive(all[static_cast<std::size_t>(k)].data(), n, k);
  }
  return all;
}

void World::send(const void* data, std::size_t bytes, int to) const {
  const char* at = static_cast<const char*>(data);
  for (std::size_t done = 0; done < bytes; done += piece_bytes) {
    const auto piece = static_cast<int>(std::min(piece_bytes, bytes - done));
    MPI_Send(at + done, piece, MPI_BYTE, to, data_tag, MPI_COMM_WORLD);
  }
}

// bytes must equal the sender's count, because both sides derive the pieces from it.
void World::receive(void* data, std::size_t bytes, int from) const {
  char* at = static_cast<char*>(data);
  for (std::size_t done = 0; done < bytes; done += piece_bytes) {
    const auto piece = static_cast<int>(std::min(piece_bytes, bytes - done));
    MPI_Recv(at + done, piece, MPI_BYTE, from, data_tag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
  }
}

void World::post_progress(std::int64_t done, bool final) const {
  const std::int64_t message[2] = {done, final ? 1 : 0};
  MPI_Send(message, 2, MPI_INT64_T, 0, progress_tag, MPI_COMM_WORLD);
}

bool World::poll_progress(std::vector<std::int64_t>& done, std::vector<bool>& final) const {
  bool any = false;
  for (;;) {
    int waiting = 0;
    MPI_Status status;
    MPI_Iprobe(MPI_ANY_SOURCE, progress_tag, MPI_COMM_WORLD, &waiting, &status);
    if (waiting == 0) return any;
    std::int64_t message[2] = {0, 0};
    // Receiving from the probed source cannot block, as that message has already arrived. The loop
    // drains the queue, so a rank's newest figure overwrites older ones, while final is only ever
    // set. Both vectors need an entry for each rank.
    MPI_Recv(message, 2, MPI_INT64_T, status.MPI_SOURCE, progress_tag, MPI_COMM_WORLD,
             MPI_STATUS_IGNORE);
    const auto from = static_cast<std::size_t>(status.MPI_SOURCE);
    done[from] = message[0];
    if (message[1] != 0) final[from] = true;
    any = true;
  }
}

// ---------------------------------------------------------------------------

PendingJoin::PendingJoin(const World& world, std::vector<std::uint64_t> mine)
    : mine_(std::move(mine)), all_(mine_.size() * static_cast<std::size_t>(world.size())) {
  // Held on the heap behind a void pointer, so the header needs no MPI type. Until the request
  // completes, MPI reads mine_ and writes all_, so neither may be resized. With 4 ranks of 3
  // values, all_ holds 12 and rank 2 starts at 6.
  auto* request = new MPI_Request(MPI_REQUEST_NULL);
  request_ = request;
  MPI_Iallgather(mine_.data(), static_cast<int>(mine_.size()), MPI_UINT64_T, all_.data(),
                 static_cast<int>(mine_.size()), MPI_UINT64_T, MPI_COMM_WORLD, request);
}

PendingJoin::~PendingJoin() {
  // A join must finish before its buffers go.
  if (!done_) wait();
  delete static_cast<MPI_Request*>(request_);
}

bool PendingJoin::test() {
  // Once done_ is set no further MPI call is made, so repeated tests are cheap and the destructor
  // skips its wait.
  if (!done_) {
    int flag = 0;
    MPI_Test(static_cast<MPI_Request*>(request_), &flag, MPI_STATUS_IGNORE);
    done_ = flag != 0;
  }
  return done_;
}

void PendingJoin::wait() {
  while (!test()) std::this_thread::sleep_for(std::chrono::microseconds(500));
}

}  // namespace talven::mpi
