#pragma once
// The fast readers of long arrays of bytes, one per processor width; the parser picks one and
// goes on with its careful reader wherever a run stops.

#include <cstddef>
#include <cstdint>

namespace vl::json::detail {

// Which block reader takes the bulk of long arrays of bytes: the widest this processor runs, the
// 32-character one where the processor runs it, or the narrowest, which every x86-64 processor
// runs (for tests that hold each to the others; no program narrows it).
enum class ByteRunWidth : std::uint8_t { widest, avx2, narrowest };
void set_byte_run_width(ByteRunWidth width) noexcept;

#if defined(__SSE2__)

// Reading the bulk of a long array of bytes: elements of digits between commas, read in blocks
// at fixed places, so that no block waits on where the elements of the one before it end. Each
// element is kept in the block that holds its comma, its digits read from the characters before
// the comma wherever they lie. The first block with anything else (white space, the closing
// bracket, an element that is not a plain byte) ends the run, and `next` is the first element
// not kept, from which the careful reader goes on and alone decides what is refused. A run also
// ends when fewer than kRunSlack places are left in `out`, which it may write beyond what it
// keeps.
struct ByteRun {
  std::size_t at;             // the next block
  std::size_t next;           // the first element not kept
  std::uint64_t prev_digits;  // masks of the block before `at`: none before the first
  std::uint64_t prev_zeros;
};
inline constexpr std::size_t kRunSlack = 64;
using ByteRunReader = std::size_t (*)(const char* p, std::size_t n, ByteRun& run, std::uint8_t* out,
                                      std::size_t room);

// The widest reader this processor runs (narrowed by set_byte_run_width, for tests).
ByteRunReader byte_run_reader() noexcept;

#endif

}  // namespace vl::json::detail
