// The report stream: one buffered text stream for all report lines and messages, standard
// output until DosTextCreate switches it to a file or device. It writes through the host's
// one-call write, so every host shares it.
#include <cstring>

#include "dos/dos_internal.h"

namespace {

// Size of the stream's buffer.
constexpr uint16_t kTextBufferSize = 4096;

// The report stream.
struct TextStream {
  uint8_t buffer[kTextBufferSize];  // bytes not yet written
  uint16_t used;                    // bytes in the buffer
  uint16_t written;                 // bytes of the buffer already written by a flush under way
  int target;                       // host handle, or -1 for none
  bool checked;                     // whether `kind` has been found out
  ReportTarget kind;                // what the target is; a device gets every line at its end
  bool failed;                      // a write failed or the create failed: output is dropped
};

TextStream gText = {{}, 0, 0, kDosStdOut, false, kTargetFile, false};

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
    uint32_t n = HostWriteOnce(gText.target, gText.kind, gText.buffer + gText.written,
                               uint32_t(end - gText.written), &interrupted);
    if (n > 0) {
      gText.written = uint16_t(gText.written + n);
      continue;
    }
    if (interrupted) {
      DosCheckBreak();  // does not return when this is the first sight of the break
      continue;
    }
    gText.failed = true;  // errors of the report output are ignored, and it stays silent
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
  gText.target = HostCreateReport(name);
  if (gText.target < 0) gText.failed = true;  // nothing further reaches the report
}

void DosTextWrite(const void* bytes, uint16_t count) {
  DosCheckBreak();
  if (gText.failed || gText.target < 0) return;
  CheckTarget();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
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
