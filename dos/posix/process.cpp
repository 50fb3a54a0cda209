// Process start and end on a POSIX host, and Ctrl-Break: SIGINT only sets a flag, which every
// service looks at first; a write blocked on a stalled device returns with EINTR, since the
// handler is installed without SA_RESTART.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

volatile sig_atomic_t gBreakFlag = 0;     // set by SIGINT
volatile sig_atomic_t gPresses = 0;       // presses of the interrupt key
volatile sig_atomic_t gReportOnDisk = 0;  // the report goes to a file that never waits
bool gExiting = false;                    // the exit is under way

// A second press, while the exit still writes out the report (a full pipe, a terminal, a
// stalled printer), ends the program at once. A report to a disk file never waits: its exit
// always writes out its whole lines, and only a third press ends the program before that.
void OnInterrupt(int) {
  if (gPresses < 3) gPresses = gPresses + 1;
  if (gBreakFlag && (!gReportOnDisk || gPresses >= 3)) _exit(255);
  gBreakFlag = 1;
}

// Opens /dev/null on every one of the standard descriptors 0 to 2 that is closed, so that no
// file the program opens takes their place (a report file on 2 would receive the progress
// line, a printer on 1 the error line).
void FillStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    int opened = HostOpen("/dev/null", O_RDWR | O_NOCTTY, 0);
    if (opened >= 0 && opened != fd) close(opened);  // cannot happen: the lowest free is fd
  }
}

// Closes every parallel port that the program leaves open, as DOS closes a program's handles
// at its exit: the close puts back the port's driver flags, which outlive the program (a run
// that stops at a printer fault would otherwise leave the port aborting on every error).
void ClosePortsLeftOpen() {
  for (uint16_t handle = 0; handle < kMaxHandles; ++handle) {
    if (g_handleFlags[handle] & kHandlePortFlags) (void)DosClose(handle);
  }
}

// Closes the files the program leaves open (the one it was reading when Ctrl-Break came), after
// the workers have stopped, so that the exit leaves no descriptor of the layer's open.
void CloseFilesLeftOpen() {
  for (uint16_t handle = kDosStdErr + 1; handle < kMaxHandles; ++handle) {
    if (g_handleFlags[handle] != 0) (void)HostClose(handle);
  }
}

// What every exit does once the report is written out: the ports, everything the layer
// borrowed (files opened ahead, the listings' directories), the workers (stopped and joined),
// then the files left open.
void ReleaseAtExit() {
  ClosePortsLeftOpen();
  (void)GiveBackBorrowed(false);
  PoolStop();
  CloseFilesLeftOpen();
}

}  // namespace

void NoteReportOnDisk(bool onDisk) { gReportOnDisk = onDisk ? 1 : 0; }

bool HostBreakPending() { return gBreakFlag != 0; }

bool BreakUnseen() { return gBreakFlag != 0 && !gExiting; }

void HostRaiseBreak() { gBreakFlag = 1; }

void DosStart(int argc, char** argv) {
  FillStandardDescriptors();
  TailSetUp(argc, argv);
  PoolConfigure(std::getenv("DOS_IO_THREADS"));
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns with EINTR
  sigaction(SIGINT, &sa, nullptr);
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void DosExit(uint8_t code) {
  gExiting = true;
  TextFinish();
  ReleaseAtExit();
  std::exit(gBreakFlag ? 255 : code);
}

void DosCheckBreak() {
  if (!gBreakFlag || gExiting) return;
  gExiting = true;
  TextFinishAfterBreak();
  ReleaseAtExit();
  std::exit(255);
}
