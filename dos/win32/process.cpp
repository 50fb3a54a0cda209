// Process start and end on Windows, and Ctrl-Break: the console's Ctrl-C and Ctrl-Break come
// to a handler on a thread of Windows' own, which only sets a flag that every service looks
// at first, and cancels a read or write that the main thread waits in (a full pipe, a stalled
// printer), as SIGINT breaks such a write on POSIX.
#include <cstdlib>

#include "dos/win32/win32_internal.h"

namespace {

// How often the handler cancels the main thread's waiting transfer, and for how long at most:
// the flag may be set just before the main thread starts to wait, so one cancel may come too
// early. It stops as soon as the exit has begun.
constexpr DWORD kCancelEveryMs = 10;
constexpr DWORD kCancelForMs = 5000;

volatile LONG gBreakFlag = 0;     // set by the interrupt key
volatile LONG gPresses = 0;       // presses of the interrupt key
volatile LONG gReportOnDisk = 0;  // the report goes to a disk file, which never waits
volatile LONG gExiting = 0;       // the exit is under way
HANDLE gMainThread = nullptr;     // the thread that runs the program

// A second press, while the exit still writes out the report (a full pipe, a stalled
// printer), ends the program at once. A report to a disk file never waits: its exit always
// writes out its whole lines, and only a third press ends the program before that.
BOOL WINAPI OnControl(DWORD type) {
  if (type != CTRL_C_EVENT && type != CTRL_BREAK_EVENT) return FALSE;
  LONG presses = InterlockedIncrement(&gPresses);
  if (InterlockedExchange(&gBreakFlag, 1) != 0 && (!gReportOnDisk || presses >= 3)) {
    ExitProcess(255);
  }
  for (DWORD waited = 0; gMainThread != nullptr && !gExiting && waited < kCancelForMs;
       waited += kCancelEveryMs) {
    CancelSynchronousIo(gMainThread);
    Sleep(kCancelEveryMs);
  }
  return TRUE;
}

}  // namespace

void NoteReportOnDisk(bool onDisk) { InterlockedExchange(&gReportOnDisk, onDisk ? 1 : 0); }

bool HostBreakPending() { return gBreakFlag != 0; }

bool BreakUnseen() { return gBreakFlag != 0 && !gExiting; }

void HostRaiseBreak() { gBreakFlag = 1; }

void DosStart(int argc, char** argv) {
  // A drive that is not ready fails its call instead of asking the user, as the program's
  // critical-error handler does under DOS.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  TailSetUp(argc, argv);
  DuplicateHandle(GetCurrentProcess(), GetCurrentThread(), GetCurrentProcess(), &gMainThread, 0,
                  FALSE, DUPLICATE_SAME_ACCESS);
  SetConsoleCtrlHandler(nullptr, FALSE);  // Ctrl-C reaches the handlers even if the parent
                                          // started the program with it ignored
  SetConsoleCtrlHandler(OnControl, TRUE);
}

void DosExit(uint8_t code) {
  gExiting = 1;
  TextFinish();
  std::exit(gBreakFlag ? 255 : code);
}

void DosCheckBreak() {
  if (!gBreakFlag || gExiting) return;
  gExiting = 1;
  TextFinishAfterBreak();
  std::exit(255);
}
