// The engine's uniform random source.
#pragma once

#include <cstdint>
#include <random>

namespace talven {

//! The MT19937 stream every Monte Carlo draw comes from. An object, passed
//! explicitly to the models, so runs and tests stay independent.
class UniformSource {
 public:
  //! The generator's standard default seed.
  static constexpr std::uint32_t default_seed = 5489u;

  explicit UniformSource(std::uint32_t seed = default_seed) : engine_(seed) {}

  void seed(std::uint32_t seed) { engine_.seed(seed); }

  //! The next tempered 32-bit output.
  std::uint32_t next_u32() { return static_cast<std::uint32_t>(engine_()); }

  //! k x 2^-32 for the next output k: in [0, 1), granularity 2^-32.
  double random_uniform() { return static_cast<double>(next_u32()) * 0x1p-32; }

  //! Advances the stream by n values, as n calls of next_u32() would.
  void skip(std::uint64_t n) { engine_.discard(n); }

  std::mt19937& engine() { return engine_; }

 private:
  std::mt19937 engine_;
};

}  // namespace talven
