// The DOS code page of a run: the setting DOS_CODEPAGE, read once at the start, and the
// conversions at the layer's edges, done by the host's own converter (see code_page.h). It
// must not change a byte when the setting is unset, and allocates nothing after the start.
#include <cstdlib>
#include <cstring>

#include "dos/code_page.h"
#include "dos/dos_internal.h"

uint16_t g_codePage = 0;
bool g_convertConsole = false;

namespace {

// Bytes of code-page text converted at a time on their way to standard output or error.
constexpr uint16_t kConsoleChunk = 256;

// Longest line of a refusal, and longest value of the setting it shows.
constexpr uint16_t kRefusalMax = 255;
constexpr uint16_t kSettingShown = 40;

// Control bytes that every report and progress line holds, which must pass unchanged.
constexpr uint8_t kControls[] = {8, 9, 10, 13};

// Appends the text to the line of `length` bytes in `line` (kRefusalMax bytes of room).
uint16_t Put(char* line, uint16_t length, const char* text, size_t n) {
  if (n > size_t(kRefusalMax - length)) n = kRefusalMax - length;
  std::memcpy(line + length, text, n);
  return uint16_t(length + n);
}

uint16_t Put(char* line, uint16_t length, const char* text) {
  return Put(line, length, text, std::strlen(text));
}

// Appends `value` in hexadecimal with at least `digits` digits.
uint16_t PutHex(char* line, uint16_t length, uint32_t value, int digits) {
  char text[8];
  int n = 0;
  for (uint32_t v = value; v != 0 || n < digits; v >>= 4) text[n++] = "0123456789ABCDEF"[v & 15];
  for (int i = n - 1; i >= 0; --i) length = Put(line, length, &text[i], 1);
  return length;
}

uint16_t PutNumber(char* line, uint16_t length, uint16_t value) {
  uint8_t text[1 + 20];
  DosNumberToText(value, 0, text);
  return Put(line, length, reinterpret_cast<const char*>(text + 1), text[0]);
}

// Writes a refusal line (host text, unconverted) to standard error and ends the program with
// exit code 1.
[[noreturn]] void Refuse(char* line, uint16_t length) {
  length = Put(line, length, "\n");
  uint16_t written;
  (void)HostWrite(kDosStdErr, reinterpret_cast<const uint8_t*>(line), length, &written);
  g_convertConsole = false;
  DosExit(1);
}

// Starts a refusal of the setting: "<program>: DOS_CODEPAGE=<value>: ".
uint16_t StartSettingRefusal(char* line, const char* setting) {
  uint16_t n = Put(line, 0, ProgramName());
  n = Put(line, n, ": DOS_CODEPAGE=");
  size_t shown = std::strlen(setting);
  n = Put(line, n, setting, shown > kSettingShown ? kSettingShown : shown);
  return Put(line, n, ": ");
}

// The host text of one code-page byte, or of two bytes one after the other.
uint32_t Shown(const uint8_t* bytes, uint32_t count, char* out) {
  return HostFromCodePage(bytes, count, out, count * kHostBytesPerChar);
}

// True when the code page opened holds ASCII and the control bytes of the report unchanged,
// and one character in each byte: each byte from 80h on, followed by another, converts as the
// two bytes do alone (a lead byte of a code page of two-byte characters joins its trail byte).
bool OneByteOverAscii() {
  char a[2 * kHostBytesPerChar];
  char b[2 * kHostBytesPerChar];
  for (uint8_t c = 0x20; c < 0x7F; ++c) {
    if (Shown(&c, 1, a) != 1 || uint8_t(a[0]) != c) return false;
  }
  for (uint8_t c : kControls) {
    if (Shown(&c, 1, a) != 1 || uint8_t(a[0]) != c) return false;
  }
  constexpr uint8_t kTrails[] = {0x41, 0xA1};
  for (uint32_t lead = 0x80; lead <= 0xFF; ++lead) {
    for (uint8_t trail : kTrails) {
      uint8_t pair[2] = {uint8_t(lead), trail};
      uint32_t first = Shown(pair, 1, b);
      uint32_t second = Shown(pair + 1, 1, b + first);
      if (Shown(pair, 2, a) != first + second || std::memcmp(a, b, first + second) != 0) {
        return false;
      }
    }
  }
  return true;
}

}  // namespace

void CodePageSetUp(const char* setting) {
  g_codePage = 0;
  g_convertConsole = false;
  if (setting == nullptr || setting[0] == 0) return;
  char line[kRefusalMax + 1];
  uint32_t number = 0;
  bool digits = true;
  for (const char* p = setting; *p != 0 && digits; ++p) {
    digits = *p >= '0' && *p <= '9';
    number = number * 10 + uint32_t(*p - '0');
    if (number > 65535) digits = false;
  }
  if (!digits || number == 0) {
    Refuse(line, Put(line, StartSettingRefusal(line, setting), "not a code page number"));
  }
  if (!HostCodePageOpen(uint16_t(number))) {
    uint16_t n = Put(line, StartSettingRefusal(line, setting), "the host cannot convert code page ");
    n = PutNumber(line, n, uint16_t(number));
    n = Put(line, n, " to and from ");
    Refuse(line, Put(line, n, HostCharsetName()));
  }
  if (!OneByteOverAscii()) {
    uint16_t n = Put(line, StartSettingRefusal(line, setting), "code page ");
    n = PutNumber(line, n, uint16_t(number));
    Refuse(line, Put(line, n, " does not hold one character a byte over ASCII"));
  }
  g_codePage = uint16_t(number);
  g_convertConsole = true;
}

void CodePageConvertArguments(int argc, char** argv) {
  if (g_codePage == 0) return;
  // One scratch store for the longest argument, made once at the start.
  size_t longest = 0;
  for (int a = 1; a < argc; ++a) {
    size_t n = std::strlen(argv[a]);
    if (n > longest) longest = n;
  }
  uint8_t* scratch = static_cast<uint8_t*>(std::malloc(longest + 1));
  char line[kRefusalMax + 1];
  for (int a = 1; a < argc; ++a) {
    uint32_t length = uint32_t(std::strlen(argv[a]));
    if (length == 0) continue;
    if (scratch == nullptr) {
      Refuse(line, Put(line, Put(line, 0, ProgramName()), ": no memory for the command line"));
    }
    HostBadChar bad;
    uint32_t n = HostToCodePage(argv[a], length, scratch, &bad);
    if (bad.length != 0) {
      uint16_t k = Put(line, Put(line, 0, ProgramName()), ": ");
      if (bad.code < 0) {
        k = Put(line, k, "byte ");
        k = PutHex(line, k, uint8_t(argv[a][bad.at]), 2);
        k = Put(line, k, "h (no character of ");
        k = Put(line, k, HostCharsetName());
        k = Put(line, k, ")");
      } else {
        k = Put(line, k, "\"");
        k = Put(line, k, argv[a] + bad.at, bad.length);
        k = Put(line, k, "\" (U+");
        k = PutHex(line, k, uint32_t(bad.code), 4);
        k = Put(line, k, ")");
      }
      k = Put(line, k, " is not in code page ");
      std::free(scratch);
      Refuse(line, PutNumber(line, k, g_codePage));
    }
    std::memcpy(argv[a], scratch, n);
    argv[a][n] = 0;
  }
  std::free(scratch);
}

uint16_t CodePageFromHost(const char* host, uint16_t length, uint8_t* out, bool* exact) {
  if (g_codePage == 0) {
    std::memcpy(out, host, length);
    *exact = true;
    return length;
  }
  HostBadChar bad;
  uint16_t n = uint16_t(HostToCodePage(host, length, out, &bad));
  *exact = bad.length == 0;
  return n;
}

uint32_t CodePageToHost(const uint8_t* text, uint32_t count, char* out, uint32_t room) {
  if (g_codePage == 0) {
    uint32_t n = count < room ? count : room;
    std::memcpy(out, text, n);
    return n;
  }
  return HostFromCodePage(text, count, out, room);
}

const char* CodePageHostSpelling(const char* name, uint16_t length, char* room,
                                 uint16_t* hostLength) {
  *hostLength = length;
  if (g_codePage == 0) return name;
  // A conversion that stops for want of room has written more than kHostNameMax bytes.
  char host[kHostNameMax + kHostBytesPerChar];
  uint32_t n = HostFromCodePage(reinterpret_cast<const uint8_t*>(name), length, host, sizeof host);
  if (n > kHostNameMax) return nullptr;
  std::memcpy(room, host, n);
  *hostLength = uint16_t(n);
  return room;
}

uint16_t CodePageWrite(uint16_t handle, const uint8_t* bytes, uint16_t count, uint16_t* written) {
  *written = 0;
  char host[kConsoleChunk * kHostBytesPerChar];
  for (uint16_t done = 0; done < count;) {
    uint16_t take = uint16_t(count - done < kConsoleChunk ? count - done : kConsoleChunk);
    uint32_t n = HostFromCodePage(bytes + done, take, host, sizeof host);
    uint16_t out = 0;
    uint16_t code = HostWrite(handle, reinterpret_cast<const uint8_t*>(host), uint16_t(n), &out);
    if (out == n) {
      done = uint16_t(done + take);
      *written = done;
      if (code == kDosOk) continue;
      return code;
    }
    // Written short: the bytes of the text whose whole conversion went out.
    char one[kHostBytesPerChar];
    for (uint32_t at = 0; done < count;) {
      at += HostFromCodePage(bytes + done, 1, one, sizeof one);
      if (at > out) break;
      ++done;
    }
    *written = done;
    return code;
  }
  return kDosOk;
}

// --- The services of dos.h ------------------------------------------------------------------

uint16_t DosCodePage() { return g_codePage; }

void DosConsoleHostText() { g_convertConsole = false; }

uint16_t DosFromHostText(const char* host, uint16_t length, uint8_t* out, bool* exact) {
  DosCheckBreak();
  return CodePageFromHost(host, length, out, exact);
}

uint32_t DosToHostText(const uint8_t* text, uint16_t count, char* out, uint32_t room) {
  DosCheckBreak();
  return CodePageToHost(text, count, out, room);
}
