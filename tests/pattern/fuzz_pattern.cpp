// Fuzz target for the pattern engine (libFuzzer). The input's first byte gives the pattern's
// length and a few flags; the pattern follows; the rest is split at "\n" into lines. When the
// pattern compiles, every line is searched from several start columns. The bytes behind the
// line's length and behind the program's length are poisoned, so that AddressSanitizer
// reports any read outside the line or the program; results are checked for consistency.
#include <sanitizer/asan_interface.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "pattern/pattern.h"

namespace {

PatternProgram gProgram;  // compiled into once per input
LineBuffer gLine;         // one line at a time
MatchMemo gMemo;          // zero-filled, as plseek keeps its own
uint8_t gText[256];       // the counted pattern text

void Check(bool condition) {
  if (!condition) std::abort();
}

void Poison(void* from, size_t count) { ASAN_POISON_MEMORY_REGION(from, count); }
void Unpoison(void* from, size_t count) { ASAN_UNPOISON_MEMORY_REGION(from, count); }

void SearchOne(bool usesOperators) {
  Poison(gLine.bytes + gLine.length, kLineCapacity - gLine.length);
  const uint16_t starts[] = {1, 2, static_cast<uint16_t>(gLine.length),
                             static_cast<uint16_t>(gLine.length + 1),
                             static_cast<uint16_t>(gLine.length + 2)};
  for (uint16_t from : starts) {
    if (from == 0) continue;
    uint16_t column = from;
    uint16_t start = SearchLine(gLine, gProgram, usesOperators, column, gMemo);
    if (start == 0) {
      Check(column == from);
      continue;
    }
    Check(start >= from && start <= column);
    // The same search again, on a memo that has seen this line already, gives the same answer;
    // so does the match run directly from the start column found.
    uint16_t again = from;
    Check(SearchLine(gLine, gProgram, usesOperators, again, gMemo) == start && again == column);
    if (usesOperators) {
      Check(MatchRange(gLine, start, gProgram, 1, gProgram.length, gMemo) == column);
    }
  }
  Unpoison(gLine.bytes, kLineCapacity);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t head = data[0];
  size_t patternLength = head & 0x3F;  // up to 63 bytes of pattern
  const bool fold = head & 0x40;       // fold pattern and lines, as a search without /C
  const bool longLine = head & 0x80;   // also search the first line repeated to full length
  ++data;
  --size;
  if (patternLength > size) patternLength = size;
  gText[0] = static_cast<uint8_t>(patternLength);
  std::memcpy(gText + 1, data, patternLength);
  data += patternLength;
  size -= patternLength;
  if (fold) UpcaseString(gText);

  Unpoison(gProgram.bytes, kProgramStorage);
  bool usesOperators = true;
  if (!CompilePattern(gText, gProgram, usesOperators)) return 0;
  Check(gProgram.length <= kProgramLimit);
  Poison(gProgram.bytes + gProgram.length, kProgramStorage - gProgram.length);

  size_t firstLineLength = 0;
  bool first = true;
  while (true) {
    const uint8_t* end = static_cast<const uint8_t*>(std::memchr(data, '\n', size));
    size_t length = end != nullptr ? static_cast<size_t>(end - data) : size;
    gLine.capacity = kLineCapacity;
    gLine.length = static_cast<uint16_t>(length < kLineCapacity ? length : kLineCapacity);
    std::memcpy(gLine.bytes, data, gLine.length);
    if (fold) UpcaseLine(gLine);
    if (first) firstLineLength = gLine.length;
    first = false;
    SearchOne(usesOperators);
    if (end == nullptr) break;
    size -= length + 1;
    data = end + 1;
  }
  if (longLine && firstLineLength > 0) {
    // The first line, already folded, repeated to a full line: long lines are where a
    // backtracking search would run away.
    for (size_t k = firstLineLength; k < kLineCapacity; ++k) {
      gLine.bytes[k] = gLine.bytes[k % firstLineLength];
    }
    gLine.length = kLineCapacity;
    SearchOne(usesOperators);
  }
  Unpoison(gProgram.bytes, kProgramStorage);
  return 0;
}
