// Host errors as DOS codes: errno values are turned into DOS codes here and never leave the
// layer.
#include <fcntl.h>

#include <cerrno>
#include <cstring>

#include "dos/posix/posix_internal.h"

// The caller supplies the two codes that depend on the operation: `missing` for ENOENT and
// `ioFault` for EIO. HostOpenFile passes kDosFileNotFound and kDosReadFault, HostWrite
// kDosWriteFault for both. ENOSPC falls to the default, so HostWrite handles a full disk before
// calling this.
uint16_t ErrorFromErrno(int e, uint16_t missing, uint16_t ioFault) {
  switch (e) {
    case ENOENT: return missing;
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return kDosPathNotFound;
    case EMFILE:
    case ENFILE: return kDosTooManyOpenFiles;
    case EACCES:
    case EPERM:
    case EISDIR:
    case EROFS:
    case ETXTBSY:
    case EEXIST:
    case ENXIO: return kDosAccessDenied;
    case EBADF: return kDosInvalidHandle;
    case ENOMEM: return kDosNotEnoughMemory;
    case EIO: return ioFault;
    default: return kDosGeneralFailure;
  }
}

// ENXIO means not ready here, where ErrorFromErrno makes it access denied.
uint16_t DeviceErrorFromErrno(int e) {
  switch (e) {
    case ENOSPC: return kDosOutOfPaper;  // what the Linux printer driver says for paper out
    case EIO:
    case EPIPE: return kDosDeviceWriteFault;
    case EAGAIN:
    case EBUSY:
    case ETIMEDOUT:
    case ENXIO:
    case ENODEV: return kDosDeviceNotReady;
    default: return kDosDeviceFailure;
  }
}

// Repeats the open while signals break it off, giving a pending Ctrl-Break its chance between
// tries. On failure errno is still that of the open.
int HostOpenAt(int dirFd, const char* path, int flags, mode_t mode) {
  for (;;) {
    int fd = dirFd == AT_FDCWD ? open(path, flags, mode) : openat(dirFd, path, flags, mode);
    if (fd >= 0 || errno != EINTR) return fd;
    DosCheckBreak();
  }
}

// The second try happens at most once, and its result stands.
int HostOpen(const char* path, int flags, mode_t mode) {
  int fd = HostOpenAt(AT_FDCWD, path, flags, mode);
  if (RetryAfterGivingBack(&fd)) fd = HostOpenAt(AT_FDCWD, path, flags, mode);
  return fd;
}

// --- Errors of the report -------------------------------------------------------------------

void HostClearError() { errno = 0; }

int HostLastError() { return errno; }

bool HostErrorIsClosedPipe(int error) { return error == EPIPE; }

// Without an errno, one is picked from the DOS code so that strerror has something to describe.
// `size` must be at least 1.
void HostErrorText(int error, uint16_t code, char* out, uint16_t size) {
  if (error == 0) {
    switch (code) {
      case kDosFileNotFound:
      case kDosPathNotFound: error = ENOENT; break;
      case kDosAccessDenied: error = EACCES; break;
      case kDosTooManyOpenFiles: error = EMFILE; break;
      case kDosNotEnoughMemory: error = ENOMEM; break;
      case kDosInvalidDrive: error = ENODEV; break;
      case kDosDeviceNotReady: error = ENXIO; break;
      case kDosOutOfPaper: error = ENOSPC; break;
      default: error = EIO; break;
    }
  }
  const char* text = strerror(error);
  size_t n = strlen(text);
  // Leaves room for the terminator: with size 8, a longer text keeps 7 bytes and out[7] is 0.
  if (n >= size) n = size - 1u;
  memcpy(out, text, n);
  out[n] = 0;
}
