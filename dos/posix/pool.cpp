// The I/O workers of the POSIX host: threads that do the host work of the window (window.cpp)
// beside the program, which stays on its one thread and never sees them.
//
// A job is a fixed record of one of three kinds. A preparation: the name of a listed file and
// the descriptor of its directory, and what its preparation found: the descriptor opened
// without following a link, its fstat, and its data read into the pool's ring (up to kReadCap
// bytes), or the errno of the call that failed. It goes to the workers twice: for the open and
// the fstat, then, once the main thread has given it its extent of the ring (PoolFeed), for
// the read. A listing: a directory opened without following a link relative to its parent's
// descriptor, and its records read into the room the caller gives. A close of a file the
// program read.
//
// The main thread queues jobs in the order the program will take the files; a worker takes
// the next one, does the host calls, and marks it done. When the program's call comes to a
// file, the main thread takes the job: done, it uses the results; not yet taken by a worker,
// it does the work itself (or, for a read, leaves it to the program's own reads); under way,
// it waits for it. So the program meets every result, and every failure, at the call where it
// meets them without workers, and the output cannot depend on timing.
//
// Ownership: a job is the main thread's while free or done, a worker's from the moment it
// takes it until it marks it done; the state is an atomic, and no lock is held during a host
// call. Jobs come from a free list and extents from the ring's head, both touched only by the
// main thread; nothing is allocated per file. Extents are given in the order the files were
// queued, which is the order the program takes them, so that they free in that order too.
// Workers block every signal, so that Ctrl-Break reaches the main thread only, and they never
// end the program. One path ends the pool (the end of the run, the exit after Ctrl-Break):
// stop, join, close every descriptor the pool holds.
//
// Threads over the host's plain calls, not io_uring: bench/search/io_mechanism.sh times the
// same work both ways. With the ordinary descriptors that the program's handles need, a ring
// on each of several threads is no faster than these workers on a tree in memory (what limits
// both is the process's descriptor table, which every open and close locks), one ring on one
// thread is slower than one worker, and many containers forbid io_uring.
//
// The setting DOS_IO_THREADS (read once at the start) gives the number of workers; unset, one
// per CPU the process may run on but one, at most kDefaultWorkers; 0 has no thread at all.
// Unless the setting names a number, the threads start only once a run has prepared a few
// dozen files, so that a search of a few files costs no more than without them.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

constexpr uint16_t kMaxWorkers = 16;
// Workers unless the setting names their number: the program's one thread consumes what they
// prepare, and more of them only contend for the process's tables of descriptors and pages.
constexpr uint16_t kDefaultWorkers = 4;
constexpr uint16_t kJobs = 1024;         // jobs at a time
constexpr uint16_t kQueueRoom = 4096;    // queued job numbers, a power of two
constexpr uint32_t kRingBytes = 2u << 20;  // the data read ahead, all files together
constexpr uint32_t kReadCap = 256u << 10;   // of one file at most: the program reads the rest
constexpr uint16_t kDirs = 64;           // directory descriptors in use by jobs at a time
constexpr uint32_t kStartAfter = 32;     // files opened ahead before the threads start, unless
                                         // the setting names their number
constexpr uint32_t kWorkersLeastBudget = 64;  // descriptors the layer may borrow for workers
                                              // to be worth their threads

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

struct DirRef {
  int fd;                       // -1: the entry is free
  bool retired;                 // the main thread is done with it: closed when unused
  uint32_t users;               // shared: jobs queued or under way that open relative to it
};

// Workers the setting asks for; kByProcessors until the online processors were counted.
constexpr uint16_t kByProcessors = 0xFFFF;
uint16_t gWorkersWanted = 0;
// The threads started, as the workers read it (the main thread adds threads on a tree on disk).
std::atomic<uint32_t> gCrew{0};
uint16_t gWorkers = 0;  // threads running
bool gStartFailed = false;
uint32_t gOpenedBefore = 0;  // files opened ahead by the main thread before the start
uint32_t gStartAfter = kStartAfter;
pthread_t gThreads[kMaxWorkers];
std::atomic<bool> gStop{false};

// The pool's large records, mapped when the workers are first wanted and unmapped when memory
// runs short, so that a run without workers has none of them in its address space.
struct PoolRecords {
  uint8_t ring[kRingBytes];  // the data read ahead
  Job jobs[kJobs];
  uint16_t freeJobs[kJobs];
  uint16_t orphans[kJobs];  // jobs nobody takes, freed when done
};

PoolRecords* gRecords = nullptr;
Job* gJobs = nullptr;
uint16_t* gFreeJobs = nullptr;
uint16_t gFreeJobCount = 0;
uint16_t* gOrphans = nullptr;
uint16_t gOrphanCount = 0;
uint8_t* gRing = nullptr;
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
DirRef gDirs[kDirs];
// The job whose first read a handle has still to give, plus one (0: none).
uint16_t gHandleJob[kMaxHandles];
bool gReady = false;  // ReadyRecords has readied the records

// Queued job numbers. Reads into the ring have a lane of their own, which workers take first:
// the file the program comes to next is read before files further ahead are opened.
struct Lane {
  uint16_t slots[kQueueRoom];
  std::atomic<uint32_t> head{0};  // next position a worker takes
  std::atomic<uint32_t> tail{0};  // next position the main thread fills
};
enum LaneKind : uint8_t { kReads, kOthers };
Lane gLanes[2];

// Jobs queued and not yet taken, in both lanes.
uint32_t Queued() {
  uint32_t n = 0;
  for (Lane& l : gLanes) {
    n += l.tail.load(std::memory_order_seq_cst) - l.head.load(std::memory_order_relaxed);
  }
  return n;
}
std::atomic<uint32_t> gSignal{0};    // raised when a job is queued or the pool
                                                 // stops while a worker may sleep
std::atomic<uint32_t> gSleepers{0};  // workers asleep on gSignal

// A shared word as an atomic.
std::atomic_ref<uint32_t> At(uint32_t& word) { return std::atomic_ref<uint32_t>(word); }

// Sleeps while the word holds `value`. The atomics carry every hand-over; the futex only lets
// a thread sleep. True when the thread slept and was woken (not when the word had changed
// already).
bool SleepWhile(uint32_t* word, uint32_t value) {
  return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value,
                 nullptr, nullptr, 0) == 0;
}

// Wakes up to `count` threads asleep on the word; gives how many it woke.
uint32_t Wake(uint32_t* word, uint32_t count) {
  long n = syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count,
                   nullptr, nullptr, 0);
  return n > 0 ? uint32_t(n) : 0;
}

int OpenAt(int dirFd, const char* name, int flags) {
  for (;;) {
    int fd = openat(dirFd, name, flags);
    if (fd >= 0 || errno != EINTR) return fd;
  }
}

// Reads the prepared file into the job's extent of the ring: up to one byte past the size that
// the fstat found, so that the end of a file that fits is found here and not by a read of the
// program's. Every read asks not to wait for the disk: one that would wait tells of a tree on
// disk, and the worker asks the kernel for the file and goes on to the next job, so that the
// disk has the files of the whole window to read at once; the program reads the rest.
void ReadAhead(Job* j) {
  uint8_t* to = gRing + j->extent % kRingBytes;
  uint32_t want = j->extentLength;
  uint32_t done = 0;
  bool wait = false;  // the host cannot tell whether a read would wait
  while (done < want) {
    ssize_t n = wait ? read(j->fd, to + done, want - done)
                     : ReadNoWait(j->fd, to + done, want - done);
    if (n < 0 && errno == EAGAIN) {
      j->fromDisk = true;
      AdviseReading(j->fd);
      break;
    }
    if (n < 0 && (errno == EOPNOTSUPP || errno == EINVAL) && !wait) {
      wait = true;
      continue;
    }
    if (n > 0) {
      done += uint32_t(n);
      continue;
    }
    if (n == 0) {
      j->atEnd = true;
      break;
    }
    if (errno == EINTR) continue;
    j->readErrno = errno;
    break;
  }
  j->got = int32_t(done);
}

// Opens the job's directory without following a link and reads its records into the job's
// room for them, as many as fit; `atEnd` tells that they all did.
void ListDirectory(Job* j) {
  clock_gettime(CLOCK_REALTIME, &j->began);
  j->fd = OpenAt(j->dirFd, j->name,
                 O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (j->fd < 0) {
    j->openErrno = errno;
    return;
  }
  j->statOk = fstat(j->fd, &j->st) == 0;
  if (!j->statOk || !S_ISDIR(j->st.st_mode)) {
    close(j->fd);
    j->fd = -1;
    return;
  }
  uint32_t done = 0;
  // Room for one more record of the longest name, so that a read never fails for want of it.
  constexpr uint32_t kRecordMax = sizeof(struct dirent64) + kHostNameMax + 8;
  while (j->recordRoom - done >= kRecordMax) {
    ssize_t n = getdents64(j->fd, j->records + done, j->recordRoom - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      j->readErrno = errno;
      break;
    }
    if (n == 0) {
      j->atEnd = true;
      break;
    }
    done += uint32_t(n);
  }
  j->got = int32_t(done);
}

// Does the host work of a job; the caller owns it.
void Work(Job* j) {
  if (j->kind == kClose) {
    close(j->fd);
    j->fd = -1;
    return;
  }
  if (j->kind == kPrepare && j->opened) {
    if (j->fd >= 0 && j->extentLength > 0) ReadAhead(j);
    return;
  }
  j->openErrno = 0;
  j->statOk = false;
  j->got = 0;
  j->readErrno = 0;
  j->atEnd = false;
  j->fromDisk = false;
  if (j->kind == kList) {
    ListDirectory(j);
    return;
  }
  j->opened = true;
  j->fd = OpenAt(j->dirFd, j->name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC);
  if (j->fd < 0) {
    j->openErrno = errno;
    return;
  }
  j->statOk = fstat(j->fd, &j->st) == 0;
  if (!j->statOk || !S_ISREG(j->st.st_mode) || j->fd >= kMaxHandles) {
    close(j->fd);
    j->fd = -1;
  }
}

// Marks a job done, and lets go of its directory.
void Finish(Job* j) {
  if (j->dir >= 0) At(gDirs[j->dir].users).fetch_sub(1, std::memory_order_release);
  j->dir = -1;  // a preparation's read no longer needs it
  // Sequentially consistent on both sides: either the main thread sees the job done before it
  // sleeps, or this sees it waiting and wakes it.
  At(j->state).store(kDone, std::memory_order_seq_cst);
  if (At(j->awaited).load(std::memory_order_seq_cst)) Wake(&j->state, 1);
}

// A worker that takes a job from a queue still holding more than two per worker awake wakes
// one more.
void WakeMore() {
  uint32_t asleep = gSleepers.load(std::memory_order_seq_cst);
  if (asleep == 0) return;
  uint32_t crew = gCrew.load(std::memory_order_relaxed);
  uint32_t awake = asleep < crew ? crew - asleep : 0;
  if (Queued() > 2 * awake) {
    gSleepers.fetch_sub(Wake(reinterpret_cast<uint32_t*>(&gSignal), 1), std::memory_order_relaxed);
  }
}

// Polls of an empty queue before a worker sleeps: about 30 µs, so that a worker that keeps up
// with the main thread never sleeps between two files, and the main thread has no one to wake.
constexpr uint32_t kIdlePolls = 300;

// Polls before the last worker awake sleeps: about 1 ms. The main thread queues a job at about
// every delivery; with many workers taking them in turn, each would sleep between two, and
// the main thread would have to wake one for nearly every file.
constexpr uint32_t kLastIdlePolls = 10000;

void* WorkerMain(void*) {
  uint32_t idle = 0;
  for (;;) {
    Lane* lane = nullptr;
    uint32_t h = 0;
    uint32_t tails[2];
    for (uint8_t k = 0; k < 2; ++k) {
      // The head before the tail: a head read after it could have passed it.
      uint32_t head = gLanes[k].head.load(std::memory_order_relaxed);
      tails[k] = gLanes[k].tail.load(std::memory_order_acquire);
      if (lane == nullptr && head != tails[k]) {
        lane = &gLanes[k];
        h = head;
      }
    }
    if (lane == nullptr && (++idle < kIdlePolls ||
                            (idle < kLastIdlePolls &&
                             gSleepers.load(std::memory_order_relaxed) + 1u >=
                                 gCrew.load(std::memory_order_relaxed)))) {
      __builtin_ia32_pause();
      continue;
    }
    if (lane == nullptr) {
      idle = 0;
      uint32_t signal = gSignal.load(std::memory_order_acquire);
      if (gStop.load(std::memory_order_acquire)) return nullptr;
      // A worker woken is no longer counted asleep by the one who woke it.
      gSleepers.fetch_add(1, std::memory_order_seq_cst);
      bool more = gLanes[0].tail.load(std::memory_order_seq_cst) != tails[0] ||
                  gLanes[1].tail.load(std::memory_order_seq_cst) != tails[1];
      if (more || !SleepWhile(reinterpret_cast<uint32_t*>(&gSignal), signal)) {
        gSleepers.fetch_sub(1, std::memory_order_relaxed);
      }
      continue;
    }
    idle = 0;
    if (!lane->head.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel)) continue;
    Job* j = &gJobs[lane->slots[h & (kQueueRoom - 1)]];
    WakeMore();
    uint32_t expected = kQueued;
    // A job taken by the main thread, or cancelled and used again, is not done twice.
    if (!At(j->state).compare_exchange_strong(expected, kWorking, std::memory_order_acq_rel)) {
      continue;
    }
    Work(j);
    Finish(j);
  }
}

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
  gFreeJobs = gRecords->freeJobs;
  gOrphans = gRecords->orphans;
  gRing = gRecords->ring;
  gOrphanCount = 0;
  for (uint16_t i = 0; i < kJobs; ++i) gFreeJobs[i] = uint16_t(kJobs - 1 - i);
  gFreeJobCount = kJobs;
  gExtentFirst = gExtentCount = 0;
  gRingHead = gRingTail = 0;
  gFeedFirst = gFeedCount = 0;
  for (DirRef& d : gDirs) d.fd = -1;
  return true;
}

// Stack of a worker: its host calls need little, and the guard page is the host's.
constexpr size_t kStackSize = 128 * 1024;

// Grows the process's table of descriptors, while it has one thread, to the highest number
// the layer and the program may use: a process of several threads that grows it has every
// thread wait for the others to pass a quiescent state, several milliseconds each time.
void GrowDescriptorTable() {
  struct rlimit limit;
  int highest = kMaxHandles - 1;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < rlim_t(kMaxHandles)) {
    highest = int(limit.rlim_cur) - 1;
  }
  int probe = open("/", O_PATH | O_CLOEXEC);
  if (probe < 0) return;
  int high = fcntl(probe, F_DUPFD_CLOEXEC, highest);
  if (high >= 0) close(high);
  close(probe);
}

void StartWorkers() {
  if (gWorkers == 0) GrowDescriptorTable();  // while the process has one thread
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);  // the threads inherit it
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  // Only as many threads as their stacks leave room for in the address space.
  uint64_t stack = kStackSize + uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t fit = MemoryToBorrow(stack * gWorkersWanted) / stack;
  uint16_t wanted = fit < gWorkersWanted ? uint16_t(fit) : gWorkersWanted;
  while (gWorkers < wanted) {
    gCrew.store(gWorkers + 1u, std::memory_order_relaxed);
    if (pthread_create(&gThreads[gWorkers], &attr, WorkerMain, nullptr) != 0) break;
    ++gWorkers;
  }
  gCrew.store(gWorkers, std::memory_order_relaxed);
  pthread_attr_destroy(&attr);
  for (uint16_t i = 0; i < gWorkers; ++i) (void)pthread_setname_np(gThreads[i], "dos-io");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  if (gWorkers == 0) gStartFailed = true;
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
  gFreeJobs[gFreeJobCount++] = i;
}

// Closes the directories that no job uses any more.
void SweepDirectories() {
  for (DirRef& d : gDirs) {
    if (d.fd >= 0 && d.retired && At(d.users).load(std::memory_order_acquire) == 0) {
      close(d.fd);
      GiveBack(kBorrowOther);
      d.fd = -1;
    }
  }
}

// Frees the jobs nobody takes that are done, closing what they opened.
void SweepOrphans() {
  uint16_t kept = 0;
  for (uint16_t n = 0; n < gOrphanCount; ++n) {
    uint16_t i = gOrphans[n];
    Job& j = gJobs[i];
    if (At(j.state).load(std::memory_order_acquire) != kDone) {
      gOrphans[kept++] = i;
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

// A free job, or -1.
int16_t TakeFreeJob() {
  if (gFreeJobCount == 0) SweepOrphans();
  if (gFreeJobCount == 0) return -1;
  return int16_t(gFreeJobs[--gFreeJobCount]);
}

// Hands a filled job to the workers; false when the queue is full (the job is then the
// caller's to do).
bool Queue(uint16_t i, LaneKind kind = kOthers) {
  Lane& lane = gLanes[kind];
  uint32_t t = lane.tail.load(std::memory_order_relaxed);
  if (t - lane.head.load(std::memory_order_acquire) >= kQueueRoom) return false;
  At(gJobs[i].state).store(kQueued, std::memory_order_release);
  lane.slots[t & (kQueueRoom - 1)] = i;
  lane.tail.store(t + 1, std::memory_order_seq_cst);
  // A worker counts itself asleep before it looks at the queue a last time, and sleeps only
  // while gSignal is what it was before: either it sees this job, or this sees it counted and
  // changes gSignal. The main thread wakes a worker only when none is awake; workers wake each
  // other as the queue grows (WakeMore), so that the main thread makes few system calls.
  uint32_t asleep = gSleepers.load(std::memory_order_seq_cst);
  if (asleep == 0) return true;
  gSignal.fetch_add(1, std::memory_order_seq_cst);
  if (asleep >= gWorkers) {
    gSleepers.fetch_sub(Wake(reinterpret_cast<uint32_t*>(&gSignal), 1), std::memory_order_relaxed);
  }
  return true;
}

// Waits until the job is done: one still queued is done here at once.
void Settle(Job* j) {
  uint32_t expected = kQueued;
  if (At(j->state).compare_exchange_strong(expected, kWorking, std::memory_order_acq_rel)) {
    Work(j);
    Finish(j);
    return;
  }
  for (uint32_t spin = 0; expected != kDone; ++spin) {
    if (spin >= 4000) {
      At(j->awaited).store(1, std::memory_order_seq_cst);
      expected = At(j->state).load(std::memory_order_seq_cst);
      if (expected != kDone) SleepWhile(&j->state, expected);
      At(j->awaited).store(0, std::memory_order_relaxed);
    }
    expected = At(j->state).load(std::memory_order_acquire);
  }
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

bool PoolWanted() {
  if (gWorkersWanted == kByProcessors) {
    // The CPUs the process may run on, not those the machine has: one CPU has no worker.
    uint16_t cpus = UsableProcessors();
    uint16_t others = cpus <= 1 ? 0 : uint16_t(cpus - 1);
    gWorkersWanted = others > kDefaultWorkers ? kDefaultWorkers : others;
  }
  if (gWorkers == 0 && !gStartFailed && DescriptorBudget() < kWorkersLeastBudget) {
    gStartFailed = true;  // too few descriptors to lend the workers any
  }
  return gWorkers > 0 || (gWorkersWanted > 0 && !gStartFailed);
}

bool PoolStarted() { return gWorkers > 0; }

void PoolOnDisk() {
  // Workers that wait for the disk leave the processors to the program: as many as the
  // processors allow, unless the setting names their number.
  if (gStartAfter == 1 || gWorkers == 0 || gWorkersWanted >= kMaxWorkers) return;
  uint16_t cpus = UsableProcessors();
  uint16_t others = cpus <= 1 ? 0 : uint16_t(cpus - 1);
  if (others <= gWorkersWanted) return;
  gWorkersWanted = others > kMaxWorkers ? kMaxWorkers : others;
  StartWorkers();
}

bool PoolRunning() {
  if (gWorkers > 0) return true;
  if (!PoolWanted() || !ReadyRecords()) return false;
  if (gWorkersWanted == 0 || gStartFailed || gFreeJobCount == 0) return false;
  if (++gOpenedBefore < gStartAfter) return false;
  StartWorkers();
  return gWorkers > 0;
}

namespace {

// Queues a job of the kind for `name` relative to `dirFd`; a listing job reads the records into
// `records` (`recordRoom` bytes). Gives the job, or -1 when the pool has no room.
int NewJob(uint8_t kind, int dirFd, const char* name, uint16_t length, uint8_t* records,
           uint32_t recordRoom, bool readData) {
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
  j.inFeed = readData && gFeedCount < kJobs;
  if (j.inFeed) gFeed[(gFeedFirst + gFeedCount++) % kJobs] = {uint16_t(i), j.serial};
  if (!Queue(uint16_t(i))) {  // the queue is full: done here
    At(j.state).store(kWorking, std::memory_order_relaxed);
    Work(&j);
    Finish(&j);
  }
  return i;
}

}  // namespace

int PoolPrepare(int dirFd, const char* name, uint16_t length, bool readData) {
  return NewJob(kPrepare, dirFd, name, length, nullptr, 0, readData);
}

int PoolList(int dirFd, const char* name, uint16_t length, uint8_t* records, uint32_t room) {
  return NewJob(kList, dirFd, name, length, records, room, false);
}

bool PoolListing(int job, int* fd, const struct stat** st, uint32_t* bytes,
                 struct timespec* began) {
  Job& j = gJobs[job];
  Settle(&j);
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
  if (j.extentLength == 0) Settle(&j);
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
    if (j.fd < 0) continue;
    if (!Queue(f.job, kReads)) {
      GiveExtent(&j);  // the queue is full: the program reads the file itself
    }
  }
}

bool PoolWithdraw(int job) {
  Job& j = gJobs[job];
  uint32_t expected = kQueued;
  if (!At(j.state).compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) {
    return false;
  }
  if (j.dir >= 0) At(gDirs[j.dir].users).fetch_sub(1, std::memory_order_release);
  j.dir = -1;
  FreeJob(uint16_t(job));
  return true;
}

void PoolCancel(int job) {
  Job& j = gJobs[job];
  uint32_t expected = kQueued;
  if (At(j.state).compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) {
    if (!j.opened) j.fd = -1;  // an open nobody made; a read not made leaves the file open
    if (j.dir >= 0) At(gDirs[j.dir].users).fetch_sub(1, std::memory_order_release);
    j.dir = -1;
  }
  j.orphan = true;
  gOrphans[gOrphanCount++] = uint16_t(job);
  SweepOrphans();
}

void PoolAttach(uint16_t handle, int job) {
  Job& j = gJobs[job];
  j.inFeed = false;
  if (j.extentLength > 0) {
    // A read that no worker has taken yet is not made: the program reads the file itself. One
    // under way is waited for.
    uint32_t expected = kQueued;
    if (At(j.state).compare_exchange_strong(expected, kDone, std::memory_order_acq_rel)) {
      GiveExtent(&j);
    } else {
      Settle(&j);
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
  int job = handle < kMaxHandles ? gHandleJob[handle] - 1 : -1;
  if (job < 0) return kPoolNothing;
  Job& j = gJobs[job];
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
  int job = handle < kMaxHandles ? gHandleJob[handle] - 1 : -1;
  if (job < 0) return false;
  gHandleJob[handle] = 0;
  FreeJob(uint16_t(job));
  return true;
}

bool PoolClose(int fd) {
  if (gWorkers == 0 || !MayBorrowForJob()) return false;
  int16_t i = TakeFreeJob();
  if (i < 0) return false;
  Borrow(kBorrowOther);  // the descriptor is the layer's until a worker has closed it
  Job& j = gJobs[i];
  j.kind = kClose;
  j.fd = fd;
  j.dir = -1;
  j.orphan = true;
  if (!Queue(uint16_t(i))) {
    FreeJob(uint16_t(i));
    return false;
  }
  gOrphans[gOrphanCount++] = uint16_t(i);
  return true;
}

void PoolRetireDirectory(int dirFd) {
  for (DirRef& d : gDirs) {
    if (!gReady) break;
    if (d.fd == dirFd && !d.retired) {
      d.retired = true;
      SweepDirectories();
      return;
    }
  }
  close(dirFd);
  GiveBack(kBorrowOther);
}

bool PoolQuiesce() {
  if (!gReady) return false;
  bool any = gOrphanCount > 0;
  for (uint16_t n = 0; n < gOrphanCount; ++n) Settle(&gJobs[gOrphans[n]]);
  SweepOrphans();
  SweepDirectories();
  return any;
}

void PoolStop() {
  // A handle whose first read the pool still holds reads on from where the program is.
  for (uint16_t h = 0; h < kMaxHandles; ++h) {
    if (PoolDetach(h)) (void)lseek(h, off_t(g_handlePos[h]), SEEK_SET);
  }
  if (gWorkers > 0) {
    gStop.store(true, std::memory_order_release);
    gSignal.fetch_add(1, std::memory_order_seq_cst);
    Wake(reinterpret_cast<uint32_t*>(&gSignal), kMaxWorkers);
    for (uint16_t i = 0; i < gWorkers; ++i) pthread_join(gThreads[i], nullptr);
    gWorkers = 0;
    gCrew.store(0, std::memory_order_relaxed);
    gStop.store(false, std::memory_order_relaxed);
  }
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
  gFreeJobs = nullptr;
  gOrphans = nullptr;
  gRing = nullptr;
  gFreeJobCount = 0;
  gOrphanCount = 0;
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
