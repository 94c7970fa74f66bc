// Temporary files beside the outputs, and putting a set of outputs in place
// all together or not at all.
//
// Every temporary is named ".NAME.tmp-HOST-PID-XXXXXX" (a suffix may
// follow): the host and the process that made it, so that a later run can
// tell that its owner is gone. Temporaries are made, renamed and removed
// through a descriptor of their folder held while they exist, so that a
// folder moved away during the work is still cleaned.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace talven {

//! A folder outputs go to, open as a descriptor. One per folder name while
//! anything in it is in use; the first open in a process removes the
//! temporaries of dead processes of this host (see remove_stale_temporaries).
class OutputFolder {
 public:
  //! The folder of a target path (its directory part). A folder that cannot
  //! be opened is an Error naming the target.
  static std::shared_ptr<OutputFolder> of_target(const std::string& target);
  ~OutputFolder();
  OutputFolder(const OutputFolder&) = delete;
  OutputFolder& operator=(const OutputFolder&) = delete;

  int fd() const { return fd_; }
  //! The folder as named when opened ("." for a bare file name).
  const std::string& path() const { return path_; }
  //! A path to name in the folder that goes through the descriptor (for
  //! libraries of this process that take file names), wherever the folder
  //! is now.
  std::string path_through_fd(const std::string& name) const;

  explicit OutputFolder(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}

 private:
  int fd_;
  std::string path_;
};

//! A new file beside a target, made through the folder's descriptor with
//! the permissions of the program's other files and a name as above (suffix
//! appended, e.g. ".tif"), open for writing. Removed (with a GDAL ".aux.xml"
//! beside it) when the object goes, unless it was put in place. A target
//! that is a directory, or a folder where nothing can be made, is an Error
//! naming the target.
class Temporary {
 public:
  explicit Temporary(const std::string& target, const std::string& suffix = "");
  ~Temporary();
  Temporary(const Temporary&) = delete;
  Temporary& operator=(const Temporary&) = delete;

  const std::string& target() const { return target_; }
  const std::shared_ptr<OutputFolder>& folder() const { return folder_; }
  //! The temporary's name in its folder.
  const std::string& name() const { return name_; }
  //! The temporary's path by the folder's name (for other processes).
  std::string path() const;
  //! The descriptor open for writing, -1 once closed.
  int fd() const { return fd_; }
  //! Closes the descriptor; a failing close (a late write error) is an
  //! Error naming the target.
  void close_fd();
  //! Removes the name now, keeping the descriptor (a scratch file).
  void unlink_now() noexcept;
  //! The file was put in place under the target's name: nothing to remove.
  void placed() noexcept { placed_ = true; }
  //! Removes the file now (closing the descriptor), as the destructor does.
  void discard() noexcept;

 private:
  std::string target_;
  std::shared_ptr<OutputFolder> folder_;
  std::string name_;
  int fd_ = -1;
  bool placed_ = false;
};

//! One file to put in place: the temporary `temp` of `folder` under the
//! name `target` there; `target_path` names it in messages.
struct Replacement {
  std::shared_ptr<OutputFolder> folder;
  std::string temp;
  std::string target;
  std::string target_path;
};

//! Puts every replacement in place, or leaves every target as it was. Each
//! existing target is kept aside first (linked, or renamed, under a name as
//! above ending ".old"); then the new file is renamed over it. When any step
//! fails, what was done is undone in reverse order (the temporaries are
//! back under their names) and an Error naming the target that failed is
//! thrown; the kept files are removed only once every file is in place. A
//! stop request (see stop.h) before the first rename is an Error
//! (cancelled) and nothing is replaced.
void replace_together(const std::vector<Replacement>& items);

//! Tests only: called before each rename or link of replace_together with
//! its number (from 0, undoing steps not counted); a non-zero errno returned
//! makes that step fail as if the system had refused it. Empty to stop.
void set_replace_fault_for_tests(std::function<int(int step)> fault);

//! Removes, in the folder open as dir_fd, the temporaries named as above
//! whose host is this host and whose process no longer exists; a kept-aside
//! earlier output (".old") whose target is missing is put back instead.
//! Temporaries of live processes, of other hosts, and anything that is not
//! a plain file are left alone. Returns how many were removed or put back.
int remove_stale_temporaries(int dir_fd);

//! Removes every temporary this process still has, now, from any thread
//! (never in the middle of replace_together): for a process about to end
//! without unwinding (a job that cannot finish its collective steps).
void remove_temporaries_now() noexcept;

//! This host's name as it appears in temporaries' names.
const std::string& temporary_host_name();

}  // namespace talven

namespace talven {

//! An input file and what it is for messages (e.g. "--ddn").
struct NamedInput {
  std::string role;
  std::string path;
};

//! Refuses, before anything is read or written, an output that is the same
//! file as an input: the same device and inode when both exist, else the
//! same path once resolved. An Error (usage) naming both; inputs or outputs
//! with empty paths are skipped.
void refuse_outputs_that_are_inputs(const std::vector<NamedInput>& inputs,
                                    const std::vector<std::string>& outputs);

}  // namespace talven
