// MT19937 with block-wise generation and jump-ahead.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace talven {

//! The 32-bit Mersenne Twister MT19937: the reference initialisation from a
//! 32-bit seed, state refill and tempering, so its outputs are exactly those
//! of std::mt19937 with the same seed. The state is refilled 624 words at a
//! time and tempered as a block, which is what makes it fast.
//!
//! jump(n) moves the stream forward by n outputs in far less time than n
//! draws, by the polynomial method for F2-linear generators (Haramoto,
//! Matsumoto, Nishimura, Panneton and L'Ecuyer, 2008): the state after n steps
//! is p(T) applied to the state, with p = x^n modulo the characteristic
//! polynomial of the transition T.
class Mt19937 {
 public:
  static constexpr int n = 624;
  static constexpr int m = 397;

  explicit Mt19937(std::uint32_t seed = 5489u) { this->seed(seed); }

  void seed(std::uint32_t seed);

  //! The next tempered output.
  std::uint32_t operator()() {
    if (index_ >= n) refill();
    return out_[index_++];
  }

  //! Advances by count outputs: the same as count calls of operator(),
  //! without producing them. Large jumps use the polynomial method.
  void jump(std::uint64_t count);

  //! Advances by count outputs one by one (a block at a time); the reference
  //! for jump().
  void discard(std::uint64_t count);

  friend bool operator==(const Mt19937& a, const Mt19937& b);

 private:
  void refill();
  void jump_blocks(std::uint64_t blocks);

  std::array<std::uint32_t, n> state_{};  // untempered words
  std::array<std::uint32_t, n> out_{};    // tempered words of the block
  int index_ = n;                         // next output in out_
};

//! The characteristic polynomial of MT19937's transition (degree 19937, bit
//! i of the words the coefficient of x^i) that jumps use: from the built-in
//! table, or with recompute found again from the generator's outputs.
std::vector<std::uint64_t> mt19937_characteristic_polynomial(bool recompute);

}  // namespace talven
