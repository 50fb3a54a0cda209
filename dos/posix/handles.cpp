// File handles on a POSIX host: DOS handles are host file descriptors. Opening reads regular
// files only; the DOS device names open their devices; reads and writes are repeated on short
// transfers and on EINTR, and a full disk makes a write short instead of failing.
#include <fcntl.h>
#include <linux/lp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>

#include "dos/dos_lpt1.h"
#include "dos/posix/posix_internal.h"

int g_handlePortFlags[kMaxHandles];

namespace {

// The handles open for writing on regular files, and the device and inode of each one's file:
// such a file is never described or read ahead (BeingWritten), since what it holds changes
// with the program's own writes.
uint16_t gWriters[kMaxHandles];
uint16_t gWriterCount = 0;
dev_t gWrittenDevice[kMaxHandles];
ino_t gWrittenInode[kMaxHandles];

void NoteWriting(uint16_t handle, const struct stat* st) {
  gWrittenDevice[handle] = st->st_dev;
  gWrittenInode[handle] = st->st_ino;
  gWriters[gWriterCount++] = handle;
}

void ForgetWriting(uint16_t handle) {
  for (uint16_t i = 0; i < gWriterCount; ++i) {
    if (gWriters[i] == handle) {
      gWriters[i] = gWriters[--gWriterCount];
      return;
    }
  }
}

// Takes a new descriptor into the handle table.
uint16_t RegisterHandle(int fd, uint8_t flags, uint16_t* handle) {
  if (fd >= kMaxHandles) {
    close(fd);
    return kDosTooManyOpenFiles;
  }
  g_handleFlags[fd] = flags;
  g_handlePos[fd] = 0;
  g_handlePortFlags[fd] = 0;
  g_handleSize[fd] = 0;
  *handle = uint16_t(fd);
  return kDosOk;
}

// Clears O_NONBLOCK, so that writes wait as they do on a pipe or device opened without it.
void ClearNonBlocking(int fd) {
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
}

// The flags of a regular file opened for reading with that size. As DOS's file table does, it
// knows its size from the open and is read to that size, which spares the read that would only
// report the end. A size of 0 is what procfs, sysfs, FUSE and files still being written often
// show for files that hold data: such a file is read until a read gives nothing.
uint8_t ReadFlags(off_t size) {
  return size > 0 ? kHandleRegular | kHandleTracked | kHandleSized
                  : kHandleRegular | kHandleTracked;
}

// Opens a file for HostOpenFile: a listed one relative to its listed directory (its kept
// descriptor, or the directory entered afresh and checked), else by its path. -1 with errno
// set, or with `*code` set where the listed directory is no longer the one listed.
int OpenForHandle(const HostPath* path, const ListSlot* listing, const ListEntry* listed,
                  int flags, uint16_t* code) {
  bool entered = false;
  int at = listing == nullptr ? -1 : SlotDirectoryFor(listing, &entered, code);
  if (at < 0 && listing != nullptr && *code != kDosOk) return -1;
  if (at < 0) return HostOpenAt(AT_FDCWD, HostRelative(path), flags, 0);
  int fd = HostOpenAt(at, ListHostName(listing, listed), flags, 0);
  int e = errno;
  if (entered) close(at);
  errno = e;
  return fd;
}

}  // namespace

bool BeingWritten(const struct stat* st) {
  for (uint16_t i = 0; i < gWriterCount; ++i) {
    uint16_t h = gWriters[i];
    if (gWrittenInode[h] == st->st_ino && gWrittenDevice[h] == st->st_dev) return true;
  }
  return false;
}

bool ListedBeingWritten(const ListEntry* e) {
  if (gWriterCount == 0 || !(e->flags & kEntryIdentified)) return false;
  struct stat st = {};
  for (uint16_t i = 0; i < gWriterCount; ++i) {
    st.st_dev = gWrittenDevice[gWriters[i]];
    st.st_ino = gWrittenInode[gWriters[i]];
    if (SameIdentity(e, &st)) return true;
  }
  return false;
}

uint16_t HostOpenDevice(DeviceKind kind, uint16_t* handle) {
  const char* path = kind == kDeviceNul   ? "/dev/null"
                     : kind == kDeviceCon ? "/dev/tty"
                                          : Lpt1HostPath();
  // Never O_CREAT: a printer path that does not exist is a printer that is not ready.
  // O_NONBLOCK so that a FIFO without a reader fails (ENXIO) instead of hanging.
  CountHost(kHostOpenFile);
  int fd = HostOpen(path, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0 && kind == kDeviceCon && (errno == ENXIO || errno == ENOENT)) {
    // No terminal (cron, a service): CON is standard output then.
    fd = fcntl(kDosStdOut, F_DUPFD_CLOEXEC, 0);
    if (fd >= 0) return RegisterHandle(fd, kHandleDevice, handle);
  }
  if (fd < 0) {
    int e = errno;
    switch (e) {
      case ENOENT:
      case ENOTDIR:
      case ENXIO:
      case ENODEV: return kDosDeviceNotReady;
      case EACCES:
      case EPERM:
      case EISDIR: return kDosAccessDenied;
      case EMFILE:
      case ENFILE: return kDosTooManyOpenFiles;
      default: return DeviceErrorFromErrno(e);
    }
  }
  ClearNonBlocking(fd);  // a busy printer is waited for
  struct stat st;
  int portFlags = 0;
  bool port = fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 6 &&
              ioctl(fd, LPGETFLAGS, &portFlags) == 0;
  if (port) {
    // A parallel-port printer: report paper out and offline instead of retrying for ever.
    // These are settings of the port that outlive the program, so the close puts back what
    // was there. A printer that takes no such ioctl (a USB printer) is used as it is.
    (void)ioctl(fd, LPABORT, 1);
    (void)ioctl(fd, LPABORTOPEN, 1);
  }
  uint16_t code = RegisterHandle(fd, port ? kHandleDevice | kHandlePortFlags : kHandleDevice,
                                 handle);
  if (code == kDosOk) g_handlePortFlags[fd] = portFlags;
  return code;
}

uint16_t HostOpenFile(const HostPath* path, uint8_t access, const ListEntry* listed,
                      uint16_t* handle) {
  uint16_t code;
  if (access == kDosOpenRead) {
    off_t size;
    int job;
    int ahead = TakeReadAhead(listed, &size, &job);
    if (ahead >= 0) {
      if (job >= 0) PoolAttach(uint16_t(ahead), job);
      code = RegisterHandle(ahead, ReadFlags(size), handle);
      if (code == kDosOk) g_handleSize[ahead] = size;
      return code;
    }
  }
  int flags = access == kDosOpenRead ? O_RDONLY : access == kDosOpenWrite ? O_WRONLY : O_RDWR;
  // O_NONBLOCK: a FIFO or device met on the way must not hold the open; it is refused below.
  // It stays set on the handle, where it changes nothing for a regular file.
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  // A listed file is opened relative to its listed directory, and one listed as a regular
  // file without following a link. Always checked after the open: the entry may have been
  // replaced since it was listed. A link that a walk may not follow is not opened at all.
  ListSlot* listing = listed == nullptr ? nullptr : ListSlotOf(listed);
  if (listing != nullptr && (listed->flags & kEntryLinkRefused)) return kDosAccessDenied;
  CountHost(kHostOpenFile);
  bool noLink = listing != nullptr && listed->hostType == kTypeRegular;
  if (noLink) flags |= O_NOFOLLOW;
  code = kDosOk;
  int fd = OpenForHandle(path, listing, listed, flags, &code);
  // Short of descriptors or memory, or given one that no handle can take: once more with what
  // the layer borrowed given back.
  if (code == kDosOk && RetryAfterGivingBack(&fd)) {
    fd = OpenForHandle(path, listing, listed, flags, &code);
  }
  if (code != kDosOk) return code;
  if (fd < 0 && noLink && errno == ELOOP) return kDosAccessDenied;  // a link put in its place
  if (fd < 0) return ErrorFromErrno(errno, kDosFileNotFound, kDosReadFault);
  struct stat st;
  CountHost(kHostFileCheck);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      (listing != nullptr && !SameIdentity(listed, &st))) {
    close(fd);
    return kDosAccessDenied;
  }
  code = RegisterHandle(fd, access == kDosOpenRead ? ReadFlags(st.st_size)
                                                   : kHandleRegular | kHandleTracked, handle);
  if (code == kDosOk) g_handleSize[fd] = st.st_size;
  if (code == kDosOk && access != kDosOpenRead) NoteWriting(*handle, &st);
  return code;
}

// A FIFO or device met where a file is created is opened for writing only and without
// waiting: a FIFO without a reader then fails (ENXIO) instead of hanging, and one with a reader
// is never held open for reading by the program itself, so that the reader's leaving is a
// closed pipe. Its writes then wait as for a pipe.
uint16_t HostCreateFile(const HostPath* path, uint16_t attr, uint16_t* handle) {
  mode_t mode = (attr & kDosAttrReadOnly) ? 0444 : 0666;
  const char* host = HostRelative(path);
  struct stat st;
  bool special = fstatat(AT_FDCWD, host, &st, 0) == 0 && !S_ISREG(st.st_mode) &&
                 !S_ISDIR(st.st_mode);
  CountHost(kHostOpenFile);
  int fd = special ? HostOpen(host, O_WRONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0)
                   : HostOpen(host, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                              mode);
  if (fd < 0) return ErrorFromErrno(errno, kDosPathNotFound, kDosWriteFault);
  ForgetListingStamps();
  uint8_t flags = kHandleRegular | kHandleTracked;
  bool known = !special && fstat(fd, &st) == 0;
  if (special || (known && !S_ISREG(st.st_mode))) {
    ClearNonBlocking(fd);
    flags = kHandleDevice;
  }
  uint16_t code = RegisterHandle(fd, flags, handle);
  if (code == kDosOk && known && flags != kHandleDevice) NoteWriting(*handle, &st);
  return code;
}

// A signal that breaks off a write (EINTR) lets a pending Ctrl-Break end the program there.
uint16_t HostWrite(uint16_t handle, const uint8_t* bytes, uint16_t count, uint16_t* written) {
  bool device = (g_handleFlags[handle] & kHandleDevice) != 0;
  uint16_t done = 0;
  uint16_t code = kDosOk;
  while (done < count) {
    ssize_t n = write(handle, bytes + done, count - done);
    if (n > 0) {
      done = uint16_t(done + n);
      DosCheckBreak();
      continue;
    }
    if (n == 0) break;
    int e = errno;
    if (e == EINTR) {
      DosCheckBreak();  // SIGINT has no SA_RESTART: a stalled printer lets go here
      continue;
    }
    if (!device && (e == ENOSPC || e == EDQUOT)) break;  // a full disk: a short write
    if (e == EBADF && g_handleFlags[handle] != 0) {
      code = kDosAccessDenied;  // a handle of ours, opened for reading only
    } else {
      code = device ? DeviceErrorFromErrno(e) : ErrorFromErrno(e, kDosWriteFault, kDosWriteFault);
    }
    break;
  }
  *written = done;
  return code;
}

// A parallel port's driver flags are put back first.
uint16_t HostClose(uint16_t handle) {
  uint8_t flags = g_handleFlags[handle];
  if (gWriterCount > 0) ForgetWriting(handle);
  (void)PoolDetach(handle);
  // A file opened for reading has nothing left to write out: a worker closes it.
  if ((flags & kHandleSized) && !(flags & kHandlePortFlags) && PoolClose(handle)) {
    g_handleFlags[handle] = 0;
    return kDosOk;
  }
  if (flags & kHandlePortFlags) {
    int saved = g_handlePortFlags[handle];
    (void)ioctl(handle, LPABORT, (saved & LP_ABORT) != 0);
    (void)ioctl(handle, LPABORTOPEN, (saved & LP_ABORTOPEN) != 0);
  }
  g_handleFlags[handle] = 0;
  // Never repeated after EINTR: Linux has closed the descriptor all the same.
  if (close(handle) == 0 || errno == EINTR) return kDosOk;
  int e = errno;
  if (e == EBADF) return kDosInvalidHandle;
  // A device's close writes out what the driver still holds: its faults are the writes'.
  if (flags & kHandleDevice) return DeviceErrorFromErrno(e);
  return ErrorFromErrno(e, kDosInvalidHandle, kDosWriteFault);
}

// The first read of a file opened for reading finds out whether the tree is in memory.
uint16_t HostRead(uint16_t handle, uint8_t* bytes, uint16_t count, uint16_t* got) {
  uint16_t done = 0;
  bool first = (g_handleFlags[handle] & kHandleSized) && g_handlePos[handle] == 0;
  uint16_t code;
  switch (PoolRead(handle, bytes, count, &done, &code)) {
    case kPoolServed: *got = done; return code;
    case kPoolPartly: first = false; break;
    case kPoolNothing: break;
  }
  while (done < count) {
    CountHost(kHostReadFile);
    ssize_t n = first && done == 0 ? ReadProbingCache(handle, bytes, count)
                                   : read(handle, bytes + done, count - done);
    if (n > 0) {
      done = uint16_t(done + n);
      if (!(g_handleFlags[handle] & kHandleRegular)) break;  // a pipe or terminal: what came
      continue;
    }
    if (n == 0) break;
    int e = errno;
    if (e == EINTR) {
      DosCheckBreak();
      continue;
    }
    *got = done;
    if (e == EBADF && g_handleFlags[handle] != 0) return kDosAccessDenied;  // opened for writing
    return ErrorFromErrno(e, kDosReadFault, kDosReadFault);
  }
  *got = done;
  return kDosOk;
}

uint16_t HostSeek(uint16_t handle, uint8_t method, uint32_t offset, int64_t* position) {
  // The workers' first read went further than the program has read.
  if (PoolDetach(handle)) (void)lseek(handle, off_t(g_handlePos[handle]), SEEK_SET);
  off_t result;
  if (method == kDosSeekStart) {
    result = lseek(handle, off_t(offset), SEEK_SET);
  } else if (method == kDosSeekCurrent || method == kDosSeekEnd) {
    result = lseek(handle, off_t(int32_t(offset)), method == kDosSeekCurrent ? SEEK_CUR : SEEK_END);
  } else {
    return kDosInvalidAccessCode;
  }
  if (result < 0) {
    int e = errno;
    if (e == ESPIPE) result = 0;  // devices and pipes: DOS lets the pointer be
    else return e == EINVAL ? kDosGeneralFailure : ErrorFromErrno(e, kDosInvalidHandle, kDosReadFault);
  }
  *position = result;
  return kDosOk;
}

// --- The report stream's host side ---------------------------------------------------------

ReportTarget HostReportTarget(int target) {
  struct stat st;
  NoteReportOnDisk(false);
  if (fstat(target, &st) != 0) return kTargetOther;
  NoteReportOnDisk(S_ISREG(st.st_mode));
  if (S_ISREG(st.st_mode)) return kTargetFile;
  if (S_ISFIFO(st.st_mode)) return kTargetPipe;
  // The memory devices (/dev/null, /dev/zero, /dev/full) never wait and want no lines.
  if (S_ISCHR(st.st_mode)) return major(st.st_rdev) == 1 ? kTargetFile : kTargetDevice;
  return kTargetOther;
}

uint32_t HostWriteOnce(int target, ReportTarget kind, const uint8_t* bytes, uint32_t count,
                       bool* interrupted, int* error) {
  *error = 0;
  // A pipe with room takes the stream's buffer (at most one page) without waiting; a file
  // never waits for long. Otherwise the flag is looked at with SIGINT held back, and the wait
  // for room lets it in only inside ppoll: a Ctrl-Break that comes just before a write that
  // would wait is never lost.
  *interrupted = BreakUnseen();
  if (*interrupted) return 0;
  struct pollfd p = {target, POLLOUT, 0};
  bool ready = kind == kTargetFile ||
               (kind == kTargetPipe && poll(&p, 1, 0) == 1 && (p.revents & POLLOUT));
  if (!ready) {
    sigset_t held, before;
    sigemptyset(&held);
    sigaddset(&held, SIGINT);
    sigprocmask(SIG_BLOCK, &held, &before);
    *interrupted = BreakUnseen();
    if (!*interrupted) *interrupted = ppoll(&p, 1, nullptr, &before) < 0 && errno == EINTR;
    sigprocmask(SIG_SETMASK, &before, nullptr);
    if (*interrupted) return 0;
  }
  CountHost(kHostReportWrite);
  ssize_t n = write(target, bytes, count);
  if (n < 0) *error = errno;
  *interrupted = n < 0 && errno == EINTR;
  return n > 0 ? uint32_t(n) : 0;
}

void HostCloseReport(int target) {
  if (target < kMaxHandles) (void)HostClose(uint16_t(target));
  else close(target);
}
