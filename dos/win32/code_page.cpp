// The code page's conversions on Windows: the system's own, through UTF-16, between the code
// page and the ANSI code page, in which this host gives the layer its command line and its
// names (see win32_internal.h) and in which standard output and standard error get their text.
// A name's character that the ANSI code page lacks is held as an escape beginning with '?',
// which stays so here: such a name keeps its alias, as without a code page.
#include <cstdio>

#include "dos/code_page.h"
#include "dos/win32/win32_internal.h"

namespace {

UINT gCodePage = 0;             // the code page opened
UINT gAnsi = 0;                 // the ANSI code page, by its number
char gCharset[32] = "ASCII";    // the ANSI code page's name, for messages

// The flags and the "default used" answer for a conversion into code page `cp`: UTF-8 takes
// neither, but holds every character anyway.
DWORD FlagsFor(UINT cp) { return cp == CP_UTF8 ? 0 : WC_NO_BEST_FIT_CHARS; }

// One UTF-16 unit into code page `cp`: its bytes into `out` (`room` bytes), or 0 when the code
// page lacks it.
int FromWide(UINT cp, wchar_t unit, char* out, int room) {
  BOOL usedDefault = FALSE;
  int n = WideCharToMultiByte(cp, FlagsFor(cp), &unit, 1, out, room, nullptr,
                              cp == CP_UTF8 ? nullptr : &usedDefault);
  return usedDefault ? 0 : n;
}

}  // namespace

bool HostCodePageOpen(uint16_t number) {
  UINT ansi = GetACP();
  gAnsi = ansi;
  if (ansi == CP_UTF8) {
    std::snprintf(gCharset, sizeof gCharset, "UTF-8");
  } else {
    std::snprintf(gCharset, sizeof gCharset, "code page %u", unsigned(ansi));
  }
  gCodePage = number;
  return IsValidCodePage(number) != 0;
}

const char* HostCharsetName() { return gCharset; }

uint32_t HostToCodePage(const char* in, uint32_t length, uint8_t* out, HostBadChar* bad) {
  if (bad != nullptr) bad->length = 0;
  uint32_t n = 0;
  for (uint32_t at = 0; at < length;) {
    uint32_t bytes = IsDBCSLeadByteEx(gAnsi, BYTE(in[at])) && at + 1 < length ? 2 : 1;
    wchar_t unit = 0;
    int units = MultiByteToWideChar(gAnsi, MB_ERR_INVALID_CHARS, in + at, int(bytes), &unit, 1);
    char byte = 0;
    if (units == 1 && FromWide(gCodePage, unit, &byte, 1) == 1) {
      out[n++] = uint8_t(byte);
    } else {
      out[n++] = kUnmappedByte;
      if (bad != nullptr && bad->length == 0) {
        bad->at = at;
        bad->length = uint8_t(bytes);
        bad->code = units == 1 ? int32_t(unit) : -1;
      }
    }
    at += bytes;
  }
  return n;
}

uint32_t HostFromCodePage(const uint8_t* in, uint32_t count, char* out, uint32_t room) {
  uint32_t n = 0;
  for (uint32_t i = 0; i < count; ++i) {
    wchar_t unit = 0;
    char bytes[kHostBytesPerChar];
    int k = 0;
    if (MultiByteToWideChar(gCodePage, MB_ERR_INVALID_CHARS,
                            reinterpret_cast<const char*>(in + i), 1, &unit, 1) == 1) {
      k = FromWide(gAnsi, unit, bytes, sizeof bytes);
    }
    if (k <= 0) {
      bytes[0] = '?';
      k = 1;
    }
    if (n + uint32_t(k) > room) break;
    for (int j = 0; j < k; ++j) out[n++] = bytes[j];
  }
  return n;
}
