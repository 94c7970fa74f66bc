// Small helpers shared by the tests: a scratch directory and file text.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace talven::test {

//! A fresh directory under the system's temporary directory, removed with
//! everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string file(const std::string& name) const { return path_ + "/" + name; }
  //! Writes text to a file of this directory and returns its path.
  std::string write(const std::string& name, const std::string& text) const;
  //! Names of the entries of the directory, sorted.
  std::string listing() const;

 private:
  std::string path_;
};

std::string read_file(const std::string& path);
void write_file(const std::string& path, const std::string& text);
bool file_exists(const std::string& path);

//! Path of a file in the repository (e.g. "examples/demo/lus.asc").
std::string source_path(const std::string& relative);

//! A program started in a process of its own: standard input from
//! /dev/null, standard output to out_path (/dev/null when empty), standard
//! error to err_path. Killed and reaped when the object goes, if still on.
class Process {
 public:
  Process(const std::vector<std::string>& argv, const std::string& out_path,
          const std::string& err_path);
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  bool started() const { return pid_ > 0; }
  int pid() const { return pid_; }
  //! Whether it has ended (reaped without waiting).
  bool exited();
  //! Waits up to limit for the end: true once ended, false when the limit
  //! was spent (it is then killed and reaped).
  bool wait_within(std::chrono::seconds limit);
  //! The wait status, once ended.
  int status() const { return status_; }

 private:
  int pid_ = -1;
  int status_ = 0;
  bool reaped_ = false;
};

}  // namespace talven::test

#include <vector>

namespace talven::test {

//! A whole command line run in-process through cli::run.
struct CliResult {
  int code;
  std::string out;
  std::string err;
};
CliResult run_cli(const std::vector<std::string>& args);

//! Sets an environment variable for the life of the object, then puts
//! back what was there.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

//! Every path under dir (recursively) whose name marks an unfinished
//! temporary file of the atomic writer.
std::vector<std::string> leftover_temporaries(const std::string& dir);

}  // namespace talven::test
