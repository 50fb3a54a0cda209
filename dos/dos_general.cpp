// The general facilities of the platform layer that need no host at all: number to text,
// packed dates and times, and path splitting. Nothing here reads or writes outside its
// arguments.
#include <cstring>

#include "dos/dos.h"
#include "dos/dos_internal.h"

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

// Clamped DOS dates and times of files before 1980 and after 2107.
static constexpr uint16_t kDateMin = (1 << 5) | 1;                 // 1980-01-01
static constexpr uint16_t kTimeMin = 0;                            // 00:00:00
static constexpr uint16_t kDateMax = (127 << 9) | (12 << 5) | 31;  // 2107-12-31
static constexpr uint16_t kTimeMax = (23 << 11) | (59 << 5) | 29;  // 23:59:58

void DosPackTime(int year, int month, int day, int hour, int minute, int second,
                 uint16_t* date, uint16_t* time) {
  if (year < 1980) {
    *date = kDateMin;
    *time = kTimeMin;
  } else if (year > 2107) {
    *date = kDateMax;
    *time = kTimeMax;
  } else {
    if (second > 59) second = 59;  // a leap second
    *date = uint16_t(((year - 1980) << 9) | (month << 5) | day);
    *time = uint16_t((hour << 11) | (minute << 5) | (second / 2));
  }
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
