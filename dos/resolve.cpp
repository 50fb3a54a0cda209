// The resolution of DOS names into host paths, component by component, through the kept
// listings, and the services that show names: the current directory of a drive in DOS names, a
// name's canonical form and the host path of a name. The host gives the drives and where a name
// starts, the separator of its paths, the check of one exact name and the reading of a
// directory (see "Provided by the host" in dos_internal.h).
//
// A component names the entry whose DOS name it equals without regard to case, else the first
// entry, in byte order, whose host name it equals without regard to case. Only the backslash
// separates components: a forward slash is an ordinary character that no DOS name holds.
#include <cstring>

#include "dos/dos_internal.h"

WorkingDirectory g_cwd;

namespace {

// Listings that the memo of a resolved directory remembers having answered; a deeper
// directory is not memoised.
constexpr uint8_t kMemoSlots = 32;

// The host path that the directory part of the latest resolved DOS name led to (the text up
// to and including its last separator), so that the next name in the same directory, as a
// walk opens them one after another, skips the lookups. It holds only while no listing has
// been made or dropped since (the same epoch), the working directory is the same for a name
// that depends on it, and every component was answered from kept listings without asking the
// host.
struct DirectoryMemo {
  char key[kHostPathMax];     // the DOS text of the directory part, as given
  uint16_t keyLength;         // bytes of key (0: the memo holds nothing)
  uint64_t epoch;             // g_listEpoch when it was made
  uint32_t cwdVersion;        // g_cwd.version when it was made
  HostPath dir;               // the host path it resolved to
  uint8_t slotCount;          // listings that answered its components
  uint8_t slots[kMemoSlots];  // their slot numbers, in the order they answered
  int16_t dirSlot;            // newest listing of dir, or -1 when there is none
};

// The current directory of a drive in DOS names, as DosGetCurrentDirectory last made it.
struct DosCurrentDirectory {
  char text[kHostPathMax];  // without drive and leading backslash
  char drive;               // the drive letter it belongs to
  uint32_t cwdVersion;      // g_cwd.version it was made for
  uint32_t rootVersion;     // gRootVersion it was made for
  bool known;               // text holds a value
};

DirectoryMemo gMemo;
DosCurrentDirectory gDosCwd;
uint32_t gRootVersion = 0;  // raised whenever drive C's root moves

// The separator of a DOS name's components.
bool IsDosSeparator(char c) { return c == '\\'; }

// Goes up one level, never above the root of the drive (as DOS does at its root).
void PopComponent(HostPath* p) {
  if (AtRoot(p)) return;
  uint16_t i = p->length;
  while (i > 0 && p->text[i - 1] != kHostSeparator) --i;
  uint16_t cut = i > 0 ? uint16_t(i - 1) : 0;
  if (cut < p->rootLength) cut = p->rootLength;
  p->length = cut;
  p->text[cut] = 0;
}

// True when the name has no lower-case letter.
bool HasNoLowerCase(const char* name, uint16_t length) {
  for (uint16_t i = 0; i < length; ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') return false;
  }
  return true;
}

// Appends to `path` (a directory that can be entered but not listed) the host entry whose
// name is exactly `name`, or, when there is none and the name has capitals, that name in lower
// case: the walk hands names on in upper case, and a plain lower-case host name has its upper
// case as its DOS name. kDosFileNotFound when there is neither.
uint16_t UnlistedEntry(HostPath* path, const char* name, uint16_t length) {
  uint16_t code = HostExactEntry(path, name, length);
  char lower[kHostNameMax];
  if (code != kDosFileNotFound || !DosLowerSpelling(name, length, lower)) return code;
  return HostExactEntry(path, lower, length);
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
// name in upper case is asked for alone (HostExactEntry), since an entry spelt so keeps
// exactly that DOS name; otherwise the directory is read. `*answered` receives the listing
// that answered, or null when the host was asked; `*entry` the listed entry, or null when no
// listing holds it; `dosName` (12 bytes, may be null) the entry's DOS name and `*dosLength`
// its length. kDosFileNotFound when there is no such entry.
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
  }
  // The name as the host spells it, for what asks the host for it.
  char spelling[kHostNameMax];
  uint16_t hostLength;
  const char* host = CodePageHostSpelling(name, length, spelling, &hostLength);
  if (s == nullptr && host != nullptr && DosIsPlainName(name, length) &&
      HasNoLowerCase(name, length)) {
    uint16_t code = HostExactEntry(path, host, hostLength);
    if (code == kDosOk) {
      if (dosName != nullptr) {
        memcpy(dosName, name, length);
        *dosLength = uint8_t(length);
      }
      return kDosOk;
    }
    if (code == kDosPathNotFound) return kDosPathNotFound;
  }
  // Not known (or created since the listing): read the directory again.
  s = ListChoose(path->text, path->length);
  uint16_t code = HostFillSlot(s, path, nullptr, 0);
  if (code == kDosAccessDenied && length <= kHostNameMax) {
    // A directory that can be entered but not listed: the component names the entry of
    // exactly that name, if there is one.
    if (host == nullptr) return kDosFileNotFound;
    code = UnlistedEntry(path, host, hostLength);
    if (code == kDosOk && dosName != nullptr) *dosLength = DosNameAlone(host, hostLength, dosName);
    return code;
  }
  if (code != kDosOk) return kDosPathNotFound;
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
  if (byCwd && gMemo.cwdVersion != g_cwd.version) return false;
  if (memcmp(gMemo.key, name, length) != 0) return false;
  CopyPath(out, &gMemo.dir);
  for (uint8_t i = 0; i < gMemo.slotCount; ++i) g_slots[gMemo.slots[i]].lastUse = ++g_clock;
  *dirSlot = gMemo.dirSlot < 0 ? nullptr : &g_slots[gMemo.dirSlot];
  return true;
}

// Where resolving a DOS name starts: the drive is checked and skipped, and `out` receives the
// drive's current directory (relative names) or its root. `*rest` points behind the drive and,
// like `*byCwd` (the start depends on the working directory), is set even on failure.
uint16_t StartPath(const char* name, const char** rest, bool* byCwd, HostPath* out) {
  const char* p = name;
  char letter = 0;
  if (p[0] != 0 && p[1] == ':') {
    letter = char(DosFoldByte(uint8_t(p[0])));
    p += 2;
  }
  *rest = p;
  return HostStartPath(letter, !IsDosSeparator(p[0]), byCwd, out);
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
// when the directory cannot be listed or no longer holds it. A host that ignores case may
// spell the working directory in another case than its entries: a name spelt exactly so is
// taken first, else there one that differs only in case. Gives its length.
uint8_t DosNameOfHostEntry(const HostPath* dir, const char* name, uint16_t length, char* out) {
  ListSlot* s = ListNewest(dir->text, dir->length);
  int spellings = kHostIgnoresCase ? 2 : 1;
  for (int pass = 0; pass < 2; ++pass) {
    if (s == nullptr || pass == 1) {
      s = ListChoose(dir->text, dir->length);
      if (HostFillSlot(s, dir, nullptr, 0) != kDosOk) break;
    }
    for (int folded = 0; folded < spellings; ++folded) {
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

bool AppendComponent(HostPath* p, const char* name, uint16_t length) {
  bool separator = p->text[p->length - 1] != kHostSeparator;
  if (p->length + separator + length >= kHostPathMax) return false;
  if (separator) p->text[p->length++] = kHostSeparator;
  memcpy(p->text + p->length, name, length);
  p->length = uint16_t(p->length + length);
  p->text[p->length] = 0;
  return true;
}

bool ReadWorkingDirectory() {
  HostPath read;
  if (!HostWorkingDirectory(&read)) return false;
  if (!g_cwd.known || read.length != g_cwd.path.length ||
      memcmp(read.text, g_cwd.path.text, read.length) != 0) {
    CopyPath(&g_cwd.path, &read);
    ++g_cwd.version;
  }
  g_cwd.known = true;
  return true;
}

bool WorkingDirectoryKnown() {
  return (g_cwd.known && !RereadWorkingDirectory()) || ReadWorkingDirectory();
}

void NoteDriveRootMoved() {
  ++gRootVersion;
  ++g_listEpoch;  // names resolved under the old root no longer hold
}

void ForgetResolution() {
  gMemo.keyLength = 0;
  g_cwd.known = false;
  ++g_cwd.version;
  gDosCwd.known = false;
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
    if (IsDosSeparator(*q)) dirEnd = q + 1;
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
    while (IsDosSeparator(*p)) ++p;
    if (memoable && p == dirEnd) {
      memoable = false;
      dirSlot = ListNewest(out->text, out->length);
      dirSlotKnown = true;
      if (epoch == g_listEpoch) {
        memcpy(gMemo.key, name, dirLength);
        gMemo.keyLength = dirLength;
        gMemo.epoch = epoch;
        gMemo.cwdVersion = g_cwd.version;
        CopyPath(&gMemo.dir, out);
        gMemo.slotCount = answeredCount;
        memcpy(gMemo.slots, answeredSlots, answeredCount);
        gMemo.dirSlot = int16_t(dirSlot == nullptr ? -1 : dirSlot - g_slots);
      }
    }
    if (*p == 0) return kDosOk;
    const char* start = p;
    while (*p != 0 && !IsDosSeparator(*p)) ++p;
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
      char spelling[kHostNameMax];
      uint16_t hostLength;
      const char* host = CodePageHostSpelling(upper, n, spelling, &hostLength);
      if (host == nullptr || !AppendComponent(out, host, hostLength)) {
        return kDosPathNotFound;  // created upper-cased
      }
    } else if (code != kDosOk) {
      return code;
    }
  }
}

// --- Names ----------------------------------------------------------------------------------

uint16_t DosGetCurrentDirectory(uint8_t drive, char* out, uint16_t outSize) {
  DosCheckBreak();
  char letter;
  HostPath cwd;
  uint16_t code = HostDriveDirectory(drive, &letter, &cwd);
  if (code != kDosOk) return code;
  if (!gDosCwd.known || gDosCwd.drive != letter || gDosCwd.cwdVersion != g_cwd.version ||
      gDosCwd.rootVersion != gRootVersion) {
    // Each component is shown as its DOS name in its parent.
    HostPath parent;
    SetPath(&parent, cwd.text, cwd.rootLength, cwd.rootLength);
    uint16_t n = 0;
    uint16_t i = cwd.rootLength;
    while (i < cwd.length) {
      while (i < cwd.length && cwd.text[i] == kHostSeparator) ++i;
      uint16_t start = i;
      while (i < cwd.length && cwd.text[i] != kHostSeparator) ++i;
      if (i == start) break;
      if (n + 1 + kDosNameMax >= kHostPathMax) break;
      if (n > 0) gDosCwd.text[n++] = '\\';
      n = uint16_t(n + DosNameOfHostEntry(&parent, cwd.text + start, uint16_t(i - start),
                                          gDosCwd.text + n));
      if (!AppendComponent(&parent, cwd.text + start, uint16_t(i - start))) break;
    }
    gDosCwd.text[n] = 0;
    gDosCwd.drive = letter;
    gDosCwd.cwdVersion = g_cwd.version;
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
    if (IsDosSeparator(*p)) {
      put(*p++);
      continue;
    }
    const char* start = p;
    while (*p != 0 && !IsDosSeparator(*p)) ++p;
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
