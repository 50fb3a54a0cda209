// Benchmark of the literal scan and the matcher. Every benchmark searches the same generated
// lines (the engine and the floors in LineBuffer records, the regex libraries in strings) (source-like text: identifiers, numbers, punctuation, 10 to 110 bytes) for the first
// match in each line and counts the lines that match, so the figures compare directly:
//   Floor/memchr      memchr over every line for a byte that never occurs
//   Literal/*         LiteralScan, std::string_view::find
//   Search/<name>/*   SearchLine, std::regex (ECMAScript) and regexec (POSIX extended)
#include <benchmark/benchmark.h>
#include <regex.h>

#include <cstring>
#include <random>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "pattern/pattern.h"

namespace {

// The text is built once and kept, as strings and as copies in records, so all the engines see the
// same bytes. Each search prepares its pattern before the timed loop, goes over the whole set in
// each iteration with the count restarted at 0, and hands the last count to Finish. DoNotOptimize
// makes that count a needed result, so the searches stay in the loop. Within a group, the hits
// counters show whether the engines find the same number of matching lines.
constexpr int kLines = 2000;  // lines searched per iteration

const std::vector<std::string>& Lines() {
  static const std::vector<std::string> lines = [] {
    const char* words[] = {"count", "index", "buffer", "line", "cat", "coat", "result", "read",
                           "value", "if", "while", "return", "abort", "cdrom", "next", "total",
                           "write", "column", "offset", "size"};
    const char* marks[] = {" ", " ", " ", ", ", "; ", " = ", "(", ") ", " + ", "."};
    // The standard fixes the output of mt19937 for a given seed, and plain remainders stand in for
    // library distributions, whose results may differ between implementations.
    std::mt19937 random(7);
    std::vector<std::string> out;
    for (int k = 0; k < kLines; ++k) {
      std::string line;
      // The target is 10 to 109 bytes, and the last word and mark may pass it: from 108 bytes,
      // "buffer" and " = " give 117.
      size_t target = 10 + random() % 100;
      while (line.size() < target) {
        if (random() % 6 == 0) {
          line += std::to_string(random() % 10000);
        } else {
          line += words[random() % std::size(words)];
        }
        line += marks[random() % std::size(marks)];
      }
      out.push_back(line);
    }
    return out;
  }();
  return lines;
}

// Record k holds the bytes of string k, so counts over either form can be compared. The cast of
// the length loses nothing, since the lines stay far below 65536 bytes.
std::vector<LineBuffer>& LineBuffers() {
  static std::vector<LineBuffer> buffers = [] {
    std::vector<LineBuffer> out(Lines().size());
    for (size_t k = 0; k < out.size(); ++k) {
      out[k].capacity = kLineCapacity;
      out[k].length = static_cast<uint16_t>(Lines()[k].size());
      std::memcpy(out[k].bytes, Lines()[k].data(), out[k].length);
    }
    return out;
  }();
  return buffers;
}

int64_t LineBytes() {
  int64_t total = 0;
  for (const std::string& line : Lines()) total += static_cast<int64_t>(line.size());
  return total;
}

// Called after the loop, when iterations() is the number run. Each line counts in full even where
// a search stops at an early match, so the byte rate is text covered, not bytes examined.
void Finish(benchmark::State& state, int hits) {
  state.SetBytesProcessed(state.iterations() * LineBytes());
  state.counters["hits"] = hits;
}

void FloorMemchr(benchmark::State& state) {
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    // No word, number or mark contains '#', so memchr runs to the end of each line and hits stays
    // 0.
    for (const LineBuffer& line : LineBuffers()) hits += std::memchr(line.bytes, '#', line.length) != nullptr;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK(FloorMemchr)->Name("Floor/memchr");

void LiteralEngine(benchmark::State& state, const char* text) {
  const auto* t = reinterpret_cast<const uint8_t*>(text);
  const auto n = static_cast<uint16_t>(std::strlen(text));
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const LineBuffer& line : LineBuffers()) hits += LiteralScan(t, n, line.bytes, 1, line.length) != 0;
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}

void LiteralFind(benchmark::State& state, const char* text) {
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const LineBuffer& line : LineBuffers()) {
      std::string_view view(reinterpret_cast<const char*>(line.bytes), line.length);
      // find takes a plain C string and so measures its length on each call, while LiteralEngine
      // measures it once before the loop.
      hits += view.find(text) != std::string_view::npos;
    }
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}
BENCHMARK_CAPTURE(LiteralEngine, column, "column")->Name("Literal/column/LiteralScan");
BENCHMARK_CAPTURE(LiteralFind, column, "column")->Name("Literal/column/string_view::find");
// With no '#' in the text this literal cannot match, which times a scan that no hit cuts short.
BENCHMARK_CAPTURE(LiteralEngine, absent, "#define")->Name("Literal/absent/LiteralScan");
BENCHMARK_CAPTURE(LiteralFind, absent, "#define")->Name("Literal/absent/string_view::find");

// One memo serves all SearchEngine runs, carried from line to line and from pattern to pattern.
MatchMemo gMemo;  // as plseek keeps it

void SearchEngine(benchmark::State& state, const char* pattern) {
  static PatternProgram program;
  // The pattern goes in as a counted string: "c[aeiou]+t" gives text[0] = 10 and its characters in
  // text[1] to text[10]. The count is one byte, so a pattern may have at most 255 characters.
  uint8_t text[256] = {static_cast<uint8_t>(std::strlen(pattern))};
  std::memcpy(text + 1, pattern, text[0]);
  bool usesOperators = false;
  if (!CompilePattern(text, program, usesOperators)) {
    state.SkipWithError("pattern refused");
    return;
  }
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    for (const LineBuffer& line : LineBuffers()) {
      // Set afresh for each line, so that no value from one search carries into the next.
      uint16_t column = 1;
      hits += SearchLine(line, program, usesOperators, column, gMemo) != 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}

void SearchStdRegex(benchmark::State& state, const char* pattern) {
  const std::regex re(pattern, std::regex::ECMAScript);
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    std::cmatch m;
    for (const std::string& line : Lines()) {
      hits += std::regex_search(line.data(), line.data() + line.size(), m, re);
    }
    benchmark::DoNotOptimize(hits);
  }
  Finish(state, hits);
}

void SearchRegexec(benchmark::State& state, const char* pattern) {
  regex_t re;
  if (regcomp(&re, pattern, REG_EXTENDED) != 0) {
    state.SkipWithError("regcomp failed");
    return;
  }
  int hits = 0;
  for (auto _ : state) {
    hits = 0;
    regmatch_t m[1];
    for (const std::string& line : Lines()) {
      // The lines hold no 0 byte, so each is searched through REG_STARTEND without a copy.
      m[0].rm_so = 0;
      // Both offsets are set again for each line because a match overwrites m[0]: one found at 5
      // to 8 would otherwise confine the next search to those bytes.
      m[0].rm_eo = static_cast<regoff_t>(line.size());
      hits += regexec(&re, line.data(), 1, m, REG_STARTEND) == 0;
    }
    benchmark::DoNotOptimize(hits);
  }
  regfree(&re);
  Finish(state, hits);
}

// The same search in the three notations.
#define SEARCH(name, ours, ecma, posix)                                             \
  BENCHMARK_CAPTURE(SearchEngine, name, ours)->Name("Search/" #name "/SearchLine"); \
  BENCHMARK_CAPTURE(SearchStdRegex, name, ecma)->Name("Search/" #name "/std::regex"); \
  BENCHMARK_CAPTURE(SearchRegexec, name, posix)->Name("Search/" #name "/regexec")

SEARCH(digits, "[0-9]+", "[0-9]+", "[0-9]+");
// Matches "cat" and "coat" but not "count", where the n comes before the t.
SEARCH(vowels, "c[aeiou]+t", "c[aeiou]+t", "c[aeiou]+t");
SEARCH(pair, "{ab}|{cd}", "ab|cd", "ab|cd");
// A line must open with letters directly followed by the parenthesis, as in "read("; one that
// opens with a number fails.
SEARCH(anchored, "%[a-z]+@(", "^[a-z]+?\\(", "^[a-z]+\\(");
// POSIX has no lazy repeat, so its match runs to the last t where ECMAScript stops at the first.
// Whether a line matches is the same, so the hits still compare.
SEARCH(wild, "r?*t", "r.*?t", "r.*t");

}  // namespace

BENCHMARK_MAIN();
