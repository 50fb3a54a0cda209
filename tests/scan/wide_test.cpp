// The scan's wide loops against the plain byte-by-byte statement of what they look for, with
// AVX2 where the processor has it and with SSE2 alone, which the scan uses only on processors
// without AVX2 and which these tests therefore force.
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "buffile/buffile.h"
#include "gtest/gtest.h"
#include "search/scan_wide.h"
#include "tests/scan/scan_fixture.h"

namespace {

// Puts gScanAvx2 back as the processor set it when a test ends.
class WideLoopTest : public testing::Test {
 protected:
  void TearDown() override { gScanAvx2 = ProcessorHasAvx2(); }
};

// Random bytes from a small alphabet, both cases of a letter and CRs among them, so that
// filters pass at many positions, next to each other and far apart.
std::vector<uint8_t> RandomBlock(std::mt19937& random, size_t size, const std::string& alphabet) {
  std::vector<uint8_t> block(size);
  for (uint8_t& b : block) b = static_cast<uint8_t>(alphabet[random() % alphabet.size()]);
  return block;
}

// The positions in [from, stop) that pass the filter, found as the scan finds them: chunk by
// chunk through FilterChunk, then byte by byte for the rest.
std::vector<uint32_t> ChunkedPositions(const ScanFilter& filter, const uint8_t* block,
                                       uint32_t from, uint32_t stop) {
  std::vector<uint32_t> found;
  uint32_t at = from;
  for (;;) {
    uint32_t bits = FilterChunk(filter, block, at, stop);
    if (bits == 0) break;
    EXPECT_LE(at + FilterChunkWidth(), stop) << "a chunk reaches behind the stop";
    EXPECT_EQ(FilterChunkWidth() == 32 ? 0u : bits >> FilterChunkWidth(), 0u);
    for (uint32_t k = 0; k < 32; ++k) {
      if ((bits >> k) & 1) found.push_back(at + k);
    }
    at += FilterChunkWidth();
  }
  EXPECT_LT(stop - at, FilterChunkWidth()) << "a whole chunk left unexamined";
  for (; at < stop; ++at) {
    if (PassesFilter(filter, block, at)) found.push_back(at);
  }
  return found;
}

TEST_F(WideLoopTest, FilterChunkFindsWhatTheFilterPasses) {
  struct {
    const char* what;     // the filter's kind
    ScanFilter filter;    // offsets, masks and values
    std::string alphabet; // the bytes the block is made of
  } rows[] = {
      {"one byte", {0, 0, 0, 'x', 0, 'x'}, "abx\r"},
      {"a rare byte", {0, 0, 0, 'q', 0, 'q'}, "abcdefghijklmnopqrstuvwxyz \r"},
      {"two bytes apart", {0, 5, 0, 'a', 0, 'b'}, "ab\r"},
      {"the second byte first", {7, 2, 0, 'b', 0, 'a'}, "abc"},
      {"both cases of letters", {1, 3, 0x20, 'c', 0x20, 't'}, "cCtTaA\r"},
      {"a byte above 7Fh", {0, 1, 0, 0xE4, 0x20, 'a'}, "\xe4\xc4" "aA"},
  };
  std::mt19937 random(7);
  for (bool avx2 : WideLoopSettings()) {
    gScanAvx2 = avx2;
    SCOPED_TRACE(avx2 ? "AVX2" : "SSE2");
    EXPECT_EQ(FilterChunkWidth(), avx2 ? 32u : 16u);
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      std::vector<uint8_t> block = RandomBlock(random, 400, row.alphabet);
      uint32_t reach = row.filter.firstOffset > row.filter.secondOffset ? row.filter.firstOffset
                                                                        : row.filter.secondOffset;
      uint32_t positions = static_cast<uint32_t>(block.size()) - reach;
      // Every stop up to four chunks behind the start, so that every number of positions left
      // over meets the chunk loops, then the whole block.
      for (uint32_t from = 0; from < 40; ++from) {
        std::vector<uint32_t> stops = {positions};
        for (uint32_t stop = from; stop < from + 4 * 32; ++stop) stops.push_back(stop);
        for (uint32_t stop : stops) {
          std::vector<uint32_t> expected;
          for (uint32_t at = from; at < stop; ++at) {
            if (PassesFilter(row.filter, block.data(), at)) expected.push_back(at);
          }
          ASSERT_EQ(ChunkedPositions(row.filter, block.data(), from, stop), expected)
              << "positions " << from << " to " << stop;
        }
      }
    }
  }
}

// The wide CR count gives the CRs of the whole stretches before the first one without a CR.
TEST_F(WideLoopTest, CrStretchesCountUpToTheFirstStretchWithoutCr) {
  gScanAvx2 = false;
  EXPECT_EQ(WideCrStretch(kLineCapacity), 0u) << "SSE2 alone counts CRs byte by byte";
  if (!ProcessorHasAvx2()) GTEST_SKIP() << "the processor has no AVX2";
  gScanAvx2 = true;
  EXPECT_EQ(WideCrStretch(127), 0u);
  EXPECT_EQ(WideCrStretch(128), 64u);
  EXPECT_EQ(WideCrStretch(kLineCapacity), 1024u);
  std::mt19937 random(11);
  for (uint16_t capacity : {uint16_t{128}, uint16_t{300}, kLineCapacity}) {
    const uint32_t stretch = WideCrStretch(capacity);
    SCOPED_TRACE("stretch " + std::to_string(stretch));
    for (int trial = 0; trial < 40; ++trial) {
      // Lines of up to three stretches, so that now and then a stretch holds no CR; up to 127
      // CRs to a byte lane, the most one stretch's counters hold.
      std::string bytes;
      while (bytes.size() < 9 * stretch) {
        bytes += std::string(random() % (3 * stretch), trial % 2 ? 'a' : '\r');
        bytes += '\r';
      }
      const uint8_t* block = reinterpret_cast<const uint8_t*>(bytes.data());
      uint32_t from = random() % 50;
      uint32_t stop = static_cast<uint32_t>(bytes.size()) - random() % 50;
      uint32_t crs = 0;
      uint32_t at = CountCrStretches(block, from, stop, stretch, crs);
      ASSERT_EQ((at - from) % stretch, 0u);
      uint32_t expected = 0;
      for (uint32_t i = from; i < at; ++i) expected += block[i] == '\r';
      EXPECT_EQ(crs, expected);
      if (stop - at >= stretch) {
        EXPECT_EQ(std::string(bytes, at, stretch).find('\r'), std::string::npos)
            << "stopped at a stretch with a CR";
      }
    }
  }
}

// The last CR before a position and the count of CRs, against the plain statement of each,
// on blocks where CRs stand close together, far apart (a long line or LF-only text) and nowhere,
// over every start and end near the loops' widths.
TEST_F(WideLoopTest, LastCrAndCrCountAgreeWithThePlainStatement) {
  struct {
    const char* what;      // the kind of block
    std::string alphabet;  // the bytes it is made of
  } rows[] = {
      {"CR LF text", "ab \r\n"},
      {"CRs far apart", std::string(300, 'a') + "\r"},
      {"LF only", "ab \n"},
      {"binary data", std::string("\0\x1a\xff\n\r", 5) + std::string(200, '\x80')},
  };
  std::mt19937 random(13);
  for (bool avx2 : WideLoopSettings()) {
    gScanAvx2 = avx2;
    SCOPED_TRACE(avx2 ? "AVX2" : "SSE2");
    for (const auto& row : rows) {
      SCOPED_TRACE(row.what);
      std::vector<uint8_t> block = RandomBlock(random, 1000, row.alphabet);
      const uint32_t size = static_cast<uint32_t>(block.size());
      for (uint32_t from = 0; from < 8; ++from) {
        for (uint32_t to = from; to <= size; to += to < from + 300 ? 1 : 37) {
          uint32_t last = to;
          uint32_t crs = 0;
          for (uint32_t i = from; i < to; ++i) {
            if (block[i] == kBfCarriageReturn) {
              last = i;
              ++crs;
            }
          }
          ASSERT_EQ(FindLastCr(block.data(), from, to), last) << from << " to " << to;
          ASSERT_EQ(CountCrs(block.data() + from, to - from), crs) << from << " to " << to;
        }
      }
    }
    // More CRs than a byte counter holds, one after the other.
    std::vector<uint8_t> crs(40000, kBfCarriageReturn);
    EXPECT_EQ(CountCrs(crs.data(), 40000), 40000u);
    EXPECT_EQ(FindLastCr(crs.data(), 0, 40000), 39999u);
    EXPECT_EQ(FindLastCr(crs.data(), 5, 5), 5u) << "an empty range";
  }
}

}  // namespace
