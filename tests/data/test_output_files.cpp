// Temporaries beside the outputs and putting a set of outputs in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/error.h"
#include "data/output_files.h"
#include "data/raster_sink.h"
#include "data/stop.h"
#include "data/text_file.h"
#include "test_support.h"

namespace talven {
namespace {

using test::TempDir;

struct FaultOff {
  ~FaultOff() { set_replace_fault_for_tests(nullptr); }
};

std::string names_in(const std::string& path) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(path)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::string out;
  for (const auto& n : names) out += n + "\n";
  return out;
}

// A pid that belonged to a process of this host that has ended.
pid_t dead_pid() {
  const pid_t child = ::fork();
  if (child == 0) ::_exit(0);
  int status = 0;
  ::waitpid(child, &status, 0);
  return child;
}

// Any step of putting four files in place may fail: every earlier output is
// then back with its bytes, the new file that had no earlier one is gone,
// and nothing else is left in the folder.
TEST(ReplaceTogether, AFailureAtAnyStepLeavesTheEarlierSetWhole) {
  const FaultOff fault_off;
  const std::vector<std::string> names = {"psi.grd", "sdrl.grd", "summary.csv", "new.txt"};
  for (int failing = 0;; ++failing) {
    SCOPED_TRACE(failing);
    TempDir dir;
    for (std::size_t i = 0; i + 1 < names.size(); ++i) {
      dir.write(names[i], "old " + names[i] + std::string(i * 1000, 'x'));
    }
    const std::string before = dir.listing();
    bool failed = false;
    set_replace_fault_for_tests([&](int step) { return step == failing ? EIO : 0; });
    {
      std::vector<std::unique_ptr<AtomicFile>> files;
      std::vector<AtomicFile*> list;
      for (const std::string& n : names) {
        files.push_back(std::make_unique<AtomicFile>(dir.file(n)));
        files.back()->write("new " + n);
        list.push_back(files.back().get());
      }
      try {
        commit_all(list);
      } catch (const Error& e) {
        failed = true;
        EXPECT_NE(std::string(e.what()).find("cannot replace the file"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find("no output was replaced"), std::string::npos)
            << e.what();
      }
    }
    if (failed) {
      EXPECT_EQ(dir.listing(), before);
      for (std::size_t i = 0; i + 1 < names.size(); ++i) {
        EXPECT_EQ(test::read_file(dir.file(names[i])),
                  "old " + names[i] + std::string(i * 1000, 'x'));
      }
      EXPECT_FALSE(test::file_exists(dir.file("new.txt")));
      continue;
    }
    // No step left to fail: everything is new, nothing kept aside.
    EXPECT_EQ(failing, 7);  // three kept aside, four renamed in
    for (const std::string& n : names) EXPECT_EQ(test::read_file(dir.file(n)), "new " + n);
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
    break;
  }
}

// A target that became a directory (with something in it) while the files
// were written: nothing is replaced, the directory stays as it was.
TEST(ReplaceTogether, ATargetThatBecameADirectory) {
  TempDir dir;
  dir.write("a.grd", "old a");
  dir.write("c.grd", "old c");
  {
    AtomicFile a(dir.file("a.grd"));
    AtomicFile b(dir.file("b.grd"));
    AtomicFile c(dir.file("c.grd"));
    for (AtomicFile* f : {&a, &b, &c}) f->write("new");
    ::mkdir(dir.file("b.grd").c_str(), 0755);
    dir.write("b.grd/inside", "kept");
    try {
      commit_all({&a, &b, &c});
      ADD_FAILURE() << "the commit succeeded";
    } catch (const Error& e) {
      EXPECT_NE(std::string(e.what()).find("b.grd: cannot replace the file: Is a directory"),
                std::string::npos)
          << e.what();
    }
  }
  EXPECT_EQ(test::read_file(dir.file("a.grd")), "old a");
  EXPECT_EQ(test::read_file(dir.file("c.grd")), "old c");
  EXPECT_EQ(test::read_file(dir.file("b.grd/inside")), "kept");
  EXPECT_EQ(dir.listing(), "a.grd\nb.grd\nc.grd\n");
}

// A stop asked for before the files are put in place replaces nothing.
TEST(ReplaceTogether, AStopBeforehandReplacesNothing) {
  TempDir dir;
  dir.write("a.grd", "old a");
  {
    AtomicFile a(dir.file("a.grd"));
    a.write("new");
    request_stop(SIGTERM);
    try {
      commit_all({&a});
      ADD_FAILURE() << "the commit succeeded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::cancelled);
    }
    clear_stop_request();
  }
  EXPECT_EQ(dir.listing(), "a.grd\n");
  EXPECT_EQ(test::read_file(dir.file("a.grd")), "old a");
}

TEST(Temporaries, NamedWithHostAndProcess) {
  TempDir dir;
  AtomicFile a(dir.file("psi.grd"));
  const std::string expected =
      ".psi.grd.tmp-" + temporary_host_name() + "-" + std::to_string(::getpid()) + "-";
  const std::string listing = dir.listing();
  EXPECT_EQ(listing.rfind(expected, 0), 0u) << listing;
  EXPECT_EQ(listing.size(), expected.size() + 6 + 1) << listing;
}

// A folder moved away while its files are written: the temporaries are
// removed from where the folder is now, and a commit puts the files there.
TEST(Temporaries, FollowTheirFolderWhenItMoves) {
  TempDir dir;
  ::mkdir(dir.file("out").c_str(), 0755);
  {
    AtomicFile a(dir.file("out/a.grd"));
    a.write("a");
    AtomicFile b(dir.file("out/b.grd"));
    b.write("b");
    auto tif = RasterSink::create(dir.file("out/c.tif"), RasterFormat::gtiff,
                                  GridHeader{2, 2, 0, 0, 10, -9999}, GeoReference{});
    const double rows[4] = {1, 2, 3, 4};
    tif->write_rows(1, 2, rows);
    tif->finish();
    ASSERT_EQ(::rename(dir.file("out").c_str(), dir.file("moved").c_str()), 0);
    EXPECT_GE(test::leftover_temporaries(dir.file("moved")).size(), 3u);
    b.commit();
  }
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
  EXPECT_EQ(dir.listing(), "moved\n");
  EXPECT_EQ(names_in(dir.file("moved")), "b.grd\n");
  EXPECT_EQ(test::read_file(dir.file("moved/b.grd")), "b");
}

// Temporaries of a process of this host that has ended go (an earlier
// output kept aside goes back where it was); those of a live process, of
// another host, and what is not a plain file stay.
TEST(Temporaries, StaleOnesAreRemovedByTheNextWriter) {
  TempDir dir;
  const std::string host = temporary_host_name();
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getppid());
  const std::vector<std::string> stale = {
      ".psi.grd.tmp-" + host + "-" + dead + "-a1B2c3",
      ".psi.tif.tmp-" + host + "-" + dead + "-a1B2c3.tif",
      ".psi.tif.tmp-" + host + "-" + dead + "-a1B2c3.tif.aux.xml",
      ".ssy.grd.tmp-" + host + "-" + dead + "-Zz9Yy8.old",  // ssy.grd exists
  };
  const std::vector<std::string> kept = {
      ".psi.grd.tmp-" + host + "-" + live + "-a1B2c3",
      ".psi.grd.tmp-other-" + host + "-" + dead + "-a1B2c3",
      ".psi.grd.tmp-XXa1B2",  // nobody's
      "psi.grd.tmp-" + host + "-" + dead + "-a1B2c3",
      "ssy.grd",
  };
  for (const std::string& n : stale) dir.write(n, "stale");
  for (const std::string& n : kept) dir.write(n, "kept");
  dir.write(".idl.grd.tmp-" + host + "-" + dead + "-q1w2e3.old", "earlier idl");
  ::mkdir(dir.file(".sdrl.grd.tmp-" + host + "-" + dead + "-a1B2c3").c_str(), 0755);

  {
    AtomicFile writer(dir.file("new.txt"));  // the folder's first use in this process
  }
  std::vector<std::string> expected = kept;
  expected.push_back("idl.grd");
  expected.push_back(".sdrl.grd.tmp-" + host + "-" + dead + "-a1B2c3");
  std::sort(expected.begin(), expected.end());
  std::string listing;
  for (const std::string& n : expected) listing += n + "\n";
  EXPECT_EQ(dir.listing(), listing);
  EXPECT_EQ(test::read_file(dir.file("idl.grd")), "earlier idl");
  EXPECT_EQ(test::read_file(dir.file("ssy.grd")), "kept");
}

TEST(OutputsAndInputs, SameFileByInodeOrByResolvedPath) {
  TempDir dir;
  const std::string in = dir.write("ddn.asc", "x");
  ::mkdir(dir.file("sub").c_str(), 0755);
  ASSERT_EQ(::link(in.c_str(), dir.file("sub/ssy.grd").c_str()), 0);
  ASSERT_EQ(::symlink(dir.path().c_str(), dir.file("alias").c_str()), 0);
  struct Case {
    std::string output;
    bool refused;
  };
  const std::vector<Case> cases = {
      {dir.file("sub/ssy.grd"), true},            // a hard link
      {dir.file("alias/ddn.asc"), true},          // through a symbolic link
      {dir.file("sub/../ddn.asc"), true},         // spelled otherwise
      {dir.file("sub/psi.grd"), false},           // does not exist
      {dir.file("ddn.asc.bak"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    try {
      refuse_outputs_that_are_inputs({{"--ddn", in}}, {c.output});
      EXPECT_FALSE(c.refused);
    } catch (const Error& e) {
      EXPECT_TRUE(c.refused);
      EXPECT_EQ(e.kind(), ErrorKind::usage);
      EXPECT_NE(std::string(e.what()).find(c.output + ": this output is the input --ddn " + in),
                std::string::npos)
          << e.what();
    }
  }
  // Neither exists yet: the same path once resolved.
  EXPECT_THROW(refuse_outputs_that_are_inputs({{"--log", dir.file("none/x.csv")}},
                                              {dir.file("alias/none/../none/x.csv")}),
               Error);
}

}  // namespace
}  // namespace talven
