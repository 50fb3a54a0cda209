// The helpers of support.h and the reference matcher.
#include "tests/pattern/support.h"

#include <algorithm>
#include <cstring>

MatchMemo gTestMemo;  // zero-filled static storage, as plseek keeps its own

Compiled CompileText(const std::string& pattern) {
  Compiled c{};
  uint8_t text[256] = {};
  text[0] = static_cast<uint8_t>(pattern.size());
  std::memcpy(text + 1, pattern.data(), std::min<size_t>(pattern.size(), 255));
  c.ok = CompilePattern(text, c.program, c.usesOperators);
  return c;
}

std::vector<uint8_t> CodeOf(const PatternProgram& program) {
  return std::vector<uint8_t>(program.bytes, program.bytes + program.length);
}

std::string RandomText(std::mt19937& random, const std::string& alphabet, int minLength,
                       int maxLength) {
  std::string text;
  const auto choices = static_cast<unsigned>(maxLength - minLength + 1);
  const int length = minLength + static_cast<int>(random() % choices);
  for (int k = 0; k < length; ++k) text += alphabet[random() % alphabet.size()];
  return text;
}

void FillLine(LineBuffer& line, const std::string& text) {
  line.capacity = kLineCapacity;
  line.length = static_cast<uint16_t>(std::min<size_t>(text.size(), kLineCapacity));
  std::memcpy(line.bytes, text.data(), line.length);
}

Found EngineSearch(const Compiled& compiled, const std::string& text, uint16_t startColumn,
                   bool recordAlways) {
  static LineBuffer line;
  FillLine(line, text);
  gTestMemo.recordAlways = recordAlways;
  uint16_t column = startColumn;
  uint16_t start = SearchLine(line, compiled.program, compiled.usesOperators, column, gTestMemo);
  return {start, column};
}

namespace {

// The reference works on plain ints and a std::string, reading the program bytes directly.
struct Ref {
  const uint8_t* code;  // program bytes, position p at code[p - 1]
  int length;           // program length
  std::string line;     // the line
  std::vector<int> alternations;  // positions of every alternation instruction
};

int U16(const Ref& r, int p) { return r.code[p - 1] | (r.code[p] << 8); }

int Len(const Ref& r, int p) {
  switch (r.code[p - 1]) {
    case 'c': return 2;
    case '[': case '!': return r.code[p] + 2;
    case '?': case '%': case '$': case '*': case '+': return 1;
    case '{': return U16(r, p + 2) + 4;
    case '|': return U16(r, p + 1) + 7;
    default: return 0;
  }
}

// Every alternation of the program, found by walking it instruction by instruction and
// stepping into group bodies and both alternatives.
void FindAlternations(Ref& r, int first, int last) {
  for (int p = first; p <= last;) {
    char op = static_cast<char>(r.code[p - 1]);
    if (op == '{') {
      FindAlternations(r, p + 4, p + 3 + U16(r, p + 2));
    } else if (op == '|') {
      r.alternations.push_back(p);
      FindAlternations(r, p + 7, p + 6 + U16(r, p + 1));
    }
    int n = Len(r, p);
    if (n == 0) return;
    p += n;
  }
}

int Match(const Ref& r, int col, int first, int last);

// The rest of a repetition from `cur`: try the rest, else take one more occurrence. Written
// as recursion over the occurrences, which is how the rule reads.
int Repeat(const Ref& r, int cur, int operand, int after, int restLast, bool tryRestFirst,
           int& settled) {
  if (tryRestFirst && Match(r, cur, after, restLast) != 0) {
    settled = cur;
    return 1;
  }
  int next = Match(r, cur, operand, operand);
  if (next == 0) return 0;
  if (next == cur) {
    if (Match(r, cur, after, restLast) == 0) return 0;
    settled = cur;
    return 1;
  }
  return Repeat(r, next, operand, after, restLast, true, settled);
}

int Match(const Ref& r, int col, int first, int last) {
  const int n = static_cast<int>(r.line.size());
  int pc = first;
  while (pc <= last) {
    const uint8_t* c = r.code;
    switch (c[pc - 1]) {
      case 'c':
        if (col > n || static_cast<uint8_t>(r.line[col - 1]) != c[pc]) return 0;
        ++col;
        pc += 2;
        break;
      case '?':
        if (col > n) return 0;
        ++col;
        ++pc;
        break;
      case '%':
        if (col != 1) return 0;
        ++pc;
        break;
      case '$':
        if (col != n + 1) return 0;
        ++pc;
        break;
      case '[':
      case '!': {
        if (col > n) return 0;
        bool member = false;
        for (int k = 0; k < c[pc]; ++k) member |= c[pc + 1 + k] == static_cast<uint8_t>(r.line[col - 1]);
        if (member != (c[pc - 1] == '[')) return 0;
        ++col;
        pc += c[pc] + 2;
        break;
      }
      case '{': {
        int m = Match(r, col, pc + 4, pc + 3 + U16(r, pc + 2));
        if (m == 0) return 0;
        col = m;
        pc += U16(r, pc + 2) + 4;
        break;
      }
      case '|': {
        int left = pc + 7, right = left + U16(r, pc + 3), rest = right + U16(r, pc + 5);
        int m = Match(r, col, left, right - 1);
        if (m != 0) m = Match(r, m, rest, last);
        if (m == 0) m = Match(r, col, right, last);
        return m;
      }
      case '*':
      case '+': {
        bool star = c[pc - 1] == '*';
        int operand = pc + 1;
        int after = operand + Len(r, operand);
        // A repetition that ends the left alternative of an alternation looks behind it. An
        // inner alternation stands behind the outer one that holds it, so taking them from the
        // last position to the first meets the inner one first.
        for (auto q = r.alternations.rbegin(); q != r.alternations.rend(); ++q) {
          if (*q < pc && *q + 7 + U16(r, *q + 3) == after) after = *q + 7 + U16(r, *q + 1);
        }
        if (after > r.length) return star ? col : Match(r, col, operand, operand);
        int restLast = std::max(last, after + Len(r, after) - 1);
        int settled = 0;
        if (Repeat(r, col, operand, after, restLast, star, settled) == 0) return 0;
        col = settled;
        pc = after;
        break;
      }
      default:
        return 0;
    }
  }
  return col;
}

}  // namespace

Found ReferenceSearch(const Compiled& compiled, const std::string& text, uint16_t startColumn) {
  const PatternProgram& p = compiled.program;
  const int n = static_cast<int>(text.size());
  if (!compiled.usesOperators) {
    // The plain scan, one column after another.
    int len = p.length;
    for (int c = std::max<int>(startColumn, 1); len > 0 && c + len - 1 <= n; ++c) {
      if (std::memcmp(text.data() + c - 1, p.bytes, len) == 0) {
        return {static_cast<uint16_t>(c), static_cast<uint16_t>(c + len)};
      }
    }
    return {0, startColumn};
  }
  Ref r{p.bytes, p.length, text, {}};
  FindAlternations(r, 1, p.length);
  std::sort(r.alternations.begin(), r.alternations.end());
  int lastStart = p.bytes[0] == '%' ? 1 : n + 1;
  int s = startColumn;
  do {
    int m = Match(r, s, 1, p.length);
    if (m != 0) return {static_cast<uint16_t>(s), static_cast<uint16_t>(m)};
    ++s;
  } while (s <= lastStart);
  return {0, startColumn};
}
