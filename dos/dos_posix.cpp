// The platform layer on a POSIX host (Linux): the DOS services of dos.h over the host's file,
// directory and signal calls.
//
// Drive C is the host root "/" (a test may point it elsewhere); DOS handles are host file
// descriptors. Host errno values are turned into DOS codes here and never leave this file.
// Nothing here blocks on a FIFO or device that a walk meets, and nothing follows a symbolic
// link to a directory in a listing. The signal handler only sets a flag.
#include <dirent.h>
#include <fcntl.h>
#include <linux/lp.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "dos/dos.h"
#include "dos/dos_internal.h"
#include "dos/dos_lpt1.h"
#include "dos/dos_test.h"

// --- Constants ------------------------------------------------------------------------------

// Longest host path the layer builds (root included); a DOS name that translates to a longer
// one fails with kDosPathNotFound. DOS paths hold at most 200 characters in the programs.
constexpr uint16_t kHostPathMax = 1024;

// Longest name of one directory entry on the host.
constexpr uint16_t kHostNameMax = 255;

// Handles (host descriptors) the layer keeps flags for; a descriptor beyond is closed again
// and the open fails with kDosTooManyOpenFiles.
constexpr uint16_t kMaxHandles = 1024;

// Listings kept at a time. A walk keeps one search open per directory level (its paths hold
// at most 200 characters, so at most 100 levels) plus the file pass, and path lookups reuse
// the listings of the directories on the way; 128 leave room for both.
constexpr uint16_t kListSlots = 128;

// Most entries one listing holds: the entry index of a search state has 24 bits.
constexpr uint32_t kMaxListEntries = 0xFFFFFF;

// Listings that the memo of a resolved directory remembers having answered; a deeper
// directory is not memoised.
constexpr uint8_t kMemoSlots = 32;

// Size of the buffer that a directory's records are read into, as the C library's readdir
// has it.
constexpr uint32_t kDirBufferSize = 32768;

// Size of the report stream's buffer.
constexpr uint16_t kTextBufferSize = 4096;

// Size of the heap that DosAllocate hands out; a program's blocks live until it ends.
constexpr uint32_t kHeapSize = 1u << 20;

// Mount points of kernel pseudo file systems that the layer remembers, and their longest path.
constexpr uint16_t kMaxPseudoMounts = 64;
constexpr uint16_t kPseudoPathMax = 256;

// Largest read of the mount table at once.
constexpr uint16_t kMountReadSize = 4096;

// Flags of an open handle.
constexpr uint8_t kHandleRegular = 1;  // a regular file: reads are repeated until complete
constexpr uint8_t kHandleDevice = 2;   // a character device opened by name (NUL, CON, PRN, LPT1)
constexpr uint8_t kHandleTracked = 4;  // a file of DosOpen/DosCreate: g_handlePos is its pointer

// Clamped DOS dates and times of files before 1980 and after 2107.
constexpr uint16_t kDateMin = (1 << 5) | 1;                // 1980-01-01
constexpr uint16_t kTimeMin = 0;                           // 00:00:00
constexpr uint16_t kDateMax = (127 << 9) | (12 << 5) | 31; // 2107-12-31
constexpr uint16_t kTimeMax = (23 << 11) | (59 << 5) | 29; // 23:59:58

// Layout of the 21 reserved bytes of a DosSearchRec.
constexpr uint8_t kRecSlot = 0;         // 1 byte: listing slot
constexpr uint8_t kRecGeneration = 1;   // 4 bytes: generation of that slot's listing
constexpr uint8_t kRecIndex = 5;        // 3 bytes: index of the next entry to look at
constexpr uint8_t kRecSelection = 8;    // 1 byte: attribute selection
constexpr uint8_t kRecMask = 9;         // 11 bytes: the DosMask
constexpr uint8_t kRecCheck = 20;       // 1 byte: check sum of the 20 bytes before
static_assert(kRecMask + sizeof(DosMask) == kRecCheck, "search state must fill 20 bytes");
static_assert(sizeof(DosSearchRec::reserved) == kRecCheck + 1, "21 reserved bytes");

// --- Records --------------------------------------------------------------------------------

// One entry of a listing. Names live in the slot's name pool, as the host has them.
struct ListEntry {
  uint32_t nameOffset;  // offset of the name in the slot's pool
  uint32_t size;        // DOS size (0 for directories)
  uint16_t time;        // DOS packed time
  uint16_t date;        // DOS packed date
  uint8_t nameLength;   // bytes of the name
  uint8_t attr;         // DOS attribute bits
  bool described;       // attr, size, time and date are filled (else the search skips it)
  bool plainFile;       // described, and then a regular file, not a link
};

// One kept listing of a host directory: "." and ".." first (except at the drive root), then
// the other entries sorted by their upper-cased names. A listing costs 16 bytes per entry plus
// its names, so a directory of n entries with names of 20 bytes takes about 37·n bytes; each
// slot keeps the room of the largest directory it has held, and there are kListSlots slots.
struct ListSlot {
  char dir[kHostPathMax];  // host path of the directory
  uint16_t dirLength;      // bytes of dir
  uint32_t dirHash;        // hash of dir, to find a slot quickly
  uint32_t generation;     // raised at every new listing, so that old search states fail
  uint64_t listedAt;       // clock value of the listing: the newest one answers lookups
  uint64_t lastUse;        // clock value of the latest use, for reuse of the oldest
  bool valid;              // holds a complete listing
  bool hasStats;           // a search listing: the entries it can deliver are described
  bool searching;          // a find-first search may still be reading it
  uint32_t count;          // entries
  uint32_t firstSorted;    // index of the first sorted entry (after "." and "..")
  ListEntry* entries;      // `count` entries, room for `entryRoom`
  uint32_t entryRoom;      // entries the array can hold
  char* names;             // name pool
  uint32_t namesUsed;      // bytes used in the pool
  uint32_t nameRoom;       // bytes the pool can hold
};

// A host path being built.
struct HostPath {
  char text[kHostPathMax];  // zero-terminated path
  uint16_t length;          // bytes before the terminator
};

// The host's working directory as the layer last read it.
struct WorkingDirectory {
  HostPath path;     // the working directory
  uint32_t version;  // raised whenever a read finds it changed
  bool known;        // path holds a value read from the host
};

// The host path that the directory part of the latest resolved DOS name led to (the text up
// to and including its last separator), so that the next name in the same directory, as a
// walk opens them one after another, skips the lookups. It holds only while no listing has
// been made or dropped since (the same epoch), the working directory is the same, and every
// component was answered from kept listings without asking the host.
struct DirectoryMemo {
  char key[kHostPathMax];           // the DOS text of the directory part, as given
  uint16_t keyLength;               // bytes of key (0: the memo holds nothing)
  uint64_t epoch;                   // g_listEpoch when it was made
  uint32_t cwdVersion;              // g_cwd.version when it was made
  HostPath dir;                     // the host path it resolved to
  uint8_t slotCount;                // listings that answered its components
  uint8_t slots[kMemoSlots];        // their slot numbers, in the order they answered
  int16_t dirSlot;                  // newest listing of dir, or -1 when there is none
};

// What a DOS name stands for when it is one of the DOS devices.
enum DeviceKind : uint8_t { kNoDevice, kDeviceNul, kDeviceCon, kDevicePrinter };

// How the last component of a path is used.
enum PathUse : uint8_t {
  kUseExisting,   // an existing entry (open)
  kUseNew,        // an existing entry, or else the name as given (create)
  kUseDirectory   // the whole path is a directory (the directory of a search)
};

// The report stream.
struct TextStream {
  uint8_t buffer[kTextBufferSize];  // bytes not yet written
  uint16_t used;                    // bytes in the buffer
  uint16_t written;                 // bytes of the buffer already written by a flush under way
  int target;                       // host descriptor, or -1 for none
  bool checked;                     // whether `charDevice` has been found out
  bool charDevice;                  // the target is a character device: flush at every write
  bool failed;                      // a write failed or the create failed: output is dropped
};

// Faults and counters of the test build.
struct TestState {
  uint32_t calls[kCallCount];          // services called since the reset
  uint32_t failAt[kCallCount];         // call number that fails (0 = none)
  uint16_t failCode[kCallCount];       // its result
  uint32_t breakAt[kCallCount];        // call number that finds Ctrl-Break (0 = none)
  uint32_t shortWriteAt;               // DosWrite call number that is cut short (0 = none)
  uint16_t shortWriteMax;              // bytes that call writes at most
  uint32_t hostCalls[kHostCallCount];  // host calls since the reset
};

// --- Program-wide state ---------------------------------------------------------------------

static volatile sig_atomic_t g_breakFlag = 0;  // set by SIGINT
static bool g_exiting = false;                 // the exit is under way
static int g_argc = 0;                         // the command line as the host gave it
static char** g_argv = nullptr;
static char g_root[kHostPathMax] = "/";        // host directory of the root of drive C
static uint16_t g_rootLength = 1;
static uint8_t g_handleFlags[kMaxHandles];     // kHandle* bits per descriptor
static off_t g_handlePos[kMaxHandles];         // file pointer of a kHandleTracked descriptor
static ListSlot g_slots[kListSlots];
alignas(8) static uint8_t g_dirBuffer[kDirBufferSize];  // records of the directory being read
static uint64_t g_clock = 0;                   // counts slot uses
static uint64_t g_listEpoch = 0;               // raised whenever a listing is made or dropped
static WorkingDirectory g_cwd;
static DirectoryMemo g_memo;
static TextStream g_text = {{}, 0, 0, kDosStdOut, false, false, false};
alignas(16) static uint8_t g_heap[kHeapSize];
static uint32_t g_heapUsed = 0;
static bool g_mountsRead = false;              // the mount table has been read
static uint16_t g_pseudoCount = 0;
static char g_pseudoMounts[kMaxPseudoMounts][kPseudoPathMax];
#ifdef DOS_TEST_BUILD
static TestState g_test;
#endif

// --- Helpers: signals, test hooks, errors ---------------------------------------------------

static void OnInterrupt(int) { g_breakFlag = 1; }

static void CountHost(DosHostCall call) {
#ifdef DOS_TEST_BUILD
  ++g_test.hostCalls[call];
#else
  (void)call;
#endif
}

// Every service starts here: counts the call, raises a planned Ctrl-Break, checks the flag and
// delivers a planned fault. True when `*fault` is the service's result.
static bool EnterService(DosCall call, uint16_t* fault) {
#ifdef DOS_TEST_BUILD
  uint32_t n = ++g_test.calls[call];
  if (g_test.breakAt[call] == n) {
    g_test.breakAt[call] = 0;
    g_breakFlag = 1;
  }
  DosCheckBreak();
  if (g_test.failAt[call] == n) {
    g_test.failAt[call] = 0;
    *fault = g_test.failCode[call];
    return true;
  }
#else
  (void)call;
  DosCheckBreak();
#endif
  *fault = kDosOk;
  return false;
}

// DOS code of a failed host call on a file or directory. `missing` is the code of ENOENT
// (file or path not found), `ioFault` that of EIO (read or write fault).
static uint16_t ErrorFromErrno(int e, uint16_t missing, uint16_t ioFault) {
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

// DOS code of a failed write to the printer or another device: 150 plus the critical-error
// code that DOS would have signalled.
static uint16_t DeviceErrorFromErrno(int e) {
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

// Takes a new descriptor into the handle table.
static uint16_t RegisterHandle(int fd, uint8_t flags, uint16_t* handle) {
  if (fd >= kMaxHandles) {
    close(fd);
    return kDosTooManyOpenFiles;
  }
  g_handleFlags[fd] = flags;
  g_handlePos[fd] = 0;
  *handle = uint16_t(fd);
  return kDosOk;
}

// --- Helpers: the report stream -------------------------------------------------------------

static void TextCheckTarget() {
  if (g_text.checked || g_text.target < 0) return;
  struct stat st;
  g_text.charDevice = fstat(g_text.target, &st) == 0 && S_ISCHR(st.st_mode);
  g_text.checked = true;
}

// Writes out the buffer. A Ctrl-Break that interrupts a blocked write drops the rest, so that
// a stalled printer cannot hold the program; when the exit is not already under way, the
// program then ends with 255.
static void TextFlushBuffer() {
  while (g_text.written < g_text.used && !g_text.failed && g_text.target >= 0) {
    ssize_t n = write(g_text.target, g_text.buffer + g_text.written, g_text.used - g_text.written);
    if (n > 0) {
      g_text.written = uint16_t(g_text.written + n);
      continue;
    }
    if (n < 0 && errno == EINTR) {
      if (!g_breakFlag) continue;
      g_text.failed = true;
      break;
    }
    g_text.failed = true;  // errors of the report output are ignored, and it stays silent
  }
  g_text.used = 0;
  g_text.written = 0;
  if (g_breakFlag && !g_exiting) DosCheckBreak();
}

// Flushes the stream and closes its target unless it is standard output.
static void TextFinish() {
  TextFlushBuffer();
  if (g_text.target >= 0 && g_text.target != kDosStdOut) {
    close(g_text.target);
    if (g_text.target < kMaxHandles) g_handleFlags[g_text.target] = 0;
  }
  g_text.target = -1;
}

// --- Helpers: paths -------------------------------------------------------------------------

static bool IsSeparator(char c) { return c == '\\' || c == '/'; }

static uint32_t HashBytes(const char* bytes, uint16_t length) {
  uint32_t h = 2166136261u;
  for (uint16_t i = 0; i < length; ++i) h = (h ^ uint8_t(bytes[i])) * 16777619u;
  return h;
}

static bool AtRoot(const HostPath* p) { return p->length <= g_rootLength; }

static void SetPath(HostPath* p, const char* text, uint16_t length) {
  memcpy(p->text, text, length);
  p->text[length] = 0;
  p->length = length;
}

// Appends one component; false when the path would get too long.
static bool AppendComponent(HostPath* p, const char* name, uint16_t length) {
  bool slash = p->text[p->length - 1] != '/';
  if (p->length + slash + length >= kHostPathMax) return false;
  if (slash) p->text[p->length++] = '/';
  memcpy(p->text + p->length, name, length);
  p->length = uint16_t(p->length + length);
  p->text[p->length] = 0;
  return true;
}

// Goes up one level, never above the root of drive C (as DOS does at its root).
static void PopComponent(HostPath* p) {
  if (AtRoot(p)) return;
  uint16_t i = p->length;
  while (i > 0 && p->text[i - 1] != '/') --i;
  uint16_t cut = i > 0 ? uint16_t(i - 1) : 0;
  if (cut < g_rootLength) cut = g_rootLength;
  p->length = cut;
  p->text[cut] = 0;
}

// True when the host path lies within the root of drive C.
static bool InsideRoot(const char* path) {
  if (g_rootLength == 1) return path[0] == '/';
  return strncmp(path, g_root, g_rootLength) == 0 &&
         (path[g_rootLength] == 0 || path[g_rootLength] == '/');
}

// Takes the host's working directory into g_cwd; raises g_cwdVersion when it differs from the
// one kept. False when the host cannot tell it.
static bool ReadWorkingDirectory() {
  char text[kHostPathMax];
  if (getcwd(text, kHostPathMax) == nullptr) return false;
  uint16_t length = uint16_t(strlen(text));
  if (!g_cwd.known || length != g_cwd.path.length || memcmp(text, g_cwd.path.text, length) != 0) {
    SetPath(&g_cwd.path, text, length);
    ++g_cwd.version;
  }
  g_cwd.known = true;
  return true;
}

// The current directory of drive C as a host path: the working directory, or the root when
// the working directory lies outside it. No service of the layer changes the working
// directory, so the product build asks the host once; the test build asks every time, since
// tests change directory behind the layer's back.
static uint16_t CurrentHostDirectory(HostPath* p) {
#ifdef DOS_TEST_BUILD
  if (!ReadWorkingDirectory()) return kDosPathNotFound;
#else
  if (!g_cwd.known && !ReadWorkingDirectory()) return kDosPathNotFound;
#endif
  if (InsideRoot(g_cwd.path.text)) {
    SetPath(p, g_cwd.path.text, g_cwd.path.length);
  } else {
    SetPath(p, g_root, g_rootLength);
  }
  return kDosOk;
}

// The DOS device that a last path component names: NUL, CON, PRN or LPT1, in any case, with
// or without an extension.
static DeviceKind DeviceName(const char* name, uint16_t length) {
  uint16_t base = 0;
  while (base < length && name[base] != '.') ++base;
  char up[5];
  if (base < 3 || base > 4) return kNoDevice;
  for (uint16_t i = 0; i < base; ++i) up[i] = char(DosFoldByte(uint8_t(name[i])));
  up[base] = 0;
  if (strcmp(up, "NUL") == 0) return kDeviceNul;
  if (strcmp(up, "CON") == 0) return kDeviceCon;
  if (strcmp(up, "PRN") == 0 || strcmp(up, "LPT1") == 0) return kDevicePrinter;
  return kNoDevice;
}

// --- Helpers: the mount table ---------------------------------------------------------------

// True for the file system types of the kernel's pseudo file systems.
static bool IsPseudoType(const char* type) {
  static const char* const kTypes[] = {
      "proc",   "sysfs",     "devtmpfs", "devpts",    "cgroup",      "cgroup2",
      "securityfs", "debugfs", "tracefs", "pstore",  "bpf",         "configfs",
      "fusectl", "mqueue",   "hugetlbfs", "binfmt_misc", "efivarfs", "selinuxfs",
      "autofs", "rpc_pipefs", "nsfs"};
  for (const char* t : kTypes) {
    if (strcmp(type, t) == 0) return true;
  }
  return false;
}

// Takes one line of /proc/self/mountinfo: "id parent dev root mountpoint options [tags] - type
// source superoptions". Remembers the mount point when the type is a pseudo file system.
static void TakeMountLine(char* line) {
  char* fields[5];
  char* p = line;
  for (int i = 0; i < 5; ++i) {
    while (*p == ' ') ++p;
    fields[i] = p;
    while (*p != 0 && *p != ' ') ++p;
    if (*p == 0 && i < 4) return;
    if (*p != 0) *p++ = 0;
  }
  char* dash = strstr(p, " - ");
  if (dash == nullptr) {
    if (strncmp(p, "- ", 2) != 0) return;
    dash = p - 1;
  }
  char* type = dash + 3;
  char* end = type;
  while (*end != 0 && *end != ' ') ++end;
  *end = 0;
  if (!IsPseudoType(type) || g_pseudoCount >= kMaxPseudoMounts) return;
  // The mount point escapes blanks and the like as \ooo.
  char* out = g_pseudoMounts[g_pseudoCount];
  uint16_t n = 0;
  for (const char* s = fields[4]; *s != 0; ++s) {
    if (n + 1 >= kPseudoPathMax) return;
    if (s[0] == '\\' && s[1] >= '0' && s[1] <= '7' && s[2] >= '0' && s[2] <= '7' && s[3] >= '0' &&
        s[3] <= '7') {
      out[n++] = char((s[1] - '0') * 64 + (s[2] - '0') * 8 + (s[3] - '0'));
      s += 3;
    } else {
      out[n++] = *s;
    }
  }
  out[n] = 0;
  ++g_pseudoCount;
}

// Reads the mount table once. /dev is a devtmpfs, whose statfs type equals that of tmpfs, so
// the table's type names decide, not the file system's magic number.
static void ReadMountTable() {
  g_mountsRead = true;
  int fd = open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  static char buffer[kMountReadSize + 1];
  uint16_t held = 0;
  bool skipping = false;  // inside a line too long for the buffer
  for (;;) {
    ssize_t n = read(fd, buffer + held, kMountReadSize - held);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    held = uint16_t(held + n);
    uint16_t start = 0;
    for (uint16_t i = 0; i < held; ++i) {
      if (buffer[i] != '\n') continue;
      buffer[i] = 0;
      if (!skipping) TakeMountLine(buffer + start);
      skipping = false;
      start = uint16_t(i + 1);
    }
    if (start == 0 && held == kMountReadSize) {
      skipping = true;
      held = 0;
    } else {
      memmove(buffer, buffer + start, held - start);
      held = uint16_t(held - start);
    }
  }
  close(fd);
}

static bool IsPseudoMount(const char* path) {
  if (!g_mountsRead) ReadMountTable();
  for (uint16_t i = 0; i < g_pseudoCount; ++i) {
    if (strcmp(g_pseudoMounts[i], path) == 0) return true;
  }
  return false;
}

// --- Helpers: listings ----------------------------------------------------------------------

// The DOS packed date and time of a host time, clamped to what DOS can hold.
static void PackTime(time_t t, uint16_t* date, uint16_t* time) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    *date = t < 0 ? kDateMin : kDateMax;
    *time = t < 0 ? kTimeMin : kTimeMax;
    return;
  }
  int year = tm.tm_year + 1900;
  if (year < 1980) {
    *date = kDateMin;
    *time = kTimeMin;
  } else if (year > 2107) {
    *date = kDateMax;
    *time = kTimeMax;
  } else {
    int second = tm.tm_sec > 59 ? 59 : tm.tm_sec;
    *date = uint16_t(((year - 1980) << 9) | ((tm.tm_mon + 1) << 5) | tm.tm_mday);
    *time = uint16_t((tm.tm_hour << 11) | (tm.tm_min << 5) | (second / 2));
  }
}

// Attributes, size and stamp of a host entry from its lstat data. `full` is its host path,
// needed only to recognise the root of a pseudo file system.
static void DescribeEntry(int dirFd, const char* name, const struct stat* linkStat,
                          dev_t dirDevice, const char* dirPath, ListEntry* e) {
  struct stat st = *linkStat;
  uint8_t attr = name[0] == '.' ? kDosAttrHidden : 0;
  bool writable = true;
  if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (fstatat(dirFd, name, &target, 0) != 0) {
      attr |= kDosAttrSystem;  // a broken link
    } else if (S_ISDIR(target.st_mode)) {
      attr |= kDosAttrDirectory | kDosAttrSystem;  // never followed by a walk
      writable = (target.st_mode & S_IWUSR) != 0;
      st = target;
    } else {
      st = target;
      writable = (st.st_mode & S_IWUSR) != 0;
      attr |= S_ISREG(st.st_mode) ? kDosAttrArchive : kDosAttrSystem;
    }
  } else {
    writable = (st.st_mode & S_IWUSR) != 0;
    if (S_ISDIR(st.st_mode)) {
      attr |= kDosAttrDirectory;
      if (st.st_dev != dirDevice) {
        HostPath full;
        SetPath(&full, dirPath, uint16_t(strlen(dirPath)));
        if (AppendComponent(&full, name, uint16_t(strlen(name))) && IsPseudoMount(full.text)) {
          attr |= kDosAttrSystem;
        }
      }
    } else if (S_ISREG(st.st_mode)) {
      attr |= kDosAttrArchive;
    } else {
      attr |= kDosAttrSystem;
    }
  }
  if (!writable) attr |= kDosAttrReadOnly;
  e->attr = attr;
  e->plainFile = S_ISREG(linkStat->st_mode);
  e->size = 0;
  if (S_ISREG(st.st_mode) && !(attr & kDosAttrDirectory)) {
    e->size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(st.st_size);
  }
  PackTime(st.st_mtime, &e->date, &e->time);
}

static const char* EntryName(const ListSlot* s, const ListEntry* e) {
  return s->names + e->nameOffset;
}

// Adds one entry with its name; false when memory runs out.
static bool AddEntry(ListSlot* s, const char* name, uint16_t length) {
  if (s->count == s->entryRoom) {
    uint32_t room = s->entryRoom == 0 ? 64 : s->entryRoom * 2;
    void* grown = realloc(s->entries, room * sizeof(ListEntry));
    if (grown == nullptr) return false;
    s->entries = static_cast<ListEntry*>(grown);
    s->entryRoom = room;
  }
  if (s->namesUsed + length + 1u > s->nameRoom) {
    uint32_t room = s->nameRoom == 0 ? 2048 : s->nameRoom;
    while (s->namesUsed + length + 1u > room) room *= 2;
    void* grown = realloc(s->names, room);
    if (grown == nullptr) return false;
    s->names = static_cast<char*>(grown);
    s->nameRoom = room;
  }
  ListEntry* e = &s->entries[s->count++];
  memset(e, 0, sizeof *e);
  e->nameOffset = s->namesUsed;
  e->nameLength = uint8_t(length);
  memcpy(s->names + s->namesUsed, name, length);
  s->names[s->namesUsed + length] = 0;
  s->namesUsed += length + 1u;
  return true;
}

static bool EntryBefore(const ListSlot* s, const ListEntry* a, const ListEntry* b) {
  return DosCompareNames(EntryName(s, a), a->nameLength, EntryName(s, b), b->nameLength) < 0;
}

static void SiftDown(ListSlot* s, ListEntry* v, uint32_t root, uint32_t n) {
  for (;;) {
    uint32_t child = 2 * root + 1;
    if (child >= n) return;
    if (child + 1 < n && EntryBefore(s, &v[child], &v[child + 1])) ++child;
    if (!EntryBefore(s, &v[root], &v[child])) return;
    ListEntry t = v[root];
    v[root] = v[child];
    v[child] = t;
    root = child;
  }
}

// Sorts the entries after "." and ".." by name (heap sort: no recursion, no extra memory).
static void SortEntries(ListSlot* s) {
  ListEntry* v = s->entries + s->firstSorted;
  uint32_t n = s->count - s->firstSorted;
  for (uint32_t i = n / 2; i > 0; --i) SiftDown(s, v, i - 1, n);
  for (uint32_t end = n; end > 1; --end) {
    ListEntry t = v[0];
    v[0] = v[end - 1];
    v[end - 1] = t;
    SiftDown(s, v, 0, end - 1);
  }
}

// True when the entry type that the directory's records give already shows that a search with
// this selection skips the entry, so that it needs no stat: a hidden name, a directory or a
// special file outside the selection. Links and unknown types need the stat.
static bool SkippedByType(const char* name, unsigned char type, uint8_t selection) {
  if (name[0] == '.' && !(selection & kDosAttrHidden)) return true;
  if (type == DT_DIR) return !(selection & kDosAttrDirectory);
  if (type == DT_FIFO || type == DT_SOCK || type == DT_CHR || type == DT_BLK) {
    return !(selection & kDosAttrSystem);
  }
  return false;
}

// Reads a host directory into a slot. With a `mask` (a search listing), "." and ".." come
// first except at the drive root, and every entry that the search with that mask and
// `selection` can deliver gets its attributes, size and stamp from one stat relative to the
// directory; the others keep only their names, for lookups.
static uint16_t FillSlot(ListSlot* s, const HostPath* dir, const DosMask* mask, uint8_t selection) {
  bool withStats = mask != nullptr;
  s->valid = false;
  s->searching = false;
  s->count = 0;
  s->namesUsed = 0;
  ++s->generation;
  ++g_listEpoch;
  CountHost(kHostReadDirectory);
  // The records are read with getdents64 into a buffer of our own: opendir would stat the
  // directory once more, besides the one fstat here that the "." entry and DescribeEntry use.
  int dfd = open(dir->text, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (dfd < 0) return ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
  struct stat dirStat;
  if (fstat(dfd, &dirStat) != 0) {
    close(dfd);
    return kDosPathNotFound;
  }
  uint16_t code = kDosOk;
  if (withStats && !AtRoot(dir)) {
    struct stat up;
    if (fstatat(dfd, "..", &up, 0) != 0) up = dirStat;
    if (AddEntry(s, ".", 1) && AddEntry(s, "..", 2)) {
      s->entries[0].attr = kDosAttrDirectory;
      s->entries[0].described = true;
      PackTime(dirStat.st_mtime, &s->entries[0].date, &s->entries[0].time);
      s->entries[1].attr = kDosAttrDirectory;
      s->entries[1].described = true;
      PackTime(up.st_mtime, &s->entries[1].date, &s->entries[1].time);
    } else {
      code = kDosNotEnoughMemory;
    }
  }
  s->firstSorted = s->count;
  ssize_t held = 0;  // bytes of g_dirBuffer that the last read filled
  ssize_t next = 0;  // offset of the next record in it
  while (code == kDosOk) {
    if (next >= held) {
      held = getdents64(dfd, g_dirBuffer, sizeof g_dirBuffer);
      next = 0;
      if (held <= 0) break;  // the end, or an error that ends the listing as the end does
    }
    const struct dirent64* ent = reinterpret_cast<const struct dirent64*>(g_dirBuffer + next);
    next += ent->d_reclen;
    const char* name = ent->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (s->count >= kMaxListEntries) break;
    uint16_t length = uint16_t(strnlen(name, kHostNameMax));
    bool describe = withStats && DosMatchMask(mask, name, length) &&
                    !SkippedByType(name, ent->d_type, selection);
    struct stat st;
    if (describe && fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (!AddEntry(s, name, length)) {
      code = kDosNotEnoughMemory;
      break;
    }
    if (describe) {
      ListEntry* e = &s->entries[s->count - 1];
      DescribeEntry(dfd, name, &st, dirStat.st_dev, dir->text, e);
      e->described = true;
    }
  }
  close(dfd);
  if (code != kDosOk) return code;
  SortEntries(s);
  memcpy(s->dir, dir->text, dir->length);
  s->dir[dir->length] = 0;
  s->dirLength = dir->length;
  s->dirHash = HashBytes(dir->text, dir->length);
  s->valid = true;
  s->hasStats = withStats;
  s->listedAt = ++g_clock;
  s->lastUse = s->listedAt;
  return kDosOk;
}

static bool SlotHolds(const ListSlot* s, const HostPath* dir, uint32_t hash) {
  return s->valid && s->dirHash == hash && s->dirLength == dir->length &&
         memcmp(s->dir, dir->text, dir->length) == 0;
}

// The newest listing of a directory, or null.
static ListSlot* NewestSlot(const HostPath* dir) {
  uint32_t hash = HashBytes(dir->text, dir->length);
  ListSlot* best = nullptr;
  for (ListSlot& s : g_slots) {
    if (SlotHolds(&s, dir, hash) && (best == nullptr || s.listedAt > best->listedAt)) best = &s;
  }
  return best;
}

// A slot for a new listing of `dir`: an idle slot that already holds it, else an empty one,
// else the idle slot used longest ago, else (every slot belongs to a search under way) the
// slot used longest ago, whose search then ends with kDosNoMoreFiles.
static ListSlot* ChooseSlot(const HostPath* dir) {
  uint32_t hash = HashBytes(dir->text, dir->length);
  ListSlot* idle = nullptr;
  ListSlot* any = nullptr;
  for (ListSlot& s : g_slots) {
    if (!s.searching && SlotHolds(&s, dir, hash)) return &s;
    if (!s.valid) return &s;
    if (!s.searching && (idle == nullptr || s.lastUse < idle->lastUse)) idle = &s;
    if (any == nullptr || s.lastUse < any->lastUse) any = &s;
  }
  return idle != nullptr ? idle : any;
}

// Finds a name in a listing: the entry spelt exactly so, else the first whose name folds
// alike. -1 when there is none.
static int64_t FindInSlot(const ListSlot* s, const char* name, uint16_t length) {
  uint32_t lo = s->firstSorted;
  uint32_t hi = s->count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const ListEntry* e = &s->entries[mid];
    if (DosCompareFolded(EntryName(s, e), e->nameLength, name, length) < 0) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  int64_t first = -1;
  for (uint32_t i = lo; i < s->count; ++i) {
    const ListEntry* e = &s->entries[i];
    if (DosCompareFolded(EntryName(s, e), e->nameLength, name, length) != 0) break;
    if (first < 0) first = i;
    if (memcmp(EntryName(s, e), name, length) == 0) return i;
  }
  return first;
}

// Looks up one component in a host directory, case-insensitively, and appends the host name
// to `path` (which holds the directory). `s` is the newest listing of that directory, or null
// when none is kept. Kept listings answer without a host call; with none, one lstat finds an
// exact spelling, and only then is the directory read. `*answered` receives the listing that
// answered, or null when the host was asked; `*plainFile` whether that listing describes the
// entry as a regular file. kDosFileNotFound when there is no such entry.
static uint16_t LookupComponent(HostPath* path, ListSlot* s, const char* name, uint16_t length,
                                ListSlot** answered, bool* plainFile) {
  *answered = nullptr;
  *plainFile = false;
  if (s != nullptr) {
    int64_t i = FindInSlot(s, name, length);
    s->lastUse = ++g_clock;
    if (i >= 0) {
      *answered = s;
      const ListEntry* e = &s->entries[i];
      *plainFile = e->described && e->plainFile;
      return AppendComponent(path, EntryName(s, e), e->nameLength) ? kDosOk : kDosPathNotFound;
    }
  } else {
    HostPath exact;
    SetPath(&exact, path->text, path->length);
    if (!AppendComponent(&exact, name, length)) return kDosPathNotFound;
    CountHost(kHostNameCheck);
    struct stat st;
    if (lstat(exact.text, &st) == 0) {
      SetPath(path, exact.text, exact.length);
      return kDosOk;
    }
    if (errno == ENOTDIR) return kDosPathNotFound;
  }
  // Not known (or created since the listing): read the directory again.
  s = ChooseSlot(path);
  uint16_t code = FillSlot(s, path, nullptr, 0);
  if (code != kDosOk) return kDosPathNotFound;
  int64_t i = FindInSlot(s, name, length);
  if (i < 0) return kDosFileNotFound;
  const ListEntry* e = &s->entries[i];
  return AppendComponent(path, EntryName(s, e), e->nameLength) ? kDosOk : kDosPathNotFound;
}

// Takes the memo of the directory part `name` (`length` bytes) when it still holds: copies its
// host path into `out`, marks its listings used as the lookups would have, and gives the newest
// listing of that directory in `*dirSlot`. False when it does not hold.
static bool TakeMemo(const char* name, uint16_t length, bool relative, HostPath* out,
                     ListSlot** dirSlot) {
  if (g_memo.keyLength != length || g_memo.epoch != g_listEpoch) return false;
  if (relative && g_memo.cwdVersion != g_cwd.version) return false;
  if (memcmp(g_memo.key, name, length) != 0) return false;
  SetPath(out, g_memo.dir.text, g_memo.dir.length);
  for (uint8_t i = 0; i < g_memo.slotCount; ++i) g_slots[g_memo.slots[i]].lastUse = ++g_clock;
  *dirSlot = g_memo.dirSlot < 0 ? nullptr : &g_slots[g_memo.dirSlot];
  return true;
}

// Turns a DOS name into a host path, component by component. For kUseExisting and kUseNew
// the last component may name a DOS device, reported in `device` instead of a path.
// `*plainFile` tells whether a kept search listing answered the last component and describes
// it as a regular file (no link); it may be null.
static uint16_t ResolvePath(const char* name, PathUse use, HostPath* out, DeviceKind* device,
                            bool* plainFile) {
  *device = kNoDevice;
  if (plainFile != nullptr) *plainFile = false;
  const char* p = name;
  if (p[0] != 0 && p[1] == ':') {
    if (DosFoldByte(uint8_t(p[0])) != 'C') return kDosInvalidDrive;
    p += 2;
  }
  bool relative = !IsSeparator(p[0]);
  if (relative) {
    uint16_t code = CurrentHostDirectory(out);
    if (code != kDosOk) return code;
  }
  // The directory part: everything up to the last separator.
  const char* dirEnd = p;
  for (const char* q = p; *q != 0; ++q) {
    if (IsSeparator(*q)) dirEnd = q + 1;
  }
  uint16_t dirLength = uint16_t(dirEnd - name);
  bool memoable = dirEnd > p && size_t(dirEnd - name) < kHostPathMax;
  ListSlot* dirSlot = nullptr;   // newest listing of `out`, once known
  bool dirSlotKnown = false;
  if (memoable && TakeMemo(name, dirLength, relative, out, &dirSlot)) {
    p = dirEnd;
    dirSlotKnown = true;
    memoable = false;
  } else if (!relative) {
    SetPath(out, g_root, g_rootLength);
  }
  // Listings that answered the directory part so far; the memo is made only when all did.
  uint64_t epoch = g_listEpoch;
  uint8_t answeredCount = 0;
  uint8_t answeredSlots[kMemoSlots];
  for (;;) {
    while (IsSeparator(*p)) ++p;
    if (memoable && p == dirEnd) {
      memoable = false;
      dirSlot = NewestSlot(out);
      dirSlotKnown = true;
      if (epoch == g_listEpoch) {
        memcpy(g_memo.key, name, dirLength);
        g_memo.keyLength = dirLength;
        g_memo.epoch = epoch;
        g_memo.cwdVersion = g_cwd.version;
        SetPath(&g_memo.dir, out->text, out->length);
        g_memo.slotCount = answeredCount;
        memcpy(g_memo.slots, answeredSlots, answeredCount);
        g_memo.dirSlot = int16_t(dirSlot == nullptr ? -1 : dirSlot - g_slots);
      }
    }
    if (*p == 0) return kDosOk;
    const char* start = p;
    while (*p != 0 && !IsSeparator(*p)) ++p;
    size_t length = size_t(p - start);
    bool last = *p == 0;  // no separator after it
    if (length == 1 && start[0] == '.') continue;
    if (length == 2 && start[0] == '.' && start[1] == '.') {
      PopComponent(out);
      dirSlotKnown = false;
      continue;
    }
    bool file = last && use != kUseDirectory;
    if (length > kHostNameMax) return file ? kDosFileNotFound : kDosPathNotFound;
    uint16_t n = uint16_t(length);
    if (file) {
      *device = DeviceName(start, n);
      if (*device != kNoDevice) return kDosOk;
    }
    ListSlot* s = dirSlotKnown ? dirSlot : NewestSlot(out);
    dirSlotKnown = false;
    ListSlot* answered;
    bool plain;
    uint16_t code = LookupComponent(out, s, start, n, &answered, &plain);
    if (last && plainFile != nullptr) *plainFile = plain;
    if (answered == nullptr || answeredCount == kMemoSlots) {
      epoch = ~uint64_t(0);  // the host was asked, or too deep: no memo
    } else {
      answeredSlots[answeredCount++] = uint8_t(answered - g_slots);
    }
    if (code == kDosFileNotFound) {
      if (!file) return kDosPathNotFound;
      if (use == kUseExisting) return kDosFileNotFound;
      if (!AppendComponent(out, start, n)) return kDosPathNotFound;  // created as given
    } else if (code != kDosOk) {
      return code;
    }
  }
}

// --- Helpers: handles -----------------------------------------------------------------------

// Opens one of the DOS devices for writing.
static uint16_t OpenDevice(DeviceKind kind, uint16_t* handle) {
  const char* path = kind == kDeviceNul ? "/dev/null" : kind == kDeviceCon ? "/dev/tty" : Lpt1HostPath();
  // Never O_CREAT: a printer path that does not exist is a printer that is not ready.
  // O_NONBLOCK so that a FIFO without a reader fails (ENXIO) instead of hanging.
  CountHost(kHostOpenFile);
  int fd = open(path, O_WRONLY | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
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
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) (void)fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);  // a busy printer is waited for
  struct stat st;
  if (fstat(fd, &st) == 0 && S_ISCHR(st.st_mode) && major(st.st_rdev) == 6) {
    // A parallel-port printer: report paper out and offline instead of retrying for ever.
    (void)ioctl(fd, LPABORT, 1);
    (void)ioctl(fd, LPABORTOPEN, 1);
  }
  return RegisterHandle(fd, kHandleDevice, handle);
}

static uint16_t OpenFile(const char* name, uint8_t mode, uint16_t* handle) {
  uint8_t access = mode & 3;
  if (access == 3) return kDosInvalidAccessCode;
  HostPath path;
  DeviceKind device;
  bool listedFile;
  uint16_t code = ResolvePath(name, kUseExisting, &path, &device, &listedFile);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return kDosAccessDenied;  // devices are not files
  int flags = access == kDosOpenRead ? O_RDONLY : access == kDosOpenWrite ? O_WRONLY : O_RDWR;
  // O_NONBLOCK: a FIFO or device met on the way must not hold the open; it is refused below.
  // It stays set on the handle, where it changes nothing for a regular file.
  flags |= O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (listedFile) {
    // The search listing just described the name as a regular file, so the check after the
    // open is skipped. Should a directory or FIFO have taken its place since, reads fail or
    // find the end at once (O_NONBLOCK), and a link put in its place is not followed here but
    // opened and checked as below.
    CountHost(kHostOpenFile);
    int fd = open(path.text, flags | O_NOFOLLOW);
    if (fd >= 0) return RegisterHandle(fd, kHandleRegular | kHandleTracked, handle);
    if (errno != ELOOP) return ErrorFromErrno(errno, kDosFileNotFound, kDosReadFault);
  }
  CountHost(kHostOpenFile);
  int fd = open(path.text, flags);
  if (fd < 0) return ErrorFromErrno(errno, kDosFileNotFound, kDosReadFault);
  struct stat st;
  CountHost(kHostFileCheck);
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    close(fd);
    return kDosAccessDenied;
  }
  return RegisterHandle(fd, kHandleRegular | kHandleTracked, handle);
}

static uint16_t CreateFile(const char* name, uint16_t attr, uint16_t* handle) {
  HostPath path;
  DeviceKind device;
  uint16_t code = ResolvePath(name, kUseNew, &path, &device, nullptr);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return OpenDevice(device, handle);
  mode_t mode = (attr & kDosAttrReadOnly) ? 0444 : 0666;
  CountHost(kHostOpenFile);
  int fd = open(path.text, O_RDWR | O_CREAT | O_TRUNC | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, mode);
  if (fd < 0) return ErrorFromErrno(errno, kDosPathNotFound, kDosWriteFault);
  struct stat st;
  uint8_t flags = kHandleRegular | kHandleTracked;
  if (fstat(fd, &st) == 0 && !S_ISREG(st.st_mode)) {
    int fl = fcntl(fd, F_GETFL);
    if (fl >= 0) (void)fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
    flags = kHandleDevice;
  }
  return RegisterHandle(fd, flags, handle);
}

// Writes all `count` bytes unless the disk fills (a short count, no error) or the write fails.
static uint16_t WriteBytes(uint16_t handle, const uint8_t* bytes, uint16_t count,
                           uint16_t* written) {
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
  g_handlePos[handle] += done;
  return code;
}

// --- Start and end --------------------------------------------------------------------------

void DosStart(int argc, char** argv) {
  g_argc = argc;
  g_argv = argv;
  struct sigaction sa;
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = OnInterrupt;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;  // no SA_RESTART: a blocked write returns with EINTR
  sigaction(SIGINT, &sa, nullptr);
  memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGPIPE, &sa, nullptr);
}

void DosExit(uint8_t code) {
  g_exiting = true;
  TextFinish();
  exit(g_breakFlag ? 255 : code);
}

void DosCheckBreak() {
  if (!g_breakFlag || g_exiting) return;
  g_exiting = true;
  TextFinish();
  exit(255);
}

// --- Command line ---------------------------------------------------------------------------

// Finds argument `index` (1-based) of the command tail: argv[1..] joined with blanks and split
// at runs of bytes 0 to 32. Equivalent to splitting every argv entry on its own.
static bool FindArg(uint16_t index, const char** start, uint32_t* length) {
  uint16_t seen = 0;
  for (int a = 1; a < g_argc; ++a) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(g_argv[a]);
    while (*p != 0) {
      while (*p != 0 && *p <= 32) ++p;
      if (*p == 0) break;
      const unsigned char* s = p;
      while (*p > 32) ++p;
      if (++seen == index) {
        *start = reinterpret_cast<const char*>(s);
        *length = uint32_t(p - s);
        return true;
      }
    }
  }
  return false;
}

uint16_t DosArgCount() {
  DosCheckBreak();
  uint16_t count = 0;
  const char* start;
  uint32_t length;
  while (count < 0xFFFF && FindArg(uint16_t(count + 1), &start, &length)) ++count;
  return count;
}

void DosGetArg(uint16_t index, uint8_t* out) {
  DosCheckBreak();
  const char* start;
  uint32_t length;
  out[0] = 0;
  if (index == 0 || !FindArg(index, &start, &length)) return;
  if (length > 255) length = 255;
  memcpy(out + 1, start, length);
  out[0] = uint8_t(length);
}

// --- File handles ---------------------------------------------------------------------------

uint16_t DosOpen(const char* name, uint8_t mode, uint16_t* handle) {
  uint16_t fault;
  if (EnterService(kCallOpen, &fault)) return fault;
  return OpenFile(name, mode, handle);
}

uint16_t DosCreate(const char* name, uint16_t attr, uint16_t* handle) {
  uint16_t fault;
  if (EnterService(kCallCreate, &fault)) return fault;
  return CreateFile(name, attr, handle);
}

uint16_t DosRead(uint16_t handle, void* buffer, uint16_t count, uint16_t* got) {
  *got = 0;
  uint16_t fault;
  if (EnterService(kCallRead, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  uint16_t done = 0;
  while (done < count) {
    ssize_t n = read(handle, bytes + done, count - done);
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
    g_handlePos[handle] += done;
    if (e == EBADF && g_handleFlags[handle] != 0) return kDosAccessDenied;  // opened for writing
    return ErrorFromErrno(e, kDosReadFault, kDosReadFault);
  }
  *got = done;
  g_handlePos[handle] += done;
  return kDosOk;
}

uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t count, uint16_t* written) {
  *written = 0;
  uint16_t fault;
  if (EnterService(kCallWrite, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
#ifdef DOS_TEST_BUILD
  if (g_test.shortWriteAt == g_test.calls[kCallWrite]) {
    g_test.shortWriteAt = 0;
    if (count > g_test.shortWriteMax) count = g_test.shortWriteMax;
  }
#endif
  // A count of 0 writes nothing. (DOS would cut the file at the file pointer instead; no
  // caller wants that, and an empty flush must never lose a file's contents.)
  return WriteBytes(handle, static_cast<const uint8_t*>(buffer), count, written);
}

uint16_t DosClose(uint16_t handle) {
  uint16_t fault;
  if (EnterService(kCallClose, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  g_handleFlags[handle] = 0;
  if (close(handle) != 0 && errno != EINTR) return ErrorFromErrno(errno, kDosInvalidHandle, kDosWriteFault);
  return kDosOk;  // after EINTR Linux has closed the descriptor all the same
}

uint16_t DosSeek(uint16_t handle, uint8_t method, uint32_t offset, uint32_t* newPos) {
  uint16_t fault;
  if (EnterService(kCallSeek, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  // The position query that every buffer fill makes is answered from the kept pointer.
  if (method == kDosSeekCurrent && offset == 0 && (g_handleFlags[handle] & kHandleTracked)) {
    if (g_handlePos[handle] > off_t(0xFFFFFFFFll)) return kDosGeneralFailure;
    if (newPos != nullptr) *newPos = uint32_t(g_handlePos[handle]);
    return kDosOk;
  }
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
  g_handlePos[handle] = result;
  if (result > off_t(0xFFFFFFFFll)) return kDosGeneralFailure;  // beyond 32-bit positions
  if (newPos != nullptr) *newPos = uint32_t(result);
  return kDosOk;
}

// --- Directory search -----------------------------------------------------------------------

static uint8_t RecordCheck(const uint8_t* r) {
  uint8_t c = 0x5A;
  for (uint8_t i = 0; i < kRecCheck; ++i) c = uint8_t(((c << 1) | (c >> 7)) ^ r[i]);
  return c;
}

// Looks for the next entry of the search from the record's index on and delivers it.
static uint16_t NextMatch(ListSlot* s, DosSearchRec* rec) {
  uint8_t* r = rec->reserved;
  uint32_t index = r[kRecIndex] | (r[kRecIndex + 1] << 8) | (uint32_t(r[kRecIndex + 2]) << 16);
  uint8_t selection = r[kRecSelection];
  DosMask mask;
  memcpy(&mask, r + kRecMask, sizeof mask);
  s->lastUse = ++g_clock;
  for (; index < s->count; ++index) {
    const ListEntry* e = &s->entries[index];
    if (!e->described) continue;
    uint8_t special = e->attr & (kDosAttrHidden | kDosAttrSystem | kDosAttrDirectory);
    if ((special & ~selection) != 0) continue;
    const char* name = EntryName(s, e);
    if (!DosMatchMask(&mask, name, e->nameLength)) continue;
    rec->attr = e->attr;
    rec->time = e->time;
    rec->date = e->date;
    rec->size = e->size;
    rec->name[0] = e->nameLength;
    for (uint16_t i = 0; i < e->nameLength; ++i) rec->name[1 + i] = DosFoldByte(uint8_t(name[i]));
    ++index;
    r[kRecIndex] = uint8_t(index);
    r[kRecIndex + 1] = uint8_t(index >> 8);
    r[kRecIndex + 2] = uint8_t(index >> 16);
    r[kRecCheck] = RecordCheck(r);
    return kDosOk;
  }
  s->searching = false;  // the search is over: its listing may serve a new one
  r[kRecIndex] = r[kRecIndex + 1] = r[kRecIndex + 2] = 0xFF;
  r[kRecCheck] = uint8_t(~RecordCheck(r));  // stays unusable
  return kDosNoMoreFiles;
}

uint16_t DosFindFirst(const char* pattern, uint8_t attrSelection, DosSearchRec* rec) {
  uint16_t fault;
  if (EnterService(kCallFindFirst, &fault)) return fault;
  size_t length = strlen(pattern);
  size_t maskStart = 0;
  for (size_t i = 0; i < length; ++i) {
    if (IsSeparator(pattern[i]) || pattern[i] == ':') maskStart = i + 1;
  }
  if (maskStart >= kHostPathMax) return kDosPathNotFound;
  char dirText[kHostPathMax];
  memcpy(dirText, pattern, maskStart);
  dirText[maskStart] = 0;
  HostPath dir;
  DeviceKind device;
  uint16_t code = ResolvePath(dirText, kUseDirectory, &dir, &device, nullptr);
  if (code != kDosOk) return code;
  DosMask mask;
  DosParseMask(pattern + maskStart, uint16_t(length - maskStart > 0xFFFF ? 0xFFFF : length - maskStart),
               &mask);
  ListSlot* s = ChooseSlot(&dir);
  code = FillSlot(s, &dir, &mask, attrSelection);
  if (code != kDosOk) return code == kDosFileNotFound ? kDosPathNotFound : code;
  s->searching = true;
  uint8_t* r = rec->reserved;
  memset(r, 0, sizeof rec->reserved);
  r[kRecSlot] = uint8_t(s - g_slots);
  memcpy(r + kRecGeneration, &s->generation, 4);
  r[kRecSelection] = attrSelection;
  memcpy(r + kRecMask, &mask, sizeof mask);
  return NextMatch(s, rec);
}

uint16_t DosFindNext(DosSearchRec* rec) {
  uint16_t fault;
  if (EnterService(kCallFindNext, &fault)) return fault;
  const uint8_t* r = rec->reserved;
  // A record that no search of this run left behind, or whose listing has since been replaced,
  // ends the enumeration like its last entry would.
  if (RecordCheck(r) != r[kRecCheck] || r[kRecSlot] >= kListSlots) return kDosNoMoreFiles;
  ListSlot* s = &g_slots[r[kRecSlot]];
  uint32_t generation;
  memcpy(&generation, r + kRecGeneration, 4);
  if (!s->valid || !s->hasStats || s->generation != generation) return kDosNoMoreFiles;
  return NextMatch(s, rec);
}

// --- Drives ---------------------------------------------------------------------------------

uint8_t DosGetCurrentDrive() {
  DosCheckBreak();
  return kDosDriveC;
}

uint16_t DosGetCurrentDirectory(uint8_t drive, char* out, uint16_t outSize) {
  DosCheckBreak();
  if (drive != 0 && drive != kDosDriveC + 1) return kDosInvalidDrive;
  HostPath cwd;
  uint16_t code = CurrentHostDirectory(&cwd);
  if (code != kDosOk) return code;
  if (outSize == 0) return kDosOk;
  uint16_t n = 0;
  for (uint16_t i = g_rootLength; i < cwd.length && n + 1 < outSize; ++i) {
    if (n == 0 && cwd.text[i] == '/') continue;  // no leading backslash
    out[n++] = cwd.text[i] == '/' ? '\\' : cwd.text[i];
  }
  out[n] = 0;
  return kDosOk;
}

void DosTestSetDriveRoot(const char* hostDir) {
  char resolved[PATH_MAX];
  const char* dir = hostDir == nullptr ? "/" : hostDir;
  if (hostDir != nullptr && realpath(hostDir, resolved) != nullptr) dir = resolved;
  size_t length = strlen(dir);
  while (length > 1 && dir[length - 1] == '/') --length;
  if (length == 0 || length >= kHostPathMax) {
    dir = "/";
    length = 1;
  }
  memcpy(g_root, dir, length);
  g_root[length] = 0;
  g_rootLength = uint16_t(length);
  ++g_listEpoch;  // names resolved under the old root no longer hold
}

// --- Heap -----------------------------------------------------------------------------------

uint32_t DosMaxAvail() {
  DosCheckBreak();
  return kHeapSize - g_heapUsed;
}

void* DosAllocate(uint32_t size) {
  DosCheckBreak();
  uint32_t rounded = (size + 15u) & ~15u;
  if (rounded < size || rounded > kHeapSize - g_heapUsed) return nullptr;
  void* block = g_heap + g_heapUsed;
  g_heapUsed += rounded;
  return block;
}

// --- The report stream ----------------------------------------------------------------------

void DosTextCreate(const char* name) {
  DosCheckBreak();
  TextFinish();
  uint16_t handle;
  g_text.used = 0;
  g_text.written = 0;
  g_text.checked = false;
  g_text.failed = false;
  if (CreateFile(name, 0, &handle) != kDosOk) {
    g_text.failed = true;  // nothing further reaches the report
    return;
  }
  g_handleFlags[handle] &= uint8_t(~kHandleTracked);  // the stream writes past DosWrite
  g_text.target = handle;
}

void DosTextWrite(const void* bytes, uint16_t count) {
  DosCheckBreak();
  if (g_text.failed || g_text.target < 0) return;
  TextCheckTarget();
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  while (count > 0) {
    uint16_t room = uint16_t(kTextBufferSize - g_text.used);
    uint16_t n = count < room ? count : room;
    memcpy(g_text.buffer + g_text.used, p, n);
    g_text.used = uint16_t(g_text.used + n);
    p += n;
    count = uint16_t(count - n);
    if (g_text.used == kTextBufferSize) TextFlushBuffer();
  }
  if (g_text.charDevice) TextFlushBuffer();
}

void DosTextWriteStr(const uint8_t* str) { DosTextWrite(str + 1, str[0]); }

void DosTextWriteLn() { DosTextWrite("\r\n", 2); }

void DosTextFlush() {
  DosCheckBreak();
  TextFlushBuffer();
}

void DosTextClose() {
  DosCheckBreak();
  TextFinish();
}

// --- Test hooks -----------------------------------------------------------------------------

#ifdef DOS_TEST_BUILD
void DosTestReset() { memset(&g_test, 0, sizeof g_test); }

void DosTestDropKept() {
  for (ListSlot& s : g_slots) {
    s.valid = false;  // the room of its arrays stays for the next listing
    s.hasStats = false;
    s.searching = false;
    ++s.generation;
  }
  ++g_listEpoch;
  g_memo.keyLength = 0;
  g_cwd.known = false;
  ++g_cwd.version;
}

uint32_t DosTestCalls(DosCall call) { return call < kCallCount ? g_test.calls[call] : 0; }

uint32_t DosTestHostCalls(DosHostCall call) {
  return call < kHostCallCount ? g_test.hostCalls[call] : 0;
}

void DosTestFailCall(DosCall call, uint32_t nth, uint16_t code) {
  if (call >= kCallCount || nth == 0) return;
  g_test.failAt[call] = g_test.calls[call] + nth;
  g_test.failCode[call] = code;
}

void DosTestShortWrite(uint32_t nth, uint16_t maxBytes) {
  if (nth == 0) return;
  g_test.shortWriteAt = g_test.calls[kCallWrite] + nth;
  g_test.shortWriteMax = maxBytes;
}

void DosTestBreakAt(DosCall call, uint32_t nth) {
  if (call >= kCallCount || nth == 0) return;
  g_test.breakAt[call] = g_test.calls[call] + nth;
}
#endif
