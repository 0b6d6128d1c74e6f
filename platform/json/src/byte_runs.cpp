// The byte-array run readers: SSE2 everywhere on x86-64, AVX2 and AVX-512 where the processor
// has them, chosen once at run time.

#include <atomic>
#include <bit>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__GNUC__) && defined(__x86_64__)
#include <immintrin.h>
#endif
#include <vl/json/json.hpp>

#include "byte_runs.hpp"

namespace vl::json::detail {

#if defined(__SSE2__)

namespace {

// The checks of one block of W characters at b, from its masks (bit k for character b + k) and
// those of the block before: true when every element that ends at one of its commas is a plain
// byte. The digits before a comma are at most three (four digits in a row are refused), a comma
// has a digit before it, and a zero does not start an element of more digits; that last is told
// by the character after the zero, so for the block's last place it waits for the next block.
template <unsigned W>
bool block_is_plain(std::uint64_t dig, std::uint64_t zeros, std::uint64_t commas,
                    std::uint64_t digit_before, std::uint64_t too_big,
                    const ByteRun& run) noexcept {
  const std::uint64_t all = (std::uint64_t{1} << W) - 1u;
  const std::uint64_t d = (dig << W) | run.prev_digits;
  const std::uint64_t z = (zeros << W) | run.prev_zeros;
  const std::uint64_t starts = d & ~(d << 1);
  const std::uint64_t four = d & (d << 1) & (d << 2) & (d << 3);
  const std::uint64_t leading_zero = z & starts & (d >> 1);
  const std::uint64_t bad = (commas & ~digit_before) | (commas & too_big) | (four >> W) |
                            ((leading_zero >> (W - 1)) & all);
  return bad == 0;
}

// The SSE2 reader, 16 characters a block.
std::size_t read_byte_run_sse2(const char* p, std::size_t n, ByteRun& run, std::uint8_t* out,
                               std::size_t room) {
  constexpr std::size_t W = 16;
  const __m128i zero_char = _mm_set1_epi8('0');
  const __m128i nine = _mm_set1_epi8(9);
  const __m128i limit = _mm_set1_epi16(255);
  const __m128i none = _mm_setzero_si128();
  const __m128i ten = _mm_set1_epi16(10);
  const __m128i hundred = _mm_set1_epi16(100);
  const auto digits_from = [&](const char* at, __m128i& mask) {
    const __m128i rel =
        _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(at)), zero_char);
    mask = _mm_cmpeq_epi8(_mm_min_epu8(rel, nine), rel);
    return _mm_and_si128(rel, mask);
  };
  std::size_t count = 0;
  std::size_t b = run.at;
  while (n - b >= 2 * W && room - count >= kRunSlack) {
    const __m128i block = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + b));
    const __m128i rel = _mm_sub_epi8(block, zero_char);
    const auto dig =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_min_epu8(rel, nine), rel)));
    const auto commas =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, _mm_set1_epi8(','))));
    if ((dig | commas) != 0xFFFFu) break;
    const auto zeros =
        static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(block, zero_char)));
    // Before every place k: the digit at k - 1, and those at k - 2 and k - 3 while the digits
    // are unbroken; at a comma that is the value of the element it ends.
    __m128i m1;
    __m128i m2;
    __m128i m3;
    const __m128i d1 = digits_from(p + b - 1, m1);
    const __m128i d2 = _mm_and_si128(digits_from(p + b - 2, m2), m1);
    const __m128i d3 = _mm_and_si128(digits_from(p + b - 3, m3), _mm_and_si128(m2, m1));
    const __m128i lo =
        _mm_add_epi16(_mm_add_epi16(_mm_unpacklo_epi8(d1, none),
                                    _mm_mullo_epi16(_mm_unpacklo_epi8(d2, none), ten)),
                      _mm_mullo_epi16(_mm_unpacklo_epi8(d3, none), hundred));
    const __m128i hi =
        _mm_add_epi16(_mm_add_epi16(_mm_unpackhi_epi8(d1, none),
                                    _mm_mullo_epi16(_mm_unpackhi_epi8(d2, none), ten)),
                      _mm_mullo_epi16(_mm_unpackhi_epi8(d3, none), hundred));
    const auto too_big = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_packs_epi16(_mm_cmpgt_epi16(lo, limit), _mm_cmpgt_epi16(hi, limit))));
    const auto digit_before = static_cast<std::uint32_t>(_mm_movemask_epi8(m1));
    if (!block_is_plain<W>(dig, zeros, commas, digit_before, too_big, run)) break;
    // Place 16 reads as 0 and stands for "no more commas". A block holds at most eight commas
    // (each after a digit): eight values are always written and as many kept as there are
    // commas, so that their number never decides a branch.
    alignas(16) std::uint8_t value_at[2 * W] = {};
    _mm_store_si128(reinterpret_cast<__m128i*>(value_at), _mm_packus_epi16(lo, hi));
    std::uint8_t* to = out + count;
    std::uint32_t rest = commas | (1u << W);
    for (unsigned k = 0; k < W / 2; ++k) {
      to[k] = value_at[std::countr_zero(rest)];
      rest &= rest - 1u;
      rest |= 1u << W;
    }
    count += static_cast<std::size_t>(std::popcount(commas));
    if (commas != 0) run.next = b + static_cast<std::size_t>(std::bit_width(commas));
    run.prev_digits = dig;
    run.prev_zeros = zeros;
    b += W;
  }
  run.at = b;
  return count;
}

#if defined(__GNUC__) && defined(__x86_64__)
#define VL_JSON_WIDE_BYTE_RUN 1

// For each set of places among eight (a bit each), the indices of those places in order, a
// byte each, the rest zero: what a byte shuffle takes to pack the kept values together.
struct PackTable {
  std::uint64_t at[256];
  constexpr PackTable() : at{} {
    for (unsigned m = 0; m < 256; ++m) {
      std::uint64_t v = 0;
      unsigned k = 0;
      for (unsigned bit = 0; bit < 8; ++bit) {
        if ((m >> bit) & 1u) v |= std::uint64_t{bit} << (8 * k++);
      }
      at[m] = v;
    }
  }
};
constexpr PackTable kPack;

// The same, 32 characters a block, on processors that have AVX2 (asked at run time).
__attribute__((target("avx2,bmi,popcnt"))) std::size_t read_byte_run_avx2(
    const char* p, std::size_t n, ByteRun& run, std::uint8_t* out, std::size_t room) {
  constexpr std::size_t W = 32;
  const __m256i zero_char = _mm256_set1_epi8('0');
  const __m256i nine = _mm256_set1_epi8(9);
  const __m256i limit = _mm256_set1_epi16(255);
  const __m256i none = _mm256_setzero_si256();
  const __m256i ten = _mm256_set1_epi16(10);
  const __m256i hundred = _mm256_set1_epi16(100);
  const __m128i eight = _mm_set1_epi8(8);
  const auto digits_from = [&](const char* at, __m256i& mask) __attribute__((target("avx2"))) {
    const __m256i rel =
        _mm256_sub_epi8(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), zero_char);
    mask = _mm256_cmpeq_epi8(_mm256_min_epu8(rel, nine), rel);
    return _mm256_and_si256(rel, mask);
  };
  std::size_t count = 0;
  std::size_t b = run.at;
  while (n - b >= 2 * W && room - count >= kRunSlack) {
    const __m256i block = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + b));
    const __m256i rel = _mm256_sub_epi8(block, zero_char);
    const auto dig = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_min_epu8(rel, nine), rel)));
    const auto commas = static_cast<std::uint32_t>(
        _mm256_movemask_epi8(_mm256_cmpeq_epi8(block, _mm256_set1_epi8(','))));
    if ((dig | commas) != 0xFFFFFFFFu) break;
    const auto zeros =
        static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(block, zero_char)));
    __m256i m1;
    __m256i m2;
    __m256i m3;
    const __m256i d1 = digits_from(p + b - 1, m1);
    const __m256i d2 = _mm256_and_si256(digits_from(p + b - 2, m2), m1);
    const __m256i d3 = _mm256_and_si256(digits_from(p + b - 3, m3), _mm256_and_si256(m2, m1));
    // Widening and packing both work within each half of the register, so the packed values
    // come out in the characters' order.
    const __m256i lo =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_unpacklo_epi8(d1, none),
                                          _mm256_mullo_epi16(_mm256_unpacklo_epi8(d2, none), ten)),
                         _mm256_mullo_epi16(_mm256_unpacklo_epi8(d3, none), hundred));
    const __m256i hi =
        _mm256_add_epi16(_mm256_add_epi16(_mm256_unpackhi_epi8(d1, none),
                                          _mm256_mullo_epi16(_mm256_unpackhi_epi8(d2, none), ten)),
                         _mm256_mullo_epi16(_mm256_unpackhi_epi8(d3, none), hundred));
    const auto too_big = static_cast<std::uint32_t>(_mm256_movemask_epi8(
        _mm256_packs_epi16(_mm256_cmpgt_epi16(lo, limit), _mm256_cmpgt_epi16(hi, limit))));
    const auto digit_before = static_cast<std::uint32_t>(_mm256_movemask_epi8(m1));
    if (!block_is_plain<W>(dig, zeros, commas, digit_before, too_big, run)) break;
    const __m256i values = _mm256_packus_epi16(lo, hi);
    const __m128i low_half = _mm256_castsi256_si128(values);
    const __m128i high_half = _mm256_extracti128_si256(values, 1);
    // Each eight places are packed by a shuffle and written whole; the next eight start where
    // the kept ones end.
    std::uint8_t* to = out + count;
    for (unsigned part = 0; part < 4; ++part) {
      const unsigned mask = (commas >> (8 * part)) & 0xFFu;
      __m128i order = _mm_cvtsi64_si128(static_cast<long long>(kPack.at[mask]));
      if (part % 2 == 1) order = _mm_add_epi8(order, eight);
      const __m128i packed = _mm_shuffle_epi8(part < 2 ? low_half : high_half, order);
      _mm_storel_epi64(reinterpret_cast<__m128i*>(to), packed);
      to += _mm_popcnt_u32(mask);
    }
    count = static_cast<std::size_t>(to - out);
    if (commas != 0) run.next = b + static_cast<std::size_t>(std::bit_width(commas));
    run.prev_digits = dig;
    run.prev_zeros = zeros;
    b += W;
  }
  run.at = b;
  return count;
}

// Ten and a hundred times a digit, the latter modulo 256, at each of the sixteen places that a
// byte shuffle looks up, for each of the four lanes: an element's value is its digits' sum
// modulo 256, and whether it passes 255 is told from its digits.
struct DigitTimes {
  std::uint8_t tens[64];
  std::uint8_t hundreds[64];
  constexpr DigitTimes() : tens{}, hundreds{} {
    for (unsigned i = 0; i < 64; ++i) {
      const unsigned d = i % 16;
      if (d > 9) continue;
      tens[i] = static_cast<std::uint8_t>(10 * d);
      hundreds[i] = static_cast<std::uint8_t>((100 * d) % 256);
    }
  }
};
constexpr DigitTimes kDigitTimes;

// The same, 64 characters a block, on processors that have AVX-512 with byte compression (asked
// at run time). The block's masks fill 64 bits, so the checks of block_is_plain are made here
// with the bits of the block before carried in at each shift.
__attribute__((target("avx512f,avx512bw,avx512vbmi2,bmi,bmi2,popcnt"))) std::size_t
read_byte_run_avx512(const char* p, std::size_t n, ByteRun& run, std::uint8_t* out,
                     std::size_t room) {
  constexpr std::size_t W = 64;
  const __m512i zero_char = _mm512_set1_epi8('0');
  const __m512i nine = _mm512_set1_epi8(9);
  const __m512i two = _mm512_set1_epi8(2);
  const __m512i five = _mm512_set1_epi8(5);
  const __m512i tens = _mm512_loadu_si512(kDigitTimes.tens);
  const __m512i hundreds = _mm512_loadu_si512(kDigitTimes.hundreds);
  const __m512i comma = _mm512_set1_epi8(',');
  // The places k whose character at k - s is a digit, the block before carried in.
  const auto before = [](std::uint64_t mask, std::uint64_t prev, unsigned s) {
    return (mask << s) | (prev >> (W - s));
  };
  std::size_t count = 0;
  std::size_t b = run.at;
  while (n - b >= 2 * W && room - count >= kRunSlack) {
    const __m512i block = _mm512_loadu_si512(p + b);
    const __m512i rel = _mm512_sub_epi8(block, zero_char);
    const std::uint64_t dig = _mm512_cmple_epu8_mask(rel, nine);
    const std::uint64_t commas = _mm512_cmpeq_epi8_mask(block, comma);
    if ((dig | commas) != ~std::uint64_t{0}) break;
    const std::uint64_t zeros = _mm512_cmpeq_epi8_mask(block, zero_char);
    const std::uint64_t prev = run.prev_digits;
    const std::uint64_t d1 = before(dig, prev, 1);
    const std::uint64_t d2 = before(dig, prev, 2);
    const std::uint64_t d3 = before(dig, prev, 3);
    const std::uint64_t starts = dig & ~d1;
    const std::uint64_t four = dig & d1 & d2 & d3;
    // A zero that starts an element and has a digit after it: the block's last place waits for
    // the next block, and the last place of the block before is told now.
    const std::uint64_t prev_last_start = (prev >> (W - 1)) & ~(prev >> (W - 2)) & 1u;
    const std::uint64_t leading_zero = (zeros & starts & (dig >> 1)) |
                                       (((run.prev_zeros >> (W - 1)) & prev_last_start) & dig & 1u);
    // Before every place k: the digit at k - 1, and those at k - 2 and k - 3 while the digits
    // are unbroken; at a comma those are the digits of the element it ends.
    const __m512i v1 = _mm512_maskz_sub_epi8(d1, _mm512_loadu_si512(p + b - 1), zero_char);
    const __m512i v2 = _mm512_maskz_sub_epi8(d1 & d2, _mm512_loadu_si512(p + b - 2), zero_char);
    const __m512i v3 =
        _mm512_maskz_sub_epi8(d1 & d2 & d3, _mm512_loadu_si512(p + b - 3), zero_char);
    const std::uint64_t too_big =
        _mm512_cmpgt_epu8_mask(v3, two) |
        (_mm512_cmpeq_epu8_mask(v3, two) &
         (_mm512_cmpgt_epu8_mask(v2, five) |
          (_mm512_cmpeq_epu8_mask(v2, five) & _mm512_cmpgt_epu8_mask(v1, five))));
    const std::uint64_t bad = (commas & ~d1) | (commas & too_big) | four | leading_zero;
    if (bad != 0) break;
    const __m512i values = _mm512_add_epi8(_mm512_add_epi8(v1, _mm512_shuffle_epi8(tens, v2)),
                                           _mm512_shuffle_epi8(hundreds, v3));
    // A block holds at most 32 commas (each after a digit); all 64 places are written and as
    // many kept as there are commas.
    _mm512_storeu_si512(out + count, _mm512_maskz_compress_epi8(commas, values));
    count += static_cast<std::size_t>(std::popcount(commas));
    if (commas != 0) run.next = b + static_cast<std::size_t>(std::bit_width(commas));
    run.prev_digits = dig;
    run.prev_zeros = zeros;
    b += W;
  }
  run.at = b;
  return count;
}

#endif

std::atomic<ByteRunWidth> byte_run_width{ByteRunWidth::widest};

}  // namespace

ByteRunReader byte_run_reader() noexcept {
#if defined(VL_JSON_WIDE_BYTE_RUN)
  static const bool wide = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
                           __builtin_cpu_supports("popcnt");
  static const bool widest =
      wide && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
      __builtin_cpu_supports("avx512vbmi2") && __builtin_cpu_supports("bmi2");
  const ByteRunWidth width = byte_run_width.load(std::memory_order_relaxed);
  if (widest && width == ByteRunWidth::widest) return read_byte_run_avx512;
  if (wide && width != ByteRunWidth::narrowest) return read_byte_run_avx2;
#endif
  return read_byte_run_sse2;
}

#endif

void set_byte_run_width(ByteRunWidth width) noexcept {
#if defined(__SSE2__)
  byte_run_width.store(width, std::memory_order_relaxed);
#else
  (void)width;
#endif
}

}  // namespace vl::json::detail
