// The engine's inner loops in samples per second, beside a plain loop of
// std::mt19937 draws of the same count of uniform values.
#include <cstdint>
#include <random>

#include <benchmark/benchmark.h>

#include "data/land_unit.h"
#include "engine/pixel_model.h"
#include "engine/land_unit_model.h"
#include "engine/mt19937.h"
#include "engine/random.h"

namespace {

talven::land_unit_record typical_unit() {
  talven::land_unit_record r;
  r.cohesion_min = 0;
  r.cohesion_max = 5;
  r.friction_min = 28;
  r.friction_max = 36;
  r.ru_min = 0;
  r.ru_max = 0.4;
  r.depth_min = 0.5;
  r.depth_max = 1.5;
  r.unit_weight_min = 17;
  r.unit_weight_max = 19;
  r.slope_min = 0.3;
  r.slope_max = 1.1;
  r.alpha = 2;
  r.beta = 3;
  return r;
}

// One land unit of 100000 samples per iteration; generator 1 or 2.
void BM_LandUnit(benchmark::State& state) {
  const talven::Generator generator = *talven::generator_from_number(state.range(0));
  talven::UniformSource source(5489);
  talven::land_unit_record r = typical_unit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(talven::simulate_land_unit(100000, r, generator, source));
  }
  state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_LandUnit)->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

// One pixel of 10000 samples per iteration (5 uniform values per sample).
void BM_Pixel(benchmark::State& state) {
  talven::UniformSource source(5489);
  const talven::land_unit_record r = typical_unit();
  for (auto _ : state) {
    benchmark::DoNotOptimize(talven::simulate_pixel(r, 0.7, 10000, source));
  }
  state.SetItemsProcessed(state.iterations() * 10000);
}
BENCHMARK(BM_Pixel)->Unit(benchmark::kMicrosecond);

// The uniform values alone: std::mt19937 draws turned into doubles, count
// per iteration given by the argument (items are the draws).
void BM_Mt19937(benchmark::State& state) {
  std::mt19937 engine(5489);
  const auto count = state.range(0);
  for (auto _ : state) {
    double sum = 0.0;
    for (std::int64_t i = 0; i < count; ++i) {
      sum += static_cast<double>(static_cast<std::uint32_t>(engine())) * 0x1p-32;
    }
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(state.iterations() * count);
}
// 50000 = the values of 10000 level-III samples; 600000 = 100000 samples
// at generator 2 (six values each).
BENCHMARK(BM_Mt19937)->Arg(50000)->Arg(600000)->Unit(benchmark::kMicrosecond);

// One jump ahead by a new distance each time (no polynomial reused): what a
// worker thread or an MPI process pays once to reach its stream offset.
void BM_Jump(benchmark::State& state) {
  const auto base = static_cast<std::uint64_t>(state.range(0));
  std::uint64_t k = 0;
  for (auto _ : state) {
    talven::Mt19937 engine(5489u);
    engine.jump(base + 997 * ++k);
    benchmark::DoNotOptimize(engine());
  }
}
BENCHMARK(BM_Jump)->Arg(1 << 20)->Arg(123456789)->Arg(int64_t{1} << 44)->Unit(benchmark::kMillisecond);

// One jump ahead by the same distance each time (the polynomial of the
// last jump reused): what a worker pays to reach its next chunk of pixels.
void BM_JumpRepeated(benchmark::State& state) {
  const auto distance = static_cast<std::uint64_t>(state.range(0));
  talven::Mt19937 engine(5489u);
  for (auto _ : state) {
    engine.jump(distance);
    benchmark::DoNotOptimize(engine());
  }
}
BENCHMARK(BM_JumpRepeated)->Arg(std::int64_t{16848} * 1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
