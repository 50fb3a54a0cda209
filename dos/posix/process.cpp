// Process start and end on a POSIX host, and Ctrl-Break: SIGINT only sets a flag, which every
// service looks at first; a write blocked on a stalled device returns with EINTR, since the
// handler is installed without SA_RESTART.
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

volatile sig_atomic_t gBreakFlag = 0;  // set by SIGINT
bool gExiting = false;                 // the exit is under way

void OnInterrupt(int) { gBreakFlag = 1; }

}  // namespace

bool HostBreakPending() { return gBreakFlag != 0; }

void HostRaiseBreak() { gBreakFlag = 1; }

void DosStart(int argc, char** argv) {
  TailSetUp(argc, argv);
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
  std::exit(gBreakFlag ? 255 : code);
}

void DosCheckBreak() {
  if (!gBreakFlag || gExiting) return;
  gExiting = true;
  TextFinish();
  std::exit(255);
}
