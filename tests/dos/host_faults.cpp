// A seam at the host-call level for the programs' fault builds: linked with the linker's
// --wrap for open, read, write, close, lseek, ioctl, fstat, fstatat, lstat and getdents64,
// so that every host call of the layer passes here. The environment variable HOST_FAULT,
// "kind nth errno", makes the nth call of that kind fail with that errno (errno 0: a read
// or write does only half its work instead); HOST_FAULT_COUNT names a file that receives the
// number of calls of the kind at the exit, so that a test can loop over every one of them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
int __real_open(const char* path, int flags, ...);
ssize_t __real_read(int fd, void* buffer, size_t count);
ssize_t __real_write(int fd, const void* buffer, size_t count);
int __real_close(int fd);
off_t __real_lseek(int fd, off_t offset, int whence);
int __real_ioctl(int fd, unsigned long request, void* arg);
int __real_fstat(int fd, struct stat* st);
int __real_fstatat(int dir, const char* path, struct stat* st, int flags);
int __real_lstat(const char* path, struct stat* st);
ssize_t __real_getdents64(int fd, void* buffer, size_t count);
}

namespace {

struct Plan {
  bool read;           // the environment has been read
  char kind[16];       // kind of call planned, "" for none
  unsigned long nth;   // call number that fails
  int error;           // its errno, 0 for half the work
  unsigned long seen;  // calls of the kind so far
  const char* countPath;
};

Plan gPlan;

void WriteCount() {
  FILE* f = std::fopen(gPlan.countPath, "w");
  if (f == nullptr) return;
  std::fprintf(f, "%lu\n", gPlan.seen);
  std::fclose(f);
}

// True when this call of `kind` is the planned one; `*error` then holds its errno.
bool Hit(const char* kind, int* error) {
  if (!gPlan.read) {
    gPlan.read = true;
    const char* text = std::getenv("HOST_FAULT");
    if (text != nullptr) std::sscanf(text, "%15s %lu %d", gPlan.kind, &gPlan.nth, &gPlan.error);
    gPlan.countPath = std::getenv("HOST_FAULT_COUNT");
    if (gPlan.countPath != nullptr) std::atexit(WriteCount);
  }
  if (std::strcmp(kind, gPlan.kind) != 0) return false;
  if (++gPlan.seen != gPlan.nth) return false;
  *error = gPlan.error;
  return true;
}

}  // namespace

extern "C" {

int __wrap_open(const char* path, int flags, ...) {
  va_list ap;
  va_start(ap, flags);
  mode_t mode = (flags & O_CREAT) ? mode_t(va_arg(ap, int)) : 0;
  va_end(ap);
  int e;
  if (Hit("open", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_open(path, flags, mode);
}

ssize_t __wrap_read(int fd, void* buffer, size_t count) {
  int e;
  if (Hit("read", &e)) {
    if (e == 0) return __real_read(fd, buffer, count > 1 ? count / 2 : count);
    errno = e;
    return -1;
  }
  return __real_read(fd, buffer, count);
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
  return __real_ioctl(fd, request, arg);
}

int __wrap_fstat(int fd, struct stat* st) {
  int e;
  if (Hit("stat", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_fstat(fd, st);
}

int __wrap_fstatat(int dir, const char* path, struct stat* st, int flags) {
  int e;
  if (Hit("stat", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_fstatat(dir, path, st, flags);
}

int __wrap_lstat(const char* path, struct stat* st) {
  int e;
  if (Hit("stat", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_lstat(path, st);
}

ssize_t __wrap_getdents64(int fd, void* buffer, size_t count) {
  int e;
  if (Hit("readdir", &e) && e != 0) {
    errno = e;
    return -1;
  }
  return __real_getdents64(fd, buffer, count);
}

}  // extern "C"
