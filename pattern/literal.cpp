// The literal scan and the upper-case folding: the innermost loops of a plain search. Both work
// in place on the caller's bytes.
#include <cstring>

#include "pattern/pattern.h"

namespace {

void UpcaseBytes(uint8_t* bytes, uint16_t count) {
  for (uint16_t k = 0; k < count; ++k) bytes[k] = UpcaseByte(bytes[k]);
}

}  // namespace

uint16_t LiteralScan(const uint8_t* text, uint16_t textLength, const uint8_t* line,
                     uint16_t startColumn, uint16_t lineLength) {
  if (startColumn == 0) startColumn = 1;
  if (lineLength == 0 || startColumn > lineLength || textLength == 0) return 0;
  // Only a first byte with the rest of the text fitting behind it can begin a hit, so the scan
  // for the first byte stops at the last such column (0-based: lineLength - textLength).
  const int32_t lastStart = int32_t{lineLength} - textLength;
  const size_t rest = textLength - 1u;  // bytes behind the first
  int32_t from = startColumn - 1;       // 0-based
  while (from <= lastStart) {
    const void* hit = std::memchr(line + from, text[0], static_cast<size_t>(lastStart - from + 1));
    if (hit == nullptr) return 0;
    const int32_t q = static_cast<int32_t>(static_cast<const uint8_t*>(hit) - line);
    if (std::memcmp(line + q + 1, text + 1, rest) == 0) return static_cast<uint16_t>(q + 1);
    from = q + 1;
  }
  return 0;
}

void UpcaseString(uint8_t* str) { UpcaseBytes(str + 1, str[0]); }

void UpcaseLine(LineBuffer& line) {
  UpcaseBytes(line.bytes, line.length <= kLineCapacity ? line.length : kLineCapacity);
}
