// What the I/O workers' pool (pool.cpp) and their threads (workers.cpp) share: the job
// records, the ring of data read ahead, the directories that jobs open relative to, and the
// calls that hand a job to the threads. Not for the rest of the layer.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdint>
#include <ctime>

#include "dos/posix/posix_internal.h"

constexpr uint16_t kMaxWorkers = 16;
constexpr uint16_t kJobs = 1024;           // jobs at a time
constexpr uint32_t kRingBytes = 2u << 20;  // the data read ahead, all files together
constexpr uint16_t kDirs = 64;             // directory descriptors in use by jobs at a time

enum JobState : uint32_t { kFree, kQueued, kWorking, kDone };
enum JobKind : uint8_t { kPrepare, kClose, kList };

// The words that threads share are plain words reached through At(), so that the records stay
// plain data: a run that never starts the workers touches none of their memory.
struct Job {
  uint32_t state;    // JobState, shared
  uint32_t awaited;  // shared: 1 while the main thread sleeps until it is done
  // Set by the main thread before the job is queued.
  uint8_t kind;
  int dirFd;          // the directory's descriptor, or AT_FDCWD
  int16_t dir;        // its entry in gDirs, or -1
  uint16_t serial;    // raised at every new job in the record, for gFeed
  uint8_t* records;   // a listing job's: where the directory's records go, and their room
  uint32_t recordRoom;
  char name[kHostNameMax + 1];
  // Set by the worker (or the main thread doing the work itself) before the job is done.
  int fd;             // the descriptor, -1 when the open failed or the file is refused
  int openErrno;      // errno of the failed open, 0 when it succeeded
  bool statOk;        // `st` holds the fstat of the descriptor opened
  struct stat st;
  bool opened;        // a preparation's open and fstat are done: what is left is its read
  int32_t got;        // bytes read into its extent of the ring
  int readErrno;      // errno of the read that ended the reading, 0 for none
  bool atEnd;         // the reading found the end of the file
  bool fromDisk;      // the reading had to wait for the disk
  struct timespec began;  // a listing job's: the clock before its directory was opened
  // The main thread's own.
  bool orphan;        // nobody takes it: freed, its descriptor closed, once done
  bool inFeed;        // a preparation waiting in gFeed for its extent
  uint64_t extent;    // where its data goes in the ring (a position counted from the start of
  uint32_t extentLength;  // the run, taken modulo kRingBytes), and its room; 0: no reading
  uint16_t extentRecord;  // its record in gExtents
  uint32_t used;      // bytes of the extent the program has read
};

struct DirRef {
  int fd;                       // -1: the entry is free
  bool retired;                 // the main thread is done with it: closed when unused
  uint32_t users;               // shared: jobs queued or under way that open relative to it
};

extern Job* gJobs;     // kJobs of them, in the pool's records
extern uint8_t* gRing;  // kRingBytes, in the pool's records
extern DirRef gDirs[kDirs];

// A shared word as an atomic.
inline std::atomic_ref<uint32_t> At(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// --- The threads (workers.cpp) --------------------------------------------------------------

// Starts threads until `wanted` run, as many as their stacks leave room for; gives how many
// run.
uint16_t WorkersStart(uint16_t wanted);

// The threads running.
uint16_t WorkersRunning();

// Stops and joins every thread.
void WorkersStop();

// Hands a filled job to the workers; false when the queue is full (the job is then the
// caller's to do).
bool QueueJob(uint16_t i);

// Does a job that the main thread has taken for itself, and marks it done.
void DoJob(Job* j);

// Waits until the job is done: one still queued is done here at once.
void SettleJob(Job* j);
