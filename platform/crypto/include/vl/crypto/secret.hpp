#pragma once
// Secret key material: move-only owners that wipe with sodium_memzero whatever they let go,
// never leaving a secret in spare capacity, plus the wipe and constant-time comparison
// primitives.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <expected>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>
#include <vl/base.hpp>
#include <vl/crypto/error.hpp>

namespace vl::crypto {

// A borrowed view of exactly N bytes (std::array<uint8_t, N> and Secret<N>::view() convert).
template <std::size_t N>
using FixedView = std::span<const std::uint8_t, N>;

// Overwrites n bytes at p with zeros in a way the compiler cannot elide (sodium_memzero).
void wipe(void* p, std::size_t n) noexcept;
// Overwrites every byte of b with zeros (sodium_memzero).
inline void wipe(std::span<std::uint8_t> b) noexcept { wipe(b.data(), b.size()); }

// Returns true when a and b have the same length and the same bytes; the time taken depends
// only on the lengths (sodium_memcmp), never on where the bytes differ.
[[nodiscard]] bool constant_time_equal(ByteView a, ByteView b) noexcept;

// Returns true when every byte of b is zero, in time that depends only on b's length.
[[nodiscard]] bool is_all_zero(ByteView b) noexcept;

namespace internal {
// Storage for secret blocks. A large block (a whole account's text) is mapped on its own in
// huge pages where the system offers them, so that filling it takes a fault per two megabytes
// rather than one per page, and it goes back to the system once wiped and freed.
[[nodiscard]] void* allocate_secret(std::size_t bytes);
void free_secret(void* p, std::size_t bytes) noexcept;
}  // namespace internal

// An allocator that wipes every block it frees (the whole allocation, spare capacity
// included), so that containers growing or shrinking never leave secret copies behind.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(internal::allocate_secret(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    wipe(p, n * sizeof(T));
    internal::free_secret(p, n * sizeof(T));
  }
  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// A vector of bytes whose storage is wiped whenever it is released.
using WipingVector = std::vector<std::uint8_t, WipingAllocator<std::uint8_t>>;

// The secret blocks' allocator without the wipe, leaving elements made without a value as
// they are: for SecretBytes, which wipes what it held itself (only the bytes it held, so that
// room reserved but never written is never touched), and whose storage is written over at once
// (zeroing megabytes first would cost as much as writing them).
template <class T>
struct OverwriteAllocator {
  using value_type = T;
  OverwriteAllocator() noexcept = default;
  template <class U>
  OverwriteAllocator(const OverwriteAllocator<U>&) noexcept {}
  [[nodiscard]] T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(internal::allocate_secret(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept { internal::free_secret(p, n * sizeof(T)); }
  template <class U>
  void construct(U* p) noexcept {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
  template <class U>
  bool operator==(const OverwriteAllocator<U>&) const noexcept {
    return true;
  }
};

// Exactly N secret bytes, zero when default-constructed. Move-only: moving copies the bytes
// and wipes the source; the destructor wipes. Copy explicitly with clone().
template <std::size_t N>
class Secret {
 public:
  static constexpr std::size_t kSize = N;

  // N zero bytes.
  Secret() noexcept : bytes_{} {}
  // A copy of the N bytes of b.
  explicit Secret(FixedView<N> b) noexcept {
    for (std::size_t i = 0; i < N; ++i) bytes_[i] = b[i];
  }
  // Returns a copy of b, or InvalidLength unless b has exactly N bytes.
  [[nodiscard]] static std::expected<Secret, Error> from(ByteView b) {
    if (b.size() != N) return std::unexpected(Error::InvalidLength);
    return Secret(FixedView<N>(b.data(), N));
  }
  // Returns a copy of b; throws vl::Fault unless b has exactly N bytes (for sizes the caller
  // has already fixed, such as a slice of a derivation's output).
  [[nodiscard]] static Secret from_exact(ByteView b) {
    expect_or_fault(b.size() == N, "secret of the wrong size");
    return Secret(FixedView<N>(b.data(), N));
  }

  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  Secret(Secret&& o) noexcept : bytes_(o.bytes_) { o.clear(); }
  Secret& operator=(Secret&& o) noexcept {
    if (this != &o) {
      bytes_ = o.bytes_;
      o.clear();
    }
    return *this;
  }
  ~Secret() { clear(); }

  // Returns an independent copy (the one way to duplicate a secret).
  [[nodiscard]] Secret clone() const noexcept { return Secret(view()); }
  // Overwrites the bytes with zeros now; the object stays usable.
  void clear() noexcept { wipe(bytes_.data(), N); }

  [[nodiscard]] static constexpr std::size_t size() noexcept { return N; }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] FixedView<N> view() const noexcept { return FixedView<N>(bytes_); }
  [[nodiscard]] std::span<std::uint8_t, N> mutable_view() noexcept {
    return std::span<std::uint8_t, N>(bytes_);
  }
  [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

 private:
  std::array<std::uint8_t, N> bytes_;
};

// Secret bytes of any length. Move-only (the source is left empty); its storage is wiped
// whenever it is freed or reallocated. Spare capacity holds nothing: every byte given up
// (shortened, cleared, moved out of on growth) is wiped at once, so a release wipes only the
// bytes held, and room reserved but never written is never touched. Copy explicitly with
// clone().
class SecretBytes {
 public:
  SecretBytes() noexcept = default;
  // n zero bytes.
  explicit SecretBytes(std::size_t n) : bytes_(n, 0) {}
  // A copy of b.
  explicit SecretBytes(ByteView b) : bytes_(b.size()) { copy_in(0, b); }
  // n bytes that the caller writes over before anything reads them (not zeroed first).
  [[nodiscard]] static SecretBytes for_overwrite(std::size_t n) {
    SecretBytes s;
    s.bytes_ = Storage(n);
    return s;
  }

  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  SecretBytes(SecretBytes&& o) noexcept = default;  // takes the storage; o is left empty
  SecretBytes& operator=(SecretBytes&& o) noexcept {
    if (this != &o) {
      wipe_held();
      bytes_ = std::move(o.bytes_);
      o.bytes_.clear();
    }
    return *this;
  }
  ~SecretBytes() { wipe_held(); }

  // Returns an independent copy.
  [[nodiscard]] SecretBytes clone() const { return SecretBytes(view()); }
  // Wipes the bytes and leaves the value empty, keeping the allocation for reuse.
  void clear() noexcept {
    wipe_held();
    bytes_.clear();
  }
  // Changes the length; new bytes are zero, dropped bytes are wiped.
  void resize(std::size_t n) {
    if (n < bytes_.size()) wipe(bytes_.data() + n, bytes_.size() - n);
    if (n > bytes_.capacity()) grow(std::max(n, 2 * bytes_.capacity()));
    bytes_.resize(n, 0);
  }
  // Appends b (any reallocation wipes the old storage). b may lie inside this value.
  void append(ByteView b) {
    if (b.empty()) return;
    const std::size_t at = bytes_.size();
    const std::uint8_t* base = bytes_.data();
    const bool inside = base != nullptr && b.data() >= base && b.data() < base + at;
    const auto from = inside ? static_cast<std::size_t>(b.data() - base) : 0;
    if (at + b.size() > bytes_.capacity()) grow(std::max(at + b.size(), 2 * bytes_.capacity()));
    bytes_.resize(at + b.size());
    if (inside)
      std::memmove(bytes_.data() + at, bytes_.data() + from, b.size());
    else
      copy_in(at, b);
  }
  // Reserves capacity for n bytes.
  void reserve(std::size_t n) { grow(n); }

  [[nodiscard]] std::size_t size() const noexcept { return bytes_.size(); }
  [[nodiscard]] std::size_t capacity() const noexcept { return bytes_.capacity(); }
  [[nodiscard]] bool empty() const noexcept { return bytes_.empty(); }
  [[nodiscard]] std::uint8_t* data() noexcept { return bytes_.data(); }
  [[nodiscard]] const std::uint8_t* data() const noexcept { return bytes_.data(); }
  [[nodiscard]] ByteView view() const noexcept { return ByteView(bytes_.data(), bytes_.size()); }
  [[nodiscard]] std::span<std::uint8_t> mutable_view() noexcept {
    return std::span<std::uint8_t>(bytes_.data(), bytes_.size());
  }
  [[nodiscard]] std::uint8_t& operator[](std::size_t i) noexcept { return bytes_[i]; }
  [[nodiscard]] const std::uint8_t& operator[](std::size_t i) const noexcept { return bytes_[i]; }

 private:
  // Elements made without a value are left as they are, so growing and then copying in
  // touches each byte once; the allocator's element-wise construct would copy a byte at a
  // time, which for a file of megabytes costs more than reading it. Growth therefore goes
  // through grow(), never the vector's own reallocation.
  using Storage = std::vector<std::uint8_t, OverwriteAllocator<std::uint8_t>>;
  void wipe_held() noexcept { wipe(bytes_.data(), bytes_.size()); }
  void copy_in(std::size_t at, ByteView b) noexcept {
    if (!b.empty()) std::memcpy(bytes_.data() + at, b.data(), b.size());
  }
  // Moves the bytes into an allocation of at least n: one copy of the whole run, where the
  // vector's own reallocation would construct each byte anew through the allocator.
  void grow(std::size_t n) {
    if (n <= bytes_.capacity()) return;
    Storage fresh;
    fresh.reserve(n);
    fresh.resize(bytes_.size());
    if (!bytes_.empty()) std::memcpy(fresh.data(), bytes_.data(), bytes_.size());
    wipe_held();
    bytes_.swap(fresh);
  }
  Storage bytes_;
};

}  // namespace vl::crypto
