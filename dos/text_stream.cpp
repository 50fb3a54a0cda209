// The report stream: one buffered text stream for all report lines and messages, standard
// output until DosTextCreate switches it to a file or device. It writes through the host's
// one-call write, so every host shares it. A report that cannot be written ends the program:
// quietly when its reader has gone, else with one line on standard error. With a code page, what
// goes to standard output is converted into the host's characters as it is appended; a report
// file gets the code page's bytes.
#include <cstring>

#include "dos/code_page.h"
#include "dos/dos_internal.h"

namespace {

// Size of the stream's buffer.
constexpr uint16_t kTextBufferSize = 4096;

// Longest target name the error line shows, and longest error line.
constexpr uint16_t kTextNameMax = 255;
constexpr uint16_t kTextLineMax = 511;

// The report stream.
struct TextStream {
  uint8_t buffer[kTextBufferSize];  // bytes not yet written
  uint16_t used;                    // bytes in the buffer
  uint16_t written;                 // bytes of the buffer already written by a flush under way
  int target;                       // host handle, or -1 for none
  bool checked;                     // whether `kind` has been found out
  ReportTarget kind;                // what the target is; a device gets every line at its end
  bool failed;                      // a write failed: output is dropped
  char name[kTextNameMax + 1];      // the target as the user named it, for the error line
};

TextStream gText = {{}, 0, 0, kDosStdOut, false, kTargetFile, false, "standard output"};

// Appends the text to the line of `length` bytes in `line` (kTextLineMax bytes of room).
uint16_t Put(char* line, uint16_t length, const char* text) {
  size_t n = std::strlen(text);
  if (n > size_t(kTextLineMax - length)) n = kTextLineMax - length;
  std::memcpy(line + length, text, n);
  return uint16_t(length + n);
}

// Ends the program at a report that cannot be written, with the host's error `error` (0 when
// the host gave none) and the DOS code `code`: at once and quietly with exit code 0 when the
// report's reader has gone, else with the line "<program>: cannot write the report to
// <target>: <reason>" on standard error and exit code 2. What was written stays; nothing more
// goes to the report.
[[noreturn]] void ReportFailed(int error, uint16_t code) {
  gText.failed = true;
  gText.used = 0;
  gText.written = 0;
  if (HostErrorIsClosedPipe(error)) DosExit(kDosExitDone);
  char reason[kTextLineMax];
  HostErrorText(error, code, reason, sizeof reason);
  char line[kTextLineMax + 1];
  uint16_t n = Put(line, 0, ProgramName());
  n = Put(line, n, ": cannot write the report to ");
  n = Put(line, n, gText.name);
  n = Put(line, n, ": ");
  n = Put(line, n, reason);
  n = Put(line, n, "\n");
  uint16_t written;
  (void)DosWrite(kDosStdErr, line, n, &written);
  DosExit(kDosExitReportFailed);
}

void CheckTarget() {
  if (gText.checked || gText.target < 0) return;
  gText.kind = HostReportTarget(gText.target);
  gText.checked = true;
}

// How much of the buffer a flush writes out.
enum FlushExtent : uint8_t {
  kFlushAll,    // every byte
  kFlushLines,  // up to the last line end; the partial line after it stays (all of a buffer
                // without any line end goes)
  kFlushBreak   // up to the last line end; the partial line after it is dropped
};

// Bytes of the buffer up to and including its last line end; 0 when it holds none.
uint16_t WholeLines() {
  for (uint16_t i = gText.used; i > 0; --i) {
    if (gText.buffer[i - 1] == '\n') return i;
  }
  return 0;
}

// Writes out the buffer, so that the target always ends with a whole line when a flush is
// cut short by Ctrl-Break. A Ctrl-Break that interrupts a blocked write starts the exit, which
// flushes again from where the interrupted write stopped; a second press ends the program.
void FlushBuffer(FlushExtent extent) {
  uint16_t end = gText.used;
  if (extent != kFlushAll) {
    uint16_t lines = WholeLines();
    if (lines > 0 || extent == kFlushBreak) end = lines;
  }
  if (end < gText.written) end = gText.written;
  while (gText.written < end && !gText.failed && gText.target >= 0) {
    bool interrupted = false;
    int error = 0;
    uint32_t n = HostWriteOnce(gText.target, gText.kind, gText.buffer + gText.written,
                               uint32_t(end - gText.written), &interrupted, &error);
    if (n > 0) {
      gText.written = uint16_t(gText.written + n);
      continue;
    }
    if (interrupted) {
      DosCheckBreak();  // does not return when this is the first sight of the break
      continue;
    }
    ReportFailed(error, kDosWriteFault);  // a full disk's short write included
  }
  uint16_t rest = extent == kFlushLines && !gText.failed ? uint16_t(gText.used - end) : 0;
  std::memmove(gText.buffer, gText.buffer + end, rest);
  gText.used = rest;
  gText.written = 0;
  DosCheckBreak();
}

// Flushes with that extent and closes the target unless it is standard output.
void Finish(FlushExtent extent) {
  FlushBuffer(extent);
  if (gText.target >= 0 && gText.target != kDosStdOut) HostCloseReport(gText.target);
  gText.target = -1;
}

}  // namespace

void TextFinish() { Finish(kFlushAll); }

void TextFinishAfterBreak() { Finish(kFlushBreak); }

void DosTextCreate(const char* name) {
  DosCheckBreak();
  TextFinish();
  gText.used = 0;
  gText.written = 0;
  gText.checked = false;
  gText.failed = false;
  size_t length = std::strlen(name);
  if (length > kTextNameMax) length = kTextNameMax;
  std::memcpy(gText.name, name, length);
  gText.name[length] = 0;
  int error = 0;
  uint16_t code = kDosOk;
  gText.target = HostCreateReport(name, &code, &error);
  if (gText.target < 0) ReportFailed(error, code);
}

namespace {

// Bytes of code-page text converted at a time on their way to standard output.
constexpr uint16_t kConvertChunk = 256;

// Appends bytes as they are.
void Append(const uint8_t* p, uint16_t count) {
  // A terminal or printer gets each line as it ends, with one host write: line buffering, as
  // terminals expect.
  bool lineEnd = gText.kind == kTargetDevice && std::memchr(p, '\n', count) != nullptr;
  while (count > 0) {
    uint16_t room = uint16_t(kTextBufferSize - gText.used);
    uint16_t n = count < room ? count : room;
    std::memcpy(gText.buffer + gText.used, p, n);
    gText.used = uint16_t(gText.used + n);
    p += n;
    count = uint16_t(count - n);
    if (gText.used == kTextBufferSize) FlushBuffer(kFlushLines);
  }
  if (lineEnd) FlushBuffer(kFlushLines);
}

}  // namespace

void DosTextWrite(const void* bytes, uint16_t count) {
  DosCheckBreak();
  if (gText.failed || gText.target < 0) return;
  CheckTarget();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  if (!g_convertConsole || gText.target != kDosStdOut) {
    Append(p, count);
    return;
  }
  char host[kConvertChunk * kHostBytesPerChar];
  while (count > 0 && !gText.failed) {
    uint16_t take = count < kConvertChunk ? count : kConvertChunk;
    uint32_t n = CodePageToHost(p, take, host, sizeof host);
    Append(reinterpret_cast<const uint8_t*>(host), uint16_t(n));
    p += take;
    count = uint16_t(count - take);
  }
}

void DosTextWriteStr(const uint8_t* str) { DosTextWrite(str + 1, str[0]); }

void DosTextWriteLn() { DosTextWrite("\r\n", 2); }

void DosTextFlush() {
  DosCheckBreak();
  FlushBuffer(kFlushAll);
}

void DosTextClose() {
  DosCheckBreak();
  TextFinish();
}
