// The DOS 8.3 wildcard rule: a mask's name and extension parts matched separately against a
// name, with the name order that listings and lookups use. Nothing here reads or writes outside
// its arguments.
#include <cstring>

#include "dos/dos_internal.h"

// Matches one part of a name (`length` bytes) against one part of a mask (`fieldLength`
// bytes, ending early at a 0 byte).
static bool MatchPart(const uint8_t* maskPart, uint16_t fieldLength, const char* part,
                      uint16_t length) {
  uint16_t i = 0;
  for (; i < fieldLength && maskPart[i] != 0; ++i) {
    uint8_t m = maskPart[i];
    if (m == '*') return true;
    if (i >= length) {
      if (m == '?') continue;  // '?' also matches the end of the part
      return false;
    }
    if (m != '?' && m != DosFoldByte(uint8_t(part[i]))) return false;
  }
  return i >= length;
}

void DosParseMask(const char* mask, uint16_t length, DosMask* out) {
  memset(out, 0, sizeof *out);
  uint16_t pos = 0;
  bool star = false;
  for (uint16_t n = 0; pos < length && mask[pos] != '.'; ++pos) {
    if (star || n >= kDosMaskNameLength) continue;
    out->name[n++] = DosFoldByte(uint8_t(mask[pos]));
    star = mask[pos] == '*';
  }
  if (pos >= length) return;
  ++pos;  // the full stop
  star = false;
  for (uint16_t n = 0; pos < length && mask[pos] != '.'; ++pos) {
    if (star || n >= kDosMaskExtLength) continue;
    out->ext[n++] = DosFoldByte(uint8_t(mask[pos]));
    star = mask[pos] == '*';
  }
}

bool DosMatchMask(const DosMask* mask, const char* name, uint16_t length) {
  uint16_t nameLength = length;
  const char* ext = name + length;
  uint16_t extLength = 0;
  bool dots = (length == 1 && name[0] == '.') || (length == 2 && name[0] == '.' && name[1] == '.');
  if (!dots) {
    for (uint16_t i = length; i > 0; --i) {
      if (name[i - 1] == '.') {
        nameLength = uint16_t(i - 1);
        ext = name + i;
        extLength = uint16_t(length - i);
        break;
      }
    }
  }
  return MatchPart(mask->name, kDosMaskNameLength, name, nameLength) &&
         MatchPart(mask->ext, kDosMaskExtLength, ext, extLength);
}

int DosCompareFolded(const char* a, uint16_t aLength, const char* b, uint16_t bLength) {
  uint16_t n = aLength < bLength ? aLength : bLength;
  for (uint16_t i = 0; i < n; ++i) {
    uint8_t x = DosFoldByte(uint8_t(a[i]));
    uint8_t y = DosFoldByte(uint8_t(b[i]));
    if (x != y) return x < y ? -1 : 1;
  }
  return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
}
