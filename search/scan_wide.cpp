// The file scan's wide loops, with AVX2 where the processor has it and SSE2 otherwise (every
// x86-64 processor has SSE2). Elsewhere the loops report nothing, and the scan's byte-by-byte
// loops serve alone; the search for the last CR and the count of CRs then go byte by byte here.
#include "search/scan_wide.h"

#include "buffile/buffile.h"

namespace {

// The byte-by-byte form of FindLastCr, for what the wide loops leave and where there are none.
uint32_t FindLastCrBytes(const uint8_t* bytes, uint32_t from, uint32_t to, uint32_t none) {
  for (uint32_t i = to; i > from; --i) {
    if (bytes[i - 1] == kBfCarriageReturn) return i - 1;
  }
  return none;
}

// The byte-by-byte form of CountCrs.
uint32_t CountCrsBytes(const uint8_t* bytes, uint32_t count) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += bytes[i] == kBfCarriageReturn;
  return total;
}

}  // namespace

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>

// Finds candidate positions and counts CRs many bytes at a time, choosing between AVX2 and SSE2 at
// run time through gScanAvx2. FilterChunk moves the caller's position to a chunk with hits and
// returns them as bits; it does not step past that chunk, so a repeated call with the same
// position gives the same answer. WideCrStretch gives the step that CountCrStretches works in, or
// 0 to keep callers off it. FilterChunkWidth, FilterChunk and WideCrStretch each read the flag
// anew, so it must not change between asking for a width or stretch and using it.
bool ProcessorHasAvx2() {
  // This runs while gScanAvx2 is initialized at program start, possibly before the runtime has
  // filled in the processor data that the next call reads.
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2");
}

bool gScanAvx2 = ProcessorHasAvx2();

namespace {

// The AVX2 form of FilterChunk: two chunks of 32 positions a time while 64 are left, tested
// together, then one.
__attribute__((target("avx2"))) uint32_t FilterChunkAvx2(const ScanFilter& filter,
                                                         const uint8_t* block, uint32_t& at,
                                                         uint32_t stop) {
  // Shifting the base pointers lines up the lanes: lane k of both loads belongs to candidate at +
  // k. With offsets 2 and 5 and at = 100, lane 3 compares bytes 105 and 108.
  const uint8_t* first = block + filter.firstOffset;
  const uint8_t* second = block + filter.secondOffset;
  const __m256i mask1 = _mm256_set1_epi8(static_cast<char>(filter.firstMask));
  const __m256i value1 = _mm256_set1_epi8(static_cast<char>(filter.firstValue));
  const __m256i mask2 = _mm256_set1_epi8(static_cast<char>(filter.secondMask));
  const __m256i value2 = _mm256_set1_epi8(static_cast<char>(filter.secondValue));
  // The difference is unsigned, so at must not exceed stop, or it wraps and the loop reads far
  // past the block.
  for (; stop - at >= 64; at += 64) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + at));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + at + 32));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + at + 32));
    __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, mask1), value1),
                                   _mm256_cmpeq_epi8(_mm256_or_si256(b, mask2), value2));
    __m256i next = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(c, mask1), value1),
                                    _mm256_cmpeq_epi8(_mm256_or_si256(d, mask2), value2));
    __m256i either = _mm256_or_si256(hit, next);
    // One branch covers 64 positions, and the bits are extracted once there is a hit.
    if (!_mm256_testz_si256(either, either)) {
      uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
      if (bits != 0) return bits;
      // The bits count from the second chunk, so the position must move there too: with at = 128
      // and the first hit at 170, at becomes 160 and bit 10 is set.
      at += 32;
      return static_cast<uint32_t>(_mm256_movemask_epi8(next));
    }
  }
  // Fewer than 64 positions are left, so this runs at most once; up to 31 remain for the caller.
  for (; stop - at >= 32; at += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + at));
    __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, mask1), value1),
                                   _mm256_cmpeq_epi8(_mm256_or_si256(b, mask2), value2));
    if (!_mm256_testz_si256(hit, hit)) return static_cast<uint32_t>(_mm256_movemask_epi8(hit));
  }
  return 0;
}

// The SSE2 form of FilterChunk: 16 positions a time.
uint32_t FilterChunkSse2(const ScanFilter& filter, const uint8_t* block, uint32_t& at,
                         uint32_t stop) {
  const uint8_t* first = block + filter.firstOffset;
  const uint8_t* second = block + filter.secondOffset;
  const __m128i mask1 = _mm_set1_epi8(static_cast<char>(filter.firstMask));
  const __m128i value1 = _mm_set1_epi8(static_cast<char>(filter.firstValue));
  const __m128i mask2 = _mm_set1_epi8(static_cast<char>(filter.secondMask));
  const __m128i value2 = _mm_set1_epi8(static_cast<char>(filter.secondValue));
  for (; stop - at >= 16; at += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + at));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, mask1), value1),
                                _mm_cmpeq_epi8(_mm_or_si128(b, mask2), value2));
    uint32_t bits = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (bits != 0) return bits;
  }
  return 0;
}

// The AVX2 CR count of CountCrStretches.
__attribute__((target("avx2"))) uint32_t CountCrStretchesAvx2(const uint8_t* bytes, uint32_t at,
                                                              uint32_t stop, uint32_t stretch,
                                                              uint32_t& crs) {
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(kBfCarriageReturn));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;  // four 64-bit sums of the stretches counted
  for (; stop - at >= stretch; at += stretch) {
    // Two sets of byte counters, so that the rounds do not wait for each other; each counts
    // at most 127 per lane.
    __m256i even = zero;
    __m256i odd = zero;
    for (uint32_t i = 0; i < stretch; i += 64) {
      const uint8_t* p = bytes + at + i;
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      // An equal byte compares as FFh, which is -1, so subtracting it adds one to its lane.
      even = _mm256_sub_epi8(even, _mm256_cmpeq_epi8(v, cr));
      odd = _mm256_sub_epi8(odd, _mm256_cmpeq_epi8(w, cr));
    }
    // Two counters of at most 127 add up to at most 254, which still fits a byte.
    __m256i both = _mm256_add_epi8(even, odd);
    // Leaving before the sum and the step keeps at on the stretch without a CR.
    if (_mm256_testz_si256(both, both)) break;
    // Adds up each group of eight byte counters into a 64-bit lane, so the totals cannot overflow
    // a byte.
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(both, zero));
  }
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  crs = static_cast<uint32_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
  return at;
}

// The AVX2 form of FindLastCr: 128 bytes a time from the end while that many are left, then 32.
__attribute__((target("avx2"))) uint32_t FindLastCrAvx2(const uint8_t* bytes, uint32_t from,
                                                        uint32_t to) {
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(kBfCarriageReturn));
  uint32_t end = to;
  for (; end - from >= 128; end -= 128) {
    const __m256i* p = reinterpret_cast<const __m256i*>(bytes + end - 128);
    __m256i a = _mm256_cmpeq_epi8(_mm256_loadu_si256(p), cr);
    __m256i b = _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 1), cr);
    __m256i c = _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 2), cr);
    __m256i d = _mm256_cmpeq_epi8(_mm256_loadu_si256(p + 3), cr);
    __m256i any = _mm256_or_si256(_mm256_or_si256(a, b), _mm256_or_si256(c, d));
    if (!_mm256_testz_si256(any, any)) break;  // the 32 bytes below look for it
  }
  for (; end - from >= 32; end -= 32) {
    __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + end - 32));
    uint32_t bits = static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(v, cr)));
    if (bits != 0) return end - 1 - static_cast<uint32_t>(__builtin_clz(bits));
  }
  return FindLastCrBytes(bytes, from, end, to);
}

// The SSE2 form of FindLastCr: 32 bytes a time from the end while that many are left.
uint32_t FindLastCrSse2(const uint8_t* bytes, uint32_t from, uint32_t to) {
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kBfCarriageReturn));
  uint32_t end = to;
  for (; end - from >= 32; end -= 32) {
    const uint8_t* p = bytes + end - 32;
    uint32_t low = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)), cr)));
    uint32_t high = static_cast<uint32_t>(_mm_movemask_epi8(
        _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16)), cr)));
    uint32_t bits = (high << 16) | low;
    if (bits != 0) return end - 1 - static_cast<uint32_t>(__builtin_clz(bits));
  }
  return FindLastCrBytes(bytes, from, end, to);
}

// The AVX2 form of CountCrs: byte counters over at most 255 rounds of 32 bytes, then summed.
__attribute__((target("avx2"))) uint32_t CountCrsAvx2(const uint8_t* bytes, uint32_t count) {
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(kBfCarriageReturn));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;  // four 64-bit sums of the rounds counted
  uint32_t at = 0;
  while (count - at >= 32) {
    __m256i counters = zero;
    for (uint32_t rounds = 0; rounds < 255 && count - at >= 32; ++rounds, at += 32) {
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bytes + at));
      counters = _mm256_sub_epi8(counters, _mm256_cmpeq_epi8(v, cr));
    }
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(counters, zero));
  }
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(half)) +
                   static_cast<uint64_t>(_mm_extract_epi64(half, 1));
  return static_cast<uint32_t>(total) + CountCrsBytes(bytes + at, count - at);
}

// The SSE2 form of CountCrs: byte counters over at most 255 rounds of 16 bytes, then summed
// (with the processor's own sums, so that no counting routine of the compiler's library is
// called).
uint32_t CountCrsSse2(const uint8_t* bytes, uint32_t count) {
  const __m128i cr = _mm_set1_epi8(static_cast<char>(kBfCarriageReturn));
  const __m128i zero = _mm_setzero_si128();
  __m128i sums = zero;  // two 64-bit sums of the rounds counted
  uint32_t at = 0;
  while (count - at >= 16) {
    __m128i counters = zero;
    for (uint32_t rounds = 0; rounds < 255 && count - at >= 16; ++rounds, at += 16) {
      __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at));
      counters = _mm_sub_epi8(counters, _mm_cmpeq_epi8(v, cr));
    }
    sums = _mm_add_epi64(sums, _mm_sad_epu8(counters, zero));
  }
  uint64_t total = static_cast<uint64_t>(_mm_cvtsi128_si64(sums)) +
                   static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(sums, sums)));
  return static_cast<uint32_t>(total) + CountCrsBytes(bytes + at, count - at);
}

}  // namespace

uint32_t FilterChunkWidth() { return gScanAvx2 ? 32 : 16; }

uint32_t FilterChunk(const ScanFilter& filter, const uint8_t* block, uint32_t& at,
                     uint32_t stop) {
  return gScanAvx2 ? FilterChunkAvx2(filter, block, at, stop)
                   : FilterChunkSse2(filter, block, at, stop);
}

uint32_t WideCrStretch(uint16_t capacity) {
  // The counters of one stretch hold at most 127 per lane: 127 rounds of 64 bytes.
  if (!gScanAvx2 || capacity < 128) return 0;
  // With a CR in every stretch, two neighbouring CRs have at most 2 * stretch - 2 bytes between
  // them, which is below the capacity. A capacity of 1000 gives 7 * 64 = 448, so at most 894
  // bytes; 20000 would give 9984 and is cut to 8128.
  uint32_t stretch = capacity / 128 * 64;
  return stretch <= 64 * 127 ? stretch : 64 * 127;
}

uint32_t CountCrStretches(const uint8_t* bytes, uint32_t at, uint32_t stop, uint32_t stretch,
                          uint32_t& crs) {
  return CountCrStretchesAvx2(bytes, at, stop, stretch, crs);
}

uint32_t FindLastCr(const uint8_t* bytes, uint32_t from, uint32_t to) {
  return gScanAvx2 ? FindLastCrAvx2(bytes, from, to) : FindLastCrSse2(bytes, from, to);
}

uint32_t CountCrs(const uint8_t* bytes, uint32_t count) {
  return gScanAvx2 ? CountCrsAvx2(bytes, count) : CountCrsSse2(bytes, count);
}

#else

bool ProcessorHasAvx2() { return false; }

bool gScanAvx2 = false;

uint32_t FilterChunkWidth() { return 16; }

uint32_t FilterChunk(const ScanFilter&, const uint8_t*, uint32_t&, uint32_t) { return 0; }

uint32_t WideCrStretch(uint16_t) { return 0; }

uint32_t CountCrStretches(const uint8_t*, uint32_t at, uint32_t, uint32_t, uint32_t& crs) {
  crs = 0;
  return at;
}

uint32_t FindLastCr(const uint8_t* bytes, uint32_t from, uint32_t to) {
  return FindLastCrBytes(bytes, from, to, to);
}

uint32_t CountCrs(const uint8_t* bytes, uint32_t count) { return CountCrsBytes(bytes, count); }

#endif
