// Helpers shared by the pattern engine's tests: compiling from a std::string, filling a line,
// and the slow reference matcher that the engine must agree with.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "pattern/pattern.h"

// A pattern compiled into a program of its own.
struct Compiled {
  PatternProgram program;  // the code, all zero behind its length
  bool usesOperators;      // as CompilePattern left it
  bool ok;                 // CompilePattern's result
};

// Compiles `pattern` (at most 255 bytes) as the search text.
Compiled CompileText(const std::string& pattern);

// The program's code bytes.
std::vector<uint8_t> CodeOf(const PatternProgram& program);

// A string of `minLength` to `maxLength` bytes drawn from `alphabet`.
std::string RandomText(std::mt19937& random, const std::string& alphabet, int minLength,
                       int maxLength);

// Fills `line` with `text` (at most kLineCapacity bytes).
void FillLine(LineBuffer& line, const std::string& text);

// The outcome of one search: start column (0 for none) and the column behind the match.
struct Found {
  uint16_t start;  // start column, 0 when nothing was found
  uint16_t end;    // column behind the match; the given start column when nothing was found
  bool operator==(const Found&) const = default;
};

// Searches `text` from `startColumn` with the engine, using one shared memo; with
// `recordAlways` that memo records every walk from the first visit on.
Found EngineSearch(const Compiled& compiled, const std::string& text, uint16_t startColumn = 1,
                   bool recordAlways = false);

// The same search by the reference matcher: a direct recursive reading of the matching rules,
// with no memo, no start filter and no shortcuts; it may take exponential time.
Found ReferenceSearch(const Compiled& compiled, const std::string& text,
                      uint16_t startColumn = 1);
