// Names and paths on a POSIX host: drive C's root, the working directory, and the resolution
// of a DOS name into a host path, component by component, through the kept listings.
//
// A component names the entry whose DOS name it equals without regard to case, else the first
// entry, in byte order, whose host name it equals without regard to case. Only the backslash
// separates components: a forward slash is an ordinary character that no DOS name holds.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "dos/posix/posix_internal.h"

char g_root[kHostPathMax] = "/";
uint16_t g_rootLength = 1;

namespace {

// Listings that the memo of a resolved directory remembers having answered; a deeper
// directory is not memoised.
constexpr uint8_t kMemoSlots = 32;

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
  char key[kHostPathMax];     // the DOS text of the directory part, as given
  uint16_t keyLength;         // bytes of key (0: the memo holds nothing)
  uint64_t epoch;             // g_listEpoch when it was made
  uint32_t cwdVersion;        // gCwd.version when it was made
  HostPath dir;               // the host path it resolved to
  uint8_t slotCount;          // listings that answered its components
  uint8_t slots[kMemoSlots];  // their slot numbers, in the order they answered
  int16_t dirSlot;            // newest listing of dir, or -1 when there is none
};

// The current directory of drive C in DOS names, as DosGetCurrentDirectory last made it.
struct DosCurrentDirectory {
  char text[kHostPathMax];  // without drive and leading backslash
  uint32_t cwdVersion;      // gCwd.version it was made for
  uint32_t rootVersion;     // gRootVersion it was made for
  bool known;               // text holds a value
};

WorkingDirectory gCwd;
DirectoryMemo gMemo;
DosCurrentDirectory gDosCwd;
uint32_t gRootVersion = 0;  // raised whenever drive C's root moves

bool IsSeparator(char c) { return c == '\\'; }

void SetPath(HostPath* p, const char* text, uint16_t length) {
  memcpy(p->text, text, length);
  p->text[length] = 0;
  p->length = length;
}

// Goes up one level, never above the root of drive C (as DOS does at its root).
void PopComponent(HostPath* p) {
  if (AtRoot(p)) return;
  uint16_t i = p->length;
  while (i > 0 && p->text[i - 1] != '/') --i;
  uint16_t cut = i > 0 ? uint16_t(i - 1) : 0;
  if (cut < g_rootLength) cut = g_rootLength;
  p->length = cut;
  p->text[cut] = 0;
}

// True when the host path lies within the root of drive C.
bool InsideRoot(const char* path) {
  if (g_rootLength == 1) return path[0] == '/';
  return strncmp(path, g_root, g_rootLength) == 0 &&
         (path[g_rootLength] == 0 || path[g_rootLength] == '/');
}

// Takes the host's working directory into gCwd; raises its version when it differs from the
// one kept. False when the host cannot tell it.
bool ReadWorkingDirectory() {
  char text[kHostPathMax];
  if (getcwd(text, kHostPathMax) == nullptr) return false;
  uint16_t length = uint16_t(strlen(text));
  if (!gCwd.known || length != gCwd.path.length || memcmp(text, gCwd.path.text, length) != 0) {
    SetPath(&gCwd.path, text, length);
    ++gCwd.version;
  }
  gCwd.known = true;
  return true;
}

// The current directory of drive C as a host path: the working directory, or the root when
// the working directory lies outside it. No service of the layer changes the working
// directory, so it is read from the host once (the test build reads it at every use).
uint16_t CurrentHostDirectory(HostPath* p) {
  if ((!gCwd.known || RereadWorkingDirectory()) && !ReadWorkingDirectory()) {
    return kDosPathNotFound;
  }
  if (InsideRoot(gCwd.path.text)) {
    SetPath(p, gCwd.path.text, gCwd.path.length);
  } else {
    SetPath(p, g_root, g_rootLength);
  }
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

// Looks up one component in a host directory and appends the entry's host name to `path`
// (which holds the directory). `s` is the newest listing of that directory, or null when none
// is kept. Kept listings answer without a host call. With none, a name that is its own DOS
// name in upper case is tried with one lstat, since an entry spelt so keeps exactly that DOS
// name; otherwise the directory is read. `*answered` receives the listing that answered, or
// null when the host was asked; `*entry` the listed entry, or null when no listing holds it;
// `dosName` (12 bytes, may be null) the entry's DOS name and `*dosLength` its
// length. kDosFileNotFound when there is no such entry.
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
      const ListEntry* e = &s->entries[i];
      *entry = e;
      return TakeEntry(path, s, e, dosName, dosLength);
    }
  } else if (DosIsPlainName(name, length) && HasNoLowerCase(name, length)) {
    HostPath exact;
    SetPath(&exact, path->text, path->length);
    if (!AppendComponent(&exact, name, length)) return kDosPathNotFound;
    CountHost(kHostNameCheck);
    struct stat st;
    if (lstat(HostRelative(&exact), &st) == 0) {
      SetPath(path, exact.text, exact.length);
      if (dosName != nullptr) {
        memcpy(dosName, name, length);
        *dosLength = uint8_t(length);
      }
      return kDosOk;
    }
    if (errno == ENOTDIR) return kDosPathNotFound;
  }
  // Not known (or created since the listing): read the directory again.
  s = ListChoose(path->text, path->length);
  if (FillSlot(s, path, nullptr, 0) != kDosOk) return kDosPathNotFound;
  int64_t i = ListFind(s, name, length);
  if (i < 0) return kDosFileNotFound;
  *entry = &s->entries[i];
  return TakeEntry(path, s, *entry, dosName, dosLength);
}

// Takes the memo of the directory part `name` (`length` bytes) when it still holds: copies its
// host path into `out`, marks its listings used as the lookups would have, and gives the newest
// listing of that directory in `*dirSlot`. False when it does not hold.
bool TakeMemo(const char* name, uint16_t length, bool relative, HostPath* out,
              ListSlot** dirSlot) {
  if (gMemo.keyLength != length || gMemo.epoch != g_listEpoch) return false;
  if (relative && gMemo.cwdVersion != gCwd.version) return false;
  if (memcmp(gMemo.key, name, length) != 0) return false;
  SetPath(out, gMemo.dir.text, gMemo.dir.length);
  for (uint8_t i = 0; i < gMemo.slotCount; ++i) g_slots[gMemo.slots[i]].lastUse = ++g_clock;
  *dirSlot = gMemo.dirSlot < 0 ? nullptr : &g_slots[gMemo.dirSlot];
  return true;
}

// Where resolving a DOS name starts: the drive is checked and skipped, and `out` receives the
// current directory (relative names) or the root. `*rest` points behind the drive.
uint16_t StartPath(const char* name, const char** rest, bool* relative, HostPath* out) {
  const char* p = name;
  if (p[0] != 0 && p[1] == ':') p += 2;
  *rest = p;
  *relative = !IsSeparator(p[0]);
  if (p != name && DosFoldByte(uint8_t(name[0])) != 'C') return kDosInvalidDrive;
  if (*relative) return CurrentHostDirectory(out);
  SetPath(out, g_root, g_rootLength);
  return kDosOk;
}

// The DOS name of the host entry `name` in the host directory `dir`, or the name it has alone
// when the directory cannot be listed or no longer holds it. Gives its length.
uint8_t DosNameOfHostEntry(const HostPath* dir, const char* name, uint16_t length, char* out) {
  ListSlot* s = ListNewest(dir->text, dir->length);
  for (int pass = 0; pass < 2; ++pass) {
    if (s == nullptr || pass == 1) {
      s = ListChoose(dir->text, dir->length);
      if (FillSlot(s, dir, nullptr, 0) != kDosOk) break;
    }
    for (uint32_t i = s->firstSorted; i < s->count; ++i) {
      const ListEntry* e = &s->entries[i];
      if (e->nameLength == length && memcmp(ListHostName(s, e), name, length) == 0) {
        memcpy(out, e->dos, e->dosLength);
        return e->dosLength;
      }
    }
  }
  return DosNameAlone(name, length, out);
}

}  // namespace

bool AtRoot(const HostPath* p) { return p->length <= g_rootLength; }

const char* HostRelative(const HostPath* p) {
  // The test build changes the working directory behind the layer's back: read it afresh.
  if (RereadWorkingDirectory() && !ReadWorkingDirectory()) return p->text;
  const HostPath& cwd = gCwd.path;
  if (!gCwd.known || cwd.length <= 1 || p->length < cwd.length ||
      memcmp(p->text, cwd.text, cwd.length) != 0) {
    return p->text;
  }
  if (p->length == cwd.length) return ".";
  return p->text[cwd.length] == '/' ? p->text + cwd.length + 1 : p->text;
}

bool AppendComponent(HostPath* p, const char* name, uint16_t length) {
  bool slash = p->text[p->length - 1] != '/';
  if (p->length + slash + length >= kHostPathMax) return false;
  if (slash) p->text[p->length++] = '/';
  memcpy(p->text + p->length, name, length);
  p->length = uint16_t(p->length + length);
  p->text[p->length] = 0;
  return true;
}

uint16_t ResolvePath(const char* name, PathUse use, HostPath* out, DeviceKind* device,
                     const ListEntry** listed) {
  *device = kNoDevice;
  if (listed != nullptr) *listed = nullptr;
  const char* p;
  bool relative;
  uint16_t code = StartPath(name, &p, &relative, out);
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
  if (memoable && TakeMemo(name, dirLength, relative, out, &dirSlot)) {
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
        SetPath(&gMemo.dir, out->text, out->length);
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
  return kDosDriveC;
}

uint16_t DosGetCurrentDirectory(uint8_t drive, char* out, uint16_t outSize) {
  DosCheckBreak();
  if (drive != 0 && drive != kDosDriveC + 1) return kDosInvalidDrive;
  HostPath cwd;
  uint16_t code = CurrentHostDirectory(&cwd);
  if (code != kDosOk) return code;
  if (!gDosCwd.known || gDosCwd.cwdVersion != gCwd.version ||
      gDosCwd.rootVersion != gRootVersion) {
    // Each component is shown as its DOS name in its parent.
    HostPath parent;
    SetPath(&parent, g_root, g_rootLength);
    uint16_t n = 0;
    uint16_t i = g_rootLength;
    while (i < cwd.length) {
      while (i < cwd.length && cwd.text[i] == '/') ++i;
      uint16_t start = i;
      while (i < cwd.length && cwd.text[i] != '/') ++i;
      if (i == start) break;
      if (n + 1 + kDosNameMax >= kHostPathMax) break;
      if (n > 0) gDosCwd.text[n++] = '\\';
      n = uint16_t(n + DosNameOfHostEntry(&parent, cwd.text + start, uint16_t(i - start),
                                          gDosCwd.text + n));
      if (!AppendComponent(&parent, cwd.text + start, uint16_t(i - start))) break;
    }
    gDosCwd.text[n] = 0;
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
  bool relative;
  bool known = StartPath(name, &p, &relative, &host) == kDosOk;  // components still resolve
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
  ++gRootVersion;
  ++g_listEpoch;  // names resolved under the old root no longer hold
}

void HostDropKept() {
  DropReadAhead(nullptr);
  gMemo.keyLength = 0;
  gCwd.known = false;
  ++gCwd.version;
  gDosCwd.known = false;
}
