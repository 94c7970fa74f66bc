#include "mpi/split_run.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <sys/types.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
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
#include "data/raster_sink.h"
#include "data/raster_source.h"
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
      std::string path;
      fd_ = create_temporary_beside(target_, path);
      ::unlink(path.c_str());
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

// ESRI ASCII rows formatted on the rank that computed them, written later
// at their offset in the shared file, a band's text at a time, each freed
// once written (so the file's pages can take the memory the text held).
// Beyond hold_limit bytes the text goes to a spill file beside the target
// instead (unlinked at once, so that nothing is left behind), read back
// when written: a rank's memory stays bounded however large its rows.
// The first rank's rows start the file, so it writes them (after the
// header) as they come, through fd, overlapping the simulation.
class TextRowSink : public RowSink {
 public:
  TextRowSink(const GridHeader& header, std::string target, int fd, std::uint64_t hold_limit)
      : header_(header), target_(std::move(target)), fd_(fd), hold_limit_(hold_limit),
        spill_(target_) {
    if (fd_ >= 0) append_grid_header(text_, header_);
  }

  void write_rows(std::int32_t first, std::int32_t count, const double* rows) override {
    if (fd_ >= 0) {
      append_grid_rows(text_, rows, first, count, header_, target_);
      if (text_.size() >= AtomicFile::flush_size) flush();
      return;
    }
    // Room for the widest values a band usually has, so that the text is
    // not copied as it grows (pages not written to take no memory).
    std::string band;
    band.reserve(static_cast<std::size_t>(count) * static_cast<std::size_t>(header_.ncols) * 24);
    append_grid_rows(band, rows, first, count, header_, target_);
    if (!spill_.in_use() && held_ + band.size() <= hold_limit_) {
      held_ += band.size();
      bands_.push_back(std::move(band));
    } else {
      spill_.append(band.data(), band.size());
    }
  }
  //! Writes out what is left (with fd) and gives the bytes of this rank.
  std::uint64_t finish() {
    if (fd_ >= 0) {
      flush();
      writeback_.finished(fd_, written_);
    }
    return written_ + text_.size() + held_ + spill_.size();
  }
  //! Writes the rows held back (without fd) into file at offset.
  void write_held(SharedFile& file, std::uint64_t offset) {
    for (std::string& band : bands_) {
      file.write_at(offset, band);
      offset += band.size();
      std::string().swap(band);
    }
    bands_.clear();
    std::string piece;
    for (std::uint64_t at = 0; at < spill_.size(); at += piece.size()) {
      piece.resize(static_cast<std::size_t>(
          std::min<std::uint64_t>(AtomicFile::flush_size, spill_.size() - at)));
      spill_.read(at, piece.data(), piece.size());
      file.write_at(offset + at, piece);
    }
  }

 private:
  void flush() {
    write_all_at(fd_, text_.data(), text_.size(), written_, target_);
    written_ += text_.size();
    text_.clear();
    writeback_.written(fd_, written_);
  }

  GridHeader header_;
  std::string target_;
  int fd_;
  std::uint64_t written_ = 0;
  WritebackPacer writeback_;
  std::uint64_t hold_limit_;
  std::string text_;                // with fd
  std::vector<std::string> bands_;  // without fd: held in memory,
  std::uint64_t held_ = 0;
  SpillFile spill_;                 // then spilled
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
  explicit SharedTemporary(std::string target) : target_(std::move(target)) {
    fd_ = create_temporary_beside(target_, temp_);
  }
  ~SharedTemporary() {
    close_fd();
    if (!committed_) ::unlink(temp_.c_str());
  }
  //! The temporary, open for writing until close_fd().
  int fd() const { return fd_; }
  void close_fd() {
    if (fd_ >= 0 && ::close(fd_) != 0 && !committed_) {
      fd_ = -1;
      throw Error(ErrorKind::file_io, target_, "",
                  fmt::format("cannot close the file: {}", std::strerror(errno)));
    }
    fd_ = -1;
  }
  SharedTemporary(const SharedTemporary&) = delete;
  SharedTemporary& operator=(const SharedTemporary&) = delete;

  const std::string& temp() const { return temp_; }
  const std::string& target() const { return target_; }
  void commit() {
    if (::rename(temp_.c_str(), target_.c_str()) != 0) {
      throw Error(ErrorKind::file_io, target_, "",
                  fmt::format("cannot replace the file: {}", std::strerror(errno)));
    }
    committed_ = true;
  }

 private:
  std::string target_;
  std::string temp_;
  int fd_ = -1;
  bool committed_ = false;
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
  const Level level = settings.level;

  OpenedInputs opened;
  agree(world, [&] {
    opened = open_inputs(o, root);
    if (root) opened.read_unused(level);
  });
  const RunInputs inputs = opened.inputs(level);
  clock.lap("open");
  const GridHeader header = opened.lus->header();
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
  RowCensus census;
  std::int32_t census_first = 1;
  if (!exact_check) {
    const std::int32_t height = band_rows_of_check(inputs, settings);
    const std::int32_t bands = (nrows + height - 1) / height;
    const auto [band_first, band_last] = share(bands, world.rank(), ranks);
    census_first = std::min(nrows + 1, (band_first - 1) * height + 1);
    const std::int32_t census_end = std::min(nrows, band_last * height);
    agree(world, [&] {
      census = census_rows(inputs, settings, census_first,
                           std::max(0, census_end - census_first + 1), true);
    });
    world.or_bytes(census.in_use);
    exact_check = world.sum(census.bad_cells) > 0;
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
  clock.lap("scan");

  // The rows of each rank, balanced on the pixels they simulate and the
  // cells they read and write, and its place in the stream: one exclusive
  // scan of the draws.
  const std::uint64_t per_pixel =
      level == Level::three ? 5u * static_cast<std::uint64_t>(settings.pixel_samples) : 0u;
  const std::vector<std::uint32_t> unmasked = world.join(census.unmasked);
  std::vector<std::uint64_t> before(unmasked.size() + 1, 0);
  std::vector<std::uint64_t> cost(unmasked.size());
  for (std::size_t r = 0; r < unmasked.size(); ++r) {
    before[r + 1] = before[r] + unmasked[r];
    cost[r] = unmasked[r] * per_pixel + static_cast<std::uint64_t>(header.ncols) * cell_cost;
  }
  const std::vector<std::int32_t> starts = split_rows(cost, ranks);
  const std::int32_t my_first = starts[static_cast<std::size_t>(world.rank())] + 1;
  const std::int32_t my_rows = starts[static_cast<std::size_t>(world.rank()) + 1] - my_first + 1;
  const std::uint64_t my_draws =
      per_pixel * (before[static_cast<std::size_t>(my_first - 1 + my_rows)] -
                   before[static_cast<std::size_t>(my_first - 1)]);
  const std::uint64_t stream_offset = world.exclusive_sum(my_draws);
  census.unmasked = {};
  clock.lap("split");
  if (clock.on() && level == Level::three) {
    UniformSource jumped(settings.seed);
    jumped.skip(stream_offset);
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
      sinks.push_back(std::make_unique<TextRowSink>(
          header, path, root ? temporaries.back()->fd() : -1, held_text_bytes() / grid_paths.size()));
    }
  });
  auto sink = [&](std::size_t k) -> RowSink* {
    return root && o.format == RasterFormat::gtiff ? tiffs[k].get() : sinks[k].get();
  };

  LogFile log(root ? o.log : std::string());
  RunCallbacks callbacks;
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
      run_land_unit_range(inputs, settings, first, last, source, RunCallbacks{},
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
  callbacks.band_done = [&](const BandInputs& band, const OutputBand& out) {
    summary.add_rows(band.lus, out.psi, out.sdrl, out.ssy, out.idl, band.cells(), band.lus_nodata);
    if (o.uncertainty) {
      psi_se.resize(band.cells());
      psi_se_rows(out.psi, band.cells(), band.lus_nodata, samples_behind, psi_se.data());
      sink(4)->write_rows(band.first_row, band.rows, psi_se.data());
    }
  };
  // Rank 0 shows the rows done on every rank; the others post theirs.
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
      };
    } else {
      callbacks.progress = [&](std::int64_t done, std::int64_t) {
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
  // Agreed on only after the progress of every rank is in.
  const std::optional<Error> mine = failure_of([&] {
    run_rows(inputs, settings, my_first, my_rows, stream_offset,
             {sink(0), sink(1), sink(2), sink(3)}, callbacks, &census);
  });
  census = RowCensus{};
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
  if (auto failure = world.first_failure(mine)) throw *failure;
  clock.lap("wait");

  // ---- writing: each grid whole, then the summary
  // Rank 0 digests the inputs for the manifest while the others write.
  std::optional<RunManifest> manifest;
  std::optional<Error> manifest_failure;
  auto prepare_manifest = [&] {
    if (!root || manifest || manifest_failure) return;
    manifest_failure = failure_of([&] {
      // Rank 0 has read only some rows of an ESRI ASCII grid: its digest is
      // taken from the file's bytes here (GDAL rasters are digested at open).
      auto digest = [](RasterSource& raster) {
        return raster.georef().driver == "AAIGrid" ? digest_file(raster.path())
                                                   : FileDigest{raster.file_size(), raster.sha256()};
      };
      manifest = cli::run_manifest(program, io.args, o, settings, opened, start_time, digest);
    });
  };
  if (o.format == RasterFormat::asc) {
    // Rank 0 has written the header and its rows already; the others
    // write theirs after them, each at the sum of the bytes before it:
    // every grid at once, from one scan of their byte counts.
    const std::size_t grids = grid_paths.size();
    std::vector<std::uint64_t> bytes(grids, 0);
    agree(world, [&] {
      for (std::size_t g = 0; g < grids; ++g) {
        bytes[g] = static_cast<TextRowSink*>(sinks[g].get())->finish();
        if (root) temporaries[g]->close_fd();
      }
    });
    const std::vector<std::uint64_t> offsets = world.exclusive_sums(bytes);
    std::string names;
    if (root) {
      for (const auto& temp : temporaries) put_text(names, temp->temp());
    }
    world.broadcast(names, 0);
    std::vector<std::string> temps;
    std::vector<std::unique_ptr<SharedFile>> files;
    std::size_t at = 0;
    for (std::size_t g = 0; g < grids; ++g) {
      temps.push_back(take_text(names, at));
      files.push_back(std::make_unique<SharedFile>(world, temps[g], grid_paths[g]));
    }
    std::optional<Error> held_failure;
    if (root) {
      prepare_manifest();
    } else {
      held_failure = failure_of([&] {
        for (std::size_t g = 0; g < grids; ++g) {
          static_cast<TextRowSink*>(sinks[g].get())->write_held(*files[g], offsets[g]);
          // Renaming the file over an older one would wait for these pages.
          start_writeback(temps[g], offsets[g], bytes[g]);
        }
      });
    }
    world.wait_for_all();
    for (auto& file : files) file->close();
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
    // Everything finished before anything is renamed: all or nothing.
    std::vector<AtomicFile*> files{&manifest_file, &summary_file};
    for (auto& prj : prjs) files.push_back(prj.get());
    for (auto& tiff : tiffs) tiff->sink().finish();
    for (AtomicFile* f : files) f->finish();
    for (auto& temp : temporaries) temp->commit();
    std::vector<RasterSink*> grids;
    for (auto& tiff : tiffs) grids.push_back(&tiff->sink());
    commit_all(grids, files);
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
  try {
    return run_command(options, world, io);
  } catch (const Error& e) {
    my_err << program << ": error: " << e.what() << "\n";
    return e.kind() == ErrorKind::usage ? 2 : 1;
  }
}

}  // namespace talven::mpi
