// The matcher and the search driver: start and end columns of searches, the mended faults,
// the memo, and agreement with the reference matcher on generated cases.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <random>
#include <string>

#include "tests/pattern/support.h"

namespace {

struct SearchCase {
  std::string pattern;  // compiled with folding off
  std::string line;     // the line searched
  uint16_t from;        // the start column given
  Found found;          // start and end column; {0, from} for none
};

void RunCases(const SearchCase* cases, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    const SearchCase& c = cases[k];
    SCOPED_TRACE("'" + c.pattern + "' in '" + c.line + "'");
    Compiled compiled = CompileText(c.pattern);
    ASSERT_TRUE(compiled.ok);
    EXPECT_EQ(EngineSearch(compiled, c.line, c.from), c.found);
    EXPECT_EQ(EngineSearch(compiled, c.line, c.from, true), c.found);
    EXPECT_EQ(ReferenceSearch(compiled, c.line, c.from), c.found);
  }
}

const Found kNone = {0, 1};

TEST(Search, Rules) {
  const SearchCase cases[] = {
      {"a|b", "xxbxa", 1, {3, 4}},
      {"ab|cd", "abd", 1, {1, 4}},
      {"ab|cd", "acd", 1, {1, 4}},
      {"a*b", "xaaab", 1, {2, 6}},
      {"a*b", "xxb", 1, {3, 4}},
      {"a+b", "xxb", 1, kNone},
      {"a+b", "xab", 1, {2, 4}},
      {"[0-9]+", "abc 123", 1, {5, 6}},
      {"ab*", "xa", 1, {2, 3}},
      {"ab+", "xa", 1, kNone},
      {"ab+", "xabbb", 1, {2, 4}},
      {"a*", "", 1, {1, 1}},
      {"a*", "xyz", 1, {1, 1}},
      {"%ab", "abx", 1, {1, 3}},
      {"%ab", "xab", 1, kNone},
      {"ab$", "xab", 1, {2, 4}},
      {"ab$", "abx", 1, kNone},
      {"$", "abc", 1, {4, 4}},
      {"$", "", 1, {1, 1}},
      {"x?y", "axzy", 1, {2, 5}},
      {"c[aeiou]+t", "a coat", 1, {3, 7}},
      {"[]", "abc", 1, kNone},
      {"[~]", "abc", 1, {1, 2}},
      {"[~]", "", 1, kNone},
      {"[~a]", "a", 1, kNone},
      {"[~a]", "ab", 1, {2, 3}},
      {"{ab}*c", "ababc", 1, {1, 6}},
      {"a{b|c}*d", "abcbd", 1, {1, 6}},
      {"a{b|c}*d", "ad", 1, {1, 3}},
      {"{a*}b", "xaab", 1, {2, 5}},
      {"{a*}bc", "aabdaabc", 1, {5, 9}},
      {"{a|{ab}}c", "abc", 1, kNone},
      {"%ab", "xxab", 3, {0, 3}},
      {"%ab", "ab", 1, {1, 3}},
      {"a*a", "aaa", 1, {1, 2}},
      {"a?*b", "axxbxb", 1, {1, 5}},
      {"b?", "abcbx", 3, {4, 6}},
      {"a@*", "xa*", 1, {2, 4}},
      {"@n", "a\rb", 1, {2, 3}},
      {"@N", "aNb", 1, {2, 3}},
  };
  RunCases(cases, std::size(cases));
}

TEST(Search, StartColumnBeyondLine) {
  // The given start column is tried once even behind the line.
  const SearchCase cases[] = {
      {"a*", "abc", 7, {7, 7}},
      {"$", "abc", 4, {4, 4}},
      {"a", "abc", 4, {0, 4}},
      {"[a-c]", "abc", 5, {0, 5}},
  };
  RunCases(cases, std::size(cases));
}

// Start columns are passed over by the bytes a match can begin with: one byte, two bytes (each
// found on its own and kept until passed) or a table. Candidates that fail must not hide a
// later one of either byte.
TEST(Search, StartFilters) {
  const SearchCase cases[] = {
      {"{ab}|{cd}", "acxcdab", 1, {4, 6}},
      {"{ab}|{cd}", "cacab", 1, {4, 6}},
      {"{ab}|{cd}", "acacax", 1, kNone},
      {"{ab}|{cd}", "xxcd", 3, {3, 5}},
      {"{ab}|{cd}", "abcd", 2, {3, 5}},
      {"a|b", "xxxb", 1, {4, 5}},
      {"[xyz]q", "xazqyq", 1, {3, 5}},
      {"a+b", "aaaxab", 1, {5, 7}},
  };
  RunCases(cases, sizeof cases / sizeof cases[0]);
}

TEST(Search, MendedFaults) {
  const SearchCase cases[] = {
      // A repeated alternative spans its item.
      {"a|b*c", "ac", 1, {1, 3}},
      {"a|b*c", "abc", 1, {2, 4}},
      {"a|b*c", "bbc", 1, {1, 4}},
      {"b*|c", "xbbc", 1, {1, 1}},
      // A repetition that ends the left alternative looks behind the alternation.
      {"{a*}|b", "aac", 1, {1, 1}},
      {"{a*}|bc", "aac", 1, {1, 4}},
      {"{a*}|bc", "bc", 1, {1, 3}},
      {"a*|bc", "aac", 1, {1, 4}},
      {"a+|b", "aac", 1, {1, 2}},
      {"{{a*}}|bc", "aac", 1, {1, 4}},
      {"{{a*}|b}c", "aac", 1, {1, 4}},
      {"{a+}|{b}c", "aac", 1, {1, 4}},
      // A repetition of what can match nothing ends.
      {"{}*x", "abx", 1, {3, 4}},
      {"{}*x", "abc", 1, kNone},
      {"{}+x", "x", 1, {1, 2}},
      {"{}+x", "abc", 1, kNone},
      {"{a*}*x", "aab", 1, kNone},
      {"{a*}+b", "aab", 1, {1, 4}},
      // Dashes at the edges of a class.
      {"[-a]+", "x-a", 1, {2, 3}},
      {"[a-]", "x-", 1, {2, 3}},
      {"[~-]", "--x", 1, {3, 4}},
      // An empty right alternative.
      {"a|", "xyz", 1, {1, 1}},
      {"{a|}b", "xb", 1, {2, 3}},
      {"{a|}b", "ab", 1, {1, 3}},
  };
  RunCases(cases, std::size(cases));
}

TEST(Search, LiteralPrograms) {
  // Without operators the program's code bytes are searched for as a plain text; plseek never
  // gets here but with the empty program, which matches nothing.
  const SearchCase cases[] = {
      {"ab", "xcacby", 1, {2, 6}},
      {"ab", "xcacby", 3, {0, 3}},
      {"ab", "xaby", 1, {0, 1}},
      {"", "abc", 1, {0, 1}},
  };
  RunCases(cases, std::size(cases));
}

TEST(MatchRange, SubRanges) {
  Compiled c = CompileText("ab*c");  // 63 61 2A 63 62 63 63
  ASSERT_TRUE(c.ok);
  static LineBuffer line;
  static MatchMemo memo;
  FillLine(line, "abbc");
  EXPECT_EQ(MatchRange(line, 1, c.program, 1, 7, memo), 5);
  EXPECT_EQ(MatchRange(line, 1, c.program, 1, 2, memo), 2);  // the literal alone
  EXPECT_EQ(MatchRange(line, 2, c.program, 3, 7, memo), 5);  // b*c from column 2
  EXPECT_EQ(MatchRange(line, 2, c.program, 1, 7, memo), 0);
  EXPECT_EQ(MatchRange(line, 3, c.program, 4, 3, memo), 3);  // an empty range
  // A range inside a left alternative keeps that alternative's rule.
  Compiled alt = CompileText("{a*}|bc");  // the group's body a* starts at position 12
  ASSERT_TRUE(alt.ok);
  FillLine(line, "aac");
  EXPECT_EQ(MatchRange(line, 1, alt.program, 12, 14, memo), 3);
}

TEST(Memo, WorstCasesStayBounded) {
  // Without the record of failed walks each of these backtracks for hours.
  struct Case {
    std::string pattern;
    std::string line;
    Found found;
  };
  const std::string as(kLineCapacity, 'a');
  const Case cases[] = {
      {"a*a*a*a*a*a*a*a*a*a*b", as, kNone},
      {"a*a*a*a*a*a*a*a*a*a*$", as, {1, kLineCapacity + 1}},
      {"a|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|aa|ab", as, kNone},
      {"?*?*?*?*?*?*?*?*?*?*b", as, kNone},
      {"{a*}*{a*}*{a*}*{a*}*b", as, kNone},
      {"{a|a}*{a|a}*{a|a}*{a|a}*b", as, kNone},
      {"a*{a|{a*}}*a*{a*a*}+b", as, kNone},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled compiled = CompileText(c.pattern);
    ASSERT_TRUE(compiled.ok);
    EXPECT_EQ(EngineSearch(compiled, c.line), c.found);
  }
}

std::string Times(const std::string& piece, int count) {
  std::string s;
  for (int k = 0; k < count; ++k) s += piece;
  return s;
}

TEST(Memo, LongPrograms) {
  // The longest patterns: each repetition's rest holds all the others, so the recursion is as
  // deep as the program allows, and every repetition needs records of its own.
  const std::string as(kLineCapacity, 'a');
  Compiled stars = CompileText(Times("a*", 127) + "b");
  ASSERT_TRUE(stars.ok);
  EXPECT_EQ(EngineSearch(stars, as), kNone);
  EXPECT_EQ(EngineSearch(stars, as.substr(1) + "b"), (Found{1, kLineCapacity + 1}));
  Compiled any = CompileText(Times("?*", 127) + "$");
  ASSERT_TRUE(any.ok);
  EXPECT_EQ(EngineSearch(any, as), (Found{1, kLineCapacity + 1}));
}

TEST(Memo, ReadyWhenZeroedOrReset) {
  // A memo full of stale bytes answers the same after ResetMatchMemo, and so does one whose
  // line counter is about to wrap.
  static MatchMemo memo;
  static LineBuffer line;
  Compiled c = CompileText("{a*}*x|a*b");
  ASSERT_TRUE(c.ok);
  FillLine(line, "aaab");
  std::memset(&memo, 0xA5, sizeof memo);
  ResetMatchMemo(memo);
  uint16_t column = 1;
  EXPECT_EQ(SearchLine(line, c.program, true, column, memo), 1);
  EXPECT_EQ(column, 5);
  memo.generation = 0xFFFFFFFFu;
  column = 1;
  EXPECT_EQ(SearchLine(line, c.program, true, column, memo), 1);
  EXPECT_EQ(column, 5);
  FillLine(line, "aaac");
  column = 1;
  EXPECT_EQ(SearchLine(line, c.program, true, column, memo), 0);
  EXPECT_EQ(column, 1);
}

// Random patterns over the whole language, searched in random lines by the engine and by the
// reference; the two must agree on every compiled pattern, with the memo recording from the
// first visit and as it does in a search. One memo serves all lines, so a record that leaked
// from one line or program into the next would show here.
TEST(Reference, AgreesOnGeneratedCases) {
  std::mt19937 random(20240601);
  const std::string alphabet = "aab?*+|{}[]%$@-~";
  const std::string lineAlphabet = "aabc-";
  int compiled = 0;
  for (int round = 0; round < 30000; ++round) {
    const std::string pattern = RandomText(random, alphabet, 1, 12);
    Compiled c = CompileText(pattern);
    if (!c.ok) continue;
    ++compiled;
    for (int l = 0; l < 6; ++l) {
      const std::string line = RandomText(random, lineAlphabet, 0, 11);
      uint16_t from = static_cast<uint16_t>(1 + random() % 3);
      SCOPED_TRACE("'" + pattern + "' in '" + line + "' from " + std::to_string(from));
      const Found expected = ReferenceSearch(c, line, from);
      ASSERT_EQ(EngineSearch(c, line, from, true), expected);
      ASSERT_EQ(EngineSearch(c, line, from), expected);
    }
  }
  EXPECT_GT(compiled, 5000);
}

}  // namespace
