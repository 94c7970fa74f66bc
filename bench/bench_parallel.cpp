// Scaling of the engine with worker threads, beside the floor of a run: the
// time to draw the same number of uniform values from std::mt19937 alone
// (and from the block generator the engine uses).
//
//   level III: 1000 x 1000 pixels, 200 samples each (1e9 uniform values)
//   levels I/II: 200 land units of 100000 samples, each slope generator
//
// Run: build/bench/bench_parallel --benchmark_counters_tabular=true
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "data/land_unit.h"
#include "data/run_level.h"
#include "engine/land_unit_model.h"
#include "engine/mt19937.h"
#include "engine/pixel_model.h"
#include "engine/trig.h"
#include "engine/variates.h"
#include "monitor/parallel_run.h"
#include "monitor/run_driver.h"

namespace {

using namespace talven;

constexpr std::int32_t side = 1000;
constexpr std::int32_t pixel_samples = 200;
constexpr std::int32_t units = 200;

land_unit_record typical_unit(int u) {
  land_unit_record r;
  r.cohesion_max = 2.0 + u % 7;
  r.friction_min = 26 + u % 5;
  r.friction_max = 36;
  r.ru_max = 0.1 * (u % 5);
  r.depth_min = 0.5;
  r.depth_max = 1.5;
  r.unit_weight_min = 17;
  r.unit_weight_max = 19;
  r.slope_min = 0.1;
  r.slope_max = 1.1;
  r.alpha = 1.2 + 0.1 * (u % 9);
  r.beta = 2.5;
  r.runout_length = 50;
  r.mobility = 2;
  r.return_period = 20;
  return r;
}

// The level-III case: land units in 50 x 50 blocks, Ddn and slope.
struct Level3Inputs {
  std::vector<std::int32_t> lus;
  std::vector<double> ddn;
  std::vector<double> slope;
  LandUnitTable table;
  std::string path = "bench";
};

Level3Inputs& level3_state() {
  static Level3Inputs* state = [] {
    auto* s = new Level3Inputs;
    for (std::int32_t r = 1; r <= side; ++r) {
      for (std::int32_t c = 1; c <= side; ++c) {
        s->lus.push_back(1 + (r / 50 + c / 50) % 16);
        s->ddn.push_back(100.0);
        s->slope.push_back(0.05 + 0.001 * ((r * 7 + c * 13) % 1000));
      }
    }
    for (int u = 1; u <= units; ++u) s->table[u] = typical_unit(u);
    s->table.count = units;
    return s;
  }();
  return *state;
}

// Level III pixel loop (no file writing), threads = the argument.
void BM_LevelIII(benchmark::State& bm) {
  Level3Inputs& s = level3_state();
  const auto threads = static_cast<std::int32_t>(bm.range(0));
  BandInputs in;
  in.rows = side;
  in.ncols = side;
  in.lus = s.lus.data();
  in.ddn = s.ddn.data();
  in.slope = s.slope.data();
  in.table = &s.table;
  in.lus_path = &s.path;
  std::vector<double> psi(in.cells());
  for (auto _ : bm) {
    const UniformSource source(5489);
    PixelWorkers workers(pixel_samples, threads, source, 0);
    workers.submit(in, psi.data());
    workers.wait_oldest({}, 0, side);
    benchmark::DoNotOptimize(psi.data());
  }
  const double samples = double(side) * side * pixel_samples;
  bm.counters["samples/s"] = benchmark::Counter(samples * double(bm.iterations()),
                                                benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LevelIII)->Arg(1)->Arg(2)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// Levels I/II: 200 units; range(0) generator, range(1) threads.
void BM_LandUnits(benchmark::State& bm) {
  Level3Inputs& s = level3_state();
  const auto generator = static_cast<Generator>(bm.range(0));
  const auto threads = static_cast<std::int32_t>(bm.range(1));
  for (auto _ : bm) {
    UniformSource source(5489);
    if (generator == Generator::inverse_beta) {
      simulate_land_units_parallel(s.table, Level::two, threads, source, {},
                                   [](std::int32_t, std::int64_t) {}, "bench");
    } else {
      for (std::int32_t u = 1; u <= units; ++u) {
        simulate_land_unit(land_unit_samples, s.table[u], generator, source);
      }
    }
  }
  bm.counters["samples/s"] = benchmark::Counter(
      double(units) * land_unit_samples * double(bm.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LandUnits)
    ->Args({1, 1})
    ->Args({1, 2})
    ->Args({2, 1})
    ->Args({2, 2})
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kSecond);

// An experiment for generator 1, whose draws cannot be split by stream
// position (the gamma rejections consume a varying count): the calling
// thread draws every sample's c, tan phi', ru, H, unit weight and slope
// fraction in stream order, a second thread evaluates slope, trigonometry
// and factor of safety on batches of them. Same failures, same PSI; the
// benchmark checks that against the serial model and reports the time.
void BM_LandUnitsGen1Pipeline(benchmark::State& bm) {
  Level3Inputs& s = level3_state();
  constexpr std::int32_t batch = 4096;
  struct Batch {
    std::vector<double> v = std::vector<double>(6 * batch);
    std::int32_t n = 0;
  };
  for (auto _ : bm) {
    UniformSource source(5489);
    UniformSource check(5489);
    for (std::int32_t u = 1; u <= units; ++u) {
      const land_unit_record& r = s.table[u];
      Batch buffers[2];
      bool full[2] = {false, false};
      bool done = false;
      std::mutex m;
      std::condition_variable cv;
      std::int32_t failures = 0;
      std::thread consumer([&] {
        for (int k = 0;; k ^= 1) {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return full[k] || done; });
          if (!full[k]) return;
          lock.unlock();
          const Batch& b = buffers[k];
          for (std::int32_t i = 0; i < b.n; ++i) {
            const double* x = &b.v[6 * i];
            const double sl = (r.slope_max - r.slope_min) * x[5] + r.slope_min;
            const double angle = atan_deg(sl);
            if (factor_of_safety(x[0], x[1], x[2], x[3], x[4], sin_deg(angle), cos_deg(angle)) <= 1.0)
              ++failures;
          }
          lock.lock();
          full[k] = false;
          cv.notify_all();
        }
      });
      const double t_min = tan_deg(r.friction_min);
      const double t_max = tan_deg(r.friction_max);
      const SlopeSpectrum spectrum(Generator::gamma_ratio, r.alpha, r.beta);
      std::int32_t left = land_unit_samples;
      for (int k = 0; left > 0; k ^= 1) {
        {
          std::unique_lock lock(m);
          cv.wait(lock, [&] { return !full[k]; });
        }
        Batch& b = buffers[k];
        b.n = std::min(left, batch);
        for (std::int32_t i = 0; i < b.n; ++i) {
          double* x = &b.v[6 * i];
          x[0] = uniform_between(source, r.cohesion_min, r.cohesion_max);
          x[1] = uniform_between(source, t_min, t_max);
          x[2] = uniform_between(source, r.ru_min, r.ru_max);
          x[3] = uniform_between(source, r.depth_min, r.depth_max);
          x[4] = uniform_between(source, r.unit_weight_min, r.unit_weight_max);
          x[5] = spectrum.fraction(source);
        }
        left -= b.n;
        {
          std::lock_guard lock(m);
          full[k] = true;
        }
        cv.notify_all();
      }
      {
        std::lock_guard lock(m);
        done = true;
      }
      cv.notify_all();
      consumer.join();
      bm.PauseTiming();
      land_unit_record copy = r;
      const double psi = simulate_land_unit(land_unit_samples, copy, Generator::gamma_ratio, check);
      if (psi != double(failures) / land_unit_samples) bm.SkipWithError("pipeline PSI differs");
      bm.ResumeTiming();
    }
  }
  bm.counters["samples/s"] = benchmark::Counter(
      double(units) * land_unit_samples * double(bm.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LandUnitsGen1Pipeline)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

// The floor: as many uniform values as the level-III case draws, turned
// into doubles, from std::mt19937 (0) or the engine's block generator (1).
void BM_PlainDraws(benchmark::State& bm) {
  const std::uint64_t draws = std::uint64_t(side) * side * pixel_samples * 5;
  for (auto _ : bm) {
    double sum = 0;
    if (bm.range(0) == 0) {
      std::mt19937 engine(5489);
      for (std::uint64_t i = 0; i < draws; ++i) sum += double(engine()) * 0x1p-32;
    } else {
      Mt19937 engine(5489);
      for (std::uint64_t i = 0; i < draws; ++i) sum += double(engine()) * 0x1p-32;
    }
    benchmark::DoNotOptimize(sum);
  }
  bm.counters["values/s"] =
      benchmark::Counter(double(draws) * double(bm.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PlainDraws)->Arg(0)->Arg(1)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
