#pragma once
// Asks the system to back a large buffer with huge pages before it is filled.

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>

namespace vl {

// Filling a buffer of a hundred megabytes in small pages costs tens of thousands of page
// faults, which under virtualisation outweigh the copy itself. This marks the whole 2 MiB
// pages that lie inside [p, p + n) for huge pages (only those: a page partly outside belongs
// to other memory too). Nothing is changed where the system does not offer them, and the
// buffer is used as before either way. Buffers under 4 MiB are left alone: they mostly live
// in the heap among other blocks.
inline void advise_huge_pages(void* p, std::size_t n) noexcept {
  constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
  if (n < (std::size_t{4} << 20)) return;
  const auto start = reinterpret_cast<std::uintptr_t>(p);
  const std::uintptr_t first = (start + kHuge - 1) & ~(kHuge - 1);
  const std::uintptr_t last = (start + n) & ~(kHuge - 1);
  if (p == nullptr || last <= first) return;
  (void)madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
}

}  // namespace vl
