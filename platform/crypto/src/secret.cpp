#include <sodium.h>
#include <sys/mman.h>

#include <cstdint>
#include <cstdlib>
#include <new>
#include <vl/crypto/secret.hpp>
#include <vl/huge_pages.hpp>

#include "sodium_init.hpp"

namespace vl::crypto {

namespace internal {

void ensure_sodium() noexcept {
  // A function-local static is initialised exactly once, even under concurrent first calls.
  static const bool ready = sodium_init() >= 0;
  if (!ready) std::abort();
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;
// From this size on a block is mapped on its own: below it, the heap serves it better.
constexpr std::size_t kMappedFrom = std::size_t{4} << 20;

std::size_t mapped_length(std::size_t bytes) { return (bytes + kHugePage - 1) & ~(kHugePage - 1); }

}  // namespace

void* allocate_secret(std::size_t bytes) {
  if (bytes < kMappedFrom) return ::operator new(bytes);
  const std::size_t length = mapped_length(bytes);
  // One huge page more than needed, so that an aligned run of the length lies inside; the
  // rest is given back at once.
  void* raw =
      mmap(nullptr, length + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (raw == MAP_FAILED) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw);
  const std::uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
  if (aligned > start) munmap(raw, aligned - start);
  const std::uintptr_t end = start + length + kHugePage;
  if (end > aligned + length)
    munmap(reinterpret_cast<void*>(aligned + length), end - aligned - length);
  void* p = reinterpret_cast<void*>(aligned);
  // Where huge pages are not offered, the block stays in small pages.
  vl::advise_huge_pages(p, length);
  return p;
}

void free_secret(void* p, std::size_t bytes) noexcept {
  if (p == nullptr) return;
  if (bytes < kMappedFrom) {
    ::operator delete(p);
    return;
  }
  munmap(p, mapped_length(bytes));
}

}  // namespace internal

void wipe(void* p, std::size_t n) noexcept {
  if (p != nullptr && n != 0) sodium_memzero(p, n);
}

bool constant_time_equal(ByteView a, ByteView b) noexcept {
  // Lengths are public; only the contents are compared in constant time.
  if (a.size() != b.size()) return false;
  if (a.empty()) return true;
  return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool is_all_zero(ByteView b) noexcept { return sodium_is_zero(b.data(), b.size()) == 1; }

}  // namespace vl::crypto
