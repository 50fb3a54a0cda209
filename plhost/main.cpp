// plhost: a filter from plseek's compiler layout to host paths, so that an editor on the host
// can open the files plseek reported. It reads the report on standard input and writes each
// hit as "host-path:line:col: MATCH FOUND" with a LF, the form of grep -n --column, which
// editors' error lists read as it is. The banner and the search-text line are dropped; the
// lines of a file that could not be opened or read go to standard error.
//
// Every DOS path is resolved by the platform layer's own lookup, so it names exactly the file
// plseek opened. It must not change the report's lines in any other way, and never stops at
// bad input: such a line is shown on standard error with its line number.
//
// With a code page (DOS_CODEPAGE, as plseek had it), the report on standard input is host text,
// as plseek's standard output showed it: each line is converted into the code page before it is
// read, and what plhost writes is host text, host paths as they are and DOS paths converted
// back.
#include <cstdint>
#include <cstring>

#include "dos/dos.h"

namespace {

// The report's own lines, as plseek writes them.
constexpr char kBanner[] = "Pelorin Text Search Utility 0.2";
constexpr char kMatchFound[] = "): MATCH FOUND";
constexpr char kErrorOpening[] = "Error opening ";
constexpr char kErrorReading[] = "File IO error reading ";

// Longest DOS path in the report: plseek's paths hold at most 200 characters.
constexpr uint16_t kMaxDosPath = 200;
// Longest line number (a 32-bit signed number) and column (16 bits unsigned) in digits.
constexpr uint16_t kMaxLineDigits = 10;
constexpr uint16_t kMaxColumnDigits = 5;
// Longest line of the compiler layout: path(line,column): MATCH FOUND.
constexpr uint16_t kMaxHitLine =
    kMaxDosPath + 1 + kMaxLineDigits + 1 + kMaxColumnDigits + sizeof kMatchFound - 1;
// Longest search-text line, the report's second: the search text holds at most 255 bytes.
constexpr uint16_t kMaxSearchLine = 255;
// Bytes kept of one input line: enough for the longest line of either kind and its CR.
constexpr uint16_t kLineCapacity = kMaxSearchLine + 1;
// Most bytes the host takes for one character of a code page, and the bytes of host text kept
// of one input line with a code page: as many characters as kLineCapacity.
constexpr uint16_t kHostBytesPerChar = 4;
constexpr uint16_t kHostLineCapacity = kLineCapacity * kHostBytesPerChar;
static_assert(kMaxHitLine <= kLineCapacity, "a hit line fits in the line store");

// Longest host path, PATH_MAX on Linux, with its 0 byte.
constexpr uint16_t kMaxHostPath = 4096;
// Bytes read from standard input at a time.
constexpr uint16_t kInputBlock = 32768;
// Room for one message on standard error: a host path and some words around it.
constexpr uint16_t kMaxMessage = kMaxHostPath + 512;

// The input: one block of standard input and the line taken from it.
struct Input {
  uint8_t block[kInputBlock];     // bytes read from standard input
  uint16_t next;                  // index of the first byte not yet taken
  uint16_t filled;                // bytes in the block
  bool ended;                     // standard input has no more bytes
  uint8_t raw[kHostLineCapacity]; // the current line as read, without its LF
  uint16_t rawLength;             // bytes of the line kept in `raw`
  uint8_t converted[kHostLineCapacity];  // with a code page: the line converted into it
  const uint8_t* line;            // the current line: `raw`, or with a code page `converted`
  uint16_t length;                // bytes of the line kept in `line` (at most kLineCapacity)
  uint32_t fullLength;            // bytes of the whole line (above kLineCapacity: cut)
  bool hasNul;                    // the line holds a NUL byte
  bool foreign;                   // the line holds a character the code page lacks
  uint32_t lineNumber;            // 1-based number of the current line
};

// What the run has seen so far.
struct Run {
  bool afterBanner;               // the previous line was the banner
  bool failed;                    // a line could not be resolved: exit code 1
  char cwd[kMaxHostPath];         // host path of the current directory, once known
  uint16_t cwdLength;             // its length
  bool cwdKnown;                  // cwd holds it
};

// A message for standard error, built in one store and written with one call.
struct Message {
  char text[kMaxMessage];         // the message so far
  uint16_t length;                // its length
};

Input gInput;
Run gRun;

// --- Messages -------------------------------------------------------------------------------

void Append(Message& m, const void* bytes, uint32_t count) {
  uint32_t room = kMaxMessage - 1u - m.length;
  if (count > room) count = room;
  memcpy(m.text + m.length, bytes, count);
  m.length = uint16_t(m.length + count);
}

void Append(Message& m, const char* text) { Append(m, text, uint32_t(strlen(text))); }

// Appends DOS text (in the code page) as host text.
void AppendDos(Message& m, const uint8_t* bytes, uint16_t count) {
  m.length = uint16_t(m.length + DosToHostText(bytes, count, m.text + m.length,
                                                kMaxMessage - 1u - m.length));
}

// Writes DOS text (in the code page) to the output as host text.
void WriteDos(const uint8_t* bytes, uint16_t count) {
  static char host[kLineCapacity * kHostBytesPerChar];
  DosTextWrite(host, uint16_t(DosToHostText(bytes, count, host, sizeof host)));
}

// Appends bytes as a terminal can show them: control bytes in caret form (^@ for NUL, ^M for
// CR, ^? for DEL), every other byte as it is.
void AppendShown(Message& m, const uint8_t* bytes, uint16_t count) {
  for (uint16_t i = 0; i < count; ++i) {
    uint8_t b = bytes[i];
    if (b < 32 || b == 127) {
      char caret[2] = {'^', char(b == 127 ? '?' : b + 64)};
      Append(m, caret, 2);
    } else {
      Append(m, &b, 1);
    }
  }
}

// Starts a message of plhost's own about the current line: "plhost: line N: ".
void StartLineMessage(Message& m) {
  m.length = 0;
  uint8_t number[1 + 20];
  DosNumberToText(int32_t(gInput.lineNumber), 0, number);
  Append(m, "plhost: line ");
  Append(m, number + 1, number[0]);
  Append(m, ": ");
}

// Writes the message and a LF to standard error. Errors of standard error are ignored.
void WriteMessage(Message& m) {
  Append(m, "\n");
  uint16_t written;
  (void)DosWrite(kDosStdErr, m.text, m.length, &written);
}

// --- Input ----------------------------------------------------------------------------------

// Reads the next block of standard input; a failed read ends the input with a message.
void FillBlock() {
  gInput.next = 0;
  gInput.filled = 0;
  uint16_t got = 0;
  uint16_t code = DosRead(kDosStdIn, gInput.block, kInputBlock, &got);
  gInput.filled = got;
  if (got > 0) return;
  gInput.ended = true;
  if (code != kDosOk) {
    static Message m;
    m.length = 0;
    Append(m, "plhost: standard input cannot be read");
    WriteMessage(m);
    gRun.failed = true;
  }
}

// Appends bytes to the current line, keeping at most kLineCapacity of them, or with a code page
// as many bytes of host text as that many characters can take.
void TakeBytes(const uint8_t* bytes, uint16_t count) {
  if (memchr(bytes, 0, count) != nullptr) gInput.hasNul = true;
  uint32_t room = (DosCodePage() == 0 ? kLineCapacity : kHostLineCapacity) - gInput.rawLength;
  uint16_t kept = count < room ? count : uint16_t(room);
  memcpy(gInput.raw + gInput.rawLength, bytes, kept);
  gInput.rawLength = uint16_t(gInput.rawLength + kept);
  gInput.fullLength += count;
}

// Makes the line read the current line: the bytes read, or with a code page their conversion
// into it, whose characters count for the line's length.
void TakeLine() {
  gInput.line = gInput.raw;
  gInput.length = gInput.rawLength;
  gInput.foreign = false;
  if (DosCodePage() == 0) return;
  bool exact;
  uint16_t n = DosFromHostText(reinterpret_cast<const char*>(gInput.raw), gInput.rawLength,
                               gInput.converted, &exact);
  gInput.foreign = !exact;
  gInput.line = gInput.converted;
  // A line cut short holds more characters than any line of the report.
  if (gInput.fullLength == gInput.rawLength) gInput.fullLength = n;
  gInput.length = n < kLineCapacity ? n : kLineCapacity;
}

// Takes the next line, ended by LF or by the end of the input, into gInput.line; one CR before
// the LF belongs to the line end. False when no line is left.
bool ReadLine() {
  gInput.rawLength = 0;
  gInput.fullLength = 0;
  gInput.hasNul = false;
  bool any = false;
  for (;;) {
    if (gInput.next == gInput.filled) {
      if (gInput.ended) break;
      FillBlock();
      continue;
    }
    const uint8_t* start = gInput.block + gInput.next;
    uint16_t left = uint16_t(gInput.filled - gInput.next);
    const uint8_t* lf = static_cast<const uint8_t*>(memchr(start, '\n', left));
    uint16_t count = lf == nullptr ? left : uint16_t(lf - start);
    TakeBytes(start, count);
    any = true;
    gInput.next = uint16_t(gInput.next + count + (lf != nullptr));
    if (lf != nullptr) break;
  }
  if (!any) return false;
  // The CR of a CR LF: the last byte kept is the line's last byte only when nothing was cut.
  if (gInput.fullLength > 0 && gInput.fullLength == gInput.rawLength &&
      gInput.raw[gInput.rawLength - 1] == '\r') {
    --gInput.rawLength;
    --gInput.fullLength;
  }
  TakeLine();
  ++gInput.lineNumber;
  return true;
}

// --- Paths ----------------------------------------------------------------------------------

// True when the DOS path names its file from the root of the drive ("\X" or "C:\X").
bool IsAbsolute(const char* dosPath) {
  const char* p = dosPath;
  if (p[0] != 0 && p[1] == ':') p += 2;
  return p[0] == '\\';
}

// Bytes of the root that starts a host path of the layer: 3 for a drive's "X:\" (Windows), else
// 1 for "/". The root's last byte is the host's separator.
uint16_t RootLength(const char* host) { return host[0] != '/' && host[1] == ':' ? 3 : 1; }

// Copies a host path into `out` (kMaxHostPath bytes) relative to the current directory, with
// the host's separator: "." for the directory itself, a ".." for each level to climb above it.
// A path on another drive than the current directory's stays absolute, since no relative path
// leads there.
bool MakeRelative(const char* host, char* out) {
  uint16_t root = RootLength(gRun.cwd);
  char separator = gRun.cwd[root - 1];
  if (strncmp(host, gRun.cwd, root) != 0) {
    uint32_t length = uint32_t(strlen(host));
    if (length >= kMaxHostPath) return false;
    memcpy(out, host, length + 1);
    return true;
  }
  // Both paths from their root's separator on, so that every component follows a separator.
  const char* cwd = gRun.cwd + root - 1;
  host += root - 1;
  uint16_t cwdLength = uint16_t(gRun.cwdLength - (root - 1));
  if (cwdLength == 1) cwdLength = 0;  // the root: every path lies below ""
  // The longest run of whole components the two paths share.
  uint16_t common = 0;
  for (uint16_t i = 0;; ++i) {
    bool cwdEnd = i == cwdLength;
    bool hostEnd = host[i] == 0;
    if ((cwdEnd || cwd[i] == separator) && (hostEnd || host[i] == separator)) common = i;
    if (cwdEnd || hostEnd || cwd[i] != host[i]) break;
  }
  uint32_t n = 0;
  auto put = [&](const char* text, uint32_t count) {
    if (n + count >= kMaxHostPath) return false;
    memcpy(out + n, text, count);
    n += count;
    return true;
  };
  const char up[3] = {separator, '.', '.'};
  for (uint16_t i = common; i < cwdLength; ++i) {
    if (cwd[i] == separator && !(n == 0 ? put(up + 1, 2) : put(up, 3))) return false;
  }
  const char* rest = host + common;
  if (*rest == separator) ++rest;
  uint32_t restLength = uint32_t(strlen(rest));
  if (restLength > 0 && n > 0 && !put(&separator, 1)) return false;
  if (!put(rest, restLength)) return false;
  if (n == 0 && !put(".", 1)) return false;
  out[n] = 0;
  return true;
}

// Why a DOS path gave no host path.
enum Unresolved : uint8_t {
  kResolved,
  kNotFound,       // the layer finds no such file or directory
  kNoDrive,        // a drive other than C:
  kControlByte,    // the host path holds a control byte, which would break the line
  kTooLong,        // the host path does not fit
};

// Resolves `count` bytes of a DOS path into `host` (kMaxHostPath bytes): absolute when the DOS
// path is, else relative to the current directory.
Unresolved Resolve(const uint8_t* dosPath, uint16_t count, char* host) {
  char name[kMaxDosPath + 1];
  memcpy(name, dosPath, count);
  name[count] = 0;
  static char absolute[kMaxHostPath];
  uint16_t code = DosHostPath(name, absolute, kMaxHostPath);
  if (code == kDosInvalidDrive) return kNoDrive;
  if (code != kDosOk) return kNotFound;
  for (const char* p = absolute; *p != 0; ++p) {
    if (uint8_t(*p) < 32 || *p == 127) return kControlByte;
  }
  if (IsAbsolute(name)) {
    memcpy(host, absolute, strlen(absolute) + 1);
    return kResolved;
  }
  if (!gRun.cwdKnown) {
    if (DosHostPath(".", gRun.cwd, kMaxHostPath) != kDosOk) return kNotFound;
    gRun.cwdLength = uint16_t(strlen(gRun.cwd));
    gRun.cwdKnown = true;
  }
  return MakeRelative(absolute, host) ? kResolved : kTooLong;
}

// Tells on standard error that the DOS path could not be resolved, and why.
void ReportUnresolved(const uint8_t* dosPath, uint16_t count, Unresolved why) {
  static Message m;
  StartLineMessage(m);
  AppendDos(m, dosPath, count);
  switch (why) {
    case kNoDrive: Append(m, ": no such drive"); break;
    case kControlByte: Append(m, ": its host path holds a control character"); break;
    case kTooLong: Append(m, ": its host path is too long"); break;
    default: Append(m, ": no such file or directory"); break;
  }
  WriteMessage(m);
  gRun.failed = true;
}

// --- Lines ----------------------------------------------------------------------------------

// Tells on standard error that the current line is no line of the report.
void ReportBadInput(const char* why) {
  static Message m;
  StartLineMessage(m);
  Append(m, why);
  Append(m, ": ");
  uint16_t shown = gInput.rawLength > kMaxSearchLine ? kMaxSearchLine : gInput.rawLength;
  AppendShown(m, gInput.raw, shown);  // as it was read
  if (gInput.fullLength > shown) Append(m, "...");
  WriteMessage(m);
  gRun.failed = true;
}

bool StartsWith(const char* text) {
  uint16_t n = uint16_t(strlen(text));
  return gInput.length >= n && memcmp(gInput.line, text, n) == 0;
}

// True when `count` bytes are 1 to `maxDigits` decimal digits whose value is at most `max`.
bool IsNumber(const uint8_t* bytes, uint16_t count, uint16_t maxDigits, uint32_t max) {
  if (count == 0 || count > maxDigits) return false;
  uint64_t value = 0;
  for (uint16_t i = 0; i < count; ++i) {
    if (bytes[i] < '0' || bytes[i] > '9') return false;
    value = value * 10 + (bytes[i] - '0');
  }
  return value <= max;
}

// An "Error opening P" or "File IO error reading P" line: written to standard error as
// "host-path: " and `what`.
void MapFileError(uint16_t prefixLength, const char* what) {
  const uint8_t* path = gInput.line + prefixLength;
  uint16_t count = uint16_t(gInput.length - prefixLength);
  if (count == 0 || count > kMaxDosPath) {
    ReportBadInput("not a line of plseek's compiler layout");
    return;
  }
  static char host[kMaxHostPath];
  Unresolved why = Resolve(path, count, host);
  static Message m;
  m.length = 0;
  if (why == kResolved) {
    Append(m, host);
  } else {
    AppendDos(m, path, count);
  }
  Append(m, ": ");
  Append(m, what);
  WriteMessage(m);
  if (why != kResolved) ReportUnresolved(path, count, why);
}

// A "PATH(line,col): MATCH FOUND" line: written as "host-path:line:col: MATCH FOUND". False
// when the line has not that form.
bool MapHit() {
  constexpr uint16_t tailLength = sizeof kMatchFound - 1;
  const uint8_t* line = gInput.line;
  uint16_t length = gInput.length;
  if (length <= tailLength || memcmp(line + length - tailLength, kMatchFound, tailLength) != 0) {
    return false;
  }
  uint16_t numbersEnd = uint16_t(length - tailLength);
  // The last "(" opens the numbers: they hold none.
  uint16_t open = numbersEnd;
  while (open > 0 && line[open - 1] != '(') --open;
  if (open <= 1 || open - 1 > kMaxDosPath) return false;
  const uint8_t* numbers = line + open;
  const uint8_t* comma =
      static_cast<const uint8_t*>(memchr(numbers, ',', uint16_t(numbersEnd - open)));
  if (comma == nullptr) return false;
  uint16_t lineDigits = uint16_t(comma - numbers);
  uint16_t columnDigits = uint16_t(line + numbersEnd - comma - 1);
  if (!IsNumber(numbers, lineDigits, kMaxLineDigits, INT32_MAX) ||
      !IsNumber(comma + 1, columnDigits, kMaxColumnDigits, UINT16_MAX)) {
    return false;
  }
  uint16_t pathLength = uint16_t(open - 1);
  static char host[kMaxHostPath];
  Unresolved why = Resolve(line, pathLength, host);
  if (why == kResolved) {
    DosTextWrite(host, uint16_t(strlen(host)));
  } else {
    WriteDos(line, pathLength);  // the DOS form, so the hit is still listed
    ReportUnresolved(line, pathLength, why);
  }
  DosTextWrite(":", 1);
  DosTextWrite(numbers, lineDigits);
  DosTextWrite(":", 1);
  DosTextWrite(comma + 1, columnDigits);
  DosTextWrite(":", 1);
  DosTextWrite(kMatchFound + 2, uint16_t(tailLength - 2));  // " MATCH FOUND"
  DosTextWrite("\n", 1);
  return true;
}

// Handles the current line.
void FilterLine() {
  if (gRun.afterBanner) {
    // The search-text line: dropped, whatever it holds.
    gRun.afterBanner = false;
    if (gInput.fullLength > kMaxSearchLine) ReportBadInput("longer than a search-text line");
    return;
  }
  if (gInput.fullLength > kMaxHitLine) {
    ReportBadInput("longer than a line of plseek's compiler layout");
  } else if (gInput.hasNul) {
    ReportBadInput("holds a NUL byte");
  } else if (gInput.foreign) {
    ReportBadInput("holds a character that the code page lacks");
  } else if (gInput.length == sizeof kBanner - 1 && StartsWith(kBanner)) {
    gRun.afterBanner = true;  // dropped, with the line after it
  } else if (StartsWith(kErrorOpening)) {
    MapFileError(sizeof kErrorOpening - 1, "error opening");
  } else if (StartsWith(kErrorReading)) {
    MapFileError(sizeof kErrorReading - 1, "read error");
  } else if (!MapHit()) {
    ReportBadInput("not a line of plseek's compiler layout");
  }
}

}  // namespace

int main(int argc, char** argv) {
  DosStart(argc, argv);
  DosConsoleHostText();  // host paths, and DOS paths converted by the calls above
  if (DosArgCount() > 0) {
    static Message m;
    m.length = 0;
    Append(m, "usage: plseek ... /D | plhost; see " PLHOST_MANUAL);
    WriteMessage(m);
    DosExit(1);
  }
  while (ReadLine()) FilterLine();
  DosExit(gRun.failed ? 1 : 0);
}
