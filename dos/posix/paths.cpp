// Names and paths on a POSIX host: drive C, its root and the working directory, where the
// resolution of a DOS name starts, and the one-name check of a lookup. The resolution itself
// is the shared one (resolve.cpp).
//
// Host paths are separated by slashes, and names are told apart by case.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dos/posix/posix_internal.h"

char g_root[kHostPathMax] = "/";
uint16_t g_rootLength = 1;

const char kHostSeparator = '/';
const bool kHostIgnoresCase = false;

namespace {

// True when the host path lies within the root of drive C.
bool InsideRoot(const char* path) {
  if (g_rootLength == 1) return path[0] == '/';
  return strncmp(path, g_root, g_rootLength) == 0 &&
         (path[g_rootLength] == 0 || path[g_rootLength] == '/');
}

// The current directory of drive C as a host path: the working directory, or the root when
// the working directory lies outside it.
uint16_t CurrentHostDirectory(HostPath* p) {
  if (!WorkingDirectoryKnown()) return kDosPathNotFound;
  if (InsideRoot(g_cwd.path.text)) {
    SetPath(p, g_cwd.path.text, g_cwd.path.length, g_rootLength);
  } else {
    SetPath(p, g_root, g_rootLength, g_rootLength);
  }
  return kDosOk;
}

}  // namespace

const char* HostRelative(const HostPath* p) {
  // The test build changes the working directory behind the layer's back: read it afresh.
  if (RereadWorkingDirectory() && !ReadWorkingDirectory()) return p->text;
  const HostPath& cwd = g_cwd.path;
  if (!g_cwd.known || cwd.length <= 1 || p->length < cwd.length ||
      memcmp(p->text, cwd.text, cwd.length) != 0) {
    return p->text;
  }
  if (p->length == cwd.length) return ".";
  return p->text[cwd.length] == '/' ? p->text + cwd.length + 1 : p->text;
}

bool HostWorkingDirectory(HostPath* out) {
  if (getcwd(out->text, kHostPathMax) == nullptr) return false;
  out->length = uint16_t(strlen(out->text));
  out->rootLength = g_rootLength;
  return true;
}

uint16_t HostStartPath(char letter, bool relative, bool* byCwd, HostPath* out) {
  *byCwd = relative;  // the drive is always C
  if (letter != 0 && letter != 'C') return kDosInvalidDrive;
  if (relative) return CurrentHostDirectory(out);
  SetPath(out, g_root, g_rootLength, g_rootLength);
  return kDosOk;
}

uint16_t HostDriveDirectory(uint8_t drive, char* letter, HostPath* out) {
  if (drive != 0 && drive != kDosDriveC + 1) return kDosInvalidDrive;
  *letter = 'C';
  return CurrentHostDirectory(out);
}

uint16_t HostExactEntry(HostPath* path, const char* name, uint16_t length) {
  HostPath exact;
  CopyPath(&exact, path);
  if (!AppendComponent(&exact, name, length)) return kDosPathNotFound;
  CountHost(kHostNameCheck);
  struct stat st;
  if (lstat(HostRelative(&exact), &st) == 0) {
    CopyPath(path, &exact);
    return kDosOk;
  }
  return errno == ENOTDIR ? kDosPathNotFound : kDosFileNotFound;
}

// --- Drives ---------------------------------------------------------------------------------

uint8_t DosGetCurrentDrive() {
  DosCheckBreak();
  return kDosDriveC;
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
  NoteDriveRootMoved();
}

void HostDropKept() {
  ForgetLearnedOpens();
  CloseSlotDescriptors();
  ForgetResolution();
  ForgetBudget();
}
