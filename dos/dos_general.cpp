// The general facilities of the platform layer that need no host at all: number to text,
// packed dates and times, path splitting, and the 8.3 wildcard rule with the name order that
// directory listings use. Nothing here reads or writes outside its arguments.
#include <cstring>

#include "dos/dos.h"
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

int DosCompareNames(const char* a, uint16_t aLength, const char* b, uint16_t bLength) {
  int folded = DosCompareFolded(a, aLength, b, bLength);
  if (folded != 0) return folded;
  return memcmp(a, b, aLength);  // same length here
}

void DosNumberToText(int32_t value, uint8_t width, uint8_t* out) {
  char digits[12];
  uint8_t count = 0;
  int64_t v = value;
  bool negative = v < 0;
  if (negative) v = -v;
  do {
    digits[count++] = char('0' + v % 10);
    v /= 10;
  } while (v != 0);
  if (negative) digits[count++] = '-';
  uint8_t length = count > width ? count : width;
  uint8_t pad = uint8_t(length - count);
  out[0] = length;
  memset(out + 1, ' ', pad);
  for (uint8_t i = 0; i < count; ++i) out[1 + pad + i] = uint8_t(digits[count - 1 - i]);
}

DosDateTime DosUnpackTime(uint16_t date, uint16_t time) {
  DosDateTime t;
  t.year = uint16_t(1980 + (date >> 9));
  t.month = uint8_t((date >> 5) & 15);
  t.day = uint8_t(date & 31);
  t.hour = uint8_t(time >> 11);
  t.minute = uint8_t((time >> 5) & 63);
  t.second = uint8_t((time & 31) * 2);
  return t;
}

// Copies `length` bytes into a counted string, cut at `max`.
static void SetCounted(uint8_t* out, const uint8_t* bytes, uint16_t length, uint8_t max) {
  uint8_t n = length > max ? max : uint8_t(length);
  memcpy(out + 1, bytes, n);
  out[0] = n;
}

void DosSplitPath(const uint8_t* path, uint8_t* dir, uint8_t* name, uint8_t* ext) {
  const uint8_t* text = path + 1;
  uint16_t length = path[0];
  uint16_t nameStart = 0;
  for (uint16_t i = 0; i < length; ++i) {
    if (text[i] == '\\' || text[i] == ':') nameStart = uint16_t(i + 1);
  }
  uint16_t extStart = nameStart;
  while (extStart < length && text[extStart] != '.') ++extStart;
  SetCounted(dir, text, nameStart, kDosSplitDirMax);
  SetCounted(name, text + nameStart, uint16_t(extStart - nameStart), kDosSplitNameMax);
  SetCounted(ext, text + extStart, uint16_t(length - extStart), kDosSplitExtMax);
}
