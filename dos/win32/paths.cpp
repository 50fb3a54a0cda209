// Names and paths on Windows: the drives, the current directory of each, and the resolution of
// a DOS name into a host path, component by component, through the kept listings.
//
// The drives are the system's own drive letters; the current drive and each drive's current
// directory come from the system. A component names the entry whose DOS name it equals
// without regard to case, else the first entry, in byte order, whose host name it equals
// without regard to case. Only the backslash separates components: a forward slash is an
// ordinary character that no DOS name holds.
#include <cstring>

#include "dos/win32/win32_internal.h"

namespace {

// Listings that the memo of a resolved directory remembers having answered; a deeper
// directory is not memoised.
constexpr uint8_t kMemoSlots = 32;

// Bytes of a drive's root, "X:\".
constexpr uint16_t kDriveRootLength = 3;

// The process's working directory as the layer last read it.
struct WorkingDirectory {
  HostPath path;     // the working directory
  uint32_t version;  // raised whenever a read finds it changed
  bool known;        // path holds a value read from the system
};

// The host path that the directory part of the latest resolved DOS name led to (the text up
// to and including its last separator), so that the next name in the same directory, as a
// walk opens them one after another, skips the lookups. It holds only while no listing has
// been made or dropped since (the same epoch), the working directory is the same for a name
// that depends on it, and every component was answered from kept listings.
struct DirectoryMemo {
  char key[kHostPathMax];     // the DOS text of the directory part, as given
  uint16_t keyLength;         // bytes of key (0: the memo holds nothing)
  uint64_t epoch;             // g_listEpoch when it was made
  uint32_t cwdVersion;        // gCwd.version when it was made
  HostPath dir;               // the host path it resolved to
  uint8_t slotCount;          // listings that answered its components
  uint8_t slots[kMemoSlots];  // their slot numbers, in the order they answered
  int16_t dirSlot;            // newest listing of dir, or -1 when there is none
};

// The current directory of a drive in DOS names, as DosGetCurrentDirectory last made it.
struct DosCurrentDirectory {
  char text[kHostPathMax];  // without drive and leading backslash
  char drive;               // the drive letter it belongs to
  uint32_t cwdVersion;      // gCwd.version it was made for
  uint32_t rootVersion;     // gRootVersion it was made for
  bool known;               // text holds a value
};

WorkingDirectory gCwd;
DirectoryMemo gMemo;
DosCurrentDirectory gDosCwd;
uint32_t gRootVersion = 0;  // raised whenever the test root moves

// While a test has set one, drive C is this host directory and the only drive.
HostPath gTestRoot;
bool gTestRootSet = false;

bool IsSeparator(char c) { return c == '\\'; }

void SetPath(HostPath* p, const char* text, uint16_t length, uint16_t rootLength) {
  memcpy(p->text, text, length);
  p->text[length] = 0;
  p->length = length;
  p->rootLength = rootLength;
}

void CopyPath(HostPath* to, const HostPath* from) {
  SetPath(to, from->text, from->length, from->rootLength);
}

// Goes up one level, never above the root of the drive (as DOS does at its root).
void PopComponent(HostPath* p) {
  if (AtRoot(p)) return;
  uint16_t i = p->length;
  while (i > 0 && !IsSeparator(p->text[i - 1])) --i;
  uint16_t cut = i > 0 ? uint16_t(i - 1) : 0;
  if (cut < p->rootLength) cut = p->rootLength;
  p->length = cut;
  p->text[cut] = 0;
}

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

// Takes the system's working directory into gCwd; raises its version when it differs from the
// one kept. False when it cannot be told or has no drive letter.
bool ReadWorkingDirectory() {
  wchar_t wide[kWidePathMax];
  DWORD n = GetCurrentDirectoryW(kWidePathMax, wide);
  HostPath read;
  if (n == 0 || n >= kWidePathMax || !PathFromWide(wide, &read)) return false;
  if (!gCwd.known || read.length != gCwd.path.length ||
      memcmp(read.text, gCwd.path.text, read.length) != 0) {
    CopyPath(&gCwd.path, &read);
    ++gCwd.version;
  }
  gCwd.known = true;
  return true;
}

// True when the working directory is known, read from the system once (the test build reads
// it at every use, since tests change it behind the layer's back).
bool WorkingDirectoryKnown() {
  return (gCwd.known && !RereadWorkingDirectory()) || ReadWorkingDirectory();
}

// The current drive's letter: the working directory's (C: with a test root, or when the
// working directory is a network path).
char CurrentDriveLetter() {
  if (gTestRootSet || !WorkingDirectoryKnown()) return 'C';
  return gCwd.path.text[0];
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
    if (InsideRoot(&gCwd.path, &gTestRoot)) {
      SetPath(out, gCwd.path.text, gCwd.path.length, gTestRoot.length);
    } else {
      CopyPath(out, &gTestRoot);
    }
    return kDosOk;
  }
  if (letter == CurrentDriveLetter()) {
    if (!WorkingDirectoryKnown()) return kDosPathNotFound;
    CopyPath(out, &gCwd.path);
    return kDosOk;
  }
  wchar_t drive[3] = {wchar_t(letter), L':', 0};
  wchar_t wide[kWidePathMax];
  DWORD n = GetFullPathNameW(drive, kWidePathMax, wide, nullptr);
  if (n == 0 || n >= kWidePathMax || !PathFromWide(wide, out)) DriveRoot(letter, out);
  return kDosOk;
}

// True when the name has no lower-case letter.
bool HasNoLowerCase(const char* name, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') return false;
  }
  return true;
}

// Appends a listed entry's host name to `path` and, when `dosName` is not null, gives its DOS
// name and length.
uint16_t TakeEntry(HostPath* path, const ListSlot* s, const ListEntry* e, char* dosName,
                   uint8_t* dosLength) {
  if (dosName != nullptr) {
    memcpy(dosName, e->dos, e->dosLength);
    *dosLength = e->dosLength;
  }
  return AppendComponent(path, ListHostName(s, e), e->nameLength) ? kDosOk : kDosPathNotFound;
}

// Asks the system for the one entry `name` (a plain DOS name in upper case) of the directory
// `path`, without reading the directory. True when an entry of exactly that name is there: its
// DOS name is then that name. `*notDirectory` tells that the path is no directory.
bool ExactEntry(const HostPath* path, const char* name, uint16_t length, bool* notDirectory) {
  *notDirectory = false;
  HostPath exact;
  CopyPath(&exact, path);
  wchar_t wide[kWidePathMax];
  if (!AppendComponent(&exact, name, length) || !WidePath(&exact, wide)) return false;
  CountHost(kHostNameCheck);
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(wide, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    *notDirectory = e == ERROR_PATH_NOT_FOUND || e == ERROR_DIRECTORY;
    return false;
  }
  FindClose(find);
  // The system finds names without regard to case; only the entry spelt so is sure to have
  // this DOS name (a case twin of it would not).
  char found[kHostNameMax * 5];
  uint16_t n = NameToBytes(data.cFileName, uint16_t(wcslen(data.cFileName)), found, sizeof found);
  return n == length && memcmp(found, name, length) == 0;
}

// Looks up one component in a host directory and appends the entry's host name to `path`
// (which holds the directory). `s` is the newest listing of that directory, or null when none
// is kept. Kept listings answer without a host call. With none, a name that is its own DOS
// name in upper case is asked for alone, since an entry spelt so keeps exactly that DOS name;
// otherwise the directory is read. `*answered` receives the listing that answered, or null
// when the host was asked; `*entry` the listed entry, or null when no listing holds it;
// `dosName` (12 bytes, may be null) the entry's DOS name and `*dosLength` its length.
// kDosFileNotFound when there is no such entry.
uint16_t LookupComponent(HostPath* path, ListSlot* s, const char* name, uint16_t length,
                         ListSlot** answered, const ListEntry** entry, char* dosName,
                         uint8_t* dosLength) {
  *answered = nullptr;
  *entry = nullptr;
  if (s != nullptr) {
    int64_t i = ListFind(s, name, length);
    s->lastUse = ++g_clock;
    if (i >= 0) {
      *answered = s;
      *entry = &s->entries[i];
      return TakeEntry(path, s, *entry, dosName, dosLength);
    }
  } else if (DosIsPlainName(name, length) && HasNoLowerCase(name, length)) {
    bool notDirectory;
    if (ExactEntry(path, name, length, &notDirectory)) {
      if (!AppendComponent(path, name, length)) return kDosPathNotFound;
      if (dosName != nullptr) {
        memcpy(dosName, name, length);
        *dosLength = uint8_t(length);
      }
      return kDosOk;
    }
    if (notDirectory) return kDosPathNotFound;
  }
  // Not known (or created since the listing): read the directory again.
  s = ListChoose(path->text, path->length);
  if (FillSlot(s, path, false) != kDosOk) return kDosPathNotFound;
  int64_t i = ListFind(s, name, length);
  if (i < 0) return kDosFileNotFound;
  *entry = &s->entries[i];
  return TakeEntry(path, s, *entry, dosName, dosLength);
}

// Takes the memo of the directory part `name` (`length` bytes) when it still holds: copies its
// host path into `out`, marks its listings used as the lookups would have, and gives the newest
// listing of that directory in `*dirSlot`. False when it does not hold.
bool TakeMemo(const char* name, uint16_t length, bool byCwd, HostPath* out, ListSlot** dirSlot) {
  if (gMemo.keyLength != length || gMemo.epoch != g_listEpoch) return false;
  if (byCwd && gMemo.cwdVersion != gCwd.version) return false;
  if (memcmp(gMemo.key, name, length) != 0) return false;
  CopyPath(out, &gMemo.dir);
  for (uint8_t i = 0; i < gMemo.slotCount; ++i) g_slots[gMemo.slots[i]].lastUse = ++g_clock;
  *dirSlot = gMemo.dirSlot < 0 ? nullptr : &g_slots[gMemo.dirSlot];
  return true;
}

// Where resolving a DOS name starts: the drive is checked and skipped, and `out` receives the
// drive's current directory (relative names) or its root. `*rest` points behind the drive;
// `*byCwd` tells that the start depends on the working directory (no drive given, or a
// relative name).
uint16_t StartPath(const char* name, const char** rest, bool* byCwd, HostPath* out) {
  const char* p = name;
  char letter = 0;
  if (p[0] != 0 && p[1] == ':') {
    letter = char(DosFoldByte(uint8_t(p[0])));
    p += 2;
  }
  *rest = p;
  bool relative = !IsSeparator(p[0]);
  *byCwd = letter == 0 || relative;
  if (letter == 0) {
    letter = CurrentDriveLetter();
  } else if (!DriveExists(letter)) {
    return kDosInvalidDrive;
  }
  if (relative) return DriveDirectory(letter, out);
  DriveRoot(letter, out);
  return kDosOk;
}

// True when a listed entry's host name is `name`: exactly, or with `folded`, without regard
// to case.
bool HostNameIs(const ListSlot* s, const ListEntry* e, const char* name, uint16_t length,
                bool folded) {
  if (e->nameLength != length) return false;
  const char* host = ListHostName(s, e);
  return folded ? DosCompareFolded(host, length, name, length) == 0
                : memcmp(host, name, length) == 0;
}

// The DOS name of the host entry `name` in the host directory `dir`, or the name it has alone
// when the directory cannot be listed or no longer holds it. The system may spell the working
// directory in another case than its entries: a name spelt exactly so is taken first, else
// one that differs only in case. Gives its length.
uint8_t DosNameOfHostEntry(const HostPath* dir, const char* name, uint16_t length, char* out) {
  ListSlot* s = ListNewest(dir->text, dir->length);
  for (int pass = 0; pass < 2; ++pass) {
    if (s == nullptr || pass == 1) {
      s = ListChoose(dir->text, dir->length);
      if (FillSlot(s, dir, false) != kDosOk) break;
    }
    for (int folded = 0; folded < 2; ++folded) {
      for (uint32_t i = s->firstSorted; i < s->count; ++i) {
        const ListEntry* e = &s->entries[i];
        if (!HostNameIs(s, e, name, length, folded != 0)) continue;
        memcpy(out, e->dos, e->dosLength);
        return e->dosLength;
      }
    }
  }
  return DosNameAlone(name, length, out);
}

}  // namespace

bool AtRoot(const HostPath* p) { return p->length <= p->rootLength; }

bool AppendComponent(HostPath* p, const char* name, uint16_t length) {
  bool separator = !IsSeparator(p->text[p->length - 1]);
  if (p->length + separator + length >= kHostPathMax) return false;
  if (separator) p->text[p->length++] = '\\';
  memcpy(p->text + p->length, name, length);
  p->length = uint16_t(p->length + length);
  p->text[p->length] = 0;
  return true;
}

bool WidePath(const HostPath* p, wchar_t* out) {
  memcpy(out, L"\\\\?\\", 4 * sizeof(wchar_t));
  int32_t n = BytesToWide(p->text, p->length, out + 4, kWidePathMax - 5);
  if (n < 0) return false;
  out[4 + n] = 0;
  return true;
}

uint16_t ResolvePath(const char* name, PathUse use, HostPath* out, DeviceKind* device,
                     const ListEntry** listed) {
  *device = kNoDevice;
  if (listed != nullptr) *listed = nullptr;
  const char* p;
  bool byCwd;
  uint16_t code = StartPath(name, &p, &byCwd, out);
  if (code != kDosOk) return code;
  // The directory part: everything up to the last separator.
  const char* dirEnd = p;
  for (const char* q = p; *q != 0; ++q) {
    if (IsSeparator(*q)) dirEnd = q + 1;
  }
  uint16_t dirLength = uint16_t(dirEnd - name);
  bool memoable = dirEnd > p && size_t(dirEnd - name) < kHostPathMax;
  ListSlot* dirSlot = nullptr;  // newest listing of `out`, once known
  bool dirSlotKnown = false;
  if (memoable && TakeMemo(name, dirLength, byCwd, out, &dirSlot)) {
    p = dirEnd;
    dirSlotKnown = true;
    memoable = false;
  }
  // Listings that answered the directory part so far; the memo is made only when all did.
  uint64_t epoch = g_listEpoch;
  uint8_t answeredCount = 0;
  uint8_t answeredSlots[kMemoSlots];
  for (;;) {
    while (IsSeparator(*p)) ++p;
    if (memoable && p == dirEnd) {
      memoable = false;
      dirSlot = ListNewest(out->text, out->length);
      dirSlotKnown = true;
      if (epoch == g_listEpoch) {
        memcpy(gMemo.key, name, dirLength);
        gMemo.keyLength = dirLength;
        gMemo.epoch = epoch;
        gMemo.cwdVersion = gCwd.version;
        CopyPath(&gMemo.dir, out);
        gMemo.slotCount = answeredCount;
        memcpy(gMemo.slots, answeredSlots, answeredCount);
        gMemo.dirSlot = int16_t(dirSlot == nullptr ? -1 : dirSlot - g_slots);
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
    // A slash belongs to no name, DOS or host: such a component names nothing and cannot be
    // made.
    if (length > kHostNameMax || memchr(start, '/', length) != nullptr) {
      return file && use == kUseExisting ? kDosFileNotFound : kDosPathNotFound;
    }
    uint16_t n = uint16_t(length);
    if (file) {
      *device = DosDeviceName(start, n);
      if (*device != kNoDevice) return kDosOk;
    }
    ListSlot* s = dirSlotKnown ? dirSlot : ListNewest(out->text, out->length);
    dirSlotKnown = false;
    ListSlot* answered;
    const ListEntry* entry;
    code = LookupComponent(out, s, start, n, &answered, &entry, nullptr, nullptr);
    if (last && listed != nullptr) *listed = entry;
    if (answered == nullptr || answeredCount == kMemoSlots) {
      epoch = ~uint64_t(0);  // the host was asked, or too deep: no memo
    } else {
      answeredSlots[answeredCount++] = uint8_t(answered - g_slots);
    }
    if (code == kDosFileNotFound) {
      if (!file) return kDosPathNotFound;
      if (use == kUseExisting) return kDosFileNotFound;
      char upper[kHostNameMax];
      for (uint16_t i = 0; i < n; ++i) upper[i] = char(DosFoldByte(uint8_t(start[i])));
      if (!AppendComponent(out, upper, n)) return kDosPathNotFound;  // created upper-cased
    } else if (code != kDosOk) {
      return code;
    }
  }
}

// --- Drives and names -----------------------------------------------------------------------

uint8_t DosGetCurrentDrive() {
  DosCheckBreak();
  return uint8_t(CurrentDriveLetter() - 'A');
}

uint16_t DosGetCurrentDirectory(uint8_t drive, char* out, uint16_t outSize) {
  DosCheckBreak();
  char letter = drive == 0 ? CurrentDriveLetter() : char('A' + drive - 1);
  if (drive > 26 || !DriveExists(letter)) return kDosInvalidDrive;
  HostPath cwd;
  uint16_t code = DriveDirectory(letter, &cwd);
  if (code != kDosOk) return code;
  if (!gDosCwd.known || gDosCwd.drive != letter || gDosCwd.cwdVersion != gCwd.version ||
      gDosCwd.rootVersion != gRootVersion) {
    // Each component is shown as its DOS name in its parent.
    HostPath parent;
    SetPath(&parent, cwd.text, cwd.rootLength, cwd.rootLength);
    uint16_t n = 0;
    uint16_t i = cwd.rootLength;
    while (i < cwd.length) {
      while (i < cwd.length && IsSeparator(cwd.text[i])) ++i;
      uint16_t start = i;
      while (i < cwd.length && !IsSeparator(cwd.text[i])) ++i;
      if (i == start) break;
      if (n + 1 + kDosNameMax >= kHostPathMax) break;
      if (n > 0) gDosCwd.text[n++] = '\\';
      n = uint16_t(n + DosNameOfHostEntry(&parent, cwd.text + start, uint16_t(i - start),
                                          gDosCwd.text + n));
      if (!AppendComponent(&parent, cwd.text + start, uint16_t(i - start))) break;
    }
    gDosCwd.text[n] = 0;
    gDosCwd.drive = letter;
    gDosCwd.cwdVersion = gCwd.version;
    gDosCwd.rootVersion = gRootVersion;
    gDosCwd.known = true;
  }
  if (outSize == 0) return kDosOk;
  size_t length = strlen(gDosCwd.text);
  if (length > size_t(outSize - 1)) length = outSize - 1u;
  memcpy(out, gDosCwd.text, length);
  out[length] = 0;
  return kDosOk;
}

uint16_t DosCanonicalPath(const char* name, char* out, uint16_t outSize) {
  DosCheckBreak();
  if (outSize == 0) return kDosOk;
  HostPath host;
  const char* p;
  bool byCwd;
  bool known = StartPath(name, &p, &byCwd, &host) == kDosOk;  // components still resolve
  uint16_t n = 0;
  auto put = [&](char c) {
    if (n + 1 < outSize) out[n++] = c;
  };
  for (const char* q = name; q < p; ++q) put(char(DosFoldByte(uint8_t(*q))));
  while (*p != 0) {
    if (IsSeparator(*p)) {
      put(*p++);
      continue;
    }
    const char* start = p;
    while (*p != 0 && !IsSeparator(*p)) ++p;
    uint16_t length = uint16_t(p - start > kHostNameMax ? kHostNameMax : p - start);
    bool dot = length == 1 && start[0] == '.';
    bool dots = length == 2 && start[0] == '.' && start[1] == '.';
    char dos[kDosNameMax];
    uint8_t dosLength = 0;
    if (known && dots) {
      PopComponent(&host);
    } else if (known && !dot) {
      ListSlot* answered;
      const ListEntry* entry;
      known = memchr(start, '/', length) == nullptr &&
              LookupComponent(&host, ListNewest(host.text, host.length), start, length,
                              &answered, &entry, dos, &dosLength) == kDosOk;
    }
    if (known && !dot && !dots) {
      for (uint8_t i = 0; i < dosLength; ++i) put(dos[i]);
    } else {
      for (const char* q = start; q < p; ++q) put(char(DosFoldByte(uint8_t(*q))));
    }
  }
  out[n] = 0;
  return kDosOk;
}

uint16_t DosHostPath(const char* name, char* out, uint16_t outSize) {
  DosCheckBreak();
  HostPath path;
  DeviceKind device;
  uint16_t code = ResolvePath(name, kUseExisting, &path, &device, nullptr);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return kDosFileNotFound;
  if (path.length >= outSize) return kDosPathNotFound;
  memcpy(out, path.text, path.length + 1u);
  return kDosOk;
}

// This host opens no files ahead of the walk, so there is nothing to switch.
void DosTestSetCold(bool) {}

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
  ++gRootVersion;
  ++g_listEpoch;  // names resolved under the old root no longer hold
}

void HostDropKept() {
  gMemo.keyLength = 0;
  gCwd.known = false;
  ++gCwd.version;
  gDosCwd.known = false;
}
