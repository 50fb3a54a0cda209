// A seam at the host-call level for the programs' fault builds: linked with the linker's
// --wrap for open, openat, read, preadv2, write, close, lseek, ioctl, fcntl, fstat, fstatat,
// lstat, getdents64 and posix_fadvise, so that every host call of the layer passes here (preadv2
// counts as a read, posix_fadvise as "advise"). The environment variable HOST_FAULT,
// "kind nth errno", makes the nth call of that kind fail with that errno (errno 0: a read
// or write does only half its work instead); HOST_FAULT_COUNT names a file that receives the
// number of calls of the kind at the exit, so that a test can loop over every one of them.
//
// HOST_FAULT_PORT names a host path (a regular file) that the seam shows as a parallel port:
// fstat of its open descriptor gives a character device of the printer driver's major number,
// and the driver's LPGETFLAGS, LPABORT and LPABORTOPEN act on flags kept here, which start as
// kPortFlagsAtStart. The count file then receives those flags too, as they are at the exit,
// so that a test sees whether the program put them back.
//
// HOST_FAULT_PATH, "kind name errno", breaks one entry of the tree for good instead: every
// open (kind "open") of a path whose last component is `name` fails with that errno, or every
// read of a descriptor opened on it ("read"), or every read of its directory records
// ("readdir"). The layer's I/O workers may make these calls too, so this part keeps its state
// in atomics. The count file then also receives the descriptors still open at the exit (the
// standard three aside) and the I/O workers still running (threads named "dos-io"), so that a
// test sees the exit close and join everything.
//
// HOST_SWAP, "name target", puts a symbolic link to `target` in the place of the entry `name`
// just before the first open of a path whose last component is `name` (the entry itself is
// renamed to name.real), as another process may do between a listing and the entering of a
// directory or the open of a file.
//
// HOST_ZERO_SIZE names an entry (its last component) whose size every stat shows as 0, as
// procfs and FUSE show files that hold data.
//
// HOST_COLD, when set, makes every read that asks not to wait (RWF_NOWAIT) find its data not in
// memory, as on a tree that has to come from the disk, so that the layer reads ahead.
//
// HOST_MARKED, when set, makes such a read from the start of a file stop after 4096 bytes, as
// a page that the kernel marked for its own reading ahead stops it on a tree in memory.
//
// HOST_HIGH_FD, a number k, crowds the low descriptor numbers: while the process holds k or
// more descriptors opened here (the standard three aside), every new one that open or openat
// gives is moved to 1024 or above (and the low one closed), as a process whose table is
// crowded below 1024 gets them. The test raises the soft RLIMIT_NOFILE above 1024 for it. The
// count file then also receives the number of descriptors moved.
//
// HOST_SLOW_CLOSE, when set, has every close made on a thread other than the program's wait
// 5 ms first, as a worker's close may wait on a loaded machine: what the layer hands to its
// workers to close stays open for a while after it was handed over.
//
// HOST_BREAK_AT, "kind nth", sends the process SIGINT (Ctrl-C) at the nth host call of that
// kind, on whichever thread makes it, so that the Ctrl-C comes while the workers are busy,
// whatever the speed of the machine: the program's thread makes the workers' calls itself
// where no worker has begun them, so a count of the workers' calls alone could stop short of
// the nth.
#include <dirent.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" {
int __real_open(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags);
int __real_posix_fadvise(int fd, off_t offset, off_t length, int advice);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_close(int fd);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_ioctl(int fd, unsigned long request, void* arg);
int __real_fcntl(int fd, int command, ...);
int __real_fstat(int fd, struct stat* st);
int __real_fstatat(int dir, const char* path, struct stat* st, int flags);
int __real_lstat(const char* path, struct stat* st);
ssize_t __real_getdents64(int fd, void* buffer, size_t count);
}

namespace {

// Major number of the parallel-port printer driver's character devices.
constexpr unsigned kPrinterMajor = 6;

// The driver's flags of the shown port before the program runs: neither abort setting on, as
// the driver starts, and careful mode on, as another tool may have left it.
constexpr int kPortFlagsAtStart = LP_CAREFUL;

struct Plan {
  bool read;              // the environment has been read
  char kind[16];          // kind of call planned, "" for none
  unsigned long nth;      // call number that fails
  int error;              // its errno, 0 for half the work
  unsigned long seen;     // calls of the kind so far
  const char* countPath;  // HOST_FAULT_COUNT, or null
  const char* portPath;   // HOST_FAULT_PORT, or null
  bool cold;              // HOST_COLD is set
  bool marked;            // HOST_MARKED is set
  bool slowClose;         // HOST_SLOW_CLOSE is set
  char swapName[256];     // HOST_SWAP's entry name, "" for none (or once it was swapped)
  char swapTarget[4096];  // and the target of the link put in its place
  const char* zeroName;   // HOST_ZERO_SIZE, or null
  int zeroFds[8];         // descriptors open on that entry, -1 for none
  int portFd;             // the open descriptor of the port path, -1 when there is none
  int portFlags;          // the shown port's driver flags
  char pathKind[16];      // HOST_FAULT_PATH's kind, "" for none
  char pathName[256];     // the name of the entry it breaks
  int pathError;          // its errno
  int fdsAtStart;         // descriptors open at the first host call, the one counting them aside
  int highFdAt;           // HOST_HIGH_FD: descriptors held from which new ones go high, 0 none
  char breakKind[16];     // HOST_BREAK_AT's kind of worker call, "" for none
  unsigned long breakNth;  // and the number of the call at which Ctrl-C comes
};

Plan gPlan;

// Descriptors opened on the broken entry, one bit each.
constexpr int kMarkedFds = 4096;
std::atomic<uint64_t> gMarked[kMarkedFds / 64];

bool Marked(int fd) {
  return fd >= 0 && fd < kMarkedFds &&
         (gMarked[fd / 64].load(std::memory_order_relaxed) >> (fd % 64)) & 1;
}

void Mark(int fd, bool on) {
  if (fd < 0 || fd >= kMarkedFds) return;
  uint64_t bit = uint64_t(1) << (fd % 64);
  if (on) {
    gMarked[fd / 64].fetch_or(bit, std::memory_order_relaxed);
  } else {
    gMarked[fd / 64].fetch_and(~bit, std::memory_order_relaxed);
  }
}

// The lowest number a crowded descriptor table gives (HOST_HIGH_FD).
constexpr int kHighFd = 1024;

// Descriptors opened here and not closed since (the standard three aside), one bit each,
// their count, and the number of descriptors moved high. Worker threads open and close too.
constexpr int kHeldFds = 8192;
std::atomic<uint64_t> gHeld[kHeldFds / 64];
std::atomic<int> gHeldCount;
std::atomic<int> gMovedHigh;

// Calls of HOST_BREAK_AT's kind so far.
std::atomic<unsigned long> gBreakSeen;

// Notes that the process holds `fd` (`held`) or has closed it.
void Hold(int fd, bool held) {
  if (fd < 3 || fd >= kHeldFds) return;
  uint64_t bit = uint64_t(1) << (fd % 64);
  if (held) {
    if ((gHeld[fd / 64].fetch_or(bit) & bit) == 0) gHeldCount.fetch_add(1);
  } else if ((gHeld[fd / 64].fetch_and(~bit) & bit) != 0) {
    gHeldCount.fetch_sub(1);
  }
}

// True when the path's last component is the broken entry's name.
bool NamesBrokenEntry(const char* path) {
  if (gPlan.pathKind[0] == 0) return false;
  const char* last = std::strrchr(path, '/');
  return std::strcmp(last == nullptr ? path : last + 1, gPlan.pathName) == 0;
}

// Entries of a /proc directory ("." and ".." aside) for which `counts` holds.
template <typename Test>
int CountEntries(const char* dir, Test counts) {
  int fd = __real_open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0);
  if (fd < 0) return -1;
  alignas(8) char buffer[8192];
  int n = 0;
  for (;;) {
    ssize_t got = __real_getdents64(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    for (ssize_t at = 0; at < got;) {
      const struct dirent64* e = reinterpret_cast<const struct dirent64*>(buffer + at);
      at += e->d_reclen;
      if (e->d_name[0] != '.' && counts(e->d_name)) ++n;
    }
  }
  __real_close(fd);
  return n;
}

// Descriptors open, the one that counts them included.
int CountDescriptors() {
  return CountEntries("/proc/self/fd", [](const char*) { return true; });
}

// Threads of the process that the layer named as its I/O workers ("dos-io").
int CountWorkers() {
  return CountEntries("/proc/self/task", [](const char* tid) {
    char path[300];
    std::snprintf(path, sizeof path, "/proc/self/task/%s/comm", tid);
    int comm = __real_open(path, O_RDONLY | O_CLOEXEC, 0);
    if (comm < 0) return false;
    char name[32] = {};
    (void)!__real_read(comm, name, sizeof name - 1);
    __real_close(comm);
    return std::strcmp(name, "dos-io\n") == 0;
  });
}

void WriteCount() {
  // What was open before the program's first host call (the standard three, and whatever the
  // parent left open) and the descriptor that counts them are no descriptors left open.
  int fds = CountDescriptors() - 1 - gPlan.fdsAtStart;
  // A thread that was joined may still be listed for a moment while the kernel ends it.
  int threads = CountWorkers();
  for (int i = 0; i < 200 && threads > 0; ++i) {
    usleep(1000);
    threads = CountWorkers();
  }
  FILE* f = std::fopen(gPlan.countPath, "w");
  if (f == nullptr) return;
  std::fprintf(f, "%lu %d %d %d %d\n", gPlan.seen, gPlan.portFlags, fds, threads,
               gMovedHigh.load());
  std::fclose(f);
}

// Reads the environment at the first host call.
void ReadPlan() {
  if (gPlan.read) return;
  gPlan.read = true;
  const char* text = std::getenv("HOST_FAULT");
  if (text != nullptr) std::sscanf(text, "%15s %lu %d", gPlan.kind, &gPlan.nth, &gPlan.error);
  gPlan.portPath = std::getenv("HOST_FAULT_PORT");
  const char* broken = std::getenv("HOST_FAULT_PATH");
  if (broken != nullptr) {
    std::sscanf(broken, "%15s %255s %d", gPlan.pathKind, gPlan.pathName, &gPlan.pathError);
  }
  gPlan.cold = std::getenv("HOST_COLD") != nullptr;
  gPlan.marked = std::getenv("HOST_MARKED") != nullptr;
  gPlan.slowClose = std::getenv("HOST_SLOW_CLOSE") != nullptr;
  gPlan.zeroName = std::getenv("HOST_ZERO_SIZE");
  for (int& fd : gPlan.zeroFds) fd = -1;
  const char* swap = std::getenv("HOST_SWAP");
  if (swap != nullptr) std::sscanf(swap, "%255s %4095s", gPlan.swapName, gPlan.swapTarget);
  gPlan.portFd = -1;
  gPlan.portFlags = kPortFlagsAtStart;
  const char* high = std::getenv("HOST_HIGH_FD");
  if (high != nullptr) gPlan.highFdAt = std::atoi(high);
  const char* breakAt = std::getenv("HOST_BREAK_AT");
  if (breakAt != nullptr) std::sscanf(breakAt, "%15s %lu", gPlan.breakKind, &gPlan.breakNth);
  gPlan.countPath = std::getenv("HOST_FAULT_COUNT");
  if (gPlan.countPath != nullptr) {
    gPlan.fdsAtStart = CountDescriptors() - 1;
    std::atexit(WriteCount);
  }
}

// True when this call of `kind` is the planned one; `*error` then holds its errno.
bool Hit(const char* kind, int* error) {
  ReadPlan();
  if (gPlan.breakKind[0] != 0 && std::strcmp(kind, gPlan.breakKind) == 0 &&
      gBreakSeen.fetch_add(1) + 1 == gPlan.breakNth) {
    kill(getpid(), SIGINT);
  }
  if (std::strcmp(kind, gPlan.kind) != 0) return false;
  if (++gPlan.seen != gPlan.nth) return false;
  *error = gPlan.error;
  return true;
}

// Sets or clears one of the shown port's driver flags, as LPABORT and LPABORTOPEN do.
void SetPortFlag(int flag, bool on) {
  gPlan.portFlags = on ? gPlan.portFlags | flag : gPlan.portFlags & ~flag;
}

}  // namespace

extern "C" {

// True when the last component of `path` is `name`.
static bool EndsWith(const char* path, const char* name) {
  const char* last = std::strrchr(path, '/');
  return std::strcmp(last == nullptr ? path : last + 1, name) == 0;
}

// Notes a descriptor opened on the entry whose size is shown as 0, or forgets a closed one.
static void NoteZeroFd(int fd, bool open) {
  for (int& z : gPlan.zeroFds) {
    if (open ? z == -1 : z == fd) {
      z = open ? fd : -1;
      return;
    }
  }
}

static bool IsZeroFd(int fd) {
  for (int z : gPlan.zeroFds) {
    if (fd >= 0 && z == fd) return true;
  }
  return false;
}

// Swaps the planned entry for a link when `path` (relative to `dir`) ends with its name.
static void SwapBeforeOpen(int dir, const char* path) {
  ReadPlan();
  if (gPlan.swapName[0] == 0) return;
  if (!EndsWith(path, gPlan.swapName)) return;
  gPlan.swapName[0] = 0;
  std::string real = std::string(path) + ".real";
  if (renameat(dir, path, dir, real.c_str()) != 0 || symlinkat(gPlan.swapTarget, dir, path) != 0) {
    std::perror("HOST_SWAP");
  }
}

// Opens at `dir` (AT_FDCWD for a path as open() takes it) unless an open is planned to fail.
static int FaultyOpen(int dir, const char* path, int flags, mode_t mode) {
  SwapBeforeOpen(dir, path);
  int e;
  if (Hit("open", &e) && e != 0) {
    errno = e;
    return -1;
  }
  bool broken = NamesBrokenEntry(path);
  if (broken && std::strcmp(gPlan.pathKind, "open") == 0) {
    errno = gPlan.pathError;
    return -1;
  }
  int fd = dir == AT_FDCWD ? __real_open(path, flags, mode) : __real_openat(dir, path, flags, mode);
  if (fd >= 3 && gPlan.highFdAt > 0 && gHeldCount.load() >= gPlan.highFdAt) {
    int high = __real_fcntl(fd, (flags & O_CLOEXEC) ? F_DUPFD_CLOEXEC : F_DUPFD, kHighFd);
    if (high >= 0) {
      __real_close(fd);
      fd = high;
      gMovedHigh.fetch_add(1);
    }
  }
  Hold(fd, true);
  if (broken) Mark(fd, true);
  if (fd >= 0 && gPlan.zeroName != nullptr && EndsWith(path, gPlan.zeroName)) NoteZeroFd(fd, true);
  if (fd >= 0 && dir == AT_FDCWD && gPlan.portPath != nullptr &&
      std::strcmp(path, gPlan.portPath) == 0) {
    gPlan.portFd = fd;
  }
  return fd;
}

int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(ap, int)) : 0;
  va_end(ap);
  return FaultyOpen(AT_FDCWD, path, flags, mode);
}

// An open relative to a directory's descriptor is an open like any other.
int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(ap, int)) : 0;
  va_end(ap);
  return FaultyOpen(dir, path, flags, mode);
}

// True when a read of this kind from the descriptor is to fail for good; errno is then set.
static bool BrokenRead(int fd, const char* kind) {
  if (!Marked(fd) || std::strcmp(gPlan.pathKind, kind) != 0) return false;
  errno = gPlan.pathError;
  return true;
}

ssize_t __wrap_preadv2(int fd, const struct iovec* iov, int count, off_t offset, int flags) {
  if (BrokenRead(fd, "read")) return -1;
  int e;
  if (Hit("read", &e)) {
    if (e == 0 && count == 1 && iov[0].iov_len > 1) {
      struct iovec half = {iov[0].iov_base, iov[0].iov_len / 2};
      return __real_preadv2(fd, &half, 1, offset, flags);
    }
    errno = e == 0 ? EINTR : e;
    return -1;
  }
  if (gPlan.cold && (flags & RWF_NOWAIT)) {
    errno = EAGAIN;
    return -1;
  }
  if (gPlan.marked && (flags & RWF_NOWAIT) && count == 1 && iov[0].iov_len > 4096 &&
      __real_lseek(fd, 0, SEEK_CUR) == 0) {
    struct iovec part = {iov[0].iov_base, 4096};
    return __real_preadv2(fd, &part, 1, offset, flags);
  }
  return __real_preadv2(fd, iov, count, offset, flags);
}

// Counted as "advise", so that a test sees the layer read ahead; a fault here only loses the
// advice.
int __wrap_posix_fadvise(int fd, off_t offset, off_t length, int advice) {
  int e;
  if (Hit("advise", &e) && e != 0) return e;
  return __real_posix_fadvise(fd, offset, length, advice);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  if (BrokenRead(fd, "read")) return -1;
  int e;
  if (Hit("read", &e)) {
    if (e == 0) return __real_read(fd, buffer, count > 1 ? count / 2 : count);
    errno = e;
    return -1;
  }
  return __real_read(fd, buffer, count);
}

// The checked calls that _FORTIFY_SOURCE puts in place of read (where the buffer's size is known
// when compiling) and of open and openat without a mode (where the flags are not): the same
// seam, after the same checks as the C library's own.
[[noreturn]] void __chk_fail();
ssize_t __wrap___read_chk(int fd, void* buffer, size_t count, size_t size) {
  if (count > size) __chk_fail();
  return __wrap_read(fd, buffer, count);
}

int __wrap___open_2(const char* path, int flags) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) __chk_fail();
  return FaultyOpen(AT_FDCWD, path, flags, 0);
}

int __wrap___openat_2(int dir, const char* path, int flags) {
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) __chk_fail();
  return FaultyOpen(dir, path, flags, 0);
}

ssize_t __wrap_write(int fd, const void* buffer, size_t count) {
  int e;
  if (Hit("write", &e)) {
    if (e == 0) return __real_write(fd, buffer, count > 1 ? count / 2 : count);
    errno = e;
    return -1;
  }
  return __real_write(fd, buffer, count);
}

int __wrap_close(int fd) {
  ReadPlan();
  if (gPlan.slowClose && syscall(SYS_gettid) != getpid()) usleep(5000);
  if (fd == gPlan.portFd) gPlan.portFd = -1;
  Mark(fd, false);
  Hold(fd, false);
  if (IsZeroFd(fd)) NoteZeroFd(fd, false);
  int e;
  if (Hit("close", &e) && e != 0) {
    __real_close(fd);  // as Linux does: the descriptor is gone whatever close reports
    errno = e;
    return -1;
  }
  return __real_close(fd);
}

off_t __wrap_lseek(int fd, off_t offset, int whence) {
  int e;
  if (Hit("seek", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_lseek(fd, offset, whence);
}

int __wrap_ioctl(int fd, unsigned long request, ...) {
  va_list ap;
  va_start(ap, request);
  void* arg = va_arg(ap, void*);
  va_end(ap);
  int e;
  if (Hit("ioctl", &e) && e != 0) {
    errno = e;
    return -1;
  }
  if (fd >= 0 && fd == gPlan.portFd) {
    // The argument of LPABORT and LPABORTOPEN is an int passed by value.
    bool on = int(reinterpret_cast<intptr_t>(arg)) != 0;
    switch (request) {
      case LPGETFLAGS: *static_cast<int*>(arg) = gPlan.portFlags; return 0;
      case LPABORT: SetPortFlag(LP_ABORT, on); return 0;
      case LPABORTOPEN: SetPortFlag(LP_ABORTOPEN, on); return 0;
      default: break;
    }
  }
  return __real_ioctl(fd, request, arg);
}

// Every command the layer gives takes an int argument or none.
int __wrap_fcntl(int fd, int command, ...) {
  va_list ap;
  va_start(ap, command);
  int arg = va_arg(ap, int);
  va_end(ap);
  int e;
  if (Hit("fcntl", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_fcntl(fd, command, arg);
}

int __wrap_fstat(int fd, struct stat* st) {
  int e;
  if (Hit("stat", &e) && e != 0) {
    errno = e;
    return -1;
  }
  int result = __real_fstat(fd, st);
  if (result == 0 && IsZeroFd(fd)) st->st_size = 0;
  if (result == 0 && fd >= 0 && fd == gPlan.portFd) {
    st->st_mode = (st->st_mode & ~S_IFMT) | S_IFCHR;
    st->st_rdev = makedev(kPrinterMajor, 0);
    st->st_size = 0;
  }
  return result;
}

int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
  int e;
  if (Hit("stat", &e) && e != 0) {
    errno = e;
    return -1;
  }
  int result = __real_fstatat(dir, path, st, flags);
  if (result == 0 && gPlan.zeroName != nullptr && EndsWith(path, gPlan.zeroName)) st->st_size = 0;
  return result;
}

int __wrap_lstat(const char* path, struct stat* st) {
  int e;
  if (Hit("stat", &e) && e != 0) {
    errno = e;
    return -1;
  }
  int result = __real_lstat(path, st);
  if (result == 0 && gPlan.zeroName != nullptr && EndsWith(path, gPlan.zeroName)) st->st_size = 0;
  return result;
}

ssize_t __wrap_getdents64(int fd, void* buffer, size_t count) {
  if (BrokenRead(fd, "readdir")) return -1;
  int e;
  if (Hit("readdir", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_getdents64(fd, buffer, count);
}

}  // extern "C"
