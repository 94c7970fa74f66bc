/*
 * Writes outputs through files beside their targets and swaps a finished set into place. A
 * Temporary finds or opens its OutputFolder, creates a new file there and enters itself in the set
 * of live temporaries until it is removed or destroyed. replace_together works only on the names
 * in its Replacement list, so the caller still has to call placed() on each Temporary afterwards.
 * Opening a folder also clears what dead processes left, judged by the host and pid parsed from
 * file names. Three mutexes guard the folder map, the live set and the replacing; where two are
 * held, replace_mutex is taken before live_mutex.
 */
#include "data/output_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "data/error.h"
#include "data/paths.h"
#include "data/stop.h"
#include "data/text_file.h"

namespace talven {

namespace {

constexpr const char* tag = ".tmp-";
constexpr const char* aside_suffix = ".old";
constexpr const char* aux_suffix = ".aux.xml";
constexpr std::size_t random_length = 6;

std::string reason(int error_number) { return std::strerror(error_number); }

// Folders open now, by the name they were opened with.
std::mutex folders_mutex;
// Weak pointers, so the map alone keeps no folder open; an expired entry stays until the same name
// is opened again. Callers hold folders_mutex.
std::map<std::string, std::weak_ptr<OutputFolder>>& open_folders() {
  static std::map<std::string, std::weak_ptr<OutputFolder>> folders;
  return folders;
}

// Temporaries that exist now, for remove_temporaries_now.
std::mutex live_mutex;
std::set<Temporary*>& live_temporaries() {
  static std::set<Temporary*> live;
  return live;
}

// Held while a set of outputs is being put in place.
std::mutex replace_mutex;
std::function<int(int)>& replace_fault() {
  static std::function<int(int)> fault;
  return fault;
}

// The counter makes two calls within one clock tick start from different values. The result can
// still repeat, so callers rely on the file system refusing a name that exists.
std::string random_part() {
  static std::atomic<std::uint64_t> counter{0};
  std::uint64_t x = static_cast<std::uint64_t>(
                        std::chrono::steady_clock::now().time_since_epoch().count()) ^
                    (static_cast<std::uint64_t>(::getpid()) << 32) ^
                    (counter.fetch_add(1) * 0x9E3779B97F4A7C15ull);
  // splitmix64's finaliser
  x = (x ^ (x >> 30)) * 0xBF58476D1CE4E5B9ull;
  x = (x ^ (x >> 27)) * 0x94D049BB133111EBull;
  x ^= x >> 31;
  static constexpr char letters[] =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string s;
  for (std::size_t i = 0; i < random_length; ++i) {
    // Base-62 digits, lowest first: x = 125 gives 125 % 62 = 1, 'b', then 125 / 62 = 2, 'c', then
    // four times 'a'.
    s += letters[x % 62];
    x /= 62;
  }
  return s;
}

// ".NAME.tmp-HOST-PID-XXXXXX" + suffix
std::string temporary_name(const std::string& base, const std::string& suffix) {
  return "." + base + tag + temporary_host_name() + "-" + std::to_string(::getpid()) + "-" +
         random_part() + suffix;
}

// Makes a new empty file named like a temporary of base in the folder;
// returns its descriptor (read and write) and sets name, or -1 with errno set.
int create_named(int dir_fd, const std::string& base, const std::string& suffix,
                 std::string& name) {
  // Only a name already taken is tried again. After 100 clashes errno is still EEXIST from the
  // last openat.
  for (int attempt = 0; attempt < 100; ++attempt) {
    name = temporary_name(base, suffix);
    const int fd = ::openat(dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                            static_cast<mode_t>(new_file_mode()));
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

bool is_directory_at(int dir_fd, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir_fd, name.c_str(), &st, 0) == 0 && S_ISDIR(st.st_mode);
}

// The parts of a temporary's name; false when it is not one of ours.
struct NameParts {
  std::string base;  // the target's name
  std::string host;
  long pid = 0;
  bool aside = false;
};

// Reads the name from its end, because the target's name and the host may themselves contain dots
// and dashes. On false, parts may be partly filled and must not be used.
bool parse_temporary_name(const std::string& name, NameParts& parts) {
  if (name.size() < 2 || name[0] != '.') return false;
  const std::size_t at = name.rfind(tag);
  if (at == std::string::npos || at < 2) return false;
  std::string tail = name.substr(at + std::strlen(tag));
  auto strip = [&tail](const char* suffix) {
    const std::size_t n = std::strlen(suffix);
    if (tail.size() > n && tail.compare(tail.size() - n, n, suffix) == 0) {
      tail.resize(tail.size() - n);
      return true;
    }
    return false;
  };
  strip(aux_suffix);
  parts.aside = strip(aside_suffix);
  if (!parts.aside) strip(".tif");
  // HOST-PID-XXXXXX
  if (tail.size() < random_length + 4) return false;
  // With the tail n1-42-aB3dE9 (12 characters) random_at is 6, pid_end 5 and dash 2, which gives
  // host n1 and pid 42.
  const std::size_t random_at = tail.size() - random_length;
  if (tail[random_at - 1] != '-') return false;
  for (std::size_t i = random_at; i < tail.size(); ++i) {
    if (std::isalnum(static_cast<unsigned char>(tail[i])) == 0) return false;
  }
  const std::size_t pid_end = random_at - 1;
  // The search runs backwards from before the second dash, so a host with dashes stays whole:
  // node-7-42-aB3dE9 gives node-7.
  const std::size_t dash = tail.rfind('-', pid_end - 1);
  if (dash == std::string::npos || dash == 0 || dash + 1 >= pid_end) return false;
  long pid = 0;
  for (std::size_t i = dash + 1; i < pid_end; ++i) {
    // pid is tested before the next digit is added, so it ends at 1000000009 at most and fits a
    // 32-bit pid_t.
    if (tail[i] < '0' || tail[i] > '9' || pid > 100000000) return false;
    pid = pid * 10 + (tail[i] - '0');
  }
  parts.pid = pid;
  parts.host = tail.substr(0, dash);
  parts.base = name.substr(1, at - 1);
  // A pid of 0 is refused because kill(0, 0) would ask about the caller's own process group
  // instead of one process.
  return pid > 0;
}

}  // namespace

const std::string& temporary_host_name() {
  static const std::string host = [] {
    char buffer[256] = {};
    if (::gethostname(buffer, sizeof buffer - 1) != 0 || buffer[0] == '\0') {
      return std::string("localhost");
    }
    std::string h(buffer);
    for (char& c : h) {
      const bool plain = std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '.' ||
                         c == '_' || c == '-';
      if (!plain) c = '_';
    }
    return h;
  }();
  return host;
}

// ---------------------------------------------------------------- folders

std::shared_ptr<OutputFolder> OutputFolder::of_target(const std::string& target) {
  const std::string dir = directory_of(target);
  std::lock_guard<std::mutex> lock(folders_mutex);
  auto& folders = open_folders();
  if (auto it = folders.find(dir); it != folders.end()) {
    if (auto folder = it->second.lock()) return folder;
  }
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A folder that may be written but not listed still works through an O_PATH descriptor for calls
  // relative to it; remove_stale_temporaries then cannot list it and returns 0.
  if (fd < 0 && errno == EACCES) fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    const int e = errno;
    throw Error(ErrorKind::file_io, target, "", "cannot create the file: " + reason(e));
  }
  auto folder = std::make_shared<OutputFolder>(fd, dir);
  folders[dir] = folder;
  remove_stale_temporaries(fd);
  return folder;
}

OutputFolder::~OutputFolder() { ::close(fd_); }

std::string OutputFolder::path_through_fd(const std::string& name) const {
  return fmt::format("/proc/self/fd/{}/{}", fd_, name);
}

// ---------------------------------------------------------------- temporaries

Temporary::Temporary(const std::string& target, const std::string& suffix) : target_(target) {
  if (target_.empty()) throw Error(ErrorKind::file_io, "", "", "no output file name given");
  folder_ = OutputFolder::of_target(target_);
  const std::string base = file_name_of(target_);
  if (base.empty() || is_directory_at(folder_->fd(), base)) {
    throw Error(ErrorKind::file_io, target_, "", "cannot write the file: it is a directory");
  }
  // Creation and registration share one lock; otherwise remove_temporaries_now could run between
  // them and miss the new file.
  std::lock_guard<std::mutex> lock(live_mutex);
  fd_ = create_named(folder_->fd(), base, suffix, name_);
  if (fd_ < 0) {
    const int e = errno;
    name_.clear();
    throw Error(ErrorKind::file_io, target_, "", "cannot create the file: " + reason(e));
  }
  live_temporaries().insert(this);
}

Temporary::~Temporary() {
  if (placed_) {
    std::lock_guard<std::mutex> lock(live_mutex);
    live_temporaries().erase(this);
    if (fd_ >= 0) ::close(fd_);
    return;
  }
  discard();
}

std::string Temporary::path() const { return join_path(folder_->path(), name_); }

void Temporary::close_fd() {
  if (fd_ < 0) return;
  const int fd = fd_;
  // Cleared before the close because Linux releases the number even when close fails; a second
  // close could hit a descriptor opened since.
  fd_ = -1;
  if (::close(fd) != 0) {
    const int e = errno;
    throw Error(ErrorKind::file_io, target_, "", "cannot write the file: " + reason(e));
  }
}

void Temporary::unlink_now() noexcept {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_temporaries().erase(this);
  if (!name_.empty()) ::unlinkat(folder_->fd(), name_.c_str(), 0);
  name_.clear();
}

// May be called twice: the second call finds fd_ at -1 and no name. After placed() it still closes
// the descriptor but leaves the file.
void Temporary::discard() noexcept {
  std::lock_guard<std::mutex> lock(live_mutex);
  live_temporaries().erase(this);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!name_.empty() && !placed_) {
    ::unlinkat(folder_->fd(), name_.c_str(), 0);
    ::unlinkat(folder_->fd(), (name_ + aux_suffix).c_str(), 0);
  }
  name_.clear();
}

void remove_temporaries_now() noexcept {
  // Waits for a running replace_together, and so must not be called from within one, for instance
  // by the fault function: the mutex is not recursive.
  std::lock_guard<std::mutex> replacing(replace_mutex);
  std::lock_guard<std::mutex> lock(live_mutex);
  for (Temporary* t : live_temporaries()) {
    if (t->name().empty()) continue;
    ::unlinkat(t->folder()->fd(), t->name().c_str(), 0);
    ::unlinkat(t->folder()->fd(), (t->name() + aux_suffix).c_str(), 0);
  }
}

int remove_stale_temporaries(int dir_fd) {
  // Opened anew so that closedir does not close the caller's descriptor and the listing has its
  // own position.
  const int list_fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return 0;
  DIR* dir = ::fdopendir(list_fd);
  if (dir == nullptr) {
    ::close(list_fd);
    return 0;
  }
  std::vector<std::pair<std::string, NameParts>> stale;
  const long me = static_cast<long>(::getpid());
  while (const dirent* entry = ::readdir(dir)) {
    NameParts parts;
    const std::string name = entry->d_name;
    if (!parse_temporary_name(name, parts)) continue;
    if (parts.host != temporary_host_name() || parts.pid == me) continue;
    // Signal 0 only tests for existence. EPERM means a live process of another user, so ESRCH
    // alone counts as gone.
    if (::kill(static_cast<pid_t>(parts.pid), 0) == 0 || errno != ESRCH) continue;
    stale.emplace_back(name, parts);
  }
  ::closedir(dir);
  int removed = 0;
  for (const auto& [name, parts] : stale) {
    struct stat st {};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
      continue;
    }
    // An earlier output kept aside by a run that died while putting its
    // files in place goes back where it was, unless something is there.
    struct stat target {};
    if (parts.aside && ::fstatat(dir_fd, parts.base.c_str(), &target, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT) {
      // When the rename fails the kept file stays on disk uncounted, rather than being unlinked
      // below.
      if (::renameat(dir_fd, name.c_str(), dir_fd, parts.base.c_str()) == 0) ++removed;
      continue;
    }
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) ++removed;
  }
  return removed;
}

// ---------------------------------------------------------------- replacing

void set_replace_fault_for_tests(std::function<int(int step)> fault) {
  std::lock_guard<std::mutex> lock(replace_mutex);
  replace_fault() = std::move(fault);
}

void replace_together(const std::vector<Replacement>& items) {
  throw_if_stopped();
  std::lock_guard<std::mutex> lock(replace_mutex);
  struct Done {
    const Replacement* item;
    std::string aside;   // the earlier file's name while kept, empty when none
    bool linked = false;  // kept as a second link (the target stayed)
    bool moved = false;   // the new file is in place
  };
  std::vector<Done> done;
  // With the room reserved, push_back does not allocate, so it cannot throw between renames and
  // leave them without an undo.
  done.reserve(items.size());
  int step = 0;
  auto fault = [&step]() {
    // An existing target uses two numbers, a new one a single number: an existing and then a new
    // target give steps 0, 1 and 2.
    const int n = step++;
    return replace_fault() ? replace_fault()(n) : 0;
  };

  // Undoes everything in reverse order; returns what could not be undone.
  auto undo = [&done]() {
    std::string left;
    for (auto it = done.rbegin(); it != done.rend(); ++it) {
      const Replacement& r = *it->item;
      const int fd = r.folder->fd();
      bool ok = true;
      errno = 0;
      if (it->moved) {
        ok = it->aside.empty()
                 ? ::renameat(fd, r.target.c_str(), fd, r.temp.c_str()) == 0
                 : ::renameat(fd, it->aside.c_str(), fd, r.target.c_str()) == 0;
      } else if (!it->aside.empty()) {
        // A linked target was not moved, so only its second name goes. Renaming would not do:
        // rename between two links to one file leaves both names.
        ok = it->linked ? ::unlinkat(fd, it->aside.c_str(), 0) == 0
                        : ::renameat(fd, it->aside.c_str(), fd, r.target.c_str()) == 0;
      }
      const int e = errno;
      if (!ok && !it->aside.empty()) {
        left += fmt::format("; the earlier {} could not be put back ({}): it is kept as {}",
                            r.target_path, reason(e), join_path(r.folder->path(), it->aside));
      } else if (!ok) {
        left += fmt::format("; the new {} could not be taken back ({})", r.target_path,
                            reason(e));
      }
    }
    return left;
  };
  // Does not return, and the code after each call relies on that. The error number comes in by
  // value because undo changes errno.
  auto fail = [&](const Replacement& r, int e) {
    const std::string left = undo();
    throw Error(ErrorKind::file_io, r.target_path, "",
                "cannot replace the file: " + reason(e) +
                    (left.empty() ? std::string("; no output was replaced") : left));
  };

  for (const Replacement& r : items) {
    const int fd = r.folder->fd();
    done.push_back(Done{&r, std::string(), false, false});
    Done& d = done.back();
    struct stat st {};
    // Links are not followed: a target that is a symbolic link is itself kept aside and replaced,
    // not the file it points to.
    const bool exists = ::fstatat(fd, r.target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISDIR(st.st_mode)) fail(r, EISDIR);
    if (exists) {
      // Kept aside: a second link to it where the file system allows one
      // (the target never goes missing), else renamed onto a placeholder.
      if (const int e = fault()) fail(r, e);
      const std::string base = r.target;
      for (int attempt = 0; attempt < 100 && d.aside.empty(); ++attempt) {
        std::string name = temporary_name(base, aside_suffix);
        if (::linkat(fd, r.target.c_str(), fd, name.c_str(), 0) == 0) {
          d.aside = name;
          d.linked = true;
        } else if (errno != EEXIST) {
          break;
        }
      }
      if (d.aside.empty()) {
        std::string name;
        // rename overwrites silently, so an empty file first reserves the name. From the rename
        // until the new file is in, the target is missing; if the process dies then,
        // remove_stale_temporaries can put it back.
        const int placeholder = create_named(fd, base, aside_suffix, name);
        if (placeholder < 0) fail(r, errno);
        ::close(placeholder);
        if (::renameat(fd, r.target.c_str(), fd, name.c_str()) != 0) {
          const int e = errno;
          ::unlinkat(fd, name.c_str(), 0);
          fail(r, e);
        }
        // Set only after the rename, so undo cannot put the empty placeholder back as the target.
        d.aside = name;
      }
    }
    int e = fault();
    if (e == 0 && ::renameat(fd, r.temp.c_str(), fd, r.target.c_str()) != 0) e = errno;
    if (e != 0) fail(r, e);
    d.moved = true;
  }
  // Nothing can fail the set any more. A kept file that cannot be unlinked stays until a later
  // process on this host cleans the folder.
  for (const Done& d : done) {
    if (!d.aside.empty()) ::unlinkat(d.item->folder->fd(), d.aside.c_str(), 0);
  }
}

// ---------------------------------------------------------------- outputs and inputs

namespace {

bool same_file(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // stat follows links, so an input reached through a symbolic or hard link is recognised too.
  // When either file is missing the resolved paths decide, and a path that cannot be resolved
  // counts as different.
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  std::error_code ea;
  std::error_code eb;
  const auto ca = std::filesystem::weakly_canonical(a, ea);
  const auto cb = std::filesystem::weakly_canonical(b, eb);
  return !ea && !eb && ca == cb;
}

}  // namespace

void refuse_outputs_that_are_inputs(const std::vector<NamedInput>& inputs,
                                    const std::vector<std::string>& outputs) {
  for (const std::string& out : outputs) {
    if (out.empty()) continue;
    for (const NamedInput& in : inputs) {
      if (in.path.empty() || !same_file(in.path, out)) continue;
      throw Error(ErrorKind::usage, out, "",
                  fmt::format("this output is the input {} {}: it would be overwritten; write "
                              "the outputs somewhere else",
                              in.role, quote_text(in.path, 4096)));
    }
  }
}

}  // namespace talven
