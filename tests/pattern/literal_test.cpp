// The literal scan and the case folding.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/pattern/support.h"

namespace {

// Columns count from 1 and a result of 0 means no hit. Both lengths are passed explicitly, so a
// zero byte inside the text or the line is compared like any other.
uint16_t Scan(const std::string& text, const std::string& line, uint16_t from) {
  return LiteralScan(reinterpret_cast<const uint8_t*>(text.data()),
                     static_cast<uint16_t>(text.size()),
                     reinterpret_cast<const uint8_t*>(line.data()), from,
                     static_cast<uint16_t>(line.size()));
}

// "aab" in "aaab" fails at column 1 on its third byte, yet the hit at column 2 overlaps that
// attempt, so a scan must not skip past a failed start. An empty text gives 0, and a start column
// of 0 still finds the hit at 2.
TEST(LiteralScan, Columns) {
  const struct {
    std::string text;
    std::string line;
    uint16_t from;
    uint16_t column;
  } cases[] = {
      {"bc", "abc", 1, 2},      {"bc", "abc", 2, 2},     {"bc", "abc", 3, 0},
      {"c", "abc", 3, 3},       {"c", "abc", 4, 0},      {"aab", "aaab", 1, 2},
      {"ab", "xaxab", 1, 4},    {"abx", "abx", 1, 1},    {"abcd", "abc", 1, 0},
      {"", "abc", 1, 0},        {"a", "", 1, 0},         {"", "", 1, 0},
      {"ab", "abab", 2, 3},     {"ab", "aXab", 1, 3},    {"aa", "aaa", 2, 2},
      {"ab", "aaaa", 1, 0},     {"a", "xa", 0, 2},       {std::string("\0b", 2), std::string("a\0b", 3), 1, 2},
      {"\xe9t\xe9", "caf\xe9t\xe9", 1, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("'" + c.text + "' in '" + c.line + "'");
    EXPECT_EQ(Scan(c.text, c.line, c.from), c.column);
  }
}

TEST(LiteralScan, ReadsOnlyTheLine) {
  // The bytes behind the line's length are never part of a hit.
  const std::string buffer = "xxabcd";
  // "cd" starts at column 5 but needs column 6, one past the given length of 5.
  EXPECT_EQ(LiteralScan(reinterpret_cast<const uint8_t*>("cd"), 2,
                        reinterpret_cast<const uint8_t*>(buffer.data()), 1, 5),
            0);
  // "bc" ends exactly on column 5, the last one allowed.
  EXPECT_EQ(LiteralScan(reinterpret_cast<const uint8_t*>("bc"), 2,
                        reinterpret_cast<const uint8_t*>(buffer.data()), 1, 5),
            4);
}

// Short texts and lines over two letters, so that near misses are frequent, against a scan
// of every column in turn.
TEST(LiteralScan, AgreesWithPlainScan) {
  // The fixed seed repeats the same cases on each run.
  std::mt19937 random(11);
  for (int round = 0; round < 20000; ++round) {
    std::string text, line;
    for (int k = static_cast<int>(random() % 4); k > 0; --k) text += "ab"[random() % 2];
    for (int k = static_cast<int>(random() % 9); k > 0; --k) line += "ab"[random() % 2];
    // The start runs from 1 to 4 while the line may be empty, so starts behind its end occur too.
    const uint16_t from = static_cast<uint16_t>(1 + random() % 4);
    uint16_t expected = 0;
    // The last column tried is the one where the text still fits: "ab" in "aab" stops at 2. An
    // empty text skips the loop and expects 0.
    for (size_t c = from; !text.empty() && c + text.size() - 1 <= line.size(); ++c) {
      if (line.compare(c - 1, text.size(), text) == 0) {
        expected = static_cast<uint16_t>(c);
        break;
      }
    }
    SCOPED_TRACE("'" + text + "' in '" + line + "' from " + std::to_string(from));
    ASSERT_EQ(Scan(text, line, from), expected);
  }
}

TEST(Folding, String) {
  // The count is 17 but 18 characters follow, so the final 'q' lies outside the string and must
  // stay lower case.
  uint8_t text[] = {17, 'M', 'i', 'x', 'e', 'd', 'C', 'a', 's', 'e', '-',
                    '1', '2', '3', '_', 'x', 'y', 'z', 'q'};
  UpcaseString(text);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(text + 1), 18), "MIXEDCASE-123_XYZq");
}

TEST(Folding, OnlyLettersChange) {
  static LineBuffer line;
  line.capacity = kLineCapacity;
  // One byte of each value, so 0xE9 and its like are shown to stay unchanged.
  line.length = 256;
  for (int b = 0; b < 256; ++b) line.bytes[b] = static_cast<uint8_t>(b);
  line.bytes[256] = 'a';  // behind the length
  UpcaseLine(line);
  for (int b = 0; b < 256; ++b) {
    SCOPED_TRACE(b);
    EXPECT_EQ(line.bytes[b], b >= 'a' && b <= 'z' ? b - 0x20 : b);
  }
  EXPECT_EQ(line.bytes[256], 'a');
  EXPECT_EQ(line.capacity, kLineCapacity);
}

}  // namespace
