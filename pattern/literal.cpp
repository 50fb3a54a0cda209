// The literal scan and the upper-case folding: the innermost loops of a plain search. Both work
// in place on the caller's bytes.
#include <cstring>

#include "pattern/pattern.h"

namespace {

void UpcaseBytes(uint8_t* bytes, uint16_t count) {
  for (uint16_t k = 0; k < count; ++k) {
    if (bytes[k] >= 'a' && bytes[k] <= 'z') bytes[k] = static_cast<uint8_t>(bytes[k] - 0x20);
  }
}

}  // namespace

uint16_t LiteralScan(const uint8_t* text, uint16_t textLength, const uint8_t* line,
                     uint16_t startColumn, uint16_t lineLength) {
  if (startColumn == 0) startColumn = 1;
  if (lineLength == 0 || startColumn > lineLength || textLength == 0) return 0;
  const uint16_t rest = static_cast<uint16_t>(textLength - 1);  // bytes behind the first
  uint16_t from = static_cast<uint16_t>(startColumn - 1);        // 0-based scan start
  for (;;) {
    const void* hit = std::memchr(line + from, text[0], lineLength - from);
    if (hit == nullptr) return 0;
    const uint16_t q = static_cast<uint16_t>(static_cast<const uint8_t*>(hit) - line);
    const uint16_t behind = static_cast<uint16_t>(lineLength - q - 1);
    if (rest > behind) return 0;  // no later candidate can fit either
    if (std::memcmp(line + q + 1, text + 1, rest) == 0) return static_cast<uint16_t>(q + 1);
    if (behind == rest) return 0;
    from = static_cast<uint16_t>(q + 1);
  }
}

void UpcaseString(uint8_t* str) { UpcaseBytes(str + 1, str[0]); }

void UpcaseLine(LineBuffer& line) {
  UpcaseBytes(line.bytes, line.length <= kLineCapacity ? line.length : kLineCapacity);
}
