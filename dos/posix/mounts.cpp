// The mount table on a POSIX host: the mount points of the kernel's pseudo file systems (proc,
// sysfs, devtmpfs and the like), whose roots a listing shows as system entries, so that a walk
// never descends into them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

// Mount points of kernel pseudo file systems that the layer remembers, and their longest path.
constexpr uint16_t kMaxPseudoMounts = 64;
constexpr uint16_t kPseudoPathMax = 256;

// Largest read of the mount table at once.
constexpr uint16_t kMountReadSize = 4096;

bool gMountsRead = false;  // the mount table has been read
uint16_t gPseudoCount = 0;
char gPseudoMounts[kMaxPseudoMounts][kPseudoPathMax];

// True for the file system types of the kernel's pseudo file systems.
bool IsPseudoType(const char* type) {
  const char* const kTypes[] = {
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
void TakeMountLine(char* line) {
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
  if (!IsPseudoType(type) || gPseudoCount >= kMaxPseudoMounts) return;
  // The mount point escapes blanks and the like as \ooo.
  char* out = gPseudoMounts[gPseudoCount];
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
  ++gPseudoCount;
}

// Reads the mount table once. /dev is a devtmpfs, whose statfs type equals that of tmpfs, so
// the table's type names decide, not the file system's magic number.
void ReadMountTableNow() {
  gMountsRead = true;
  int fd = HostOpen("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC, 0);
  if (fd < 0) return;
  char buffer[kMountReadSize + 1];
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

}  // namespace

void ReadMountTable() {
  if (!gMountsRead) ReadMountTableNow();
}

bool IsPseudoMount(const char* path) {
  ReadMountTable();
  for (uint16_t i = 0; i < gPseudoCount; ++i) {
    if (strcmp(gPseudoMounts[i], path) == 0) return true;
  }
  return false;
}

