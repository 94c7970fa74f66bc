#include "mpi/split_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <sstream>
#include <thread>
#include <type_traits>

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include "analysis/summary.h"
#include "analysis/uncertainty.h"
#include "build_config.h"
#include "data/error.h"
#include "data/georef.h"
#include "data/grid_io.h"
#include "data/paths.h"
#include "data/threads.h"
#include "data/raster_sink.h"
#include "data/raster_source.h"
#include "data/stop.h"
#include "data/table_io.h"
#include "data/text_file.h"
#include "monitor/parallel_run.h"
#include "cli/commands.h"
#include "cli/run_options.h"
#include "monitor/run_driver.h"
#include "monitor/run_manifest.h"

namespace talven::mpi {

namespace {

constexpr const char* program = "talven-l-mpi";
// Least time between two progress messages of a rank to rank 0.
constexpr auto progress_interval = std::chrono::milliseconds(100);
// Cells per message when rows go to the GeoTIFF writer.
constexpr std::size_t transfer_cells = std::size_t{1} << 22;

// ------------------------------------------------------------ command line

using cli::add_run_options;
using cli::LogFile;
using cli::open_inputs;
using cli::OpenedInputs;
using cli::parse_run_settings;
using cli::RunOptions;

// ------------------------------------------------------------ agreement

// Runs work on this rank; what it threw, as an Error, or nothing.
std::optional<Error> failure_of(const std::function<void()>& work) {
  try {
    if (work) work();
  } catch (const Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return Error(ErrorKind::limit, "", "", "out of memory");
  } catch (const std::exception& e) {
    // Reported as talven-l reports it: the text, exit code 1.
    return Error(ErrorKind::file_io, "", "", e.what());
  }
  return std::nullopt;
}

// Runs work on this rank, then makes every rank throw the failure of the
// lowest failing rank, if any rank failed.
void agree(const World& world, const std::function<void()>& work) {
  const std::optional<Error> mine = failure_of(work);
  world.wait_for_all();
  if (auto failure = world.first_failure(mine)) throw *failure;
}

// ------------------------------------------------------------ problems

std::string problems_bytes(const std::vector<Problem>& problems) {
  std::string out;
  for (const Problem& p : problems) {
    out += p.error ? 'E' : 'W';
    const auto kind = static_cast<std::int32_t>(p.kind);
    out.append(reinterpret_cast<const char*>(&kind), sizeof kind);
    put_text(out, p.path);
    put_text(out, p.where);
    put_text(out, p.cause);
  }
  return out;
}

std::vector<Problem> problems_of(const std::string& in) {
  std::vector<Problem> problems;
  std::size_t at = 0;
  while (at < in.size()) {
    Problem p;
    p.error = in[at++] == 'E';
    std::int32_t kind = 0;
    std::memcpy(&kind, in.data() + at, sizeof kind);
    at += sizeof kind;
    p.kind = static_cast<ErrorKind>(kind);
    p.path = take_text(in, at);
    p.where = take_text(in, at);
    p.cause = take_text(in, at);
    problems.push_back(std::move(p));
  }
  return problems;
}

// ------------------------------------------------------------ the split

// What a cell costs to read, compose and write, in uniform values drawn
// (about 1.5 ns each with the model's arithmetic): beside the 5 x samples
// values of a simulated pixel, rows of no-data are cheap but not free.
constexpr std::uint64_t cell_cost = 250;

// Where each rank's rows start (from 0), for size ranks plus the end: whole
// rows, balanced on the cost of each row; by rows alone when nothing costs.
__extension__ typedef unsigned __int128 uint128;

std::vector<std::int32_t> split_rows(const std::vector<std::uint64_t>& cost, int size) {
  const auto nrows = static_cast<std::int32_t>(cost.size());
  std::vector<std::uint64_t> before(cost.size() + 1, 0);
  for (std::size_t r = 0; r < cost.size(); ++r) before[r + 1] = before[r] + cost[r];
  const std::uint64_t total = before.back();
  std::vector<std::int32_t> starts(static_cast<std::size_t>(size) + 1, nrows);
  starts[0] = 0;
  for (int k = 1; k < size; ++k) {
    if (total == 0) {
      starts[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(
          static_cast<std::int64_t>(nrows) * k / size);
      continue;
    }
    // First row whose cost before it reaches k / size of all.
    const uint128 goal = static_cast<uint128>(total) * static_cast<unsigned>(k);
    auto it = std::lower_bound(before.begin(), before.end() - 1, goal,
                               [size](std::uint64_t b, uint128 g) {
                                 return static_cast<uint128>(b) * static_cast<unsigned>(size) < g;
                               });
    starts[static_cast<std::size_t>(k)] = static_cast<std::int32_t>(it - before.begin());
  }
  return starts;
}

// A contiguous share of 1..count for rank k of size: [first, last].
std::pair<std::int32_t, std::int32_t> share(std::int32_t count, int k, int size) {
  const auto first = static_cast<std::int32_t>(static_cast<std::int64_t>(count) * k / size) + 1;
  const auto last = static_cast<std::int32_t>(static_cast<std::int64_t>(count) * (k + 1) / size);
  return {first, last};
}

// Rounds of an ESRI ASCII run: enough that the text written after the
// simulation (each rank's piece of the last round) is small, few enough
// that a piece keeps at least min_piece_cells cells (a piece costs a jump
// in the stream and a band of its own). TALVEN_MPI_ROUNDS sets another
// number (to try many rounds on small maps).
constexpr std::int32_t max_rounds = 16;
constexpr std::int64_t min_piece_cells = std::int64_t{1} << 16;

std::int32_t rounds_of(const GridHeader& header, int ranks) {
  if (const char* text = std::getenv("TALVEN_MPI_ROUNDS")) {
    char* end = nullptr;
    const long rounds = std::strtol(text, &end, 10);
    if (end != text && *end == '\0' && rounds >= 1 && rounds <= 1 << 16) {
      return static_cast<std::int32_t>(rounds);
    }
  }
  const std::int64_t ncols = std::max<std::int64_t>(header.ncols, 1);
  const std::int64_t piece_rows = (min_piece_cells + ncols - 1) / ncols;
  const std::int64_t fit = header.nrows / (static_cast<std::int64_t>(ranks) * piece_rows);
  return static_cast<std::int32_t>(std::clamp<std::int64_t>(fit, 1, max_rounds));
}

// Rows [first, last] of rank k's piece of round j: the rounds' rows in
// proportion to their weights, 4 each but 1 for the last four of eight or
// more rounds (so that little is left to write once the simulation ends),
// each round's rows shared equally among the ranks.
std::pair<std::int32_t, std::int32_t> round_piece(std::int32_t nrows, std::int32_t rounds,
                                                  std::int32_t j, int k, int ranks) {
  const std::int32_t light = rounds >= 8 ? 4 : 0;
  const std::int32_t heavy = rounds - light;
  auto weight_before = [heavy](std::int32_t i) -> std::int64_t {
    return i <= heavy ? 4 * std::int64_t{i} : 4 * std::int64_t{heavy} + (i - heavy);
  };
  const std::int64_t total = weight_before(rounds);
  const auto first = static_cast<std::int32_t>(nrows * weight_before(j) / total);
  const auto end = static_cast<std::int32_t>(nrows * weight_before(j + 1) / total);
  const auto [piece_first, piece_last] = share(end - first, k, ranks);
  return {first + piece_first, first + piece_last};
}

// ------------------------------------------------------------ sinks

// Text of ESRI ASCII rows a rank holds in memory until the write, for all
// its grids; the rest waits in spill files. TALVEN_MPI_HELD_BYTES sets
// another bound (to try the spill files on small maps).
std::uint64_t held_text_bytes() {
  if (const char* text = std::getenv("TALVEN_MPI_HELD_BYTES")) {
    char* end = nullptr;
    const unsigned long long bytes = std::strtoull(text, &end, 10);
    if (end != text && *end == '\0') return bytes;
  }
  return std::uint64_t{512} << 20;
}

// Writes size bytes at offset of fd; a failure is an Error naming target.
void write_all_at(int fd, const void* data, std::size_t size, std::uint64_t offset,
                  const std::string& target) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pwrite(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      throw Error(ErrorKind::file_io, target, "",
                  fmt::format("cannot write the file: {}",
                              n < 0 ? std::strerror(errno) : "nothing was written"));
    }
    done += static_cast<std::size_t>(n);
  }
}

// What a rank holds for its rows beyond its bound in memory: a file beside
// the target, unlinked at once, so that nothing is left behind however the
// run ends.
class SpillFile {
 public:
  explicit SpillFile(const std::string& target) : target_(target) {}
  ~SpillFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  SpillFile(const SpillFile&) = delete;
  SpillFile& operator=(const SpillFile&) = delete;

  bool in_use() const { return fd_ >= 0; }
  std::uint64_t size() const { return size_; }
  void append(const void* data, std::size_t bytes) {
    if (fd_ < 0) {
      // Its name goes at once; the descriptor keeps the file until the end.
      Temporary temp(target_);
      temp.unlink_now();
      fd_ = ::dup(temp.fd());
      if (fd_ < 0) {
        throw Error(ErrorKind::file_io, target_, "",
                    fmt::format("cannot create the file: {}", std::strerror(errno)));
      }
    }
    write_all_at(fd_, data, bytes, size_, target_);
    size_ += bytes;
  }
  //! Bytes at..at+bytes-1 of what was appended.
  void read(std::uint64_t at, void* out, std::size_t bytes) const {
    char* to = static_cast<char*>(out);
    std::size_t done = 0;
    while (done < bytes) {
      const ssize_t n = ::pread(fd_, to + done, bytes - done, static_cast<off_t>(at + done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        throw Error(ErrorKind::file_io, target_, "",
                    fmt::format("cannot read back the rows held beside the file: {}",
                                n < 0 ? std::strerror(errno) : "it is shorter than written"));
      }
      done += static_cast<std::size_t>(n);
    }
  }

 private:
  std::string target_;
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// ESRI ASCII rows formatted on the rank that computed them, for each of
// its pieces of rows: written at once when the piece's place in the file is
// known (the first piece of rank 0, after the header), else held until it
// is, then written by a PieceWriter. Held text stays in memory up to
// hold_limit bytes, each band's freed once written (so the file's pages can
// take the memory it held); beyond that it goes to a spill file beside the
// target (unlinked at once, so that nothing is left behind), read back when
// written: a rank's memory stays bounded however large its rows.
class PieceTextSink : public RowSink {
 public:
  //! pieces: this rank's, in row order; fd: the shared temporary, open for
  //! writing; with header, the first piece starts the file (with it) and is
  //! written as it comes.
  PieceTextSink(const GridHeader& header, std::string target, int fd,
                std::vector<RowPiece> pieces, bool starts_file, std::uint64_t hold_limit)
      : header_(header), target_(std::move(target)), fd_(fd),
        pieces_(std::move(pieces)), held_(pieces_.size()), hold_limit_(hold_limit), spill_(target_) {
    if (starts_file && !pieces_.empty()) {
      streaming_ = true;
      append_grid_header(text_, header_);
      if (pieces_[0].count <= 0) {
        flush();
        writeback_.finished(fd_, written_);
      }
    }
    advance(0);
  }

  void write_rows(std::int32_t first, std::int32_t count, const double* rows) override {
    while (piece_ < pieces_.size() && end_of(piece_) < first) ++piece_;
    if (written(piece_)) {
      append_grid_rows(text_, rows, first, count, header_, target_);
      if (text_.size() >= AtomicFile::flush_size) flush();
      if (first + count - 1 >= end_of(0)) {
        flush();
        writeback_.finished(fd_, written_);
      }
    } else {
      Held& held = held_[piece_];
      // Room for the widest values a band usually has, so that the text is
      // not copied as it grows (pages not written to take no memory).
      std::string band;
      band.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(header_.ncols) * 24);
      append_grid_rows(band, rows, first, count, header_, target_);
      held.bytes += band.size();
      if (in_memory_.load() + band.size() <= hold_limit_) {
        in_memory_ += band.size();
        held.parts.push_back({std::move(band), 0, 0});
      } else {
        const std::uint64_t at = spill_.size();
        spill_.append(band.data(), band.size());
        held.parts.push_back({std::string(), at, band.size()});
      }
    }
    advance(first + count - 1);
  }

  //! Pieces whose rows are all in, counted from the first (release/acquire:
  //! what write_rows did for them is seen by the thread that reads this).
  std::size_t pieces_done() const { return done_.load(std::memory_order_acquire); }
  //! The bytes of piece p (with the header for a file's first).
  std::uint64_t piece_bytes(std::size_t p) const {
    return written(p) ? written_ + text_.size() : held_[p].bytes;
  }
  //! Whether piece p is written already (as it came).
  bool written(std::size_t p) const { return streaming_ && p == 0; }

  //! Writes the held text of piece p at offset (another thread than the
  //! one that wrote its rows, after pieces_done() passed it).
  void write_piece(std::size_t p, std::uint64_t offset) {
    Held& held = held_[p];
    const std::uint64_t start = offset;
    std::string piece;
    for (Part& part : held.parts) {
      if (part.spill_bytes == 0) {
        write_all_at(fd_, part.text.data(), part.text.size(), offset, target_);
        offset += part.text.size();
        in_memory_ -= part.text.size();
        std::string().swap(part.text);
        continue;
      }
      for (std::uint64_t at = 0; at < part.spill_bytes; at += piece.size()) {
        piece.resize(static_cast<std::size_t>(
            std::min<std::uint64_t>(AtomicFile::flush_size, part.spill_bytes - at)));
        spill_.read(part.spill_at + at, piece.data(), piece.size());
        write_all_at(fd_, piece.data(), piece.size(), offset, target_);
        offset += piece.size();
      }
    }
    held.parts.clear();
    // Renaming the file over an older one would wait for these pages.
    start_writeback(fd_, start, offset - start);
  }

 private:
  struct Part {
    std::string text;  // in memory, or
    std::uint64_t spill_at = 0;
    std::uint64_t spill_bytes = 0;
  };
  struct Held {
    std::uint64_t bytes = 0;
    std::vector<Part> parts;
  };

  std::int32_t end_of(std::size_t p) const { return pieces_[p].first + pieces_[p].count - 1; }
  // Pieces done once rows up to last_row are in (empty pieces at once).
  void advance(std::int32_t last_row) {
    std::size_t done = done_.load(std::memory_order_relaxed);
    while (done < pieces_.size() && (pieces_[done].count <= 0 || end_of(done) <= last_row)) ++done;
    done_.store(done, std::memory_order_release);
  }
  void flush() {
    write_all_at(fd_, text_.data(), text_.size(), written_, target_);
    written_ += text_.size();
    text_.clear();
    writeback_.written(fd_, written_);
  }

  GridHeader header_;
  std::string target_;
  int fd_;
  std::vector<RowPiece> pieces_;
  std::vector<Held> held_;  // one per piece, never resized
  std::size_t piece_ = 0;   // the piece write_rows is in
  std::atomic<std::size_t> done_{0};
  // The first piece of the file, written as it comes.
  bool streaming_ = false;
  std::string text_;
  std::uint64_t written_ = 0;
  WritebackPacer writeback_;
  // Held text of the other pieces.
  std::uint64_t hold_limit_;
  std::atomic<std::uint64_t> in_memory_{0};
  SpillFile spill_;
};

// Writes the held pieces of the sinks on a thread of its own as their
// places become known, so that the writing overlaps the simulation of the
// pieces after them. The first failure is kept for finish().
class PieceWriter {
 public:
  // Without a thread of its own (the system refused one) it writes each
  // piece when it is added.
  PieceWriter() : thread_(try_start_thread([this] { work(); })) {}
  ~PieceWriter() { finish(); }
  PieceWriter(const PieceWriter&) = delete;
  PieceWriter& operator=(const PieceWriter&) = delete;

  void add(PieceTextSink* sink, std::size_t piece, std::uint64_t offset) {
    if (!thread_.joinable()) {
      if (!failure_) failure_ = failure_of([&] { sink->write_piece(piece, offset); });
      return;
    }
    {
      std::lock_guard lock(mutex_);
      jobs_.push_back({sink, piece, offset});
    }
    ready_.notify_one();
  }
  //! Writes what is queued, then stops; the first failure, if any.
  std::optional<Error> finish() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    ready_.notify_one();
    if (thread_.joinable()) thread_.join();
    return failure_;
  }

 private:
  struct Job {
    PieceTextSink* sink;
    std::size_t piece;
    std::uint64_t offset;
  };
  void work() {
    for (;;) {
      Job job{};
      {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [this] { return closing_ || !jobs_.empty(); });
        if (jobs_.empty()) return;
        job = jobs_.front();
        jobs_.pop_front();
      }
      if (failure_) continue;
      failure_ = failure_of([&] { job.sink->write_piece(job.piece, job.offset); });
    }
  }

  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<Job> jobs_;
  bool closing_ = false;
  std::optional<Error> failure_;
  std::thread thread_;
};

// Rows kept on their rank until the writer rank asks for them.
// Beyond hold_limit bytes they wait in a spill file.
class KeptRowSink : public RowSink {
 public:
  KeptRowSink(std::int32_t ncols, const std::string& target, std::uint64_t hold_limit)
      : ncols_(static_cast<std::size_t>(ncols)), hold_limit_(hold_limit), spill_(target) {}
  void write_rows(std::int32_t, std::int32_t count, const double* rows) override {
    const std::size_t cells = static_cast<std::size_t>(count) * ncols_;
    if (!spill_.in_use() && (values_.size() + cells) * sizeof(double) <= hold_limit_) {
      values_.insert(values_.end(), rows, rows + cells);
    } else {
      spill_.append(rows, cells * sizeof(double));
    }
  }
  //! Values first..first+count-1 of those kept when all are in memory,
  //! else null.
  const double* in_memory(std::size_t first, std::size_t count) const {
    return first + count <= values_.size() ? values_.data() + first : nullptr;
  }
  //! Values first..first+count-1 of those kept, in row order.
  void copy(std::size_t first, std::size_t count, double* out) const {
    const std::size_t held = values_.size();
    const std::size_t from_memory = first < held ? std::min(count, held - first) : 0;
    std::copy_n(values_.data() + first, from_memory, out);
    if (from_memory < count) {
      spill_.read((first + from_memory - held) * sizeof(double), out + from_memory,
                  (count - from_memory) * sizeof(double));
    }
  }

 private:
  std::size_t ncols_;
  std::uint64_t hold_limit_;
  std::vector<double> values_;
  SpillFile spill_;
};

// The temporary of an ESRI ASCII grid that every rank writes into: made by
// rank 0 beside its target with our files' permissions; removed unless
// committed.
class SharedTemporary {
 public:
  explicit SharedTemporary(std::string target) : temp_(target) {}
  //! The temporary, open for writing until close_fd().
  int fd() const { return temp_.fd(); }
  void close_fd() { temp_.close_fd(); }
  SharedTemporary(const SharedTemporary&) = delete;
  SharedTemporary& operator=(const SharedTemporary&) = delete;

  //! Its path, by which the other ranks open it.
  std::string temp() const { return temp_.path(); }
  const std::string& target() const { return temp_.target(); }
  Replacement replacement() const {
    return {temp_.folder(), temp_.name(), file_name_of(temp_.target()), temp_.target()};
  }
  void placed() noexcept { temp_.placed(); }

 private:
  Temporary temp_;
};

struct Io {
  std::ostream& out;
  std::ostream& err;
  bool err_is_terminal = false;
  const std::vector<std::string>* args = nullptr;
};

template <class T>
std::string bytes_of(const std::vector<T>& values) {
  static_assert(std::is_trivially_copyable_v<T>);
  std::string bytes(values.size() * sizeof(T), '\0');
  if (!values.empty()) std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

template <class T>
std::vector<T> values_of(const std::string& bytes) {
  std::vector<T> values(bytes.size() / sizeof(T));
  if (!values.empty()) std::memcpy(values.data(), bytes.data(), values.size() * sizeof(T));
  return values;
}

// The table's records 1..count as bytes, and back.
std::string records_bytes(const LandUnitTable& table, std::int32_t first, std::int32_t last) {
  static_assert(std::is_trivially_copyable_v<land_unit_record>);
  std::vector<land_unit_record> records;
  for (std::int32_t u = first; u <= last; ++u) records.push_back(table[u]);
  return bytes_of(records);
}

void take_records(LandUnitTable& table, std::int32_t first, const std::string& bytes) {
  const auto records = values_of<land_unit_record>(bytes);
  for (std::size_t k = 0; k < records.size(); ++k) {
    table[first + static_cast<std::int32_t>(k)] = records[k];
  }
}

// ------------------------------------------------------------ the run

// Seconds spent in each phase on this rank, printed on stderr by every rank
// when TALVEN_MPI_PHASES is set (for the scaling figures of docs/scaling.md).
class PhaseClock {
 public:
  explicit PhaseClock(int rank) : rank_(rank), on_(std::getenv("TALVEN_MPI_PHASES") != nullptr) {}
  bool on() const { return on_; }
  void lap(const char* phase) {
    if (!on_) return;
    const auto now = std::chrono::steady_clock::now();
    text_ += fmt::format(" {} {:.3f}", phase, std::chrono::duration<double>(now - last_).count());
    last_ = now;
  }
  ~PhaseClock() {
    if (on_) std::fprintf(stderr, "phases rank %d:%s\n", rank_, text_.c_str());
  }

 private:
  int rank_;
  bool on_;
  std::string text_;
  std::chrono::steady_clock::time_point last_ = std::chrono::steady_clock::now();
};

int run_command(const RunOptions& o, World& world, const Io& io) {
  // One process has nothing to share out: it runs as talven-l run does,
  // maps read once and kept for the run, threads as asked.
  if (world.size() == 1) {
    return cli::run_in_one_process(o, {io.out, io.err, io.err_is_terminal, io.args}, program, 1);
  }
  PhaseClock clock(world.rank());
  const bool root = world.rank() == 0;
  const int ranks = world.size();
  const std::string start_time = utc_timestamp();
  const RunSettings settings = parse_run_settings(o);
  cli::refuse_run_outputs_that_are_inputs(o);
  const Level level = settings.level;

  OpenedInputs opened;
  agree(world, [&] {
    opened = open_inputs(o, false);
    if (opened.hydrology_failure) throw *opened.hydrology_failure;
    if (root) opened.read_unused(level);
  });
  const RunInputs inputs = opened.inputs(level, o.format);
  // The digests of the input maps for the manifest: each taken from the
  // file's bytes by one rank in turn, on a thread of its own while the job
  // runs (the ranks read only some rows of each through their sources).
  // Stopped, not waited for, when the job fails.
  std::vector<const RasterSource*> rasters{&opened.lus->raster()};
  if (opened.ddn) rasters.push_back(&opened.ddn->raster());
  if (opened.slope) rasters.push_back(&opened.slope->raster());
  if (opened.area) rasters.push_back(&opened.area->raster());
  std::atomic<bool> stop_digests{false};
  std::vector<std::pair<std::size_t, std::future<std::string>>> my_digests;
  struct StopDigests {
    std::atomic<bool>& stop;
    ~StopDigests() { stop = true; }
  };
  for (std::size_t i = 0; i < rasters.size(); ++i) {
    if (static_cast<int>(i % static_cast<std::size_t>(ranks)) != world.rank()) continue;
    my_digests.emplace_back(i, async_or_deferred([&stop_digests, raster = rasters[i]] {
                              return file_sha256(*raster, stop_digests);
                            }));
  }
  const StopDigests stop_digests_on_exit{stop_digests};
  clock.lap("open");
  // The outputs' header: the map's geometry, the outputs' no-data code.
  GridHeader header = opened.lus->header();
  header.nodata_value = inputs.outputs_nodata();
  const GeoReference georef = opened.lus->raster().georef();
  const std::int32_t nrows = header.nrows;

  // The check: what needs no row on every rank, the rows shared out in
  // whole bands of the check; only when that finds an error, or a bad code,
  // does rank 0 read all rows for check_inputs' exact list.
  const std::vector<std::uint8_t> no_units(static_cast<std::size_t>(max_land_units) + 1, 0);
  auto has_error = [](const std::vector<Problem>& ps) {
    return std::any_of(ps.begin(), ps.end(), [](const Problem& p) { return p.error; });
  };
  bool exact_check = has_error(check_inputs_with_units(inputs, settings, no_units));
  // ESRI ASCII grids are run in rounds: each round's rows cut into one
  // piece per rank, so that a rank's text of one round is written while it
  // runs the next (a piece's place in the file is known once every piece
  // before it is formatted). GeoTIFF grids go through rank 0: one share of
  // rows per rank.
  const bool in_rounds = o.format == RasterFormat::asc;
  const std::int32_t rounds = in_rounds ? rounds_of(header, ranks) : 1;
  std::vector<RowPiece> my_pieces;
  if (in_rounds) {
    for (std::int32_t j = 0; j < rounds; ++j) {
      const auto [first, last] = round_piece(nrows, rounds, j, world.rank(), ranks);
      my_pieces.push_back({first, last - first + 1, 0});
    }
  }
  RowCensus census;
  std::int32_t census_first = 1;
  std::optional<Error> census_failure;
  if (!exact_check) {
    if (in_rounds) {
      // A rank's pieces are not in row order with the other ranks': when
      // any fails to read, rank 0 reads all rows, as one process would.
      const std::optional<Error> mine =
          failure_of([&] { census = census_rows(inputs, settings, my_pieces, true); });
      world.wait_for_all();
      census_failure = world.first_failure(mine);
      exact_check = census_failure.has_value();
    } else {
      const std::int32_t height = band_rows_of_check(inputs, settings);
      const std::int32_t bands = (nrows + height - 1) / height;
      const auto [band_first, band_last] = share(bands, world.rank(), ranks);
      census_first = std::min(nrows + 1, (band_first - 1) * height + 1);
      const std::int32_t census_end = std::min(nrows, band_last * height);
      agree(world, [&] {
        census = census_rows(inputs, settings, census_first,
                             std::max(0, census_end - census_first + 1), true);
      });
    }
    if (!exact_check) {
      world.or_bytes(census.in_use);
      exact_check = world.sum(census.bad_cells) > 0;
    }
  }
  std::vector<Problem> problems;
  if (exact_check) {
    std::string bytes;
    agree(world, [&] {
      if (root) bytes = problems_bytes(check_inputs(inputs, settings));
    });
    world.broadcast(bytes, 0);
    problems = problems_of(bytes);
  } else {
    problems = check_inputs_with_units(inputs, settings, census.in_use);
  }
  if (root) {
    for (const Problem& p : problems) {
      if (!p.error) io.err << program << ": warning: " << p.message() << "\n";
    }
  }
  throw_errors(problems);
  // A rank's own failure to read that one process reading it all did not meet.
  if (census_failure) throw *census_failure;
  clock.lap("scan");

  // Unmasked pixels of every row, and where each rank's rows take the
  // stream: the draws of the unmasked pixels before them.
  const std::uint64_t per_pixel =
      level == Level::three ? 5u * static_cast<std::uint64_t>(settings.pixel_samples) : 0u;
  const std::vector<std::uint32_t> joined = world.join(census.unmasked);
  std::vector<std::uint32_t> unmasked = joined;
  if (in_rounds) {
    // Joined in rank order, each rank's pieces one after the other.
    std::size_t at = 0;
    for (int k = 0; k < ranks; ++k) {
      for (std::int32_t j = 0; j < rounds; ++j) {
        const auto [first, last] = round_piece(nrows, rounds, j, k, ranks);
        for (std::int32_t r = first; r <= last; ++r) {
          unmasked[static_cast<std::size_t>(r - 1)] = joined[at++];
        }
      }
    }
  }
  std::vector<std::uint64_t> before(unmasked.size() + 1, 0);
  std::vector<std::uint64_t> cost(unmasked.size());
  for (std::size_t r = 0; r < unmasked.size(); ++r) {
    before[r + 1] = before[r] + unmasked[r];
    cost[r] = unmasked[r] * per_pixel + static_cast<std::uint64_t>(header.ncols) * cell_cost;
  }
  auto draws_before = [&](std::int32_t row) {
    return per_pixel * before[static_cast<std::size_t>(row - 1)];
  };
  // GeoTIFF: the rows of each rank balanced on the pixels they simulate and
  // the cells they read and write.
  const std::vector<std::int32_t> starts =
      in_rounds ? std::vector<std::int32_t>() : split_rows(cost, ranks);
  if (!in_rounds) {
    const std::int32_t first = starts[static_cast<std::size_t>(world.rank())] + 1;
    my_pieces = {{first, starts[static_cast<std::size_t>(world.rank()) + 1] - first + 1, 0}};
  }
  for (RowPiece& piece : my_pieces) piece.stream_offset = draws_before(piece.first);
  census.unmasked = {};
  clock.lap("split");
  if (clock.on() && level == Level::three) {
    UniformSource jumped(settings.seed);
    jumped.skip(my_pieces.back().stream_offset);
    clock.lap("jump");
  }

  // The outputs: checked and prepared on rank 0 before anything is
  // simulated, as talven-l run does.
  const cli::RunOutputPaths paths = cli::run_output_paths(o);
  const std::vector<std::string>& grid_paths = paths.grids;
  std::vector<std::unique_ptr<RowSink>> sinks;
  std::vector<std::unique_ptr<RasterRowSink>> tiffs;          // rank 0, gtiff
  std::vector<std::unique_ptr<SharedTemporary>> temporaries;  // rank 0, asc
  std::vector<std::unique_ptr<AtomicFile>> prjs;              // rank 0, asc with a CRS
  agree(world, [&] {
    if (root) cli::make_output_folder(o, paths);
    for (const std::string& path : grid_paths) {
      if (o.format == RasterFormat::gtiff) {
        if (root) {
          tiffs.push_back(std::make_unique<RasterRowSink>(
              RasterSink::create(path, o.format, header, georef)));
        } else {
          sinks.push_back(std::make_unique<KeptRowSink>(header.ncols, path,
                                                        held_text_bytes() / grid_paths.size()));
        }
        continue;
      }
      if (root) {
        if (auto prj = prj_file_beside(path, georef.crs_wkt)) prjs.push_back(std::move(prj));
        temporaries.push_back(std::make_unique<SharedTemporary>(path));
      }
    }
  });
  // ESRI ASCII: every rank writes into rank 0's temporaries.
  std::vector<std::string> temps;
  std::vector<int> own_fds;  // ranks but 0
  struct CloseFds {
    std::vector<int>& fds;
    ~CloseFds() {
      for (const int fd : fds) ::close(fd);
    }
  } close_fds{own_fds};
  if (in_rounds) {
    std::string names;
    if (root) {
      for (const auto& temp : temporaries) put_text(names, temp->temp());
    }
    world.broadcast(names, 0);
    std::size_t at = 0;
    for (std::size_t g = 0; g < grid_paths.size(); ++g) temps.push_back(take_text(names, at));
    agree(world, [&] {
      for (std::size_t g = 0; g < grid_paths.size(); ++g) {
        int fd = -1;
        if (root) {
          fd = temporaries[g]->fd();
        } else {
          fd = ::open(temps[g].c_str(), O_WRONLY | O_CLOEXEC);
          if (fd < 0) {
            throw Error(ErrorKind::file_io, grid_paths[g], "",
                        fmt::format("cannot open the file: {}", std::strerror(errno)));
          }
          own_fds.push_back(fd);
        }
        sinks.push_back(std::make_unique<PieceTextSink>(header, grid_paths[g], fd,
                                                        my_pieces, root,
                                                        held_text_bytes() / grid_paths.size()));
      }
    });
  }
  auto sink = [&](std::size_t k) -> RowSink* {
    return root && o.format == RasterFormat::gtiff ? tiffs[k].get() : sinks[k].get();
  };

  LogFile log(root ? o.log : std::string());
  RunCallbacks callbacks;
  // TERM, INT or HUP (mpirun passes them on to every rank): each rank stops
  // its work, and the failure is agreed on as any other.
  callbacks.cancelled = [] { return stop_requested(); };
  callbacks.log_line = [&](const std::string& line) {
    if (!o.quiet) io.out << line << "\n";
    log.write(line);
  };
  // Progress as talven-l run shows it, on rank 0 only.
  bool progress_shown = false;
  int last_percent = -1;
  std::function<void(std::int64_t, std::int64_t)> show_progress;
  if (o.progress_lines) {
    show_progress = [&](std::int64_t done, std::int64_t total) {
      const int percent = total > 0 ? static_cast<int>(done * 100 / total) : 0;
      if (percent != last_percent) {
        io.err << "PROGRESS " << percent << "\n" << std::flush;
        last_percent = percent;
      }
    };
  } else if (io.err_is_terminal) {
    show_progress = [&](std::int64_t done, std::int64_t total) {
      io.err << "\r" << (level == Level::three ? "pixel row " : "land unit ") << done << " of "
             << total << std::flush;
      progress_shown = true;
    };
  }
  if (!root) show_progress = nullptr;
  struct EndProgressLine {
    const bool& shown;
    std::ostream& err;
    ~EndProgressLine() {
      if (shown) err << "\n";
    }
  } end_progress_line{progress_shown, io.err};

  // ---- levels I and II: the land units
  if (level == Level::three) {
    if (root) callbacks.log_line(level3_log_line);
  } else if (settings.generator == Generator::inverse_beta && ranks > 1) {
    // Each rank its share of the units at their stream offset; rank 0 logs
    // them in unit order, up to the first failing one.
    const std::int32_t count = opened.table.count;
    const auto [first, last] = share(count, world.rank(), ranks);
    std::vector<std::int64_t> ms;
    const std::optional<Error> mine = failure_of([&] {
      UniformSource source(settings.seed);
      source.skip(static_cast<std::uint64_t>(std::max(first - 1, 0)) * inverse_beta_unit_draws);
      RunCallbacks stop_only;
      stop_only.cancelled = callbacks.cancelled;
      run_land_unit_range(inputs, settings, first, last, source, stop_only,
                          [&](std::int32_t, std::int64_t t) { ms.push_back(t); });
    });
    const auto done = static_cast<std::int32_t>(ms.size());
    const std::vector<std::string> records =
        world.gather(records_bytes(opened.table, first, first + done - 1), 0);
    const std::vector<std::string> times = world.gather(bytes_of(ms), 0);
    std::string all_records;
    agree(world, [&] {
      if (!root) return;
      std::int32_t u = 1;
      for (int k = 0; k < ranks; ++k) {
        take_records(opened.table, u, records[static_cast<std::size_t>(k)]);
        const auto t = values_of<std::int64_t>(times[static_cast<std::size_t>(k)]);
        for (const std::int64_t unit_ms : t) {
          const land_unit_record& r = opened.table[u];
          callbacks.log_line(format_unit_line(level, u, unit_ms, r.psi, r.sdrl, r.ssy));
          if (show_progress) show_progress(u, count);
          ++u;
        }
        if (u <= share(count, k, ranks).second) break;  // rank k failed
      }
    });
    if (auto failure = world.first_failure(mine)) throw *failure;
    all_records = root ? records_bytes(opened.table, 1, count) : std::string();
    world.broadcast(all_records, 0);
    take_records(opened.table, 1, all_records);
  } else {
    // In stream order on rank 0, then the results to every rank.
    callbacks.progress = show_progress;
    agree(world, [&] {
      if (root) run_land_units_serial(inputs, settings, callbacks);
    });
    callbacks.progress = nullptr;
    std::string all_records = root ? records_bytes(opened.table, 1, opened.table.count) : "";
    world.broadcast(all_records, 0);
    take_records(opened.table, 1, all_records);
  }

  // ---- the rows: every rank its own, at its own stream offset
  SummaryAccumulator summary(number_of(level), opened.table.count, header.cellsize,
                             settings.pixel_samples, unit_psi_values(opened.table));
  const std::int64_t samples_behind =
      level == Level::three ? settings.pixel_samples : land_unit_samples;
  std::vector<double> psi_se;
  std::int32_t rows_through = 0;  // the last row composed
  // ESRI ASCII: once every rank has finished a round, its byte counts are
  // joined and each rank's text of that round is written at its place, on a
  // thread of its own, while the next round runs. Rounds are joined in
  // order; every rank starts the join of every round, whatever happens.
  const std::size_t grids = grid_paths.size();
  std::vector<std::unique_ptr<PendingJoin>> joins;
  std::size_t rounds_placed = 0;
  std::vector<std::uint64_t> grid_end(grids, 0);  // bytes of the rounds placed
  std::optional<PieceWriter> writer;
  if (in_rounds) writer.emplace();
  bool rows_failed = false;
  auto text_sink = [&](std::size_t g) { return static_cast<PieceTextSink*>(sinks[g].get()); };
  auto start_joins = [&](bool all) {
    while (in_rounds && joins.size() < static_cast<std::size_t>(rounds)) {
      std::size_t done = my_pieces.size();
      for (std::size_t g = 0; g < grids; ++g) done = std::min(done, text_sink(g)->pieces_done());
      const std::size_t round = joins.size();
      if (!all && done <= round) break;
      std::vector<std::uint64_t> bytes(grids);
      for (std::size_t g = 0; g < grids; ++g) bytes[g] = text_sink(g)->piece_bytes(round);
      joins.push_back(std::make_unique<PendingJoin>(world, std::move(bytes)));
    }
  };
  auto place_rounds = [&](bool wait) {
    while (rounds_placed < joins.size()) {
      PendingJoin& join = *joins[rounds_placed];
      if (wait) join.wait();
      else if (!join.test()) break;
      const std::vector<std::uint64_t>& bytes = join.values();
      for (std::size_t g = 0; g < grids; ++g) {
        std::uint64_t offset = grid_end[g];
        for (int k = 0; k < ranks; ++k) {
          const std::uint64_t b = bytes[static_cast<std::size_t>(k) * grids + g];
          if (k < world.rank()) offset += b;
          grid_end[g] += b;
        }
        if (!rows_failed && !text_sink(g)->written(rounds_placed)) {
          writer->add(text_sink(g), rounds_placed, offset);
        }
      }
      ++rounds_placed;
    }
  };
  auto pump = [&] {
    start_joins(false);
    place_rounds(false);
  };
  callbacks.band_done = [&](const BandInputs& band, const OutputBand& out) {
    summary.add_rows(band.lus, out.psi, out.sdrl, out.ssy, out.idl, band.cells(), band.out_nodata);
    if (o.uncertainty) {
      psi_se.resize(band.cells());
      psi_se_rows(out.psi, band.cells(), band.out_nodata, samples_behind, psi_se.data());
      sink(4)->write_rows(band.first_row, band.rows, psi_se.data());
    }
    if (paths.wetness != 0) sink(paths.wetness)->write_rows(band.first_row, band.rows, out.wetness);
    rows_through = band.first_row + band.rows - 1;
    if (in_rounds) pump();
  };
  // Rank 0 shows the rows done on every rank; the others post theirs.
  std::int64_t my_rows = 0;
  for (const RowPiece& piece : my_pieces) my_rows += std::max(piece.count, 0);
  std::vector<std::int64_t> rows_done(static_cast<std::size_t>(ranks), 0);
  std::vector<bool> finished(static_cast<std::size_t>(ranks), false);
  auto last_post = std::chrono::steady_clock::now();
  if (level == Level::three) {
    if (root) {
      callbacks.progress = [&](std::int64_t done, std::int64_t) {
        rows_done[0] = done;
        world.poll_progress(rows_done, finished);
        std::int64_t all = 0;
        for (const std::int64_t d : rows_done) all += d;
        if (show_progress) show_progress(all, nrows);
        if (in_rounds) pump();
      };
    } else {
      callbacks.progress = [&](std::int64_t done, std::int64_t) {
        if (in_rounds) pump();
        const auto now = std::chrono::steady_clock::now();
        if (now - last_post < progress_interval) return;
        last_post = now;
        world.post_progress(done, false);
      };
    }
  } else {
    callbacks.progress = nullptr;
  }
  clock.lap("prepare");
  // Agreed on only after the progress of every rank is in; the first
  // failure in row order is the job's: its piece's place among all.
  const std::optional<Error> mine = failure_of([&] {
    run_rows(inputs, settings, my_pieces, {sink(0), sink(1), sink(2), sink(3)}, callbacks,
             &census);
  });
  std::uint64_t failure_order = 0;
  if (mine) {
    rows_failed = true;
    std::size_t p = 0;
    while (p < my_pieces.size() &&
           (my_pieces[p].count <= 0 || my_pieces[p].first + my_pieces[p].count - 1 <= rows_through)) {
      ++p;
    }
    failure_order = static_cast<std::uint64_t>(p) * static_cast<std::uint64_t>(ranks) +
                    static_cast<std::uint64_t>(world.rank());
  }
  census = RowCensus{};
  start_joins(true);
  if (level == Level::three) {
    if (!root) {
      world.post_progress(my_rows, true);
    } else {
      finished[0] = true;
      rows_done[0] = my_rows;
      while (!std::all_of(finished.begin(), finished.end(), [](bool f) { return f; })) {
        if (world.poll_progress(rows_done, finished)) {
          std::int64_t all = 0;
          for (const std::int64_t d : rows_done) all += d;
          if (show_progress) show_progress(all, nrows);
        } else {
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
      }
    }
  }
  clock.lap("rows");
  world.wait_for_all();
  if (auto failure = world.first_failure(mine, failure_order)) throw *failure;
  clock.lap("wait");

  // ---- writing: the last rounds, then the summary and the manifest
  // (rank 0 makes it from every rank's digests while the last rounds are
  // written).
  std::optional<RunManifest> manifest;
  std::optional<Error> manifest_failure;
  std::string digest_bytes;
  agree(world, [&] {
    for (auto& [index, digest] : my_digests) {
      put_text(digest_bytes, std::to_string(index));
      put_text(digest_bytes, digest.get());
    }
  });
  const std::vector<std::string> gathered_digests = world.gather(digest_bytes, 0);
  auto prepare_manifest = [&] {
    if (!root || manifest || manifest_failure) return;
    manifest_failure = failure_of([&] {
      std::vector<std::string> sha256(rasters.size());
      for (const std::string& bytes : gathered_digests) {
        for (std::size_t at = 0; at < bytes.size();) {
          const std::size_t index = std::stoul(take_text(bytes, at));
          sha256.at(index) = take_text(bytes, at);
        }
      }
      auto digest = [&](RasterSource& raster) {
        const auto i = static_cast<std::size_t>(
            std::find(rasters.begin(), rasters.end(), &raster) - rasters.begin());
        return FileDigest{raster.file_size(), sha256.at(i)};
      };
      manifest = cli::run_manifest(program, io.args, o, settings, opened, start_time, digest);
    });
  };
  if (in_rounds) {
    place_rounds(true);
    prepare_manifest();
    std::optional<Error> held_failure = writer->finish();
    for (std::size_t g = 0; g < grids; ++g) {
      if (root) {
        if (auto e = failure_of([&] { temporaries[g]->close_fd(); }); e && !held_failure) {
          held_failure = e;
        }
      } else if (::close(own_fds[g]) != 0 && !held_failure) {
        held_failure.emplace(ErrorKind::file_io, grid_paths[g], "",
                             fmt::format("cannot close the file: {}", std::strerror(errno)));
      }
    }
    own_fds.clear();
    world.wait_for_all();
    if (auto failure = world.first_failure(held_failure)) throw *failure;
  }
  for (std::size_t g = 0; g < grid_paths.size() && o.format == RasterFormat::gtiff; ++g) {
    // GeoTIFF: rank 0 writes; the others send their rows in order.
    const auto ncols = static_cast<std::size_t>(header.ncols);
    const std::int32_t chunk_rows =
        static_cast<std::int32_t>(std::max<std::size_t>(1, transfer_cells / std::max<std::size_t>(ncols, 1)));
    std::optional<Error> failed;
    for (int k = 1; k < ranks; ++k) {
      const std::int32_t first = starts[static_cast<std::size_t>(k)] + 1;
      const std::int32_t rows = starts[static_cast<std::size_t>(k) + 1] - first + 1;
      if (world.rank() != k && !root) continue;
      std::vector<double> buffer;
      for (std::int32_t at = 0; at < rows; at += chunk_rows) {
        const std::int32_t n = std::min(chunk_rows, rows - at);
        const std::size_t cells = static_cast<std::size_t>(n) * ncols;
        if (world.rank() == k) {
          const auto* kept = static_cast<KeptRowSink*>(sinks[g].get());
          const std::size_t first_cell = static_cast<std::size_t>(at) * ncols;
          const double* values = kept->in_memory(first_cell, cells);
          if (values == nullptr) {
            // Rank 0 waits for the message whatever happens here.
            buffer.resize(cells);
            if (!failed) {
              try {
                kept->copy(first_cell, cells, buffer.data());
              } catch (const Error& e) {
                failed = e;
              }
            }
            values = buffer.data();
          }
          world.send(values, cells * sizeof(double), 0);
        } else {
          buffer.resize(cells);
          world.receive(buffer.data(), cells * sizeof(double), k);
          if (failed) continue;
          try {
            tiffs[g]->write_rows(first + at, n, buffer.data());
          } catch (const Error& e) {
            failed = e;
          }
        }
      }
    }
    if (!root) sinks[g].reset();
    if (auto failure = world.first_failure(failed)) throw *failure;
  }
  clock.lap("write");
  const std::vector<std::string> gathered = world.gather(summary.gathered_bytes(), 0);

  agree(world, [&] {
    if (!root) return;
    for (int k = 1; k < ranks; ++k) summary.merge_bytes(gathered[static_cast<std::size_t>(k)]);
    prepare_manifest();
    if (manifest_failure) throw *manifest_failure;
    manifest->processes = ranks;
    manifest->end_time = utc_timestamp();

    AtomicFile manifest_file(paths.manifest);
    manifest_file.write(format_run_manifest(*manifest));
    AtomicFile summary_file(paths.summary);
    summary_file.write(summary.csv());
    // Everything finished before anything is renamed, then all put in
    // place together or none.
    std::vector<AtomicFile*> files{&manifest_file, &summary_file};
    for (auto& prj : prjs) files.push_back(prj.get());
    for (auto& tiff : tiffs) tiff->sink().finish();
    for (AtomicFile* f : files) f->finish();
    std::vector<Replacement> items;
    for (auto& temp : temporaries) items.push_back(temp->replacement());
    for (auto& tiff : tiffs) tiff->sink().replacements(items);
    for (AtomicFile* f : files) items.push_back(f->replacement());
    replace_together(items);
    for (auto& temp : temporaries) temp->placed();
    for (auto& tiff : tiffs) tiff->sink().placed();
    for (AtomicFile* f : files) f->placed();
    if (o.progress_lines && last_percent != 100) io.err << "PROGRESS 100\n" << std::flush;
    log.close();
  });
  clock.lap("commit");
  return 0;
}

void configure(CLI::App& app) {
  app.description("TALVEN-L run over the processes of an MPI job (start it with mpirun).");
  app.name(program);
  app.require_subcommand(0, 1);
  app.fallthrough(false);
  app.set_version_flag("--version", std::string(program) + " " + build::version,
                       "Print the version and exit");
}

}  // namespace

int run(World& world, const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  std::ostringstream silent;
  const bool root = world.rank() == 0;
  std::ostream& my_out = root ? out : silent;
  std::ostream& my_err = root ? err : silent;
  const Io io{my_out, my_err, root && ::isatty(STDERR_FILENO) == 1 && &err == &std::cerr, &args};
  CLI::App app;
  configure(app);
  RunOptions options;
  CLI::App* sub = app.add_subcommand(
      "run", "Run the simulation over the processes of the job and write what talven-l run writes");
  add_run_options(sub, options,
                  "Worker threads per process, at least 1 (default: one per core); results do "
                  "not depend on it");
  cli::name_option_kinds(app);
  try {
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    my_out << app.help();
    return 0;
  } catch (const CLI::CallForVersion&) {
    my_out << program << " " << build::version << "\n";
    return 0;
  } catch (const CLI::ParseError& e) {
    my_err << program << ": " << e.what() << "\n";
    my_err << "Run '" << program << " --help' for the commands and their options.\n";
    return 2;
  }
  if (!sub->parsed()) {
    my_out << app.help();
    return 0;
  }
  // Threads this process was refused, said once by the process itself.
  struct TellThreads {
    std::ostream& err;
    int rank;
    ~TellThreads() {
      const std::string warning = take_thread_warning();
      if (!warning.empty()) err << program << ": rank " << rank << ": warning: " << warning << "\n";
    }
  } tell_threads{err, world.rank()};
  try {
    if (options.png) {
      throw Error(ErrorKind::usage, "", "",
                  "--png is not drawn by talven-l-mpi run: draw the maps afterwards with "
                  "talven-l plot (for example talven-l plot --map psi --grid OUT/psi.grd --png "
                  "OUT/psi.png), or use talven-l run --png");
    }
    return run_command(options, world, io);
  } catch (const Error& e) {
    my_err << program << ": error: " << e.what() << "\n";
    return e.kind() == ErrorKind::usage ? 2 : 1;
  }
}

}  // namespace talven::mpi
