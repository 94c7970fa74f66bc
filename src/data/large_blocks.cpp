// The programs' operator new: blocks of 8 MiB and more (the grids of a
// terrain model or a band of cells) are aligned on 2 MiB and marked for
// transparent huge pages. A model of 16 M cells touches half a gigabyte;
// in 4 KiB pages that is some 130 000 page faults, and the flood's and the
// accumulation's scattered reads miss the TLB on nearly every step. Linux
// gives huge pages to such blocks only when asked (madvise) on most
// systems. Smaller blocks are malloc's as before; every block is freed by
// free(), as the library's operator delete does.
//
// Linked into the executables only (not into a library), and left out of
// builds with AddressSanitizer, whose own operator new checks new/delete
// pairs.
#include <cstddef>
#include <cstdlib>
#include <new>

#include <sys/mman.h>

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

constexpr std::size_t huge_page = std::size_t{2} << 20;
constexpr std::size_t large_block = std::size_t{8} << 20;

void* allocate(std::size_t size) noexcept {
  if (size < large_block) return std::malloc(size == 0 ? 1 : size);
  if (size > static_cast<std::size_t>(-1) - huge_page) return nullptr;
  const std::size_t rounded = (size + huge_page - 1) / huge_page * huge_page;
  void* block = std::aligned_alloc(huge_page, rounded);
  // A hint: where the kernel has no huge pages to give, the block is
  // served in small pages as any other.
  if (block != nullptr) (void)madvise(block, rounded, MADV_HUGEPAGE);
  return block;
}

}  // namespace

void* operator new(std::size_t size) {
  for (;;) {
    if (void* block = allocate(size)) return block;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* operator new[](std::size_t size) { return ::operator new(size); }

void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return ::operator new(size);
  } catch (...) {
    return nullptr;
  }
}

void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return ::operator new(size, std::nothrow);
}

void operator delete(void* block) noexcept { std::free(block); }
void operator delete[](void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
void operator delete[](void* block, std::size_t) noexcept { std::free(block); }
void operator delete(void* block, const std::nothrow_t&) noexcept { std::free(block); }
void operator delete[](void* block, const std::nothrow_t&) noexcept { std::free(block); }

#endif
