// The engine's uniform random source.
#pragma once

#include <cstdint>

#include "engine/mt19937.h"

namespace talven {

//! The MT19937 stream every Monte Carlo draw comes from: the outputs of
//! std::mt19937 with the same seed. An object, passed explicitly to the
//! models, so runs and tests stay independent and workers can each hold one
//! positioned at their own offset of the same stream.
class UniformSource {
 public:
  //! The generator's standard default seed.
  static constexpr std::uint32_t default_seed = 5489u;

  explicit UniformSource(std::uint32_t seed = default_seed) : engine_(seed) {}

  void seed(std::uint32_t seed) { engine_.seed(seed); }

  //! The next tempered 32-bit output.
  std::uint32_t next_u32() { return engine_(); }

  //! k x 2^-32 for the next output k: in [0, 1), granularity 2^-32.
  double random_uniform() { return static_cast<double>(next_u32()) * 0x1p-32; }

  //! Advances the stream by n values, as n calls of next_u32() would, in
  //! time logarithmic in n for large n (jump-ahead).
  void skip(std::uint64_t n) { engine_.jump(n); }

  //! Same stream from here on.
  friend bool operator==(const UniformSource& a, const UniformSource& b) {
    return a.engine_ == b.engine_;
  }

 private:
  Mt19937 engine_;
};

}  // namespace talven
