// Trials of the real program as a batch scheduler, a desktop's Cancel or a
// careless user meet it: a signal in any long phase of any command stops
// it with exit 1 and "cancelled", leaving earlier outputs and no temporary
// behind; a size difference the headers show is reported before any row
// is read; rasters inside zip and gzip files run as they pass the check.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <cpl_vsi.h>
#include <gdal.h>
#include <gtest/gtest.h>

#include "data/raster_source.h"
#include "raster_support.h"
#include "test_support.h"

namespace talven {
namespace {

using Clock = std::chrono::steady_clock;
using test::TempDir;

// ---------------------------------------------------------------------------
// The real program, started with its output streams in files.

class Child : public test::Process {
 public:
  Child(const std::vector<std::string>& args, const std::string& out_file,
        const std::string& err_file)
      : Process(with_program(args), out_file, err_file), err_file_(err_file) {}

  std::string err() const { return test::file_exists(err_file_) ? test::read_file(err_file_) : ""; }

  //! Waits until ready(stderr) holds or the process ends; false after limit.
  bool wait_until(const std::function<bool(const std::string&)>& ready, std::chrono::seconds limit) {
    const auto end = Clock::now() + limit;
    while (Clock::now() < end) {
      if (ready(err())) return true;
      if (exited()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  void signal(int s) { ::kill(pid(), s); }

  //! The wait status once the process has ended, or -1 after limit (then it
  //! is killed).
  int status_within(std::chrono::seconds limit) { return wait_within(limit) ? status() : -1; }

 private:
  static std::vector<std::string> with_program(const std::vector<std::string>& args) {
    std::vector<std::string> words{TALVEN_BINARY};
    words.insert(words.end(), args.begin(), args.end());
    return words;
  }

  std::string err_file_;
};

// The last "PROGRESS <n>" of a text, or -1.
int last_progress(const std::string& text) {
  const auto at = text.rfind("PROGRESS ");
  if (at == std::string::npos) return -1;
  return std::atoi(text.c_str() + at + 9);
}

// ---------------------------------------------------------------------------
// Rasters far larger than their files: tiled GeoTIFFs whose tiles are not
// written (GDAL reads them as the no-data value), bar a small block of
// values in the north-west corner.

struct SparseRaster {
  int ncols = 0;
  int nrows = 0;
  GDALDataType type = GDT_Float32;
  double nodata = -9999.0;
  double value = 1.0;  // of the written block
  std::array<double, 6> gt{500000.0, 25.0, 0.0, 4650000.0, 0.0, -25.0};
  int epsg = 32632;
};

void make_sparse(const std::string& path, const SparseRaster& r) {
  GDALAllRegister();
  const char* options[] = {"TILED=YES",       "BLOCKXSIZE=4096", "BLOCKYSIZE=4096",
                           "COMPRESS=DEFLATE", "SPARSE_OK=TRUE",  "BIGTIFF=YES",
                           nullptr};
  GDALDatasetH ds = GDALCreate(GDALGetDriverByName("GTiff"), path.c_str(), r.ncols, r.nrows, 1,
                               r.type, const_cast<char**>(options));
  ASSERT_NE(ds, nullptr) << path;
  GDALSetGeoTransform(ds, const_cast<double*>(r.gt.data()));
  GDALSetProjection(ds, test::utm32_wkt(r.epsg).c_str());
  GDALRasterBandH band = GDALGetRasterBand(ds, 1);
  GDALSetRasterNoDataValue(band, r.nodata);
  std::vector<double> block(16 * 16, r.value);
  EXPECT_EQ(GDALRasterIO(band, GF_Write, 0, 0, 16, 16, block.data(), 16, 16, GDT_Float64, 0, 0),
            CE_None);
  GDALClose(ds);
}

// The inputs, made once: endless-looking maps (2 x 10^10 cells in files of
// about a megabyte) and an elevation model that prepare works on for seconds.
class HostileSignals : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    inputs_ = new TempDir;
    const TempDir& d = *inputs_;
    const std::string g = test::source_path("tests/engine/golden/level3/");
    test::write_file(d.file("table.csv"), test::read_file(g + "table.csv"));
    SparseRaster lus;
    lus.ncols = 20000;
    lus.nrows = 1000000;
    lus.type = GDT_Int16;
    lus.nodata = 0;
    make_sparse(d.file("lus.tif"), lus);
    SparseRaster real = lus;
    real.type = GDT_Float32;
    real.nodata = -9999;
    real.value = 0.5;
    make_sparse(d.file("ddn.tif"), real);
    make_sparse(d.file("slope.tif"), real);

    // A rolling surface with closed hollows: every phase of prepare has work.
    const int n = 3000;
    std::vector<double> z(static_cast<std::size_t>(n) * n);
    for (int r = 0; r < n; ++r) {
      for (int c = 0; c < n; ++c) {
        z[static_cast<std::size_t>(r) * n + c] =
            500.0 + 40.0 * std::sin(c / 37.0) * std::cos(r / 53.0) + 0.02 * (r + c) +
            3.0 * std::sin(r * 0.9 + c * 1.7);
      }
    }
    test::TestRaster dem(n, n, GDT_Float32, {z}, {-9999.0});
    dem.gt = {500000.0, 10.0, 0.0, 4650000.0, 0.0, -10.0};
    dem.options = {"TILED=YES", "COMPRESS=DEFLATE"};
    test::make_raster(d.file("dem.tif"), dem);
  }
  static void TearDownTestSuite() {
    delete inputs_;
    inputs_ = nullptr;
  }

  static std::string in(const std::string& name) { return inputs_->file(name); }

  static TempDir* inputs_;
};

TempDir* HostileSignals::inputs_ = nullptr;

// TERM, INT and HUP in each long phase of each command: reading and
// checking the maps (run, check), reading and writing (param-grid),
// counting (validate), slope, filling, routing and writing (prepare), and
// the band pipeline's worker threads (run at level 3 on two threads).
TEST_F(HostileSignals, EveryLongPhaseStopsOnASignal) {
  // Ready: the program shows it is at work (a PROGRESS line at least this
  // high), or, when it cannot, has run a second of work that lasts hours.
  struct Case {
    std::string name;
    std::vector<std::string> args;  // "OUT" stands for the output folder
    int signal;
    int ready_progress;  // -1: a fixed second
  };
  const std::string demo = test::source_path("examples/demo/");
  const std::vector<std::string> run3 = {
      "--level", "3", "--lus", in("lus.tif"), "--table", in("table.csv"), "--ddn", in("ddn.tif"),
      "--slope", in("slope.tif"), "--samples", "10", "--threads", "2"};
  auto with = [](std::vector<std::string> a, std::vector<std::string> b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::vector<Case> cases = {
      {"check reading, TERM", with({"check"}, with(run3, {"--progress-lines"})), SIGTERM, 0},
      {"check reading, HUP", with({"check"}, run3), SIGHUP, -1},
      {"run reading its inputs, INT", with({"run"}, with(run3, {"--out-dir", "OUT", "--quiet"})),
       SIGINT, -1},
      {"run level 1 reading the map, TERM",
       {"run", "--level", "1", "--lus", in("lus.tif"), "--table", in("table.csv"), "--out-dir",
        "OUT", "--quiet"},
       SIGTERM, -1},
      {"run level 3 simulating on two threads, INT",
       {"run", "--level", "3", "--lus", demo + "lus.asc", "--table", demo + "table.csv", "--ddn",
        demo + "ddn.asc", "--slope", demo + "slope.asc", "--samples", "10000", "--threads", "2",
        "--quiet", "--progress-lines", "--out-dir", "OUT"},
       SIGINT, 1},
      {"param-grid, HUP",
       {"param-grid", "--level", "2", "--lus", in("lus.tif"), "--table", in("table.csv"), "--ddn",
        in("ddn.tif"), "--column", "6", "--out", "OUT/param.tif"},
       SIGHUP, -1},
      {"validate, TERM",
       {"validate", "--psi", in("ddn.tif"), "--inventory", in("slope.tif"), "--out-dir", "OUT"},
       SIGTERM, -1},
      // With --all the reading is 7 % of the work, without it 13 %.
      {"prepare past its reading, TERM",
       {"prepare", "--dem", in("dem.tif"), "--out-dir", "OUT", "--all", "--progress-lines"},
       SIGTERM, 7},
      {"prepare past its reading, INT",
       {"prepare", "--dem", in("dem.tif"), "--out-dir", "OUT", "--progress-lines"}, SIGINT, 13},
      {"prepare writing, HUP",
       {"prepare", "--dem", in("dem.tif"), "--out-dir", "OUT", "--all", "--progress-lines"},
       SIGHUP, 45},
      // Past the reading: filling on one thread, the slope grid written on
      // another, or the grids compressed by GDAL's threads.
      {"prepare filling on three threads, TERM",
       {"prepare", "--dem", in("dem.tif"), "--out-dir", "OUT", "--threads", "3",
        "--progress-lines"},
       SIGTERM, 14},
      {"prepare writing GeoTIFFs on seven threads, INT",
       {"prepare", "--dem", in("dem.tif"), "--out-dir", "OUT", "--all", "--format", "gtiff",
        "--threads", "7", "--progress-lines"},
       SIGINT, 45},
  };
  const char* old_outputs[] = {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd", "run-manifest.txt",
                               "slope.asc", "ddn.asc", "prepare-manifest.txt", "validation.csv"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string out = dir.file("out");
    ::mkdir(out.c_str(), 0755);
    for (const char* f : old_outputs) test::write_file(out + "/" + f, "old");
    std::vector<std::string> args = c.args;
    for (std::string& a : args) {
      if (a.rfind("OUT", 0) == 0) a = out + a.substr(3);
    }
    Child child(args, dir.file("stdout.txt"), dir.file("stderr.txt"));
    ASSERT_TRUE(child.started());
    if (c.ready_progress >= 0) {
      const int wanted = c.ready_progress;
      EXPECT_TRUE(child.wait_until([wanted](const std::string& e) { return last_progress(e) >= wanted; },
                                   std::chrono::seconds(60)))
          << "it never showed it was at work: " << child.err();
    } else {
      std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    child.signal(c.signal);
    // Well within a second on an idle machine; generous for a loaded one.
    const int status = child.status_within(std::chrono::seconds(15));
    if (status == -1) {
      ADD_FAILURE() << "still at work 15 s after the signal: " << child.err();
      continue;
    }
    EXPECT_TRUE(WIFEXITED(status)) << "status " << status << ": " << child.err();
    EXPECT_EQ(WEXITSTATUS(status), 1) << child.err();
    EXPECT_NE(child.err().find("cancelled"), std::string::npos) << child.err();
    for (const char* f : old_outputs) {
      EXPECT_TRUE(test::read_file(out + "/" + f) == "old") << f << " was replaced";
    }
    EXPECT_FALSE(test::file_exists(out + "/param.tif"));
    EXPECT_FALSE(test::file_exists(out + "/filled.asc"));
    EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
  }
}

// A land-unit map whose header claims 10^6 x 10^6 cells (its file holds a
// header and a block of rows) beside a 300 x 240 Ddn grid, or beside a grid
// as large that lies elsewhere: check and run report what the headers show
// before reading a row. Without that they read 10^12 cells first.
TEST_F(HostileSignals, ProblemsOfTheHeadersComeBeforeAnyRow) {
  TempDir dir;
  SparseRaster huge;
  huge.ncols = 1000000;
  huge.nrows = 1000000;
  huge.type = GDT_Int16;
  huge.nodata = 0;
  make_sparse(dir.file("lus.tif"), huge);
  std::string ddn = "ncols 300\nnrows 240\nxllcorner 500000\nyllcorner 4649000\ncellsize 25\n"
                    "NODATA_value -9999\n";
  for (int r = 0; r < 240; ++r) {
    for (int c = 0; c < 300; ++c) ddn += c == 0 ? "10" : " 10";
    ddn += "\n";
  }
  dir.write("ddn.asc", ddn);
  SparseRaster shifted = huge;
  shifted.type = GDT_Float32;
  shifted.nodata = -9999;
  shifted.gt[0] += 1000.0;
  make_sparse(dir.file("shifted.tif"), shifted);
  SparseRaster coarse = shifted;
  coarse.gt = huge.gt;
  coarse.gt[1] = 30.0;
  coarse.gt[5] = -30.0;
  make_sparse(dir.file("coarse.tif"), coarse);
  SparseRaster zone33 = shifted;
  zone33.gt = huge.gt;
  zone33.epsg = 32633;
  make_sparse(dir.file("zone33.tif"), zone33);
  const std::string g = test::source_path("tests/engine/golden/level3/");
  test::write_file(dir.file("table.csv"), test::read_file(g + "table.csv"));
  ::mkdir(dir.file("out").c_str(), 0755);
  test::write_file(dir.file("out/psi.grd"), "old");

  struct Case {
    std::string ddn;
    std::string fragment;
  };
  const std::vector<Case> cases = {
      {"ddn.asc", "the Ddn grid has 240 rows and 300 columns, the land-unit map 1000000 rows and "
                  "1000000 columns"},
      {"shifted.tif", "does not lie where the land-unit map"},
      {"coarse.tif", "does not lie where the land-unit map"},
      {"zone33.tif", "does not lie where the land-unit map"},
  };
  for (const Case& c : cases) {
    for (const char* command : {"check", "run"}) {
      SCOPED_TRACE(c.ddn + " " + command);
      std::vector<std::string> args{command,   "--level", "2", "--lus", dir.file("lus.tif"),
                                    "--table", dir.file("table.csv"), "--ddn", dir.file(c.ddn)};
      if (std::string(command) == "run") {
        args.insert(args.end(), {"--out-dir", dir.file("out"), "--quiet"});
      }
      Child child(args, dir.file("stdout.txt"), dir.file("stderr.txt"));
      ASSERT_TRUE(child.started());
      const int status = child.status_within(std::chrono::seconds(60));
      if (status == -1) {
        ADD_FAILURE() << "still reading after 60 s";
        continue;
      }
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status;
      const std::string said = test::read_file(dir.file("stdout.txt")) + child.err();
      EXPECT_NE(said.find(c.fragment), std::string::npos) << said;
      EXPECT_NE(said.find(dir.file(c.ddn) + ":"), std::string::npos) << said;
    }
  }
  EXPECT_EQ(test::read_file(dir.file("out/psi.grd")), "old");
  EXPECT_EQ(test::leftover_temporaries(dir.path()), std::vector<std::string>{});
}

// A GeoTIFF inside a zip file or gzipped, given by GDAL's /vsizip/ and
// /vsigzip/ names: check passes it, and so does run, whose manifest records
// the size and SHA-256 of the bytes GDAL reads (the raster inside).
TEST(HostileCompressedInputs, ZippedAndGzippedRastersRun) {
  TempDir dir;
  const int ncols = 300;
  const int nrows = 200;
  std::vector<double> codes(static_cast<std::size_t>(ncols) * nrows);
  std::vector<double> ddn(codes.size());
  for (std::size_t i = 0; i < codes.size(); ++i) {
    codes[i] = 1 + static_cast<double>((i / 7 + i / 1300) % 3);
    ddn[i] = 20.0 + static_cast<double>(i % 97);
  }
  // Several hundred kilobytes each: GDAL's readers of compressed files
  // hand the bytes over in pieces, the last of them short.
  test::TestRaster lus(ncols, nrows, GDT_Int32, {codes}, {-9999});
  test::TestRaster ddn_raster(ncols, nrows, GDT_Float64, {ddn}, {-9999});
  test::make_raster(dir.file("lus.tif"), lus);
  test::make_raster(dir.file("ddn.tif"), ddn_raster);
  auto copy_into = [](const std::string& from, const std::string& to) {
    const std::string bytes = test::read_file(from);
    VSILFILE* f = VSIFOpenL(to.c_str(), "wb");
    ASSERT_NE(f, nullptr) << to;
    EXPECT_EQ(VSIFWriteL(bytes.data(), 1, bytes.size(), f), bytes.size());
    EXPECT_EQ(VSIFCloseL(f), 0);
  };
  const std::string zipped = "/vsizip/" + dir.file("lus.zip") + "/lus.tif";
  const std::string gzipped = "/vsigzip/" + dir.file("ddn.tif.gz");
  copy_into(dir.file("lus.tif"), zipped);
  copy_into(dir.file("ddn.tif"), gzipped);
  const std::string g = test::source_path("tests/engine/golden/level3/");
  test::write_file(dir.file("table.csv"), test::read_file(g + "table.csv"));

  const std::vector<std::string> inputs{"--level", "2", "--lus", zipped, "--table",
                                        dir.file("table.csv"), "--ddn", gzipped};
  std::vector<std::string> check{"check"};
  check.insert(check.end(), inputs.begin(), inputs.end());
  test::CliResult r = test::run_cli(check);
  ASSERT_EQ(r.code, 0) << r.out << r.err;

  std::vector<std::string> run{"run"};
  run.insert(run.end(), inputs.begin(), inputs.end());
  run.insert(run.end(), {"--out-dir", dir.file("out"), "--quiet"});
  r = test::run_cli(run);
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string manifest = test::read_file(dir.file("out/run-manifest.txt"));
  const std::atomic<bool> never{false};
  for (const char* name : {"lus.tif", "ddn.tif"}) {
    std::uint64_t size = 0;
    const std::string sha = plain_file_sha256(dir.file(name), never, &size);
    EXPECT_NE(manifest.find("size " + std::to_string(size) + " sha256 " + sha), std::string::npos)
        << name << "\n" << manifest;
  }
  // The same maps uncompressed give the same outputs.
  std::vector<std::string> plain{"run", "--level", "2", "--lus", dir.file("lus.tif"), "--table",
                                 dir.file("table.csv"), "--ddn", dir.file("ddn.tif"),
                                 "--out-dir", dir.file("plain"), "--quiet"};
  r = test::run_cli(plain);
  ASSERT_EQ(r.code, 0) << r.err;
  for (const char* f : {"psi.grd", "sdrl.grd", "ssy.grd", "idl.grd"}) {
    EXPECT_EQ(test::read_file(dir.file(std::string("out/") + f)),
              test::read_file(dir.file(std::string("plain/") + f)))
        << f;
  }
}

}  // namespace
}  // namespace talven
