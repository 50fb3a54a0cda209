// The fuzz build of the platform layer (library `dos_fuzz`): the product build's sources with
// the heap of fuzz_layer.cpp in place of heap.cpp, and a seam at link time (the linker's --wrap
// of exit, open, DosWrite and HostCreateReport) through which one process runs a program many
// times, each run as a fresh process would:
//
// - the exit of a run (DosExit and every other exit while the run is under way) comes back to
//   the harness by a long jump, with the exit code;
// - the working directory is the fixture tree's root during a run and the fuzzer's own outside
//   the runs, so that the fuzzer's corpus and crash files stay where it was started;
// - standard output is whatever the harness made descriptor 1 (a memory file); what the program
//   writes to the DOS standard error handle goes to the descriptor given at the start;
// - after each run the report stream is on standard output again, as at start-up; the heap is
//   empty; the kept listings and the working directory as last read are forgotten;
// - a run that opens a host path outside the fixture tree (besides /dev/null, the terminal, the
//   printer and the mount table, which the layer itself opens), a handle or descriptor still
//   open after the exit, or a moved working directory, is a finding: the process aborts with a
//   message, which the fuzzer reports as a crash. An open outside the tree is refused before it
//   happens, so a report file is never created or truncated there.
#pragma once

#include <csetjmp>
#include <cstdint>

// Where the exit of a run jumps to. The harness sets it with sigsetjmp(gFuzzExit, 0) right
// after FuzzRunBegin and, when sigsetjmp returns again, calls FuzzRunEnd.
extern sigjmp_buf gFuzzExit;

// Points drive C at the host directory `root`, which is also the working directory of every
// run and the only place where a report file may be created, and sends the DOS standard error
// handle to the descriptor `errorFd`. Called once, before the first run.
void FuzzLayerStart(const char* root, int errorFd);

// Checks once that the seam works, as a run would use it: an exit comes back with its code,
// and then the report stream reaches descriptor 1 and the standard error handle `errorFd`.
// A fault is a finding.
void FuzzLayerCheck();

// Marks a run as under way on this thread: from now until FuzzRunEnd an exit jumps back, and
// the working directory is the root.
void FuzzRunBegin();

// DosStart for a run, keeping the fuzzer's own handler of the interrupt key.
void FuzzStart(int argc, char** argv);

// Ends the run after its exit has jumped back: puts the layer's program-wide state back as at
// start-up, checks that the run left nothing open, and goes back to the fuzzer's working
// directory. Gives the run's exit code.
int FuzzRunEnd();

// Report files of the last run that were regular files: how many, and the host path of each
// (absolute, inside the root). The harness removes or restores them before the next run.
uint32_t FuzzCreatedCount();
const char* FuzzCreatedPath(uint32_t index);

// Writes "plseek fuzz: " and the message to the standard error descriptor and aborts, so that
// the fuzzer keeps the input as a crash.
[[noreturn]] void FuzzFinding(const char* format, ...) __attribute__((format(printf, 1, 2)));
