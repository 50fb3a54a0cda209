// Host names between UTF-16 and the layer's bytes: the ANSI code page where a character fits,
// else '?' and the four hexadecimal digits of its UTF-16 unit (see win32_internal.h).
#include "dos/win32/win32_internal.h"

namespace {

// The byte that starts an escaped unit, and the digits that follow it.
constexpr char kEscape = '?';
constexpr uint16_t kEscapeDigits = 4;
constexpr char kHexDigits[] = "0123456789ABCDEF";

// Longest byte form of one character in an ANSI code page (a lead and a trail byte).
constexpr int kCharBytesMax = 2;

// The flags and the "default used" answer that WideCharToMultiByte takes for the ANSI code
// page: UTF-8 knows neither, but it holds every character anyway.
DWORD ConvertFlags() { return GetACP() == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS; }

bool AnsiHoldsAll(const wchar_t* units, int count, char* out, int room, int* written) {
  BOOL usedDefault = FALSE;
  bool utf8 = GetACP() == CP_UTF8;
  int n = WideCharToMultiByte(CP_ACP, ConvertFlags(), units, count, out, room, nullptr,
                              utf8 ? nullptr : &usedDefault);
  *written = n;
  return n > 0 && !usedDefault;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The unit that an escape at `bytes` (with `left` bytes from there) stands for, or -1 when the
// bytes hold no escape there.
int32_t EscapedUnit(const char* bytes, uint16_t left) {
  if (left < 1 + kEscapeDigits || bytes[0] != kEscape) return -1;
  int32_t unit = 0;
  for (uint16_t i = 1; i <= kEscapeDigits; ++i) {
    int v = HexValue(bytes[i]);
    if (v < 0) return -1;
    unit = unit * 16 + v;
  }
  return unit;
}

}  // namespace

uint16_t NameToBytes(const wchar_t* name, uint16_t length, char* out, uint16_t room) {
  bool plain = true;
  for (uint16_t i = 0; i < length && plain; ++i) plain = name[i] != L'\\' && name[i] != L'?';
  int written = 0;
  // Most names fit as a whole: one conversion.
  if (plain && length > 0 && AnsiHoldsAll(name, length, out, room, &written)) {
    return uint16_t(written);
  }
  uint16_t n = 0;
  for (uint16_t i = 0; i < length; ++i) {
    wchar_t c = name[i];
    char bytes[kCharBytesMax];
    if (c != L'\\' && c != L'?' && AnsiHoldsAll(&c, 1, bytes, kCharBytesMax, &written)) {
      if (n + written > room) return 0;
      for (int k = 0; k < written; ++k) out[n++] = bytes[k];
      continue;
    }
    if (n + 1 + kEscapeDigits > room) return 0;
    out[n++] = kEscape;
    for (int shift = 12; shift >= 0; shift -= 4) out[n++] = kHexDigits[(c >> shift) & 15];
  }
  return n;
}

int32_t BytesToWide(const char* bytes, uint16_t count, wchar_t* out, uint16_t room) {
  uint16_t n = 0;
  uint16_t i = 0;
  while (i < count) {
    int32_t unit = EscapedUnit(bytes + i, uint16_t(count - i));
    if (unit >= 0) {
      if (n >= room) return -1;
      out[n++] = wchar_t(unit);
      i = uint16_t(i + 1 + kEscapeDigits);
      continue;
    }
    // A run up to the next escape (a lone '?' stays in the run, as given).
    uint16_t end = uint16_t(i + 1);
    while (end < count && EscapedUnit(bytes + end, uint16_t(count - end)) < 0) ++end;
    if (n >= room) return -1;
    int got = MultiByteToWideChar(CP_ACP, 0, bytes + i, end - i, out + n, room - n);
    if (got <= 0) return -1;
    n = uint16_t(n + got);
    i = end;
  }
  return n;
}
