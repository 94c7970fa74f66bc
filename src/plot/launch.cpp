// Starting the plotter: fork and exec with an argument list, never a shell.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "data/error.h"
#include "data/stop.h"
#include "plot/plotgraph.h"

namespace talven {

namespace {

std::string reason(int error) { return std::system_category().message(error); }

// What a child reports through its close-on-exec pipe when it cannot
// become the program; nothing arrives when exec succeeded.
enum class Stage : int { chdir, exec, fork };
struct ChildFailure {
  Stage stage;
  int error;
};

void report_failure(int fd, Stage stage, int error) {
  const ChildFailure f{stage, error};
  [[maybe_unused]] const ssize_t n = ::write(fd, &f, sizeof f);
}

// Everything the child needs, prepared before fork: after fork only
// async-signal-safe calls are made.
struct ChildPlan {
  std::string executable;
  std::string argument;
  std::string working_dir;
  std::vector<char*> argv;

  // A relative executable is taken from the caller's directory, not from
  // the working directory the child moves to.
  ChildPlan(std::string exe, std::string arg, std::string dir)
      : executable(std::move(exe)), argument(std::move(arg)), working_dir(std::move(dir)) {
    if (!executable.empty() && executable[0] != '/') {
      std::error_code ec;
      const auto here = std::filesystem::current_path(ec);
      if (!ec) executable = (here / executable).string();
    }
    argv = {executable.data(), argument.data(), nullptr};
  }
  ChildPlan(const ChildPlan&) = delete;
  ChildPlan& operator=(const ChildPlan&) = delete;
};

// In the child: standard input from /dev/null, optional output redirections,
// default signal mask, the working directory, then the program.
[[noreturn]] void become_program(const ChildPlan& plan, int report_fd, int out_fd, int err_fd) {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  const int null_fd = ::open("/dev/null", O_RDWR);
  if (null_fd >= 0) {
    ::dup2(null_fd, STDIN_FILENO);
    if (out_fd == -2) ::dup2(null_fd, STDOUT_FILENO);
  }
  if (out_fd >= 0) ::dup2(out_fd, STDOUT_FILENO);
  if (err_fd >= 0) ::dup2(err_fd, STDERR_FILENO);
  if (!plan.working_dir.empty() && ::chdir(plan.working_dir.c_str()) != 0) {
    report_failure(report_fd, Stage::chdir, errno);
    ::_exit(127);
  }
  ::execv(plan.executable.c_str(), plan.argv.data());
  report_failure(report_fd, Stage::exec, errno);
  ::_exit(127);
}

[[noreturn]] void throw_start_failure(const ChildPlan& plan, const ChildFailure& f) {
  switch (f.stage) {
    case Stage::chdir:
      throw Error(ErrorKind::plotter, plan.executable, "",
                  fmt::format("cannot start the plotter in the directory '{}': {}",
                              quote_text(plan.working_dir, 4096), reason(f.error)));
    case Stage::fork:
      throw Error(ErrorKind::plotter, plan.executable, "",
                  "cannot start the plotter: " + reason(f.error));
    case Stage::exec:
    default:
      throw Error(ErrorKind::plotter, plan.executable, "",
                  "cannot start the plotter: " + reason(f.error));
  }
}

// Reads the child's report; false when the pipe closed without one.
bool read_failure(int fd, ChildFailure& f) {
  std::size_t got = 0;
  auto* bytes = reinterpret_cast<char*>(&f);
  while (got < sizeof f) {
    const ssize_t n = ::read(fd, bytes + got, sizeof f - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof f;
}

void wait_for(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) {
      status = 0;
      return;
    }
  }
}

class Pipe {
 public:
  explicit Pipe(const std::string& executable) {
    if (::pipe2(fds_, O_CLOEXEC) != 0) {
      const int e = errno;
      throw Error(ErrorKind::plotter, executable, "", "cannot start the plotter: " + reason(e));
    }
  }
  ~Pipe() {
    close_read();
    close_write();
  }
  Pipe(const Pipe&) = delete;
  Pipe& operator=(const Pipe&) = delete;
  int read_end() const { return fds_[0]; }
  int write_end() const { return fds_[1]; }
  void close_read() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    fds_[0] = -1;
  }
  void close_write() {
    if (fds_[1] >= 0) ::close(fds_[1]);
    fds_[1] = -1;
  }

 private:
  int fds_[2] = {-1, -1};
};

pid_t fork_or_throw(const std::string& executable) {
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    throw Error(ErrorKind::plotter, executable, "", "cannot start the plotter: " + reason(e));
  }
  return pid;
}

// Starts the program detached: a short-lived middle child forks the program
// and exits at once, so the program is adopted and reaped by the system and
// no zombie is left; the middle child is reaped here.
class SystemLauncher final : public PlotLauncher {
 public:
  void launch(const std::string& executable, const std::string& argument,
              const std::string& working_dir) override {
    const ChildPlan plan(executable, argument, working_dir);
    Pipe report(executable);
    const pid_t middle = fork_or_throw(executable);
    if (middle == 0) {
      ::setsid();
      const pid_t program = ::fork();
      if (program < 0) {
        report_failure(report.write_end(), Stage::fork, errno);
        ::_exit(127);
      }
      if (program > 0) ::_exit(0);
      become_program(plan, report.write_end(), -1, -1);
    }
    report.close_write();
    int status = 0;
    wait_for(middle, status);
    ChildFailure failure{};
    if (read_failure(report.read_end(), failure)) throw_start_failure(plan, failure);
  }
};

}  // namespace

PlotLauncher& system_launcher() {
  static SystemLauncher launcher;
  return launcher;
}

void run_and_wait(const std::string& executable, const std::string& argument,
                  const std::string& working_dir) {
  const ChildPlan plan(executable, argument, working_dir);
  Pipe report(executable);
  Pipe errors(executable);
  const pid_t child = fork_or_throw(executable);
  if (child == 0) become_program(plan, report.write_end(), -2, errors.write_end());
  report.close_write();
  errors.close_write();

  ChildFailure failure{};
  const bool failed = read_failure(report.read_end(), failure);
  // Keep the start of what the program says; drain the rest so it never
  // blocks on a full pipe.
  constexpr std::size_t kept = 16384;
  std::string said;
  char buffer[4096];
  // The pipe is watched a few times a second, so that a stop request ends
  // the plotter and the caller can clean up rather than wait for it.
  bool stopped = false;
  for (;;) {
    if (stop_requested() && !stopped) {
      ::kill(child, SIGTERM);
      stopped = true;
    }
    pollfd watch{errors.read_end(), POLLIN, 0};
    const int ready = ::poll(&watch, 1, 200);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) continue;
    const ssize_t n = ::read(errors.read_end(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (said.size() < kept) said.append(buffer, static_cast<std::size_t>(n));
  }
  int status = 0;
  wait_for(child, status);
  if (failed) throw_start_failure(plan, failure);
  if (stopped) throw_if_stopped();

  while (!said.empty() && (said.back() == '\n' || said.back() == '\r' || said.back() == ' ')) {
    said.pop_back();
  }
  const std::string what_it_said =
      said.empty() ? std::string(" (nothing on its standard error)")
                   : ": " + quote_text(said, kept);
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0) {
    throw Error(ErrorKind::plotter, executable, "",
                fmt::format("the plotter failed on '{}' with exit status {}{}",
                            quote_text(argument, 4096), WEXITSTATUS(status), what_it_said));
  }
  if (WIFSIGNALED(status)) {
    throw Error(ErrorKind::plotter, executable, "",
                fmt::format("the plotter was ended by signal {} ({}) on '{}'{}",
                            WTERMSIG(status), ::strsignal(WTERMSIG(status)),
                            quote_text(argument, 4096), what_it_said));
  }
}

}  // namespace talven
