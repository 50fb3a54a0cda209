// Names and paths on Windows: the drives, the current directory of each, where the resolution
// of a DOS name starts, and the one-name check of a lookup. The resolution itself is the
// shared one (resolve.cpp).
//
// The drives are the system's own drive letters; the current drive and each drive's current
// directory come from the system. Host paths are separated by backslashes, and the system
// finds names without regard to case.
#include <cstring>

#include "dos/win32/win32_internal.h"

const char kHostSeparator = '\\';
const bool kHostIgnoresCase = true;

namespace {

// Bytes of a drive's root, "X:\".
constexpr uint16_t kDriveRootLength = 3;

// While a test has set one, drive C is this host directory and the only drive.
HostPath gTestRoot;
bool gTestRootSet = false;

bool IsSeparator(char c) { return c == '\\'; }

// Takes a full Windows path "X:\dir\..." (a "\\?\" prefix is dropped) into `out` in byte
// form, its root being the drive's. False for a path without a drive letter (a network path)
// or one too long.
bool PathFromWide(const wchar_t* wide, HostPath* out) {
  if (wcsncmp(wide, L"\\\\?\\", 4) == 0) wide += 4;
  if (!((wide[0] >= L'A' && wide[0] <= L'Z') || (wide[0] >= L'a' && wide[0] <= L'z')) ||
      wide[1] != L':') {
    return false;
  }
  char root[kDriveRootLength] = {char(DosFoldByte(uint8_t(wide[0]))), ':', '\\'};
  SetPath(out, root, kDriveRootLength, kDriveRootLength);
  const wchar_t* p = wide + 2;
  for (;;) {
    while (*p == L'\\' || *p == L'/') ++p;
    if (*p == 0) return true;
    const wchar_t* start = p;
    while (*p != 0 && *p != L'\\' && *p != L'/') ++p;
    char name[kHostNameMax * 5];
    uint16_t n = NameToBytes(start, uint16_t(p - start > kHostNameMax ? kHostNameMax : p - start),
                             name, sizeof name);
    if (n == 0 || !AppendComponent(out, name, n)) return false;
  }
}

// True when `path` lies within `root` (or is it), letters compared without regard to case.
bool InsideRoot(const HostPath* path, const HostPath* root) {
  if (path->length < root->length ||
      DosCompareFolded(path->text, root->length, root->text, root->length) != 0) {
    return false;
  }
  return path->length == root->length || IsSeparator(path->text[root->length]) ||
         IsSeparator(root->text[root->length - 1]);
}

// The current drive's letter: the working directory's (C: with a test root, or when the
// working directory is a network path).
char CurrentDriveLetter() {
  if (gTestRootSet || !WorkingDirectoryKnown()) return 'C';
  return g_cwd.path.text[0];
}

// True when the drive letter (upper case) names a drive of the system.
bool DriveExists(char letter) {
  if (letter < 'A' || letter > 'Z') return false;
  if (gTestRootSet) return letter == 'C';
  return (GetLogicalDrives() >> (letter - 'A')) & 1;
}

// The root of a drive that exists.
void DriveRoot(char letter, HostPath* out) {
  if (gTestRootSet) {
    CopyPath(out, &gTestRoot);
    return;
  }
  char root[kDriveRootLength] = {letter, ':', '\\'};
  SetPath(out, root, kDriveRootLength, kDriveRootLength);
}

// The current directory of a drive that exists: the working directory on the current drive,
// what the system keeps for each other drive, and with a test root the working directory
// relative to it, or the root itself when the working directory lies outside it.
uint16_t DriveDirectory(char letter, HostPath* out) {
  if (gTestRootSet) {
    if (!WorkingDirectoryKnown()) return kDosPathNotFound;
    if (InsideRoot(&g_cwd.path, &gTestRoot)) {
      SetPath(out, g_cwd.path.text, g_cwd.path.length, gTestRoot.length);
    } else {
      CopyPath(out, &gTestRoot);
    }
    return kDosOk;
  }
  if (letter == CurrentDriveLetter()) {
    if (!WorkingDirectoryKnown()) return kDosPathNotFound;
    CopyPath(out, &g_cwd.path);
    return kDosOk;
  }
  wchar_t drive[3] = {wchar_t(letter), L':', 0};
  wchar_t wide[kWidePathMax];
  DWORD n = GetFullPathNameW(drive, kWidePathMax, wide, nullptr);
  if (n == 0 || n >= kWidePathMax || !PathFromWide(wide, out)) DriveRoot(letter, out);
  return kDosOk;
}

}  // namespace

bool WidePath(const HostPath* p, wchar_t* out) {
  memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
  int32_t n = BytesToWide(p->text, p->length, out + 4, kWidePathMax - 5);
  if (n < 0) return false;
  out[4 + n] = 0;
  return true;
}

bool HostWorkingDirectory(HostPath* out) {
  wchar_t wide[kWidePathMax];
  DWORD n = GetCurrentDirectoryW(kWidePathMax, wide);
  return n != 0 && n < kWidePathMax && PathFromWide(wide, out);
}

uint16_t HostStartPath(char letter, bool relative, bool* byCwd, HostPath* out) {
  *byCwd = letter == 0 || relative;  // the current drive is the working directory's
  if (letter == 0) {
    letter = CurrentDriveLetter();
  } else if (!DriveExists(letter)) {
    return kDosInvalidDrive;
  }
  if (relative) return DriveDirectory(letter, out);
  DriveRoot(letter, out);
  return kDosOk;
}

uint16_t HostDriveDirectory(uint8_t drive, char* letter, HostPath* out) {
  *letter = drive == 0 ? CurrentDriveLetter() : char('A' + drive - 1);
  if (drive > 26 || !DriveExists(*letter)) return kDosInvalidDrive;
  return DriveDirectory(*letter, out);
}

uint16_t HostExactEntry(HostPath* path, const char* name, uint16_t length) {
  HostPath exact;
  CopyPath(&exact, path);
  wchar_t wide[kWidePathMax];
  // A path that cannot take the name this way is left to the reading of the directory.
  if (!AppendComponent(&exact, name, length) || !WidePath(&exact, wide)) return kDosFileNotFound;
  CountHost(kHostNameCheck);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(wide, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    return e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY ? kDosPathNotFound
                                                             : kDosFileNotFound;
  }
  FindClose(find);
  // The system finds names without regard to case; only the entry spelt so is sure to have
  // this DOS name (a case twin of it would not).
  char found[kHostNameMax * 5];
  uint16_t n = NameToBytes(data.cFileName, uint16_t(wcslen(data.cFileName)), found, sizeof found);
  if (n != length || memcmp(found, name, length) != 0) return kDosFileNotFound;
  CopyPath(path, &exact);
  return kDosOk;
}

// --- Drives ---------------------------------------------------------------------------------

uint8_t DosGetCurrentDrive() {
  DosCheckBreak();
  return uint8_t(CurrentDriveLetter() - 'A');
}

// This host opens no files ahead of the walk, so there is nothing to switch.
void DosTestSetCold(bool) {}
void DosTestSetWarm() {}
void DosTestSetIoThreads(uint16_t) {}

// This host borrows no memory of the program's: it has no threads of its own.
bool HostGiveBackMemory() { return false; }

void DosTestSetDriveRoot(const char* hostDir) {
  gTestRootSet = false;
  if (hostDir != nullptr) {
    wchar_t given[kWidePathMax];
    wchar_t full[kWidePathMax];
    int n = MultiByteToWideChar(CP_ACP, 0, hostDir, -1, given, kWidePathMax);
    DWORD m = n > 0 ? GetFullPathNameW(given, kWidePathMax, full, nullptr) : 0;
    if (m > 0 && m < kWidePathMax && PathFromWide(full, &gTestRoot)) {
      gTestRoot.rootLength = gTestRoot.length;
      gTestRootSet = true;
    }
  }
  NoteDriveRootMoved();
}

void HostDropKept() { ForgetResolution(); }
