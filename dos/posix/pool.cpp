// The I/O workers of the POSIX host: jobs that threads (workers.cpp) do beside the program for
// the window (window.cpp), and the ring of the data they read ahead.
//
// A job is a fixed record of one of three kinds. A preparation opens a listed file relative to
// its directory's descriptor without following a link, fstats it and reads up to kReadCap bytes
// of it into the ring: it goes to the workers twice, for the open, then, once the main thread
// has given it its extent of the ring (PoolFeed), for the read. A listing opens a directory the
// same way and reads its records into the room the caller gives. A close closes a file the
// program read.
//
// The main thread queues jobs in the order the program will take the files, and takes each
// job's results at the program's call: done, it uses them; not yet taken by a worker, it does
// the work itself (or, for a read, leaves it to the program's own reads); under way, it waits.
// So the program meets every result and every failure at the call where it meets them without
// workers, and the output cannot depend on timing. A job is the main thread's while free or
// done, a worker's from the moment it takes it until it marks it done. Jobs come from a free
// list and extents from the ring's head, both the main thread's own, and nothing is allocated
// per file; extents are given in the order the files were queued, which is the order the
// program takes them, so that they free in that order too. One path ends the pool (the end of
// the run, the exit after Ctrl-Break): stop, join, close every descriptor the pool holds.
//
// DOS_IO_THREADS (read once) gives the number of workers; unset, one per CPU the process may
// run on but one, at most kDefaultWorkers, started only once a run has come to kStartAfter
// files: starting them costs about half a millisecond, as much as a search of a few dozen files.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "dos/posix/pool_parts.h"

Job* gJobs = nullptr;
uint8_t* gRing = nullptr;
DirRef gDirs[kDirs];

namespace {

// Workers unless the setting names their number: the program's one thread consumes what they
// prepare, and more of them only contend for the process's tables of descriptors and pages.
constexpr uint16_t kDefaultWorkers = 4;
constexpr uint32_t kReadCap = 256u << 10;  // of one file at most: the program reads the rest
constexpr uint32_t kStartAfter = 100;      // files opened ahead before the threads start, unless
                                           // the setting names their number
constexpr uint32_t kWorkersLeastBudget = 64;  // descriptors the layer may borrow for workers
                                              // to be worth their threads

// A job number in gFeed, with the serial of the job it was queued as.
struct FeedEntry {
  uint16_t job;
  uint16_t serial;
};

// An extent of the ring, in the order they were given: where it ends, and whether it is free.
struct Extent {
  uint64_t end;
  bool free;
};

// Workers the setting asks for; kByProcessors until the online processors were counted.
constexpr uint16_t kByProcessors = 0xFFFF;
uint16_t gWorkersWanted = 0;
bool gStartFailed = false;
uint32_t gOpenedBefore = 0;  // files opened ahead by the main thread before the start
uint32_t gStartAfter = kStartAfter;

// The pool's large records, mapped when the workers are first wanted and unmapped when memory
// runs short, so that a run without workers has none of them in its address space.
struct PoolRecords {
  uint8_t ring[kRingBytes];  // the data read ahead
  Job jobs[kJobs];
  uint16_t freeJobs[kJobs];
  uint16_t orphans[kJobs];  // jobs nobody takes, freed when done
};

PoolRecords* gRecords = nullptr;
uint16_t gFreeJobCount = 0;
uint16_t gOrphanCount = 0;
// The extents given, oldest first: gExtentCount of them from gExtentFirst (a ring of records).
// gRingHead is where the next one starts, gRingTail where the oldest that is not free starts;
// both count bytes from the start of the run.
Extent gExtents[kJobs];
uint16_t gExtentFirst = 0;
uint16_t gExtentCount = 0;
uint64_t gRingHead = 0;
uint64_t gRingTail = 0;
// The preparations, in the order they were queued, whose extents are still to be given.
FeedEntry gFeed[kJobs];
uint16_t gFeedFirst = 0;
uint16_t gFeedCount = 0;
// The job whose first read a handle has still to give, plus one (0: none).
uint16_t gHandleJob[kMaxHandles];
bool gReady = false;  // ReadyRecords has readied the records

// Maps and readies the records of the pool, once, when the workers are first wanted: a run
// without them has none of their memory. False when the room for them is not there.
bool ReadyRecords() {
  if (gReady) return true;
  if (gStartFailed) return false;
  gRecords = static_cast<PoolRecords*>(MapRecords(sizeof(PoolRecords)));
  if (gRecords == nullptr) {
    gStartFailed = true;
    return false;
  }
  gReady = true;
  gJobs = gRecords->jobs;
  gRing = gRecords->ring;
  gOrphanCount = 0;
  for (uint16_t i = 0; i < kJobs; ++i) gRecords->freeJobs[i] = uint16_t(kJobs - 1 - i);
  gFreeJobCount = kJobs;
  gExtentFirst = gExtentCount = 0;
  gRingHead = gRingTail = 0;
  gFeedFirst = gFeedCount = 0;
  for (DirRef& d : gDirs) d.fd = -1;
  return true;
}

// Gives an extent of `length` bytes at the ring's head, in one piece; false when the ring has
// no room for it, or no record.
bool TakeExtent(uint32_t length, Job* j) {
  if (gExtentCount == kJobs) return false;
  uint64_t start = gRingHead;
  uint64_t offset = start % kRingBytes;
  if (offset + length > kRingBytes) start += kRingBytes - offset;  // past the end: from the start
  if (start + length - gRingTail > kRingBytes) return false;
  uint16_t record = uint16_t((gExtentFirst + gExtentCount) % kJobs);
  gExtents[record] = {start + length, false};
  ++gExtentCount;
  gRingHead = start + length;
  j->extent = start;
  j->extentLength = length;
  j->extentRecord = record;
  return true;
}

// Frees the job's extent; the ring's tail moves past every free extent before the first in use.
void GiveExtent(Job* j) {
  if (j->extentLength == 0) return;
  j->extentLength = 0;
  gExtents[j->extentRecord].free = true;
  while (gExtentCount > 0 && gExtents[gExtentFirst].free) {
    gRingTail = gExtents[gExtentFirst].end;
    gExtentFirst = uint16_t((gExtentFirst + 1) % kJobs);
    --gExtentCount;
  }
}

// Frees a job, and the descriptor it was counted for.
void FreeJob(uint16_t i) {
  Job& j = gJobs[i];
  GiveBack(kBorrowOther);
  GiveExtent(&j);
  j.inFeed = false;
  At(j.state).store(kFree, std::memory_order_relaxed);
  gRecords->freeJobs[gFreeJobCount++] = i;
}

// Closes a directory descriptor counted as the layer's: by a worker, unless `here`.
void CloseDirectory(int fd, bool here) {
  GiveBack(kBorrowOther);
  if (here || !PoolClose(fd)) close(fd);
}

// Closes the directories that no job uses any more.
void SweepDirectories(bool here = false) {
  for (DirRef& d : gDirs) {
    if (d.fd >= 0 && d.retired && At(d.users).load(std::memory_order_acquire) == 0) {
      CloseDirectory(d.fd, here);
      d.fd = -1;
    }
  }
}

// Frees the jobs nobody takes that are done, closing what they opened.
void SweepOrphans() {
  uint16_t kept = 0;
  for (uint16_t n = 0; n < gOrphanCount; ++n) {
    uint16_t i = gRecords->orphans[n];
    Job& j = gJobs[i];
    if (At(j.state).load(std::memory_order_acquire) != kDone) {
      gRecords->orphans[kept++] = i;
      continue;
    }
    if (j.fd >= 0) close(j.fd);
    FreeJob(i);
  }
  gOrphanCount = kept;
}

// The entry of gDirs for a directory descriptor, taken for one more job; -1 when every entry
// is in use.
int16_t DirFor(int dirFd) {
  int16_t free = -1;
  for (int16_t i = 0; i < kDirs; ++i) {
    DirRef& d = gDirs[i];
    if (d.fd == dirFd && !d.retired) {
      At(d.users).fetch_add(1, std::memory_order_relaxed);
      return i;
    }
    if (d.fd < 0 && free < 0) free = i;
  }
  if (free < 0) {
    // Closes the retired ones no job uses, and forgets one still kept by its listing that no
    // job uses: the listing closes it itself.
    SweepDirectories();
    for (int16_t i = 0; i < kDirs && free < 0; ++i) {
      DirRef& d = gDirs[i];
      if (d.fd < 0 || (!d.retired && At(d.users).load(std::memory_order_acquire) == 0)) free = i;
    }
    if (free < 0) return -1;
  }
  gDirs[free].fd = dirFd;
  gDirs[free].retired = false;
  At(gDirs[free].users).store(1, std::memory_order_relaxed);
  return free;
}

// True when the pool may count one more descriptor as the layer's: the closes done are swept
// first when the budget is spent, since they hold theirs until then.
bool MayBorrowForJob() {
  if (MayBorrow(kBorrowOther)) return true;
  if (gOrphanCount == 0) return false;
  SweepOrphans();
  return MayBorrow(kBorrowOther);
}

// Takes back a job that no worker has begun, done now as far as the workers are concerned, and
// lets go of its directory; false when a worker has begun it.
bool TakeBack(Job& j) {
  uint32_t expected = kQueued;
  if (!At(j.state).compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) {
    return false;
  }
  if (j.dir >= 0) At(gDirs[j.dir].users).fetch_sub(1, std::memory_order_release);
  j.dir = -1;
  return true;
}

// A free job, or -1.
int16_t TakeFreeJob() {
  if (gFreeJobCount == 0) SweepOrphans();
  return gFreeJobCount == 0 ? -1 : int16_t(gRecords->freeJobs[--gFreeJobCount]);
}

// True when the workers run or may start.
bool PoolWanted() {
  if (gWorkersWanted == kByProcessors) {
    // The CPUs the process may run on but one for the program, not those the machine has.
    uint16_t cpus = UsableProcessors();
    gWorkersWanted = cpus <= 1 ? 0 : std::min(uint16_t(cpus - 1), kDefaultWorkers);
  }
  if (WorkersRunning() == 0 && !gStartFailed && DescriptorBudget() < kWorkersLeastBudget) {
    gStartFailed = true;  // too few descriptors to lend the workers any
  }
  return WorkersRunning() > 0 || (gWorkersWanted > 0 && !gStartFailed);
}

// Queues a job of the kind for `name` relative to `dirFd`; a listing job reads the records into
// `records` (`recordRoom` bytes). Gives the job, or -1 when the pool has no room.
int NewJob(uint8_t kind, int dirFd, const char* name, uint16_t length, uint8_t* records,
           uint32_t recordRoom) {
  // Each job is counted for the descriptor it opens, from now until it is freed.
  if (!gReady || !MayBorrowForJob()) return -1;
  int16_t dir = -1;
  if (dirFd != AT_FDCWD && (dir = DirFor(dirFd)) < 0) return -1;
  int16_t i = TakeFreeJob();
  if (i < 0) {
    if (dir >= 0) At(gDirs[dir].users).fetch_sub(1, std::memory_order_relaxed);
    return -1;
  }
  Borrow(kBorrowOther);
  Job& j = gJobs[i];
  j.kind = kind;
  j.dirFd = dirFd;
  j.dir = dir;
  j.records = records;
  j.recordRoom = recordRoom;
  memcpy(j.name, name, length);
  j.name[length] = 0;
  j.orphan = false;
  j.opened = false;
  j.extentLength = 0;
  j.used = 0;
  ++j.serial;
  // A preparation waits in the feed for its extent of the ring, once its open is done.
  j.inFeed = kind == kPrepare && gFeedCount < kJobs;
  if (j.inFeed) gFeed[(gFeedFirst + gFeedCount++) % kJobs] = {uint16_t(i), j.serial};
  if (!QueueJob(uint16_t(i))) DoJob(&j);  // the queue is full: done here
  return i;
}

}  // namespace

void PoolConfigure(const char* setting) {
  gStartAfter = setting == nullptr ? kStartAfter : 1;
  if (setting == nullptr) {
    gWorkersWanted = kByProcessors;  // asked of the host only when workers may be wanted
  } else {
    char* end;
    long n = strtol(setting, &end, 10);
    gWorkersWanted = uint16_t(end == setting || n <= 0 ? 0 : n > kMaxWorkers ? kMaxWorkers : n);
  }
}

bool PoolStarted() { return WorkersRunning() > 0; }

bool PoolRunning() {
  if (WorkersRunning() > 0) return true;
  if (!PoolWanted() || !ReadyRecords()) return false;
  if (gWorkersWanted == 0 || gStartFailed || gFreeJobCount == 0) return false;
  if (++gOpenedBefore < gStartAfter) return false;
  // The listings' slots, which the main thread reads before it writes while the workers run.
  // The jobs are not: making all of them writable here made a search of 150 files a tenth
  // slower, more than their later faults cost.
  FaultInForWriting(g_slots, sizeof g_slots);
  if (WorkersStart(gWorkersWanted) == 0) gStartFailed = true;
  return WorkersRunning() > 0;
}

int PoolPrepare(int dirFd, const char* name, uint16_t length) {
  return NewJob(kPrepare, dirFd, name, length, nullptr, 0);
}

int PoolList(int dirFd, const char* name, uint16_t length, uint8_t* records, uint32_t room) {
  return NewJob(kList, dirFd, name, length, records, room);
}

bool PoolListing(int job, int* fd, const struct stat** st, uint32_t* bytes,
                 struct timespec* began) {
  Job& j = gJobs[job];
  SettleJob(&j);
  *fd = j.fd;
  j.fd = -1;  // the caller's now
  *st = j.statOk ? &j.st : nullptr;
  *bytes = uint32_t(j.got);
  *began = j.began;
  return *fd >= 0 && j.atEnd && j.readErrno == 0;
}

void PoolFree(int job) { FreeJob(uint16_t(job)); }

bool PoolDone(int job) { return At(gJobs[job].state).load(std::memory_order_acquire) == kDone; }

bool PoolResult(int job, int* fd, const struct stat** st) {
  Job& j = gJobs[job];
  // Once its extent is given, the open's results stand: its read may go on meanwhile.
  if (j.extentLength == 0) SettleJob(&j);
  *fd = j.fd;
  *st = j.statOk ? &j.st : nullptr;
  return j.fd >= 0;
}

void PoolFeed() {
  while (gFeedCount > 0) {
    FeedEntry f = gFeed[gFeedFirst];
    Job& j = gJobs[f.job];
    bool waiting = j.serial == f.serial && j.inFeed && !j.orphan;
    if (waiting && At(j.state).load(std::memory_order_acquire) != kDone) return;
    // A file that fits in the ring is read whole, one byte past its size (ReadAhead).
    uint64_t size = waiting && j.fd >= 0 ? uint64_t(j.st.st_size) : 0;
    uint32_t length = size < kReadCap ? uint32_t(size) + 1 : kReadCap;
    if (waiting && j.fd >= 0 && !TakeExtent(length, &j)) return;  // in order: the ring is full
    gFeedFirst = uint16_t((gFeedFirst + 1) % kJobs);
    --gFeedCount;
    if (!waiting) continue;
    j.inFeed = false;
    if (j.fd >= 0 && !QueueJob(f.job)) GiveExtent(&j);  // the program reads it itself
  }
}

bool PoolWithdraw(int job) {
  if (!TakeBack(gJobs[job])) return false;
  FreeJob(uint16_t(job));
  return true;
}

void PoolCancel(int job) {
  Job& j = gJobs[job];
  // An open nobody made has no descriptor; a read not made leaves the file open.
  if (TakeBack(j) && !j.opened) j.fd = -1;
  j.orphan = true;
  gRecords->orphans[gOrphanCount++] = uint16_t(job);
  SweepOrphans();
}

void PoolAttach(uint16_t handle, int job) {
  Job& j = gJobs[job];
  j.inFeed = false;
  if (j.extentLength > 0) {
    // A read that no worker has taken yet is not made: the program reads the file itself. One
    // under way is waited for.
    if (TakeBack(j)) {
      GiveExtent(&j);
    } else {
      SettleJob(&j);
      if (j.fromDisk) NoteTreeOnDisk();
    }
  }
  j.fd = -1;  // the handle's now
  if (j.extentLength == 0 || (j.got == 0 && j.readErrno == 0 && !j.atEnd)) {
    FreeJob(uint16_t(job));
    return;
  }
  gHandleJob[handle] = uint16_t(job + 1);
}

PoolReadResult PoolRead(uint16_t handle, uint8_t* bytes, uint16_t count, uint16_t* got,
                        uint16_t* code) {
  if (handle >= kMaxHandles || gHandleJob[handle] == 0) return kPoolNothing;
  Job& j = gJobs[gHandleJob[handle] - 1];
  uint32_t left = uint32_t(j.got) - j.used;
  uint32_t take = count < left ? count : left;
  memcpy(bytes, gRing + j.extent % kRingBytes + j.used, take);
  j.used += take;
  *got = uint16_t(take);
  *code = kDosOk;
  if (j.used < uint32_t(j.got)) return kPoolServed;
  // What the worker's read ended with is what the next read of the file would find.
  bool more = take < count;
  if (more && j.readErrno != 0) *code = ErrorFromErrno(j.readErrno, kDosReadFault, kDosReadFault);
  bool atEnd = j.atEnd;
  PoolDetach(handle);
  return more && !atEnd && *code == kDosOk ? kPoolPartly : kPoolServed;
}

bool PoolDetach(uint16_t handle) {
  if (handle >= kMaxHandles || gHandleJob[handle] == 0) return false;
  FreeJob(uint16_t(gHandleJob[handle] - 1));
  gHandleJob[handle] = 0;
  return true;
}

bool PoolClose(int fd) {
  // On a tree that comes from the disk the workers have the disk's reads to wait for.
  if (WorkersRunning() == 0 || TreeOnDisk() || !MayBorrowForJob()) return false;
  int16_t i = TakeFreeJob();
  if (i < 0) return false;
  Borrow(kBorrowOther);  // the descriptor is the layer's until a worker has closed it
  Job& j = gJobs[i];
  j.kind = kClose;
  j.fd = fd;
  j.dir = -1;
  j.orphan = true;
  if (!QueueJob(uint16_t(i))) {
    FreeJob(uint16_t(i));
    return false;
  }
  gRecords->orphans[gOrphanCount++] = uint16_t(i);
  return true;
}

void PoolRetireDirectory(int dirFd) {
  for (DirRef& d : gDirs) {
    if (gReady && d.fd == dirFd && !d.retired) {
      d.retired = true;
      SweepDirectories();
      return;
    }
  }
  CloseDirectory(dirFd, false);
}

bool PoolQuiesce() {
  if (!gReady) return false;
  bool any = gOrphanCount > 0;
  for (uint16_t n = 0; n < gOrphanCount; ++n) SettleJob(&gJobs[gRecords->orphans[n]]);
  SweepOrphans();
  SweepDirectories(true);  // the descriptors are wanted now
  return any;
}

void PoolStop() {
  // A handle whose first read the pool still holds reads on from where the program is.
  for (uint16_t h = 0; h < kMaxHandles; ++h) {
    if (PoolDetach(h)) (void)lseek(h, off_t(g_handlePos[h]), SEEK_SET);
  }
  WorkersStop();
  // Jobs still queued are done by nobody now: the main thread does the closes among them.
  (void)PoolQuiesce();
  gStartFailed = true;  // no thread starts again during the exit
}

bool PoolRelease() {
  if (!gReady) return false;
  PoolStop();
  WindowRelease();
  (void)PoolQuiesce();
  UnmapRecords(gRecords, sizeof(PoolRecords));
  gRecords = nullptr;
  gJobs = nullptr;
  gRing = nullptr;
  gFreeJobCount = gOrphanCount = 0;
  gReady = false;
  return true;
}

void DosTestSetIoThreads(uint16_t workers) {
  PoolStop();
  PoolConfigure("0");
  gWorkersWanted = workers > kMaxWorkers ? kMaxWorkers : workers;
  gStartFailed = false;
  gOpenedBefore = 0;
  gStartAfter = 1;
}
