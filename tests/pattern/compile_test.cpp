// The compiled form and the compiler: program bytes, limits, failures and the flag
// usesOperators.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/pattern/support.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct CodeCase {
  std::string pattern;  // the search text
  Bytes code;           // the program it compiles to
};

void ExpectCode(const CodeCase* cases, size_t count) {
  for (size_t k = 0; k < count; ++k) {
    SCOPED_TRACE(cases[k].pattern);
    Compiled compiled = CompileText(cases[k].pattern);
    ASSERT_TRUE(compiled.ok);
    EXPECT_EQ(CodeOf(compiled.program), cases[k].code);
  }
}

TEST(Compile, ProgramBytes) {
  const CodeCase cases[] = {
      {"ab$", {0x63, 0x61, 0x63, 0x62, 0x24}},
      {"a*b", {0x2A, 0x63, 0x61, 0x63, 0x62}},
      {"[a-c]x", {0x5B, 0x03, 0x61, 0x62, 0x63, 0x63, 0x78}},
      {"[~a-c]", {0x21, 0x03, 0x61, 0x62, 0x63}},
      {"a|b", {0x7C, 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x63, 0x61, 0x63, 0x62}},
      {"a|b|c", {0x7C, 0x0D, 0x00, 0x02, 0x00, 0x0B, 0x00, 0x63, 0x61, 0x7C, 0x04, 0x00, 0x02,
                 0x00, 0x02, 0x00, 0x63, 0x62, 0x63, 0x63}},
      {"{a|b}c", {0x7B, 0x01, 0x0B, 0x00, 0x7C, 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x63, 0x61,
                  0x63, 0x62, 0x63, 0x63}},
      {"{{a}b}", {0x7B, 0x01, 0x08, 0x00, 0x7B, 0x02, 0x02, 0x00, 0x63, 0x61, 0x63, 0x62}},
      {"ab|cd", {0x63, 0x61, 0x7C, 0x04, 0x00, 0x02, 0x00, 0x02, 0x00, 0x63, 0x62, 0x63, 0x63,
                 0x63, 0x64}},
      {"**a", {0x2A, 0x63, 0x2A, 0x63, 0x61}},
      {"*a", {0x63, 0x2A, 0x63, 0x61}},
      {"+a", {0x63, 0x2B, 0x63, 0x61}},
      {"{a}*", {0x2A, 0x7B, 0x01, 0x02, 0x00, 0x63, 0x61}},
      {"[abc]+", {0x2B, 0x5B, 0x03, 0x61, 0x62, 0x63}},
      {"?%", {0x3F, 0x25}},
      {"[]", {0x5B, 0x00}},
      {"[~]", {0x21, 0x00}},
      // Classes: ranges, raw range ends, escapes.
      {"[a-c-e]", {0x5B, 0x05, 'a', 'b', 'c', 'd', 'e'}},
      {"[z-a]", {0x5B, 0x03, 'z', '-', 'a'}},
      {"[a-a]", {0x5B, 0x01, 'a'}},
      {"[a-@z]", {0x5B, 0x03, 'a', '-', 'z'}},
      {"[@n-z]", {0x5B, 0x0D, 0x0D, 'o', 'p', 'q', 'r', 's', 't', 'u', 'v', 'w', 'x', 'y', 'z'}},
      {"[@]]", {0x5B, 0x01, ']'}},
      {"[a~]", {0x5B, 0x02, 'a', '~'}},
      // Escapes outside a class.
      {"@n", {0x63, 0x0D}},
      {"@t", {0x63, 0x0C}},
      {"@N", {0x63, 'N'}},
      {"@@", {0x63, '@'}},
      {"@*?", {0x63, '*', 0x3F}},
      {"a@", {0x63, 'a', 0x63, '@'}},
      {"]~-", {0x63, ']', 0x63, '~', 0x63, '-'}},
  };
  ExpectCode(cases, std::size(cases));
}

// Each of the mended faults, as the program it now compiles to.
TEST(Compile, DecisionBytes) {
  const CodeCase cases[] = {
      // A repeated item is a whole alternative, on either side.
      {"a|b*c", {0x7C, 0x05, 0x00, 0x02, 0x00, 0x03, 0x00, 0x63, 'a', 0x2A, 0x63, 'b', 0x63,
                 'c'}},
      {"b*|c", {0x7C, 0x05, 0x00, 0x03, 0x00, 0x02, 0x00, 0x2A, 0x63, 'b', 0x63, 'c'}},
      {"{a}+|b", {0x7C, 0x09, 0x00, 0x07, 0x00, 0x02, 0x00, 0x2B, 0x7B, 0x01, 0x02, 0x00, 0x63,
                  'a', 0x63, 'b'}},
      // A "-" with no neighbour inside the class is a member.
      {"[-a]", {0x5B, 0x02, '-', 'a'}},
      {"[a-]", {0x5B, 0x02, 'a', '-'}},
      {"[~-a]", {0x21, 0x02, '-', 'a'}},
      {"[-]", {0x5B, 0x01, '-'}},
      // An alternation with nothing behind it has an empty right alternative, at the end of
      // the pattern and at the end of a group alike.
      {"a|", {0x7C, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x63, 'a'}},
      {"{a|}b", {0x7B, 0x01, 0x09, 0x00, 0x7C, 0x02, 0x00, 0x02, 0x00, 0x00, 0x00, 0x63, 'a',
                 0x63, 'b'}},
  };
  ExpectCode(cases, std::size(cases));
}

TEST(Compile, Refused) {
  const std::string cases[] = {
      "a**", "a*+", "%*", "$*", "$+", "%+",     // repetition of a non-item
      "[abc", "[", "[~", "[@]", "a[b-",         // unclosed classes
      "{a", "{{a}", "a}", "}", "{a}}",          // unbalanced groups
      // An operator with nothing before it.
      "|a", "a||b", "a|*b", "a|+b", "{*a}", "{+a}", "{|a}", "{a}|{|b}",
      // More than 255 class members.
      "[!-~!-~!-~]", std::string("[\x00-\xff]", 5),
  };
  for (const std::string& pattern : cases) {
    SCOPED_TRACE(pattern);
    EXPECT_FALSE(CompileText(pattern).ok);
  }
}

TEST(Compile, UsesOperators) {
  struct Case {
    std::string pattern;
    bool usesOperators;
  };
  const Case cases[] = {
      {"", false},   {"abc", false}, {"a@", false}, {"@", false},  {"*a", false},
      {"@@", true},  {"@n", true},   {"a?", true},  {"a*", true},  {"{a}", true},
      {"[a]", true}, {"%a", true},   {"a|b", true}, {"+", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.pattern);
    Compiled compiled = CompileText(c.pattern);
    ASSERT_TRUE(compiled.ok);
    EXPECT_EQ(compiled.usesOperators, c.usesOperators);
  }
}

std::string Repeat(const std::string& piece, int times) {
  std::string s;
  for (int k = 0; k < times; ++k) s += piece;
  return s;
}

TEST(Compile, GroupLimits) {
  EXPECT_TRUE(CompileText(Repeat("{", 10) + "a" + Repeat("}", 10)).ok);
  EXPECT_FALSE(CompileText(Repeat("{", 11) + "a" + Repeat("}", 11)).ok);
  Compiled twenty = CompileText(Repeat("{a}", 20));
  ASSERT_TRUE(twenty.ok);
  EXPECT_EQ(twenty.program.bytes[19 * 6 + 1], 20);  // the ordinal of the last group
  EXPECT_FALSE(CompileText(Repeat("{a}", 21)).ok);
}

TEST(Compile, SizeLimit) {
  // Each "[!-~]" takes 96 bytes: nine make 864, a tenth starts below 900 and makes 960.
  Compiled nine = CompileText(Repeat("[!-~]", 9));
  ASSERT_TRUE(nine.ok);
  EXPECT_EQ(nine.program.length, 864);
  Compiled ten = CompileText(Repeat("[!-~]", 10));
  ASSERT_TRUE(ten.ok);
  EXPECT_EQ(ten.program.length, 960);
  EXPECT_FALSE(CompileText(Repeat("[!-~]", 10) + "a").ok);
  // A class that would pass 1024 bytes keeps only the members that fit.
  Compiled cut = CompileText(Repeat("[!-~]", 9) + "[\x01-\xff]");
  ASSERT_TRUE(cut.ok);
  EXPECT_EQ(cut.program.length, kProgramLimit);
  EXPECT_EQ(cut.program.bytes[865], kProgramLimit - 866);
}

TEST(Compile, ManyAlternations) {
  // Thirty alternatives: the alternation table is not the limit.
  std::string pattern = "a";
  for (char c = 'b'; c <= 'z'; ++c) pattern += std::string("|") + c;
  pattern += "|0|1|2|3";
  Compiled compiled = CompileText(pattern);
  ASSERT_TRUE(compiled.ok);
  EXPECT_EQ(EngineSearch(compiled, "--3"), (Found{3, 4}));
  EXPECT_EQ(EngineSearch(compiled, "--m"), (Found{3, 4}));
  EXPECT_EQ(EngineSearch(compiled, "--4"), (Found{0, 1}));
}

TEST(Compile, RecompileClearsOldCode) {
  Compiled c = CompileText("abcdef");
  bool usesOperators = true;
  uint8_t text[] = {2, 'x', '?'};
  ASSERT_TRUE(CompilePattern(text, c.program, usesOperators));
  EXPECT_EQ(CodeOf(c.program), (Bytes{0x63, 'x', 0x3F}));
  for (int p = c.program.length; p < kProgramStorage; ++p) ASSERT_EQ(c.program.bytes[p], 0);
}

TEST(CompiledForm, InstructionLength) {
  Compiled c = CompileText("a*[xyz]{b}?%$|[]");
  ASSERT_TRUE(c.ok);
  // star, literal, class, group, any, line start, alternation(line end, class)
  const struct {
    uint16_t position;
    uint16_t length;
  } cases[] = {{1, 1}, {2, 2}, {4, 5}, {9, 6}, {15, 1}, {16, 1}, {17, 7 + 1 + 2},
               {24, 1}, {25, 2}, {27, 0}, {0, 0}};
  for (const auto& k : cases) {
    SCOPED_TRACE(k.position);
    EXPECT_EQ(InstructionLength(c.program, k.position), k.length);
  }
  EXPECT_EQ(c.program.length, 26);
}

TEST(CompiledForm, AppendStopsAtLimit) {
  static PatternProgram p;
  p.length = kProgramLimit - 1;
  AppendCodeByte(p, 0x63);
  EXPECT_EQ(p.length, kProgramLimit);
  EXPECT_EQ(p.bytes[kProgramLimit - 1], 0x63);
  AppendCodeByte(p, 0x3F);
  EXPECT_EQ(p.length, kProgramLimit);
  EXPECT_EQ(p.bytes[kProgramLimit], 0);
}

TEST(CompiledForm, InsertMovesTheTail) {
  static PatternProgram p;
  for (uint8_t b : {'c', 'a', 'c', 'b'}) AppendCodeByte(p, b);
  InsertCodeByte(p, 3, '*');
  EXPECT_EQ(CodeOf(p), (Bytes{'c', 'a', '*', 'c', 'b'}));
  InsertCodeByte(p, 6, '$');  // just behind the end
  EXPECT_EQ(CodeOf(p), (Bytes{'c', 'a', '*', 'c', 'b', '$'}));
}

TEST(CompiledForm, ReadPatternChar) {
  const struct {
    std::string text;
    uint16_t position;
    uint8_t delivered;
    uint16_t positionAfter;
  } cases[] = {
      {"ab", 1, 'a', 1}, {"@n", 1, 13, 2},  {"@t", 1, 12, 2},   {"@N", 1, 'N', 2},
      {"@T", 1, 'T', 2}, {"@*", 1, '*', 2}, {"a@", 2, '@', 2}, {"@@", 1, '@', 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t text[8] = {static_cast<uint8_t>(c.text.size())};
    std::copy(c.text.begin(), c.text.end(), text + 1);
    uint16_t position = c.position;
    EXPECT_EQ(ReadPatternChar(text, position), c.delivered);
    EXPECT_EQ(position, c.positionAfter);
  }
}

TEST(CompiledForm, BuildClassLeavesPositionOnBracket) {
  uint8_t text[] = {7, 'x', '[', 'a', '-', 'c', ']', 'y'};
  static PatternProgram p;
  uint16_t position = 2;
  EXPECT_TRUE(BuildClass(text, position, p));
  EXPECT_EQ(position, 6);
  EXPECT_EQ(CodeOf(p), (Bytes{0x5B, 3, 'a', 'b', 'c'}));
}

}  // namespace
