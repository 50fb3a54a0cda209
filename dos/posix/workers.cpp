// The threads of the I/O workers: each takes the next job of the pool (pool.cpp), does its
// host calls, and marks it done; the program stays on its one thread and never sees them.
//
// A job is a worker's from the moment it takes it until it marks it done; the state is an
// atomic, and no lock is held during a host call. Workers block every signal, so that
// Ctrl-Break reaches the main thread only, and they never end the program.
//
// Threads over the host's plain calls, not io_uring: bench/search/io_mechanism.sh times the
// same work both ways. With the ordinary descriptors that the program's handles need, a ring
// on each of several threads is no faster than these workers on a tree in memory (what limits
// both is the process's descriptor table, which every open and close locks), one ring on one
// thread is slower than one worker, and many containers forbid io_uring.
#include <dirent.h>
#include <fcntl.h>
#include <linux/futex.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "dos/posix/pool_parts.h"

namespace {

constexpr uint16_t kQueueRoom = 4096;  // queued job numbers, a power of two

// The threads started, as the workers read it while the main thread starts the others.
std::atomic<uint32_t> gCrew{0};
uint16_t gWorkers = 0;  // threads running
pthread_t gThreads[kMaxWorkers];
std::atomic<bool> gStop{false};

// Queued job numbers, in the order the main thread queued them.
uint16_t gSlots[kQueueRoom];
std::atomic<uint32_t> gHead{0};  // next position a worker takes
std::atomic<uint32_t> gTail{0};  // next position the main thread fills

std::atomic<uint32_t> gSignal{0};    // raised when a job is queued or the pool stops while a
                                     // worker may sleep
std::atomic<uint32_t> gSleepers{0};  // workers asleep on gSignal

// Sleeps while the word holds `value`. The atomics carry every hand-over; the futex only lets
// a thread sleep. True when the thread slept and was woken (not when the word had changed
// already).
bool SleepWhile(uint32_t* word, uint32_t value) {
  return syscall(SYS_futex, word, FUTEX_WAIT_PRIVATE, value, nullptr, nullptr, 0) == 0;
}

// Wakes up to `count` threads asleep on the word; gives how many it woke.
uint32_t Wake(uint32_t* word, uint32_t count) {
  long n = syscall(SYS_futex, word, FUTEX_WAKE_PRIVATE, count, nullptr, nullptr, 0);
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
  uint32_t queued = gTail.load(std::memory_order_seq_cst) - gHead.load(std::memory_order_relaxed);
  if (queued > 2 * awake) {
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
    // The head before the tail: a head read after it could have passed it.
    uint32_t h = gHead.load(std::memory_order_relaxed);
    uint32_t tail = gTail.load(std::memory_order_acquire);
    bool any = h != tail;
    if (!any && (++idle < kIdlePolls || (idle < kLastIdlePolls &&
                                         gSleepers.load(std::memory_order_relaxed) + 1u >=
                                             gCrew.load(std::memory_order_relaxed)))) {
      __builtin_ia32_pause();
      continue;
    }
    if (!any) {
      idle = 0;
      uint32_t signal = gSignal.load(std::memory_order_acquire);
      if (gStop.load(std::memory_order_acquire)) return nullptr;
      // A worker woken is no longer counted asleep by the one who woke it.
      gSleepers.fetch_add(1, std::memory_order_seq_cst);
      bool more = gTail.load(std::memory_order_seq_cst) != tail;
      if (more || !SleepWhile(reinterpret_cast<uint32_t*>(&gSignal), signal)) {
        gSleepers.fetch_sub(1, std::memory_order_relaxed);
      }
      continue;
    }
    idle = 0;
    if (!gHead.compare_exchange_weak(h, h + 1, std::memory_order_acq_rel)) continue;
    Job* j = &gJobs[gSlots[h & (kQueueRoom - 1)]];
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

}  // namespace

uint16_t WorkersStart(uint16_t wanted) {
  if (gWorkers == 0) GrowDescriptorTable();  // while the process has one thread
  sigset_t all, before;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &before);  // the threads inherit it
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kStackSize);
  // Only as many threads as their stacks leave room for in the address space.
  uint64_t stack = kStackSize + uint64_t(sysconf(_SC_PAGESIZE));
  uint64_t fit = MemoryToBorrow(stack * wanted) / stack;
  if (fit < wanted) wanted = uint16_t(fit);
  while (gWorkers < wanted) {
    gCrew.store(gWorkers + 1u, std::memory_order_relaxed);
    if (pthread_create(&gThreads[gWorkers], &attr, WorkerMain, nullptr) != 0) break;
    ++gWorkers;
  }
  gCrew.store(gWorkers, std::memory_order_relaxed);
  pthread_attr_destroy(&attr);
  for (uint16_t i = 0; i < gWorkers; ++i) (void)pthread_setname_np(gThreads[i], "dos-io");
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  return gWorkers;
}

uint16_t WorkersRunning() { return gWorkers; }

void WorkersStop() {
  if (gWorkers == 0) return;
  gStop.store(true, std::memory_order_release);
  gSignal.fetch_add(1, std::memory_order_seq_cst);
  Wake(reinterpret_cast<uint32_t*>(&gSignal), kMaxWorkers);
  for (uint16_t i = 0; i < gWorkers; ++i) pthread_join(gThreads[i], nullptr);
  gWorkers = 0;
  gCrew.store(0, std::memory_order_relaxed);
  gStop.store(false, std::memory_order_relaxed);
}

bool QueueJob(uint16_t i) {
  uint32_t t = gTail.load(std::memory_order_relaxed);
  if (t - gHead.load(std::memory_order_acquire) >= kQueueRoom) return false;
  At(gJobs[i].state).store(kQueued, std::memory_order_release);
  gSlots[t & (kQueueRoom - 1)] = i;
  gTail.store(t + 1, std::memory_order_seq_cst);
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

void DoJob(Job* j) {
  At(j->state).store(kWorking, std::memory_order_relaxed);
  Work(j);
  Finish(j);
}

void SettleJob(Job* j) {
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
