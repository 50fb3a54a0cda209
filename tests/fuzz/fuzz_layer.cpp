// The heap of the fuzz build of the platform layer and the seam that runs a program many times
// in one process (see fuzz_layer.h). Linked into `dos_fuzz` in place of heap.cpp, beside the
// product's entry points of service.cpp; the executable is linked with --wrap=exit,
// --wrap=open, and --wrap for DosWrite and HostCreateReport, so that those calls from the other
// files of the program land here.
//
// The heap gives every block a host allocation of its own, zero-filled as a fresh program's
// heap is, so that AddressSanitizer sees where each block ends and an empty heap can be had
// again after a run.
#include "tests/fuzz/fuzz_layer.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "dos/dos_lpt1.h"
#include "dos/posix/posix_internal.h"

extern "C" {
[[noreturn]] void __real_exit(int code);
int __real_open(const char* path, int flags, ...);
int __real_openat(int dir, const char* path, int flags, ...);
uint16_t __real__Z8DosWritetPKvtPt(uint16_t handle, const void* buffer, uint16_t count,
                                   uint16_t* written);
int __real__Z16HostCreateReportPKcPtPi(const char* name, uint16_t* code, int* error);
}

sigjmp_buf gFuzzExit;

namespace {

// The heap's size, as the product's heap has it: what DosMaxAvail gives before any allocation.
constexpr uint32_t kHeapSize = 1u << 20;

// Blocks one run may allocate; plseek takes one.
constexpr uint32_t kMaxBlocks = 64;

// Report files one run may create: one per /F argument, and a run has at most 20 arguments.
constexpr uint32_t kMaxCreated = 32;

// The heap of the current run.
struct FuzzHeap {
  void* blocks[kMaxBlocks];  // the blocks handed out, each its own host allocation
  uint32_t count;            // blocks handed out
  uint32_t used;             // bytes handed out, each block rounded up to 16 as DOS does
};

// What the seam knows of the runs.
struct FuzzRun {
  char root[kHostPathMax];  // host path of drive C's root: the fixture tree
  uint16_t rootLength;      // bytes of root
  int errorFd;              // where the DOS standard error handle writes
  int homeFd;               // the working directory outside the runs, kept open
  bool active;              // a run is under way: an exit jumps back
  pthread_t thread;         // the thread of the run
  int exitCode;             // the code the run ended with
  int lowestFree;           // lowest free descriptor when the run began
  bool resetting;           // the report stream is being put back on standard output
  uint32_t createdCount;    // regular files the run created as its report
  char created[kMaxCreated][kHostPathMax];  // their host paths
};

FuzzHeap gHeap;
FuzzRun gRun;

// The lowest descriptor number that is free now.
int LowestFreeDescriptor() {
  int fd = fcntl(kDosStdOut, F_DUPFD, 0);
  if (fd >= 0) close(fd);
  return fd;
}

// True when the host path lies within the fixture tree: it starts with the root, and no
// ".." component takes it back out.
bool InsideRoot(const char* path) {
  if (std::strncmp(path, gRun.root, gRun.rootLength) != 0 ||
      (path[gRun.rootLength] != 0 && path[gRun.rootLength] != '/')) {
    return false;
  }
  for (const char* p = path + gRun.rootLength; (p = std::strstr(p, "/..")) != nullptr; p += 3) {
    if (p[3] == 0 || p[3] == '/') return false;
  }
  return true;
}

// True for the host files outside the tree that the layer itself opens: /dev/null (NUL, and
// closed standard descriptors), the terminal (CON), the printer, and the mount table.
bool LayerHostFile(const char* path) {
  return std::strcmp(path, "/dev/null") == 0 || std::strcmp(path, "/dev/tty") == 0 ||
         std::strcmp(path, Lpt1HostPath()) == 0 || std::strcmp(path, "/proc/self/mountinfo") == 0;
}

// True while a run is under way on the calling thread.
bool InRun() { return gRun.active && pthread_equal(pthread_self(), gRun.thread); }

// Gives the heap's blocks back to the host; the next run starts with an empty heap.
void EmptyHeap() {
  for (uint32_t i = 0; i < gHeap.count; ++i) std::free(gHeap.blocks[i]);
  gHeap.count = 0;
  gHeap.used = 0;
}

// Puts the report stream back on standard output, as it is at start-up: the stream's switch to
// a new target flushes and closes the old one, and the seam's create gives descriptor 1.
void ResetReportStream() {
  gRun.resetting = true;
  DosTextCreate("");
  gRun.resetting = false;
}

// Remembers a regular file that a run created as its report, after checking that it lies
// inside the fixture tree.
void NoteCreatedFile(int fd, const char* name) {
  char link[64];
  char path[kHostPathMax];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  ssize_t length = readlink(link, path, sizeof path - 1);
  if (length < 0) FuzzFinding("the report file \"%s\" has no host path", name);
  path[length] = 0;
  if (!InsideRoot(path)) FuzzFinding("the report file \"%s\" was created at %s", name, path);
  if (gRun.createdCount == kMaxCreated) FuzzFinding("more than %u report files", kMaxCreated);
  std::memcpy(gRun.created[gRun.createdCount++], path, size_t(length) + 1);
}

}  // namespace

// --- The heap --------------------------------------------------------------------------------

uint32_t DosMaxAvail() {
  DosCheckBreak();
  return kHeapSize - gHeap.used;
}

void* DosAllocate(uint32_t size) {
  DosCheckBreak();
  uint32_t rounded = (size + 15u) & ~15u;
  if (rounded < size || rounded > kHeapSize - gHeap.used) return nullptr;
  if (gHeap.count == kMaxBlocks) FuzzFinding("more than %u heap blocks in one run", kMaxBlocks);
  void* block = nullptr;
  if (posix_memalign(&block, 16, size == 0 ? 1 : size) != 0) {
    FuzzFinding("no host memory for a heap block of %u bytes", size);
  }
  std::memset(block, 0, size);
  gHeap.blocks[gHeap.count++] = block;
  gHeap.used += rounded;
  return block;
}

// --- The seam of the linker's --wrap ---------------------------------------------------------

// Every exit of the program: while a run is under way on its thread, back to the harness.
extern "C" [[noreturn]] void __wrap_exit(int code) {
  if (InRun()) {
    gRun.active = false;
    gRun.exitCode = code;
    siglongjmp(gFuzzExit, 1);
  }
  __real_exit(code);
}

// DosWrite: the standard error handle writes to the harness's descriptor.
extern "C" uint16_t __wrap__Z8DosWritetPKvtPt(uint16_t handle, const void* buffer, uint16_t count,
                                              uint16_t* written) {
  if (handle == kDosStdErr && gRun.errorFd >= 0) handle = uint16_t(gRun.errorFd);
  return __real__Z8DosWritetPKvtPt(handle, buffer, count, written);
}

// The mode argument of an open with these flags, or 0 when it has none.
static mode_t ModeArgument(int flags, va_list* args) {
  bool has = (flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE;
  return has ? mode_t(va_arg(*args, int)) : 0;
}

// Every open of the program (the layer's files, directories and devices): during a run a host
// path outside the fixture tree is a finding, caught before the open can create or truncate
// anything there; only the layer's own host files are let through. The layer builds absolute
// host paths only, so a relative one is a finding too.
extern "C" int __wrap_open(const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, &args);
  va_end(args);
  if (InRun()) {
    // The layer names files below the working directory relative to it.
    char full[2 * kHostPathMax];
    const char* whole = path;
    if (path[0] != '/' && getcwd(full, kHostPathMax) != nullptr) {
      size_t length = std::strlen(full);
      std::snprintf(full + length, sizeof full - length, "/%s", path);
      whole = full;
    }
    if (!InsideRoot(whole) && !LayerHostFile(whole)) {
      FuzzFinding("the run opens %s, outside the fixture tree", whole);
    }
  }
  return __real_open(path, flags, mode);
}

// An open relative to a directory's descriptor: the layer opens one name in a directory it
// opened in the tree, which is checked as the path the two make.
extern "C" int __wrap_openat(int dir, const char* path, int flags, ...) {
  va_list args;
  va_start(args, flags);
  mode_t mode = ModeArgument(flags, &args);
  va_end(args);
  if (InRun()) {
    char link[32];
    char full[2 * kHostPathMax];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", dir);
    ssize_t n = readlink(link, full, kHostPathMax);
    bool named = n > 0 && path[0] != '/' && std::strchr(path, '/') == nullptr &&
                 std::strcmp(path, "..") != 0;
    if (named) {
      std::snprintf(full + n, sizeof full - size_t(n), "/%s", path);
    } else {
      std::snprintf(full, sizeof full, "%s", path);
    }
    if (!named || !InsideRoot(full)) FuzzFinding("the run opens %s, outside the fixture tree", full);
  }
  return __real_openat(dir, path, flags, mode);
}

// The report stream's create: standard output while the stream is put back; otherwise the
// layer's create. A report file is remembered for the harness; a terminal (CON where there is
// one) is replaced by standard output, so that no report reaches the screen.
extern "C" int __wrap__Z16HostCreateReportPKcPtPi(const char* name, uint16_t* code,
                                                  int* error) {
  if (gRun.resetting) return kDosStdOut;
  int fd = __real__Z16HostCreateReportPKcPtPi(name, code, error);
  if (fd < 0) return fd;
  if (isatty(fd)) {
    dup2(kDosStdOut, fd);
  } else if ((g_handleFlags[fd] & kHandleRegular) != 0) {
    NoteCreatedFile(fd, name);
  }
  return fd;
}

// --- Runs ------------------------------------------------------------------------------------

void FuzzFinding(const char* format, ...) {
  char message[2 * kHostPathMax];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  std::fprintf(stderr, "plseek fuzz: %s\n", message);
  std::abort();
}

void FuzzLayerStart(const char* root, int errorFd) {
  DosTestSetDriveRoot(root);
  std::snprintf(gRun.root, sizeof gRun.root, "%s", g_root);
  gRun.rootLength = g_rootLength;
  gRun.errorFd = errorFd;
  gRun.homeFd = open(".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (gRun.homeFd < 0) FuzzFinding("cannot keep the working directory");
}

void FuzzLayerCheck() {
  FuzzRunBegin();
  if (sigsetjmp(gFuzzExit, 0) == 0) DosExit(7);
  if (FuzzRunEnd() != 7) FuzzFinding("the exit did not come back with its code");
  off_t outBefore = lseek(kDosStdOut, 0, SEEK_END);
  off_t errorBefore = lseek(gRun.errorFd, 0, SEEK_END);
  DosTextWrite("x", 1);
  DosTextFlush();
  uint16_t written = 0;
  if (DosWrite(kDosStdErr, "x", 1, &written) != kDosOk || written != 1 ||
      lseek(kDosStdOut, 0, SEEK_END) != outBefore + 1 ||
      lseek(gRun.errorFd, 0, SEEK_END) != errorBefore + 1) {
    FuzzFinding("the report stream or the standard error handle misses the capture");
  }
}

void FuzzRunBegin() {
  if (chdir(gRun.root) != 0) FuzzFinding("cannot enter %s", gRun.root);
  gRun.createdCount = 0;
  gRun.lowestFree = LowestFreeDescriptor();
  gRun.thread = pthread_self();
  gRun.active = true;
}

void FuzzStart(int argc, char** argv) {
  struct sigaction kept;
  sigaction(SIGINT, nullptr, &kept);
  DosStart(argc, argv);
  sigaction(SIGINT, &kept, nullptr);
}

int FuzzRunEnd() {
  gRun.active = false;
  ResetReportStream();
  for (int fd = 0; fd < kMaxHandles; ++fd) {
    if (g_handleFlags[fd] != 0) FuzzFinding("handle %d is still open after the exit", fd);
  }
  if (LowestFreeDescriptor() != gRun.lowestFree) {
    FuzzFinding("descriptor %d is still open after the exit", gRun.lowestFree);
  }
  ListDropAll();
  HostDropKept();
  EmptyHeap();
  char cwd[kHostPathMax];
  if (getcwd(cwd, sizeof cwd) == nullptr || std::strcmp(cwd, gRun.root) != 0) {
    FuzzFinding("the working directory moved during the run");
  }
  if (fchdir(gRun.homeFd) != 0) FuzzFinding("cannot go back to the working directory");
  return gRun.exitCode;
}

uint32_t FuzzCreatedCount() { return gRun.createdCount; }

const char* FuzzCreatedPath(uint32_t index) {
  return index < gRun.createdCount ? gRun.created[index] : "";
}
