// The product build's entry points of the services: no counters and no planned faults. The
// test build links test_hooks.cpp instead.
#include "dos/dos_internal.h"

bool EnterService(DosCall, uint16_t* fault) {
  DosCheckBreak();
  *fault = kDosOk;
  return false;
}

void CountHost(DosHostCall) {}

uint16_t WriteAllowance(uint16_t count) { return count; }

bool RereadWorkingDirectory() { return false; }
