// The runs of single-byte items on a program's top level: which runs a pattern gives, and that
// every match the reference matcher finds holds each of them.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "tests/pattern/support.h"

namespace {

// One item's set written out: the byte itself when it is alone, "?" for every byte, the members
// in brackets, or the bytes left out behind "[~" when the set holds more than half of them.
std::string DescribeSet(const uint8_t* set) {
  std::string members;
  std::string others;
  for (int b = 0; b < 256; ++b) {
    (InByteSet(set, static_cast<uint8_t>(b)) ? members : others) += static_cast<char>(b);
  }
  if (members.size() == 1) return members;
  if (others.empty()) return "?";
  if (members.size() > 128) return "[~" + others + "]";
  return "[" + members + "]";
}

// The program's runs written out: items separated by blanks, "+" behind an item that repeats,
// runs separated by " / ".
std::string DescribeRuns(const PatternProgram& program) {
  static ByteSetRun run;
  std::string text;
  uint16_t position = 1;
  while (NextByteSetRun(program, position, run)) {
    if (!text.empty()) text += " / ";
    for (uint16_t i = 0; i < run.count; ++i) {
      if (i > 0) text += ' ';
      text += DescribeSet(run.sets[i]);
      if ((run.repeats >> i) & 1) text += '+';
    }
  }
  return text;
}

// `count` items written out alike.
std::string Items(const std::string& item, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += (i == 0 ? "" : " ") + item;
  return text;
}

TEST(Runs, OfPatterns) {
  const struct {
    std::string pattern;  // compiled as it stands, without folding
    std::string runs;     // what DescribeRuns gives
  } cases[] = {
      {"c[aeiou]+t", "c [aeiou]+ t"},
      {"[0-9]+x[0-9]+", "[0123456789]+ x [0123456789]+"},
      {"?x[~a]", "? x [~a]"},
      {"%ab$", "a b"},
      {"ab*cd", "a / c d"},
      {"{ab}c|de+", "e+"},
      {"x{a}+y", "x / y"},
      {"[]x", "[] x"},
      {"a@tb", "a \x0c b"},
      {"a*", ""},
      {"{abc}", ""},
      {"a|b", ""},
      {std::string(66, 'a') + "+", Items("a", kMaxRunItems) + " / a a+"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled compiled = CompileText(c.pattern);
    ASSERT_TRUE(compiled.ok);
    EXPECT_EQ(DescribeRuns(compiled.program), c.runs);
  }
}

TEST(Runs, ItemsWithoutAByteSet) {
  for (const std::string pattern : {"a*", "%", "$", "{a}", "{a}+", "a|b"}) {
    SCOPED_TRACE(pattern);
    Compiled compiled = CompileText(pattern);
    ASSERT_TRUE(compiled.ok);
    uint8_t set[kByteSetSize];
    bool repeats = true;
    EXPECT_FALSE(ItemByteSet(compiled.program, 1, set, repeats));
  }
  PatternProgram program = {};
  program.length = 1;
  program.bytes[0] = 'x';  // no opcode
  uint16_t position = 1;
  static ByteSetRun run;
  EXPECT_FALSE(NextByteSetRun(program, position, run));
  EXPECT_EQ(position, 2);
}

// Whether bytes of the run's items, from item `item` on, stand in `text` from `at` on.
bool RunFrom(const ByteSetRun& run, uint16_t item, const std::string& text, size_t at) {
  if (item == run.count) return true;
  if (at == text.size() || !InByteSet(run.sets[item], static_cast<uint8_t>(text[at]))) {
    return false;
  }
  return RunFrom(run, static_cast<uint16_t>(item + 1), text, at + 1) ||
         (((run.repeats >> item) & 1) != 0 && RunFrom(run, item, text, at + 1));
}

// Random patterns over the whole language: wherever the reference finds a match, the matched
// text holds every run of the pattern.
TEST(Runs, EveryMatchHoldsThem) {
  std::mt19937 random(20261223);
  const std::string alphabet = "aab?*+|{}[]%$@-~";
  const std::string lineAlphabet = "aabc-";
  static ByteSetRun run;
  int matches = 0;
  for (int round = 0; round < 20000; ++round) {
    const std::string pattern = RandomText(random, alphabet, 1, 12);
    Compiled c = CompileText(pattern);
    if (!c.ok || !c.usesOperators) continue;
    for (int l = 0; l < 6; ++l) {
      const std::string line = RandomText(random, lineAlphabet, 0, 11);
      const Found found = ReferenceSearch(c, line);
      if (found.start == 0) continue;
      ++matches;
      const std::string matched = line.substr(found.start - 1, found.end - found.start);
      uint16_t position = 1;
      while (NextByteSetRun(c.program, position, run)) {
        bool held = false;
        for (size_t at = 0; at < matched.size() && !held; ++at) held = RunFrom(run, 0, matched, at);
        ASSERT_TRUE(held) << "'" << pattern << "' in '" << line << "': a run before position "
                          << position;
      }
    }
  }
  EXPECT_GT(matches, 5000);
}

}  // namespace
