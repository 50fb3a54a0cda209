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
  bool checked;                     // whether `charDevice` has been found out
  bool charDevice;                  // the target is a character device: flush at every write
  bool failed;                      // a write failed or the create failed: output is dropped
};

TextStream gText = {{}, 0, 0, kDosStdOut, false, false, false};

void CheckTarget() {
  if (gText.checked || gText.target < 0) return;
  gText.charDevice = HostIsCharDevice(gText.target);
  gText.checked = true;
}

// Writes out the buffer. A Ctrl-Break that interrupts a blocked write drops the rest, so that
// a stalled printer cannot hold the program; the program then ends with 255.
void FlushBuffer() {
  while (gText.written < gText.used && !gText.failed && gText.target >= 0) {
    bool interrupted = false;
    uint32_t n = HostWriteOnce(gText.target, gText.buffer + gText.written,
                               uint32_t(gText.used - gText.written), &interrupted);
    if (n > 0) {
      gText.written = uint16_t(gText.written + n);
      continue;
    }
    if (interrupted && !HostBreakPending()) continue;
    gText.failed = true;  // errors of the report output are ignored, and it stays silent
  }
  gText.used = 0;
  gText.written = 0;
  DosCheckBreak();
}

}  // namespace

void TextFinish() {
  FlushBuffer();
  if (gText.target >= 0 && gText.target != kDosStdOut) HostCloseReport(gText.target);
  gText.target = -1;
}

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
  while (count > 0) {
    uint16_t room = uint16_t(kTextBufferSize - gText.used);
    uint16_t n = count < room ? count : room;
    std::memcpy(gText.buffer + gText.used, p, n);
    gText.used = uint16_t(gText.used + n);
    p += n;
    count = uint16_t(count - n);
    if (gText.used == kTextBufferSize) FlushBuffer();
  }
  if (gText.charDevice) FlushBuffer();
}

void DosTextWriteStr(const uint8_t* str) { DosTextWrite(str + 1, str[0]); }

void DosTextWriteLn() { DosTextWrite("\r\n", 2); }

void DosTextFlush() {
  DosCheckBreak();
  FlushBuffer();
}

void DosTextClose() {
  DosCheckBreak();
  TextFinish();
}
