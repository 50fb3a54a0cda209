// The code page's conversions on a POSIX host: iconv between the code page and the locale's
// character set, the one that nl_langinfo(CODESET) names once LC_CTYPE is taken from the
// environment (LC_ALL, LC_CTYPE, LANG). The locale is taken only when DOS_CODEPAGE is set, so
// that a run without it behaves as before in every respect.
#include <iconv.h>
#include <langinfo.h>

#include <cerrno>
#include <clocale>
#include <cstdio>
#include <cstring>
#include <cwchar>

#include "dos/code_page.h"
#include "dos/dos_internal.h"

namespace {

const iconv_t kNoConverter = reinterpret_cast<iconv_t>(-1);

// The two converters of the run, opened once.
iconv_t gToCodePage = kNoConverter;    // host text into the code page
iconv_t gFromCodePage = kNoConverter;  // code-page text into host text
const char* gCharset = "ASCII";        // the host's character set, as the locale names it

void CloseConverters() {
  if (gToCodePage != kNoConverter) iconv_close(gToCodePage);
  if (gFromCodePage != kNoConverter) iconv_close(gFromCodePage);
  gToCodePage = kNoConverter;
  gFromCodePage = kNoConverter;
}

// The character at `in` (`left` bytes) in the host's set: its bytes and code point, or a code
// of -1 and one byte when it is none.
void DescribeChar(const char* in, size_t left, HostBadChar* bad) {
  std::mbstate_t state = {};
  wchar_t wide = 0;
  size_t n = std::mbrtowc(&wide, in, left, &state);
  if (n == size_t(-1) || n == size_t(-2)) {
    bad->length = 1;
    bad->code = -1;
    return;
  }
  bad->length = uint8_t(n == 0 ? 1 : n);
  bad->code = int32_t(wide);
}

}  // namespace

bool HostCodePageOpen(uint16_t number) {
  CloseConverters();
  std::setlocale(LC_CTYPE, "");
  gCharset = nl_langinfo(CODESET);
  if (gCharset == nullptr || gCharset[0] == 0) gCharset = "ASCII";
  // glibc knows the DOS code pages as CPnnn and IBMnnn.
  const char* forms[] = {"CP%u", "IBM%u"};
  for (const char* form : forms) {
    char name[16];
    std::snprintf(name, sizeof name, form, unsigned(number));
    gToCodePage = iconv_open(name, gCharset);
    gFromCodePage = iconv_open(gCharset, name);
    if (gToCodePage != kNoConverter && gFromCodePage != kNoConverter) return true;
    CloseConverters();
  }
  return false;
}

const char* HostCharsetName() { return gCharset; }

uint32_t HostToCodePage(const char* in, uint32_t length, uint8_t* out, HostBadChar* bad) {
  if (bad != nullptr) bad->length = 0;
  iconv(gToCodePage, nullptr, nullptr, nullptr, nullptr);
  char* from = const_cast<char*>(in);
  size_t left = length;
  char* to = reinterpret_cast<char*>(out);
  size_t room = length;
  while (left > 0) {
    if (iconv(gToCodePage, &from, &left, &to, &room) != size_t(-1)) break;
    if (errno == E2BIG || room == 0) break;  // cannot happen: a character takes one byte
    // EILSEQ (no byte for it, or no character) or EINVAL (cut short at the end).
    HostBadChar here;
    DescribeChar(from, left, &here);
    if (here.length > left) here.length = uint8_t(left);
    if (bad != nullptr && bad->length == 0) {
      *bad = here;
      bad->at = uint32_t(from - in);
    }
    *to++ = char(kUnmappedByte);
    --room;
    from += here.length;
    left -= here.length;
    iconv(gToCodePage, nullptr, nullptr, nullptr, nullptr);
  }
  return uint32_t(to - reinterpret_cast<char*>(out));
}

uint32_t HostFromCodePage(const uint8_t* in, uint32_t count, char* out, uint32_t room) {
  iconv(gFromCodePage, nullptr, nullptr, nullptr, nullptr);
  char* from = reinterpret_cast<char*>(const_cast<uint8_t*>(in));
  size_t left = count;
  char* to = out;
  size_t space = room;
  while (left > 0) {
    if (iconv(gFromCodePage, &from, &left, &to, &space) != size_t(-1)) break;
    if (errno == E2BIG || space == 0) break;
    // A byte that the code page leaves undefined, or whose character the host cannot show.
    *to++ = '?';
    --space;
    ++from;
    --left;
    iconv(gFromCodePage, nullptr, nullptr, nullptr, nullptr);
  }
  return uint32_t(to - out);
}
