#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "data/error.h"
#include "engine/pixel_model.h"
#include "monitor/parallel_run.h"
#include "monitor/run_driver.h"
#include "test_support.h"

namespace talven {
namespace {

// A 37 x 23 map of five units with no-data holes in every input, so rows
// consume different numbers of uniform values.
void make_inputs(LoadedInputs& state) {
  GridHeader h;
  h.ncols = 37;
  h.nrows = 23;
  h.cellsize = 10.0;
  state.lus_grid.reset(h);
  state.ddn_grid.reset(h);
  state.slope_grid.reset(h);
  for (std::int32_t r = 1; r <= h.nrows; ++r) {
    for (std::int32_t c = 1; c <= h.ncols; ++c) {
      state.lus_grid.at(r, c) = (r * 7 + c * 3) % 11 == 0 ? -9999 : 1 + (r + c) % 5;
      state.ddn_grid.at(r, c) = (r * c) % 17 == 0 ? -9999.0 : 20.0 * c + r;
      state.slope_grid.at(r, c) = (r + 2 * c) % 19 == 0 ? -9999.0 : 0.05 * ((r * c) % 23);
    }
  }
  for (std::int32_t u = 1; u <= 5; ++u) {
    land_unit_record& rec = state.land_unit_table[u];
    rec.cohesion_min = 0;
    rec.cohesion_max = 2.0 * u;
    rec.friction_min = 24 + u;
    rec.friction_max = 34 + u;
    rec.ru_max = 0.1 * u;
    rec.depth_min = 0.5;
    rec.depth_max = 1.5;
    rec.unit_weight_min = 17;
    rec.unit_weight_max = 19;
    rec.slope_min = 0.1;
    rec.slope_max = 1.2;
    rec.alpha = 1.5 + 0.3 * u;
    rec.beta = 2.5;
    rec.runout_length = 40;
    rec.mobility = 1.5;
    rec.return_period = 25;
  }
  state.land_unit_table.count = 5;
  state.lus_file_name = "lus.asc";
  state.table_file_name = "table.csv";
}

struct Outcome {
  std::vector<std::string> files;  // the four grids' bytes
  std::vector<std::string> log;    // without the milliseconds
  std::string error;
};

Outcome run_with(std::int32_t level, std::int32_t generator, std::int32_t threads,
                 void (*spoil)(LoadedInputs&) = nullptr, std::int32_t band_rows = 0) {
  test::TempDir dir;
  LoadedInputs state;
  make_inputs(state);
  if (spoil != nullptr) spoil(state);
  const OutputPaths out{dir.file("psi.grd"), dir.file("sdrl.grd"), dir.file("ssy.grd"),
                        dir.file("idl.grd"), {}};
  RunSettings settings;
  settings.level = *level_from_number(level);
  settings.generator = *generator_from_number(generator);
  settings.seed = 777;
  settings.band_rows = band_rows;
  settings.pixel_samples = 60;
  settings.threads = threads;
  Outcome o;
  RunCallbacks callbacks;
  callbacks.log_line = [&o](const std::string& line) {
    // unit, then the milliseconds: keep all but the second field
    const auto a = line.find("\t\t");
    const auto b = a == std::string::npos ? a : line.find("\t\t", a + 2);
    o.log.push_back(b == std::string::npos ? line : line.substr(0, a) + line.substr(b));
  };
  try {
    run_simulation(state, settings, out, callbacks);
    for (const std::string& f : {out.psi, out.sdrl, out.ssy, out.idl}) {
      o.files.push_back(test::read_file(f));
    }
  } catch (const Error& e) {
    o.error = e.what();
    EXPECT_EQ(dir.listing(), "") << "a failed run left files behind";
  }
  return o;
}

// The same seed gives the same bytes and log for any number of threads,
// more threads than cores included, and any band height.
TEST(ParallelRun, ResultsDoNotDependOnTheThreadCountOrBandHeight) {
  struct Case {
    std::int32_t level, generator;
  };
  for (const Case c : {Case{3, 1}, Case{1, 2}, Case{1, 1}}) {
    const Outcome serial = run_with(c.level, c.generator, 1);
    ASSERT_EQ(serial.error, "");
    ASSERT_EQ(serial.files.size(), 4u);
    for (std::int32_t threads : {1, 2, 3, 7}) {
      for (std::int32_t band_rows : {1, 7, 23}) {
        const Outcome parallel = run_with(c.level, c.generator, threads, nullptr, band_rows);
        EXPECT_EQ(parallel.error, "");
        EXPECT_EQ(parallel.files, serial.files) << "level " << c.level << ", generator "
                                                << c.generator << ", " << threads
                                                << " threads, bands of " << band_rows;
        EXPECT_EQ(parallel.log, serial.log) << threads << " threads";
      }
    }
  }
}

// A failure is the one a serial run meets first, whatever thread meets it,
// after the same log lines. Overflowing unit weights pass the pre-run check
// and fail in the factor of safety of units 3 and 5.
TEST(ParallelRun, FirstFailureAsInASerialRun) {
  auto spoil = [](LoadedInputs& s) {
    for (std::int32_t u : {3, 5}) {
      s.land_unit_table[u].unit_weight_min = 1e300;
      s.land_unit_table[u].unit_weight_max = 1e300;
      s.land_unit_table[u].depth_min = 1e10;
      s.land_unit_table[u].depth_max = 1e10;
    }
  };
  for (std::int32_t level : {1, 3}) {
    const Outcome serial = run_with(level, 2, 1, +spoil);
    EXPECT_NE(serial.error.find("overflow"), std::string::npos) << serial.error;
    for (std::int32_t threads : {2, 7}) {
      const Outcome parallel = run_with(level, 2, threads, +spoil, 5);
      EXPECT_EQ(parallel.error, serial.error) << "level " << level << ", " << threads;
      EXPECT_EQ(parallel.log, serial.log) << "level " << level << ", " << threads;
    }
  }
}

// psi of a serial pass over the rows, or its first error.
struct PixelOutcome {
  std::vector<double> psi;
  std::string error;
};

PixelOutcome serial_pixels(const PixelInputs& in, std::int32_t samples) {
  PixelOutcome o;
  const BandInputs all = in.band(1, in.lus.header.nrows);
  o.psi.assign(all.cells(), -1.0);
  UniformSource source(777);
  try {
    simulate_pixel_cells(all, 0, all.cells(), samples, source, o.psi.data());
  } catch (const Error& e) {
    o.error = e.what();
  }
  return o;
}

// Bands cut into chunks of a few pixels, taken by several workers, give the
// serial values; with failing units the error is the serial run's first,
// though later chunks (and bands) fail too and may fail sooner.
TEST(PixelWorkers, ChunksAndBandsGiveTheSerialValuesAndFirstError) {
  for (const bool failing : {false, true}) {
    LoadedInputs state;
    make_inputs(state);
    if (failing) {
      for (std::int32_t u : {2, 4}) {
        state.land_unit_table[u].unit_weight_min = 1e300;
        state.land_unit_table[u].unit_weight_max = 1e300;
        state.land_unit_table[u].depth_min = 1e10;
        state.land_unit_table[u].depth_max = 1e10;
      }
    }
    const PixelInputs in{state.lus_grid, state.ddn_grid, state.slope_grid, state.land_unit_table,
                         "lus.asc"};
    const std::int32_t samples = 7;
    const PixelOutcome serial = serial_pixels(in, samples);
    ASSERT_EQ(serial.error.empty(), !failing) << serial.error;
    for (const std::uint64_t chunk : {1u, 5u, 64u, 1000u}) {
      for (const std::int32_t threads : {2, 3}) {
        for (const std::int32_t height : {1, 4, 23}) {
          PixelOutcome o;
          o.psi.assign(serial.psi.size(), -1.0);
          try {
            PixelWorkers workers(samples, threads, UniformSource(777), 0, chunk);
            const std::int32_t nrows = state.lus_grid.header.nrows;
            for (std::int32_t first = 1; first <= nrows; first += height) {
              const BandInputs band = in.band(first, std::min(height, nrows - first + 1));
              workers.submit(band, o.psi.data() + state.lus_grid.index(first, 1));
            }
            for (std::int32_t first = 1; first <= nrows; first += height) {
              workers.wait_oldest({}, first - 1, nrows);
            }
          } catch (const Error& e) {
            o.error = e.what();
          }
          const std::string label = "chunks of " + std::to_string(chunk) + ", " +
                                    std::to_string(threads) + " threads, bands of " +
                                    std::to_string(height);
          EXPECT_EQ(o.error, serial.error) << label;
          if (!failing) {
            EXPECT_EQ(o.psi, serial.psi) << label;
          }
        }
      }
    }
  }
}

// Cancelling a run on worker threads stops it, says so and writes nothing.
TEST(ParallelRun, CancelWritesNothing) {
  for (std::int32_t generator : {1, 2}) {
    test::TempDir dir;
    LoadedInputs state;
    make_inputs(state);
    const OutputPaths out{dir.file("psi.grd"), dir.file("sdrl.grd"), dir.file("ssy.grd"),
                          dir.file("idl.grd"), {}};
    RunSettings settings;
    settings.level = generator == 1 ? Level::three : Level::one;
    settings.generator = *generator_from_number(generator);
    settings.pixel_samples = 10000;
    settings.threads = 2;
    RunCallbacks callbacks;
    callbacks.cancelled = [] { return true; };
    try {
      run_simulation(state, settings, out, callbacks);
      ADD_FAILURE() << "the run was not cancelled";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::cancelled) << e.what();
    }
    EXPECT_EQ(dir.listing(), "");
  }
}

}  // namespace
}  // namespace talven
