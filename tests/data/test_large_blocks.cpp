#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include <gtest/gtest.h>

namespace {

constexpr std::uintptr_t huge_page = std::uintptr_t{2} << 20;

// The programs' own operator new, which builds with AddressSanitizer leave
// out (its operator new takes the place).
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(LargeBlocks, GridsStartOnHugePagesAndSmallBlocksAreMallocs) {
  // A grid of 16 M one-byte cells, and of 2 M doubles: both on 2 MiB.
  std::vector<std::uint8_t> bytes(std::size_t{16} << 20, 7);
  std::vector<double> values(std::size_t{2} << 20, 1.5);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(bytes.data()) % huge_page, 0u);
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(values.data()) % huge_page, 0u);
  EXPECT_EQ(bytes.back(), 7);
  EXPECT_EQ(values.back(), 1.5);
  // Many blocks just under the threshold are not rounded to 2 MiB each
  // (they would take 64 MiB if they were).
  std::vector<std::unique_ptr<char[]>> small;
  std::size_t aligned = 0;
  for (int i = 0; i < 32; ++i) {
    small.emplace_back(new char[(std::size_t{8} << 20) - 4096]);
    aligned += reinterpret_cast<std::uintptr_t>(small.back().get()) % huge_page == 0 ? 1 : 0;
  }
  EXPECT_LT(aligned, 32u);
}

TEST(LargeBlocks, SizesNoMemoryHoldsFailAsTheyShould) {
  // volatile: the compiler would refuse the constant it can see.
  volatile std::size_t huge = std::numeric_limits<std::size_t>::max() - 1024;
  const std::size_t absurd = huge;
  EXPECT_EQ(::operator new(absurd, std::nothrow), nullptr);
  EXPECT_THROW((void)::operator new(absurd), std::bad_alloc);
  EXPECT_THROW((void)::operator new[](absurd / 2), std::bad_alloc);
  // Zero bytes is a block of its own, freed as any other.
  void* none = ::operator new(0);
  EXPECT_NE(none, nullptr);
  ::operator delete(none);
}
#endif

}  // namespace
