#include "engine/mt19937.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <vector>

namespace talven {

namespace {

constexpr std::uint32_t matrix_a = 0x9908b0dfu;
constexpr std::uint32_t upper_mask = 0x80000000u;
constexpr std::uint32_t lower_mask = 0x7fffffffu;
constexpr int degree = 19937;

inline std::uint32_t twist(std::uint32_t a, std::uint32_t b) {
  const std::uint32_t y = (a & upper_mask) | (b & lower_mask);
  return (y >> 1) ^ ((y & 1u) ? matrix_a : 0u);
}

inline std::uint32_t temper(std::uint32_t y) {
  y ^= y >> 11;
  y ^= (y << 7) & 0x9d2c5680u;
  y ^= (y << 15) & 0xefc60000u;
  y ^= y >> 18;
  return y;
}

// Polynomials over F2 as bit vectors, bit i = coefficient of x^i.
using Poly = std::vector<std::uint64_t>;

inline bool bit(const Poly& p, std::size_t i) { return (p[i >> 6] >> (i & 63)) & 1u; }
inline void flip(Poly& p, std::size_t i) { p[i >> 6] ^= std::uint64_t{1} << (i & 63); }

// The characteristic polynomial of the one-word transition, found by
// Berlekamp-Massey from the lowest bit of 2 x 19937 outputs. It has degree
// 19937.
Poly berlekamp_massey_polynomial() {
  {
    const std::size_t length = 2 * degree;
    // The sequence is kept reversed and packed, so that the discrepancy
    // sum_{j=0..l} c_j s[i-j] is a word-wise AND and a parity.
    const std::size_t words = (length + 63) / 64 + 2;
    Poly rev(words, 0);
    {
      Mt19937 g(5489u);
      for (std::size_t i = 0; i < length; ++i) {
        if (g() & 1u) flip(rev, length - 1 - i);
      }
    }
    Poly c(words, 0), b(words, 0), t;
    c[0] = b[0] = 1;
    std::size_t l = 0;
    std::size_t shift = 1;
    auto add_shifted = [](Poly& target, const Poly& source, std::size_t by) {
      const std::size_t word = by >> 6;
      const unsigned off = by & 63;
      for (std::size_t k = 0; k + word < target.size(); ++k) {
        std::uint64_t v = source[k] << off;
        if (off != 0 && k > 0) v |= source[k - 1] >> (64 - off);
        target[k + word] ^= v;
      }
    };
    for (std::size_t i = 0; i < length; ++i) {
      // s[i - j] is bit (length - 1 - i + j) of rev
      const std::size_t base = length - 1 - i;
      const std::size_t bw = base >> 6;
      const unsigned off = base & 63;
      std::uint64_t acc = 0;
      const std::size_t cw = (l >> 6) + 1;
      for (std::size_t k = 0; k < cw && bw + k < words; ++k) {
        std::uint64_t v = rev[bw + k] >> off;
        if (off != 0 && bw + k + 1 < words) v |= rev[bw + k + 1] << (64 - off);
        acc ^= c[k] & v;
      }
      // only coefficients 0..l count; c has none above l
      const unsigned d = static_cast<unsigned>(__builtin_parityll(acc));
      if (d == 0) {
        ++shift;
        continue;
      }
      if (2 * l <= i) {
        t = c;
        add_shifted(c, b, shift);
        l = i + 1 - l;
        b = t;
        shift = 1;
      } else {
        add_shifted(c, b, shift);
        ++shift;
      }
    }
    // c is the connection polynomial (c_0 = 1); the characteristic
    // polynomial is its reciprocal: phi(x) = x^l c(1/x).
    Poly phi((degree + 64) / 64, 0);
    for (std::size_t j = 0; j <= l; ++j) {
      if (bit(c, j)) flip(phi, l - j);
    }
    return phi;
  }
}

#include "engine/mt19937_polynomial.inc"

// The characteristic polynomial, from the table (the same bits as
// berlekamp_massey_polynomial(), which a test checks, without its tens of
// milliseconds at the first jump of every process).
const Poly& characteristic_polynomial() {
  static const Poly poly(std::begin(characteristic_polynomial_words),
                         std::end(characteristic_polynomial_words));
  return poly;
}

// The terms of phi below x^degree, and how many top bits of a square can be
// reduced at once: x^(degree + b) = x^b (phi - x^degree) lands below the
// bits being reduced when b is less than degree minus the highest term.
struct Reduction {
  std::vector<std::size_t> terms;
  int width = 1;
};

const Reduction& reduction_of(const Poly& phi) {
  static const Reduction r = [&phi] {
    Reduction out;
    for (std::size_t j = 0; j < static_cast<std::size_t>(degree); ++j) {
      if (bit(phi, j)) out.terms.push_back(j);
    }
    const std::size_t top = out.terms.empty() ? 0 : out.terms.back();
    out.width = static_cast<int>(std::min<std::size_t>(64, static_cast<std::size_t>(degree) - top));
    return out;
  }();
  return r;
}

// width (1..64) bits of p from bit at.
inline std::uint64_t bits_at(const Poly& p, std::size_t at, int width) {
  const std::size_t word = at >> 6;
  const unsigned off = at & 63;
  std::uint64_t v = p[word] >> off;
  if (off != 0 && off + static_cast<unsigned>(width) > 64) v |= p[word + 1] << (64 - off);
  return width == 64 ? v : v & ((std::uint64_t{1} << width) - 1);
}

// p ^= v x^at, v of width bits.
inline void add_bits(Poly& p, std::size_t at, std::uint64_t v, int width) {
  const std::size_t word = at >> 6;
  const unsigned off = at & 63;
  p[word] ^= v << off;
  if (off != 0 && off + static_cast<unsigned>(width) > 64) p[word + 1] ^= v >> (64 - off);
}

// a = a^2 mod phi (deg a < degree).
void square_mod(Poly& a, const Poly& phi) {
  const std::size_t words = phi.size();
  Poly sq(2 * words, 0);
  for (std::size_t k = 0; k < words; ++k) {
    std::uint64_t w = a[k];
    for (int half = 0; half < 2; ++half) {
      std::uint64_t x = (w >> (32 * half)) & 0xffffffffu;
      x = (x | (x << 16)) & 0x0000ffff0000ffffull;
      x = (x | (x << 8)) & 0x00ff00ff00ff00ffull;
      x = (x | (x << 4)) & 0x0f0f0f0f0f0f0f0full;
      x = (x | (x << 2)) & 0x3333333333333333ull;
      x = (x | (x << 1)) & 0x5555555555555555ull;
      sq[2 * k + half] = x;
    }
  }
  // Reduce from the top, width bits at a time: the bits x^(lo..lo+width-1)
  // are cleared and added back as their multiples of the lower terms of phi,
  // all of which land below lo.
  const Reduction& r = reduction_of(phi);
  const auto d = static_cast<std::size_t>(degree);
  std::size_t hi = 2 * d - 1;  // one past the highest bit a square can have
  while (hi > d) {
    const int width = static_cast<int>(std::min<std::size_t>(static_cast<std::size_t>(r.width), hi - d));
    const std::size_t lo = hi - static_cast<std::size_t>(width);
    const std::uint64_t v = bits_at(sq, lo, width);
    if (v != 0) {
      add_bits(sq, lo, v, width);
      for (const std::size_t t : r.terms) add_bits(sq, lo - d + t, v, width);
    }
    hi = lo;
  }
  std::copy(sq.begin(), sq.begin() + static_cast<std::ptrdiff_t>(words), a.begin());
}

// a = a * x mod phi.
void times_x_mod(Poly& a, const Poly& phi) {
  std::uint64_t carry = 0;
  for (auto& w : a) {
    const std::uint64_t next = w >> 63;
    w = (w << 1) | carry;
    carry = next;
  }
  if (bit(a, degree)) {
    for (std::size_t k = 0; k < a.size(); ++k) a[k] ^= phi[k];
  }
}

// x^e mod phi.
Poly power_of_x(std::uint64_t e, const Poly& phi) {
  Poly r(phi.size(), 0);
  r[0] = 1;
  for (int b = 63; b >= 0; --b) {
    square_mod(r, phi);
    if ((e >> b) & 1u) times_x_mod(r, phi);
  }
  return r;
}

// The untempered word window x_c .. x_c+623 of the stream, stepped one word
// at a time: the form in which jumping is done.
struct Window {
  std::array<std::uint32_t, Mt19937::n> w{};
  int start = 0;

  void step() {
    constexpr int nn = Mt19937::n;
    const int i1 = start + 1 == nn ? 0 : start + 1;
    const int im = start + Mt19937::m >= nn ? start + Mt19937::m - nn : start + Mt19937::m;
    w[start] = w[im] ^ twist(w[start], w[i1]);
    start = i1;
  }
  void add(const Window& other) {  // other has start 0
    constexpr int nn = Mt19937::n;
    // Plain pointers and counts read once, so that the loops vectorise.
    const auto first = static_cast<std::size_t>(start);
    const std::size_t head = static_cast<std::size_t>(nn) - first;
    std::uint32_t* to = w.data();
    const std::uint32_t* from = other.w.data();
    for (std::size_t j = 0; j < head; ++j) to[first + j] ^= from[j];
    for (std::size_t j = head; j < static_cast<std::size_t>(nn); ++j) to[j - head] ^= from[j];
  }
};

// state = the window state, stepped as the polynomial p says (the window
// times p(x)), by Horner's rule four coefficients at a time: a quarter of
// the steps' additions are table additions of 624 words, which the AVX2
// clone does eight words at once. Integer XORs only: every clone gives the
// same bits. ThreadSanitizer's runtime is not up yet when the dynamic
// loader calls a clone's resolver, so its builds take the default one.
#if defined(__SANITIZE_THREAD__)
#define TALVEN_CLONES
#else
#define TALVEN_CLONES __attribute__((target_clones("avx2", "default")))
#endif
TALVEN_CLONES void apply_polynomial(
    const Poly& p, std::array<std::uint32_t, Mt19937::n>& state) {
  constexpr int width = 4;
  // table[v] = sum over the bits b of v of the window stepped b times.
  std::array<Window, 1 << width> table{};
  Window power;
  power.w = state;
  for (int b = 0; b < width; ++b) {
    Window normal;  // power with start 0, as add() wants
    for (int j = 0; j < Mt19937::n; ++j) normal.w[j] = power.w[(power.start + j) % Mt19937::n];
    for (int v = 1 << b; v < (2 << b); ++v) {
      table[v] = table[v - (1 << b)];
      table[v].add(normal);
    }
    power.step();
  }
  Window r;
  // Bits degree..0 of p, the top group padded with zero bits above.
  const int top = (degree + width) / width * width - 1;
  for (int i = top; i >= 0; i -= width) {
    for (int s = 0; s < width; ++s) r.step();
    unsigned v = 0;
    for (int k = 0; k < width; ++k) {
      v = (v << 1) | static_cast<unsigned>(bit(p, static_cast<std::size_t>(i - k)));
    }
    if (v != 0) r.add(table[v]);
  }
  // Rotate the window so that it starts at slot 0, as a block boundary wants.
  for (int j = 0; j < Mt19937::n; ++j) state[j] = r.w[(r.start + j) % Mt19937::n];
}

}  // namespace

void Mt19937::seed(std::uint32_t seed) {
  state_[0] = seed;
  for (int i = 1; i < n; ++i) {
    state_[i] = 1812433253u * (state_[i - 1] ^ (state_[i - 1] >> 30)) + static_cast<std::uint32_t>(i);
  }
  index_ = n;
}

void Mt19937::refill() {
  std::uint32_t* s = state_.data();
  int k = 0;
  for (; k < n - m; ++k) s[k] = s[k + m] ^ twist(s[k], s[k + 1]);
  for (; k < n - 1; ++k) s[k] = s[k + m - n] ^ twist(s[k], s[k + 1]);
  s[n - 1] = s[m - 1] ^ twist(s[n - 1], s[0]);
  for (int i = 0; i < n; ++i) out_[i] = temper(s[i]);
  index_ = 0;
}

void Mt19937::discard(std::uint64_t count) {
  while (count > 0) {
    if (index_ >= n) refill();
    const auto step = std::min<std::uint64_t>(count, static_cast<std::uint64_t>(n - index_));
    index_ += static_cast<int>(step);
    count -= step;
  }
}

namespace {

// Jump polynomials kept for the process, shared by its threads: a few, the
// newest. Workers taking chunks of equal draws jump by a few distances again
// and again.
struct PreparedJumps {
  std::mutex mutex;
  std::deque<std::pair<std::uint64_t, std::shared_ptr<const Poly>>> polys;
  static constexpr std::size_t capacity = 64;

  std::shared_ptr<const Poly> find(std::uint64_t blocks) {
    std::lock_guard lock(mutex);
    for (const auto& [b, p] : polys) {
      if (b == blocks) return p;
    }
    return nullptr;
  }
  void add(std::uint64_t blocks, std::shared_ptr<const Poly> poly) {
    std::lock_guard lock(mutex);
    for (const auto& entry : polys) {
      if (entry.first == blocks) return;
    }
    polys.emplace_back(blocks, std::move(poly));
    if (polys.size() > capacity) polys.pop_front();
  }
};

PreparedJumps& prepared_jumps() {
  static PreparedJumps jumps;
  return jumps;
}

// Below a few tens of millions of outputs stepping is as fast as jumping.
constexpr std::uint64_t jump_threshold = 1u << 18;

}  // namespace

void Mt19937::jump_blocks(std::uint64_t blocks) {
  // state_ holds the window at a block boundary (index_ == n).
  const Poly& phi = characteristic_polynomial();
  // A thread that jumps by the same distance again reuses the polynomial of
  // its last jump; others may find theirs among those the process kept.
  thread_local std::uint64_t cached_blocks = 0;
  thread_local std::shared_ptr<const Poly> cached;
  if (!cached || cached_blocks != blocks) {
    cached = prepared_jumps().find(blocks);
    if (!cached) {
      cached = std::make_shared<const Poly>(power_of_x(blocks * static_cast<std::uint64_t>(n), phi));
      prepared_jumps().add(blocks, cached);
    }
    cached_blocks = blocks;
  }
  apply_polynomial(*cached, state_);
  index_ = n;
}

void Mt19937::jump(std::uint64_t count) {
  if (count < jump_threshold) {
    discard(count);
    return;
  }
  const auto to_boundary = static_cast<std::uint64_t>(n - index_);
  discard(to_boundary);
  count -= to_boundary;
  jump_blocks(count / n);
  discard(count % n);
}

std::vector<std::uint64_t> mt19937_characteristic_polynomial(bool recompute) {
  return recompute ? berlekamp_massey_polynomial() : characteristic_polynomial();
}

bool operator==(const Mt19937& a, const Mt19937& b) {
  // Compare the streams that follow: the next 2 x 624 outputs determine them.
  Mt19937 x = a;
  Mt19937 y = b;
  for (int i = 0; i < 2 * Mt19937::n; ++i) {
    if (x() != y()) return false;
  }
  return true;
}

}  // namespace talven
