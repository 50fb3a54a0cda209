// Hooks for tests of the platform layer and of the code above it.
//
// DosTestSetDriveRoot, DosTestSetCold, DosTestSetWarm and DosTestSetIoThreads exist in every
// build of the layer, but only tests call them.
// The rest exists only in the test build of the layer (library `dos_test`, the same sources
// compiled with DOS_TEST_BUILD): a test links `dos_test` instead of `dos` to count the host
// calls the layer makes and to make a chosen call fail as the host never would on demand.
#pragma once

#include <cstdint>

// Points drive C at a host directory instead of the host root "/" (null restores "/").
// The current directory of C is then the working directory relative to that root, or the
// root itself when the working directory lies outside it.
void DosTestSetDriveRoot(const char* hostDir);

// Makes the layer read ahead as on a tree that has to come from the disk (true), or find out
// again from the next first read (false); closes what it opened ahead.
void DosTestSetCold(bool cold);

// Makes the layer take the tree as one in memory until the next DosTestSetCold: no first read
// asks whether it would wait, so that what is read ahead never depends on the page cache.
void DosTestSetWarm();

// Sets the number of I/O workers as DOS_IO_THREADS does at the start (0: none); the threads
// start once files are opened ahead. The layer of a host without workers ignores it.
void DosTestSetIoThreads(uint16_t workers);

// The services whose calls the test build counts and can fail.
enum DosCall : uint8_t {
  kCallOpen,
  kCallCreate,
  kCallRead,
  kCallWrite,
  kCallClose,
  kCallSeek,
  kCallFindFirst,
  kCallFindNext,
  kCallCount  // number of kinds, not a call
};

// Clears every counter and every planned fault.
void DosTestReset();

// Drops what the layer keeps from earlier calls, so that the next call starts as in a new run:
// every kept listing (a search under way then ends with kDosNoMoreFiles), the directory that
// the last name led to, and the working directory as last read from the host.
void DosTestDropKept();

// Number of calls of that service since the last reset (failed ones included).
uint32_t DosTestCalls(DosCall call);

// The `nth` call of that service from now (1 = the next one) fails with `code` without
// reaching the host; the calls before and after it behave normally.
void DosTestFailCall(DosCall call, uint32_t nth, uint16_t code);

// The `nth` DosWrite from now writes at most `maxBytes` of what it is given, as a full disk
// does, and reports success with the short count.
void DosTestShortWrite(uint32_t nth, uint16_t maxBytes);

// The `nth` call of that service from now finds the Ctrl-Break flag set, as if the user had
// pressed the interrupt key just before it.
void DosTestBreakAt(DosCall call, uint32_t nth);

// Host calls that the test build counts, to check what a service costs on the host.
enum DosHostCall : uint8_t {
  kHostOpenFile,       // open() of a file or device
  kHostReadDirectory,  // reading of a directory, for a listing or a name lookup
  kHostNameCheck,      // lstat() of one name, when no listing of its directory is kept
  kHostFileCheck,      // fstat() of a file just opened, to refuse what is no regular file
  kHostReadFile,       // read() from a handle
  kHostNameStat,       // stat of one entry of a listing, for what a search delivers
  kHostReportWrite,    // write() of the report stream
  kHostOpenAhead,      // open() of a listed file before an open comes for it
  kHostCallCount       // number of kinds, not a call
};

// Number of host calls of that kind since the last DosTestReset.
uint32_t DosTestHostCalls(DosHostCall call);
