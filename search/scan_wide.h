// The file scan's wide loops: the search for candidate positions, the counts of CRs and the
// search for the last CR, over 32 bytes at a time with AVX2, or 16 with SSE2 on processors
// without it. FilterChunk and CountCrStretches only find where to look closer; the scan checks
// every position they report. On processors with neither, those two report nothing and the
// scan's own byte-by-byte loops do all the work; FindLastCr and CountCrs then go byte by byte.
//
// For the scan only (search/scan*.cpp) and its tests; nothing here reads the settings.
#pragma once

#include <cstdint>

// Whether the processor runs AVX2 code (false where the wide loops are not built for x86-64).
bool ProcessorHasAvx2();

// Whether the wide loops use AVX2 rather than SSE2. Set from ProcessorHasAvx2 when the program
// starts. Only a test changes it: it clears it to run the SSE2 loops on a processor that has
// AVX2, and sets it back afterwards. Never set it where the processor lacks AVX2.
extern bool gScanAvx2;

// Two bytes at fixed offsets from a candidate position that a candidate must show: the byte b
// at position + offset passes when (b | mask) == value. A mask of 20h lets both cases of a
// letter pass; the same offset twice checks one byte.
struct ScanFilter {
  uint16_t firstOffset;   // of the first byte, from the candidate position
  uint16_t secondOffset;  // of the second byte
  uint8_t firstMask;      // bits of the first byte that are not compared
  uint8_t firstValue;     // the first byte wanted, with the mask's bits set
  uint8_t secondMask;     // bits of the second byte that are not compared
  uint8_t secondValue;    // the second byte wanted, with the mask's bits set
};

// Whether the candidate position `at` of the block passes the filter.
inline bool PassesFilter(const ScanFilter& filter, const uint8_t* block, uint32_t at) {
  return (block[at + filter.firstOffset] | filter.firstMask) == filter.firstValue &&
         (block[at + filter.secondOffset] | filter.secondMask) == filter.secondValue;
}

// Positions that one call of FilterChunk looks at: 32 with AVX2, 16 with SSE2.
uint32_t FilterChunkWidth();

// Looks at the candidate positions from `at` on, below `stop`, one chunk of FilterChunkWidth
// positions at a time, and stops at the first chunk in which a position passes the filter:
// sets `at` to that chunk's start and returns the passing positions as bits, bit k for the
// position at + k. When no whole chunk holds one, returns 0 and leaves `at` where fewer than a
// chunk of positions are left (on processors without wide loops: unchanged). Reads the bytes of
// the positions looked at plus the larger offset, all of which the caller's block must hold.
uint32_t FilterChunk(const ScanFilter& filter, const uint8_t* block, uint32_t& at,
                     uint32_t stop);

// The stretch of bytes over which the wide CR count works for lines of at most `capacity`
// bytes: a multiple of 64 of at most half the capacity. 0 where the wide count does not serve
// (without AVX2, or for a capacity below 128).
uint32_t WideCrStretch(uint16_t capacity);

// Counts the CRs of [at, stop) stretch by stretch (`stretch` bytes, as WideCrStretch gives) and
// stops at the first whole stretch without one. Returns where it stopped: at that stretch, or
// where less than a stretch is left; `crs` gets the CRs before it. Call it only where
// WideCrStretch gives a stretch.
uint32_t CountCrStretches(const uint8_t* bytes, uint32_t at, uint32_t stop, uint32_t stretch,
                          uint32_t& crs);

// Position of the last CR in [from, to) of `bytes`, or `to` when there is none. Looks from the
// end, 128 bytes at a time with AVX2 and 32 with SSE2: text without CRs (LF-only line ends,
// binary data) has it look through the whole block, where a CR-LF line gives it one step.
uint32_t FindLastCr(const uint8_t* bytes, uint32_t from, uint32_t to);

// Number of CRs among `count` bytes: 32 at a time with AVX2, 16 with SSE2, the rest byte by
// byte.
uint32_t CountCrs(const uint8_t* bytes, uint32_t count);
