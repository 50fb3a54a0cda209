// The test build's entry points of the services: every call is counted, and a test can plan a
// fault, a short write or a Ctrl-Break at the Nth call of a service. Linked into `dos_test`
// only, in place of service.cpp.
#include <cstring>

#include "dos/dos_internal.h"

namespace {

// Faults and counters of the test build.
struct TestState {
  uint32_t calls[kCallCount];          // services called since the reset
  uint32_t failAt[kCallCount];         // call number that fails (0 = none)
  uint16_t failCode[kCallCount];       // its result
  uint32_t breakAt[kCallCount];        // call number that finds Ctrl-Break (0 = none)
  uint32_t shortWriteAt;               // DosWrite call number that is cut short (0 = none)
  uint16_t shortWriteMax;              // bytes that call writes at most
  uint32_t hostCalls[kHostCallCount];  // host calls since the reset
};

TestState gTest;

}  // namespace

bool EnterService(DosCall call, uint16_t* fault) {
  uint32_t n = ++gTest.calls[call];
  if (gTest.breakAt[call] == n) {
    gTest.breakAt[call] = 0;
    HostRaiseBreak();
  }
  DosCheckBreak();
  if (gTest.failAt[call] == n) {
    gTest.failAt[call] = 0;
    *fault = gTest.failCode[call];
    return true;
  }
  *fault = kDosOk;
  return false;
}

void CountHost(DosHostCall call) { ++gTest.hostCalls[call]; }

uint16_t WriteAllowance(uint16_t count) {
  if (gTest.shortWriteAt != 0 && gTest.shortWriteAt == gTest.calls[kCallWrite]) {
    gTest.shortWriteAt = 0;
    if (count > gTest.shortWriteMax) return gTest.shortWriteMax;
  }
  return count;
}

bool RereadWorkingDirectory() { return true; }

void DosTestReset() { std::memset(&gTest, 0, sizeof gTest); }

void DosTestDropKept() {
  ListDropAll();
  HostDropKept();
}

uint32_t DosTestCalls(DosCall call) { return call < kCallCount ? gTest.calls[call] : 0; }

uint32_t DosTestHostCalls(DosHostCall call) {
  return call < kHostCallCount ? gTest.hostCalls[call] : 0;
}

void DosTestFailCall(DosCall call, uint32_t nth, uint16_t code) {
  if (call >= kCallCount || nth == 0) return;
  gTest.failAt[call] = gTest.calls[call] + nth;
  gTest.failCode[call] = code;
}

void DosTestShortWrite(uint32_t nth, uint16_t maxBytes) {
  if (nth == 0) return;
  gTest.shortWriteAt = gTest.calls[kCallWrite] + nth;
  gTest.shortWriteMax = maxBytes;
}

void DosTestBreakAt(DosCall call, uint32_t nth) {
  if (call >= kCallCount || nth == 0) return;
  gTest.breakAt[call] = gTest.calls[call] + nth;
}
