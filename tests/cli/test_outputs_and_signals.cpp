// Outputs under stress: a stop signal in the middle of the work, a target
// that turns into a directory before the files are put in place, a folder
// moved away, temporaries of a run that was killed, an output that is also
// an input. Each leaves the earlier outputs whole and no temporary behind.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "data/output_files.h"
#include "test_support.h"

namespace talven {
namespace {

using test::TempDir;
using Clock = std::chrono::steady_clock;

// Generous: other builds share the machine.
constexpr auto patience = std::chrono::seconds(300);

// A process of ours started with its standard error in a file.
class Child : public test::Process {
 public:
  Child(const std::vector<std::string>& argv, const std::string& err_path)
      : Process(argv, "", err_path) {}
  bool running() { return !exited(); }
  //! The wait status, once it ended (killed after the patience is spent).
  int wait() {
    if (!wait_within(patience)) {
      ADD_FAILURE() << "the process did not end";
    }
    return status();
  }
};

// Waits until a temporary (or count of them) appears under dir (true), or
// the child ends.
bool wait_for_temporary(const std::string& dir, Child& child, std::size_t count = 1) {
  const auto until = Clock::now() + patience;
  while (Clock::now() < until && child.running()) {
    if (test::leftover_temporaries(dir).size() >= count) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

// A level III map of n x n cells over the three land units of the golden
// table, with its Ddn and slope.
void write_maps(const TempDir& dir, int n) {
  const std::string header = "ncols " + std::to_string(n) + "\nnrows " + std::to_string(n) +
                             "\nxllcorner 1000\nyllcorner 2000\ncellsize 25\nNODATA_value -9999\n";
  std::ofstream lus(dir.file("lus.asc"));
  std::ofstream ddn(dir.file("ddn.asc"));
  std::ofstream slope(dir.file("slope.asc"));
  lus << header;
  ddn << header;
  slope << header;
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      lus << 1 + (r / 7 + c / 5) % 3 << (c + 1 < n ? " " : "\n");
      ddn << 50 + (r * 13 + c * 7) % 900 << (c + 1 < n ? " " : "\n");
      slope << 20 + (r + 3 * c) % 25 << (c + 1 < n ? " " : "\n");
    }
  }
  test::write_file(dir.file("table.csv"),
                   test::read_file(test::source_path("tests/engine/golden/level3/table.csv")));
}

// A smooth elevation model of n x n cells.
void write_dem(const TempDir& dir, int n) {
  std::ofstream dem(dir.file("dem.asc"));
  dem << "ncols " << n << "\nnrows " << n
      << "\nxllcorner 612340\nyllcorner 4181260\ncellsize 20\nNODATA_value -9999\n";
  for (int r = 0; r < n; ++r) {
    for (int c = 0; c < n; ++c) {
      dem << 900.0 - 0.3 * r - 0.2 * c + 15.0 * std::sin(r * 0.05) * std::cos(c * 0.04)
          << (c + 1 < n ? " " : "\n");
    }
  }
}

std::vector<std::string> run_args(const TempDir& dir, const std::string& out,
                                  const std::string& samples, const std::string& threads = "2") {
  return {"run",   "--level",   "3",       "--lus",       dir.file("lus.asc"),
          "--table", dir.file("table.csv"), "--ddn",     dir.file("ddn.asc"),
          "--slope", dir.file("slope.asc"), "--out-dir", out,
          "--samples", samples,             "--quiet",   "--threads", threads};
}

// Earlier outputs with text of their own, to compare byte for byte.
std::vector<std::string> write_old_outputs(const TempDir& dir, const std::vector<std::string>& names) {
  ::mkdir(dir.file("out").c_str(), 0755);
  std::vector<std::string> texts;
  for (const std::string& n : names) {
    texts.push_back("earlier " + n + "\n");
    test::write_file(dir.file("out/" + n), texts.back());
  }
  return texts;
}

// The earlier outputs of write_old_outputs, found as they were in folder
// (all but the one named by except).
void expect_old_outputs(const std::string& folder, const std::vector<std::string>& names,
                        const std::vector<std::string>& texts, const std::string& except = "") {
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == except) continue;
    EXPECT_EQ(test::read_file(folder + names[i]), texts[i]) << names[i];
  }
}

const std::vector<std::string> run_outputs = {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd",
                                              "run-manifest.txt", "summary.csv"};

// TERM, INT or HUP in the middle of a run or of prepare: exit 1 with
// "cancelled", the earlier outputs as they were, no temporary anywhere; a
// folder moved away meanwhile is cleaned where it is now.
TEST(StopSignals, EndTheWorkCleanly) {
  struct Case {
    std::string name;
    int signal;
    std::function<void(const TempDir&)> inputs;
    std::function<std::vector<std::string>(const TempDir&)> command;
    std::vector<std::string> outputs;
    bool move_folder;
  };
  const std::string binary = TALVEN_BINARY;
  auto run = [binary](const std::vector<std::string>& extra) {
    return [binary, extra](const TempDir& d) {
      std::vector<std::string> args = run_args(d, d.file("out"), "2000");
      args.insert(args.begin(), binary);
      args.insert(args.end(), extra.begin(), extra.end());
      return args;
    };
  };
  const std::vector<std::string> tif_outputs = {"psi.tif", "sdrl.tif", "ssy.tif", "idl.tif",
                                                "psi_se.tif", "summary.csv"};
  const std::vector<std::string> prepare_outputs = {"slope.asc", "ddn.asc", "slope.prj",
                                                    "prepare-manifest.txt"};
  const std::vector<Case> cases = {
      {"run, TERM", SIGTERM, [](const TempDir& d) { write_maps(d, 1500); }, run({}), run_outputs,
       false},
      {"run in GeoTIFF, INT", SIGINT, [](const TempDir& d) { write_maps(d, 1500); },
       run({"--format", "gtiff", "--uncertainty"}), tif_outputs, false},
      {"run, folder moved, HUP", SIGHUP, [](const TempDir& d) { write_maps(d, 1500); }, run({}),
       run_outputs, true},
      {"prepare, TERM", SIGTERM, [](const TempDir& d) { write_dem(d, 1500); },
       [binary](const TempDir& d) {
         return std::vector<std::string>{binary,    "prepare",           "--dem",
                                         d.file("dem.asc"), "--out-dir", d.file("out"), "--all"};
       },
       prepare_outputs, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    c.inputs(dir);
    const std::vector<std::string> texts = write_old_outputs(dir, c.outputs);
    Child child(c.command(dir), dir.file("err.txt"));
    ASSERT_TRUE(wait_for_temporary(dir.file("out"), child)) << test::read_file(dir.file("err.txt"));
    std::string where = dir.file("out/");
    if (c.move_folder) {
      ASSERT_EQ(::rename(dir.file("out").c_str(), dir.file("moved").c_str()), 0);
      where = dir.file("moved/");
    }
    ::kill(child.pid(), c.signal);
    const int status = child.wait();
    const std::string err = test::read_file(dir.file("err.txt"));
    EXPECT_EQ(exit_code(status), 1) << err;
    EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
    expect_old_outputs(where, c.outputs, texts);
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
    if (c.move_folder) {
      EXPECT_FALSE(test::file_exists(dir.file("out")));
    }
  }
}

#ifdef TALVEN_MPI_BINARY
// The command line of a job of two processes running talven-l-mpi with args.
std::vector<std::string> mpi_job(const std::vector<std::string>& args) {
  std::vector<std::string> line = {TALVEN_MPIEXEC, "--allow-run-as-root", "--oversubscribe",
                                   // Open MPI keeps some memory to the end
                                   "-x", "ASAN_OPTIONS=detect_leaks=0", "-np", "2",
                                   TALVEN_MPI_BINARY};
  line.insert(line.end(), args.begin(), args.end());
  return line;
}

// Processes of binary (by /proc) whose arguments hold marker (this test's folder: other
// tests may run the same binary at the same time), but for except.
std::vector<pid_t> other_processes_of(const std::string& binary, const std::string& marker,
                                      pid_t except) {
  std::vector<pid_t> found;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // A process of another test may end between the listing and the read.
    std::ifstream in(entry.path().string() + "/cmdline", std::ios::binary);
    if (!in) continue;
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (cmdline.compare(0, binary.size() + 1, binary + '\0') != 0) continue;
    if (cmdline.find(marker) == std::string::npos) continue;
    const auto pid = static_cast<pid_t>(std::stol(name));
    if (pid != except) found.push_back(pid);
  }
  return found;
}

// The process that made a temporary under dir, from its name.
pid_t owner_of_a_temporary(const std::string& dir) {
  const std::vector<std::string> temps = test::leftover_temporaries(dir);
  if (temps.empty()) return 0;
  const std::string& t = temps.front();
  const std::size_t end = t.rfind('-');
  const std::size_t start = t.rfind('-', end - 1);
  return static_cast<pid_t>(std::stol(t.substr(start + 1, end - start - 1)));
}

// A job of two processes whose second process is killed: the first, left
// waiting for it, removes its temporaries when mpirun stops it.
TEST(StopSignals, AnMpiProcessKilled) {
  TempDir dir;
  write_maps(dir, 1500);
  const std::vector<std::string> texts = write_old_outputs(dir, run_outputs);
  std::vector<std::string> args = mpi_job(run_args(dir, dir.file("out"), "2000"));
  Child child(args, dir.file("err.txt"));
  ASSERT_TRUE(wait_for_temporary(dir.file("out"), child)) << test::read_file(dir.file("err.txt"));
  const pid_t first = owner_of_a_temporary(dir.file("out"));
  const std::vector<pid_t> others = other_processes_of(TALVEN_MPI_BINARY, dir.file("out"), first);
  ASSERT_EQ(others.size(), 1u);
  ::kill(others.front(), SIGKILL);
  const int status = child.wait();
  const std::string err = test::read_file(dir.file("err.txt"));
  EXPECT_NE(exit_code(status), 0) << err;
  expect_old_outputs(dir.file("out/"), run_outputs, texts);
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{}) << err;
}

// The same for a job of two processes: mpirun passes TERM on to both.
TEST(StopSignals, EndAnMpiJobCleanly) {
  TempDir dir;
  write_maps(dir, 1500);
  const std::vector<std::string> texts = write_old_outputs(dir, run_outputs);
  std::vector<std::string> args = mpi_job(run_args(dir, dir.file("out"), "2000"));
  Child child(args, dir.file("err.txt"));
  ASSERT_TRUE(wait_for_temporary(dir.file("out"), child)) << test::read_file(dir.file("err.txt"));
  ::kill(child.pid(), SIGTERM);
  const int status = child.wait();
  const std::string err = test::read_file(dir.file("err.txt"));
  EXPECT_EQ(exit_code(status), 1) << err;
  EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
  expect_old_outputs(dir.file("out/"), run_outputs, texts);
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{}) << err;
}
#endif

// idl.grd turns into a directory (not empty) while the run works: the grids
// put in place before it go back, every earlier output is as it was.
TEST(AllOrNothing, ATargetThatBecameADirectoryDuringTheRun) {
  TempDir dir;
  write_maps(dir, 300);
  const std::vector<std::string> texts = write_old_outputs(dir, run_outputs);
  std::vector<std::string> args = run_args(dir, dir.file("out"), "400");
  args.insert(args.begin(), TALVEN_BINARY);
  Child child(args, dir.file("err.txt"));
  // The four grids' temporaries, idl's among them.
  ASSERT_TRUE(wait_for_temporary(dir.file("out"), child, 4)) << test::read_file(dir.file("err.txt"));
  ASSERT_EQ(::unlink(dir.file("out/idl.grd").c_str()), 0);
  ASSERT_EQ(::mkdir(dir.file("out/idl.grd").c_str(), 0755), 0);
  test::write_file(dir.file("out/idl.grd/inside"), "kept");
  const int status = child.wait();
  const std::string err = test::read_file(dir.file("err.txt"));
  EXPECT_EQ(exit_code(status), 1) << err;
  EXPECT_NE(err.find("idl.grd: cannot replace the file: Is a directory; no output was replaced"),
            std::string::npos)
      << err;
  expect_old_outputs(dir.file("out/"), run_outputs, texts, "idl.grd");
  EXPECT_EQ(test::read_file(dir.file("out/idl.grd/inside")), "kept");
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
}

// What a run killed outright leaves is removed by the next run into the
// folder, when its process is gone; a live process's and another host's stay.
TEST(StaleTemporaries, RemovedWhenTheirProcessIsGone) {
  TempDir dir;
  const std::string golden = test::source_path("tests/engine/golden/level3/");
  ::mkdir(dir.file("out").c_str(), 0755);
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ::waitpid(dead, nullptr, 0);
  const std::string host = temporary_host_name();
  const std::string stale = ".psi.grd.tmp-" + host + "-" + std::to_string(dead) + "-k3Jd9a";
  const std::string live = ".psi.grd.tmp-" + host + "-" + std::to_string(::getpid()) + "-k3Jd9a";
  const std::string other = ".psi.grd.tmp-elsewhere-" + std::to_string(dead) + "-k3Jd9a";
  for (const std::string& n : {stale, live, other}) test::write_file(dir.file("out/" + n), "x");
  Child child({TALVEN_BINARY, "run", "--level", "1", "--lus", golden + "lus.asc", "--table",
               golden + "table.csv", "--out-dir", dir.file("out"), "--quiet"},
              dir.file("err.txt"));
  EXPECT_EQ(exit_code(child.wait()), 0) << test::read_file(dir.file("err.txt"));
  EXPECT_FALSE(test::file_exists(dir.file("out/" + stale)));
  EXPECT_TRUE(test::file_exists(dir.file("out/" + live)));
  EXPECT_TRUE(test::file_exists(dir.file("out/" + other)));
  EXPECT_TRUE(test::file_exists(dir.file("out/psi.grd")));
}

// An output that is one of the inputs: refused as a usage error naming
// both, before anything is read or written.
TEST(OutputIsAnInput, RefusedNamingBoth) {
  TempDir dir;
  const std::string golden = test::source_path("tests/engine/golden/level3/");
  ::mkdir(dir.file("out").c_str(), 0755);
  for (const char* f : {"lus.asc", "table.csv", "ddn.asc", "slope.asc"}) {
    test::write_file(dir.file(f), test::read_file(golden + f));
  }
  const std::string demo_dem = test::source_path("examples/demo/dem.asc");
  ::symlink(dir.file("out").c_str(), dir.file("alias").c_str());
  struct Case {
    std::string name;
    std::string input;   // copied from source before the command
    std::string source;  // the file the input is a copy of
    std::vector<std::string> args;
  };
  const std::string out = dir.file("out");
  const std::string lus = dir.file("lus.asc");
  const std::string table = dir.file("table.csv");
  const std::string ddn = dir.file("ddn.asc");
  const std::string slope = dir.file("slope.asc");
  auto run = [&](const std::string& l, const std::string& t, const std::string& d,
                 const std::string& s, std::vector<std::string> extra) {
    std::vector<std::string> a = {"run", "--level", "3", "--lus", l, "--table", t, "--ddn", d,
                                  "--slope", s, "--out-dir", out, "--samples", "10", "--quiet"};
    a.insert(a.end(), extra.begin(), extra.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"run, Ddn a grid output", out + "/ssy.grd", ddn, run(lus, table, out + "/ssy.grd", slope, {})},
      {"run, log the table", table, table, run(lus, table, ddn, slope, {"--log", table})},
      {"run, slope the uncertainty grid", out + "/psi_se.grd", slope,
       run(lus, table, ddn, out + "/psi_se.grd", {"--uncertainty"})},
      {"run, table the summary", out + "/summary.csv", table,
       run(lus, out + "/summary.csv", ddn, slope, {})},
      {"run, LUS the manifest", out + "/run-manifest.txt", lus,
       run(out + "/run-manifest.txt", table, ddn, slope, {})},
      {"run, GeoTIFF, Ddn a grid output", out + "/idl.tif", ddn,
       run(lus, table, out + "/idl.tif", slope, {"--format", "gtiff"})},
      {"run, through a symbolic link", out + "/sdrl.grd", ddn,
       run(lus, table, dir.file("alias/sdrl.grd"), slope, {})},
      {"run, the area map the wetness output", out + "/wetness.grd", slope,
       run(lus, table, ddn, slope,
           {"--area", out + "/wetness.grd", "--hydrology", table, "--recharge", "10"})},
      {"run, the hydrology file the log", table, table,
       run(lus, table, ddn, slope, {"--area", slope, "--hydrology", table, "--recharge", "10",
                                    "--log", table})},
      {"param-grid", ddn, ddn,
       {"param-grid", "--level", "2", "--lus", lus, "--table", table, "--ddn", ddn, "--column",
        "6", "--out", ddn}},
      {"prepare, the model a grid output", out + "/slope.asc", demo_dem,
       {"prepare", "--dem", out + "/slope.asc", "--out-dir", out}},
      {"prepare, the channels a grid output", out + "/ddn.asc", demo_dem,
       {"prepare", "--dem", demo_dem, "--channels", out + "/ddn.asc", "--out-dir", out}},
      {"validate, the PSI the table", out + "/validation.csv", ddn,
       {"validate", "--psi", out + "/validation.csv", "--inventory", lus, "--out-dir", out}},
      {"validate, the inventory a picture", out + "/roc.png", lus,
       {"validate", "--psi", ddn, "--inventory", out + "/roc.png", "--out-dir", out, "--png"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = test::read_file(c.source);
    if (c.input != c.source) test::write_file(c.input, text);
    const test::CliResult r = test::run_cli(c.args);
    EXPECT_EQ(r.code, 2) << r.err;
    EXPECT_NE(r.err.find("this output is the input"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.input), std::string::npos) << r.err;
    EXPECT_EQ(test::read_file(c.input), text);
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
    if (c.input != c.source) ::unlink(c.input.c_str());
  }
#ifdef TALVEN_MPI_BINARY
  // A job of two processes refuses it the same way.
  const std::string text = test::read_file(ddn);
  test::write_file(out + "/ssy.grd", text);
  std::vector<std::string> args = mpi_job(run(lus, table, out + "/ssy.grd", slope, {}));
  Child child(args, dir.file("err.txt"));
  const int status = child.wait();
  const std::string err = test::read_file(dir.file("err.txt"));
  EXPECT_EQ(exit_code(status), 2) << err;
  EXPECT_NE(err.find(out + "/ssy.grd: this output is the input --ddn " + out + "/ssy.grd"),
            std::string::npos)
      << err;
  EXPECT_EQ(test::read_file(out + "/ssy.grd"), text);
#endif
}

}  // namespace
}  // namespace talven
