// Directory listings on a POSIX host: reading a directory's records and describing the entries
// a search can deliver (attributes, size, stamp).
//
// Nothing here follows a symbolic link to a directory in a listing, and nothing blocks on a
// FIFO or device that a walk meets.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "dos/posix/posix_internal.h"

namespace {

alignas(8) uint8_t gDirBuffer[kDirRecordsRoom];  // records of the directory being read

// A device or inode number folded to the 32 bits that a listed entry keeps of it.
uint32_t FoldIdentity(uint64_t v) { return uint32_t(v ^ (v >> 32)); }

// True when a symbolic link of that owner may be followed wherever a walk meets it: the user
// running the program owns it, or root does. This is the rule the kernel applies to links in
// world-writable sticky directories, applied in every directory: a link that another user put
// in a tree the program walks never makes it describe or read what that user may not.
bool TrustedLink(uid_t owner) { return owner == 0 || owner == geteuid(); }

// Attributes, size and stamp of the host entry `name` from its lstat data. A link's target is
// stat'ed as `linkPath` relative to `dirFd`, where the link may be followed: when it is a
// trusted one (TrustedLink), or `followAny` (the user named it). Any other link is described
// by itself, as a plain file that cannot be opened, and so is a link found where the listing
// showed a regular file (`replaced`): it was put there since. `dirPath` is the host path of
// its directory, needed only to recognise the root of a pseudo file system.
void DescribeEntry(int dirFd, const char* linkPath, const char* name, const struct stat* linkStat,
                   dev_t dirDevice, const char* dirPath, bool followAny, ListEntry* e,
                   bool replaced = false) {
  struct stat st = *linkStat;
  uint8_t attr = name[0] == '.' ? kDosAttrHidden : 0;
  bool writable = true;
  e->flags &= uint8_t(~(kEntryLinkUntrusted | kEntryLinkRefused));
  bool trusted = !S_ISLNK(st.st_mode) || (!replaced && TrustedLink(st.st_uid));
  if (!trusted) e->flags |= kEntryLinkUntrusted;
  if (!trusted && (!followAny || replaced)) {
    attr |= kDosAttrArchive;  // the link itself, its own size and time
    writable = (st.st_mode & S_IWUSR) != 0;
    e->flags |= kEntryLinkRefused;
  } else if (S_ISLNK(st.st_mode)) {
    struct stat target;
    if (fstatat(dirFd, linkPath, &target, 0) != 0) {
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
        full.length = uint16_t(strlen(dirPath));
        memcpy(full.text, dirPath, full.length + 1u);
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
  e->size = 0;
  if ((S_ISREG(st.st_mode) || (e->flags & kEntryLinkRefused)) && !(attr & kDosAttrDirectory)) {
    e->size = st.st_size > 0xFFFFFFFFll ? 0xFFFFFFFFu : uint32_t(st.st_size);
  }
  PackHostTime(st.st_mtime, &e->date, &e->time);
  e->flags = uint8_t((e->flags | kEntryDescribed) & ~(kEntryDeferred | kEntryIdentified));
  // What the entry itself is, a link not followed: a directory or file that a link or
  // another entry replaces since is told from it when it is opened.
  e->hostType = S_ISLNK(linkStat->st_mode)   ? kTypeLink
                : S_ISDIR(linkStat->st_mode) ? kTypeDirectory
                : S_ISREG(linkStat->st_mode) ? kTypeRegular
                                             : kTypeSpecial;
  if (e->hostType != kTypeLink) {
    e->flags |= kEntryIdentified;
    e->hostDevice = FoldIdentity(uint64_t(linkStat->st_dev));
    e->hostInode = FoldIdentity(uint64_t(linkStat->st_ino));
  }
}

// True when the entry type that the directory's records give already shows that a search with
// this selection skips the entry, so that it needs no stat: a hidden name, a directory or a
// special file outside the selection. Links and unknown types need the stat.
bool SkippedByType(const char* name, HostType type, uint8_t selection) {
  if (name[0] == '.' && !(selection & kDosAttrHidden)) return true;
  if (type == kTypeDirectory) return !(selection & kDosAttrDirectory);
  if (type == kTypeSpecial) return !(selection & kDosAttrSystem);
  return false;
}

HostType TypeOfRecord(unsigned char type) {
  switch (type) {
    case DT_DIR: return kTypeDirectory;
    case DT_REG: return kTypeRegular;
    case DT_LNK: return kTypeLink;
    case DT_FIFO:
    case DT_SOCK:
    case DT_CHR:
    case DT_BLK: return kTypeSpecial;
    default: return kTypeUnknown;
  }
}

// Adds "." and ".." to a search listing, described from the directory's own stat and its
// parent's.
bool AddDotEntries(ListSlot* s, int dfd, const struct stat* dirStat) {
  struct stat up;
  if (fstatat(dfd, "..", &up, 0) != 0) up = *dirStat;
  if (!ListAdd(s, ".", 1, kTypeDirectory) || !ListAdd(s, "..", 2, kTypeDirectory)) return false;
  for (uint8_t i = 0; i < 2; ++i) {
    ListEntry* e = &s->entries[i];
    e->attr = kDosAttrDirectory;
    e->flags |= kEntryDescribed;
    PackHostTime(i == 0 ? dirStat->st_mtime : up.st_mtime, &e->date, &e->time);
  }
  return true;
}

}  // namespace

void PackHostTime(time_t t, uint16_t* date, uint16_t* time) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    DosPackTime(t < 0 ? 0 : 9999, 1, 1, 0, 0, 0, date, time);
    return;
  }
  DosPackTime(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
              date, time);
}

namespace {

// What the host side knows of each slot's listing, to tell whether a search may use it again.
struct ListingStamp {
  bool reusable;      // a search listing of a directory that no service of ours changed since
  dev_t device;       // the directory's device and inode when it was read
  ino_t inode;
  struct timespec modified;  // its modification time then
  struct timespec began;     // the clock when its reading began
  bool hasFd;                // the directory's descriptor is kept in fd
  int fd;
  bool entered;              // device and inode are those of the directory the listing read
  bool typed;                // the search under way names one entry, in a directory that no
                             // walk came to: links of any owner are followed (TrustedLink)
};

ListingStamp gStamps[kListSlots];

// True when the mask names one entry: it holds no wildcard.
bool NamesOne(const DosMask* mask) {
  for (uint8_t c : mask->name) {
    if (c == '?' || c == '*') return false;
  }
  for (uint8_t c : mask->ext) {
    if (c == '?' || c == '*') return false;
  }
  return true;
}

// Sets whether the slot's search names what it looks for (see ListingStamp::typed); links
// described under the other rule are described again when the search comes to them.
void NoteTyped(ListSlot* s, const DosMask* mask, bool typed) {
  ListingStamp& stamp = gStamps[s - g_slots];
  if (stamp.typed != typed) {
    for (uint32_t i = s->firstSorted; i < s->count; ++i) {
      ListEntry* e = &s->entries[i];
      if ((e->flags & kEntryLinkUntrusted) && DosMatchMask(mask, e->dos, e->dosLength)) {
        e->flags &= uint8_t(~kEntryDescribed);
      }
    }
  }
  stamp.typed = typed;
}

bool SameTime(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Lets go of the slot's kept descriptor: it is closed once no worker opens relative to it.
void LetGoDescriptor(ListingStamp& stamp) {
  if (!stamp.hasFd) return;
  stamp.hasFd = false;
  GiveBack(kBorrowDirectory);
  Borrow(kBorrowOther);  // counted until it is closed
  PoolRetireDirectory(stamp.fd);
}

// Keeps the directory's descriptor `fd` with the slot's listing where the layer may borrow one
// more, making room by letting go of that of the idle listing used longest ago; else closes it.
void KeepDescriptor(ListSlot* s, int fd) {
  ListingStamp& stamp = gStamps[s - g_slots];
  if (!MayBorrow(kBorrowDirectory)) {
    ListSlot* oldest = nullptr;
    for (ListSlot& other : g_slots) {
      const ListingStamp& o = gStamps[&other - g_slots];
      if (&other == s || !o.hasFd) continue;
      if (oldest == nullptr || (oldest->searching && !other.searching) ||
          (oldest->searching == other.searching && other.lastUse < oldest->lastUse)) {
        oldest = &other;
      }
    }
    if (oldest != nullptr) LetGoDescriptor(gStamps[oldest - g_slots]);
  }
  if (!MayBorrow(kBorrowDirectory)) {
    close(fd);
    return;
  }
  Borrow(kBorrowDirectory);
  stamp.hasFd = true;
  stamp.fd = fd;
}

// True when the slot already holds a search listing of `dir` that is still what the host
// directory holds, so that a new search can use it with the stats it has.
bool StillCurrent(const ListSlot* s, const HostPath* dir) {
  const ListingStamp& stamp = gStamps[s - g_slots];
  if (!s->valid || !s->hasStats || !stamp.reusable || s->dirLength != dir->length ||
      memcmp(s->dir, dir->text, dir->length) != 0) {
    return false;
  }
  if (stamp.modified.tv_sec > stamp.began.tv_sec - kSettledSeconds) return false;
  struct stat st;
  if (stat(HostRelative(dir), &st) != 0) return false;
  return st.st_dev == stamp.device && st.st_ino == stamp.inode &&
         SameTime(st.st_mtim, stamp.modified);
}

// Describes every entry of the listing that a search with this mask and selection can deliver
// and that no earlier search of the listing described, with one stat each relative to the
// directory. Regular files (by the directory's records) are only marked, to be described when
// a search comes to them: those that the program opens are then described by the open that
// prepares them (window.cpp). `dfd` is the directory's descriptor, or -1 to open it when it
// is needed.
void DescribeMatches(ListSlot* s, int dfd, dev_t dirDevice, const HostPath* dir,
                     const DosMask* mask, uint8_t selection) {
  bool opened = false;
  if (dfd < 0) dfd = SlotDescriptor(s);
  for (uint32_t i = s->firstSorted; i < s->count; ++i) {
    ListEntry* e = &s->entries[i];
    const char* name = ListHostName(s, e);
    if ((e->flags & kEntryDescribed) || (e->flags & kEntryDeferred) ||
        !DosMatchMask(mask, e->dos, e->dosLength) ||
        SkippedByType(name, HostType(e->hostType), selection)) {
      continue;
    }
    if (e->hostType == kTypeRegular) {
      e->flags |= kEntryDeferred;
      e->attr = name[0] == '.' ? kDosAttrHidden : 0;
      continue;
    }
    if (dfd < 0) {
      uint16_t code;
      dfd = SlotDirectoryFor(s, &opened, &code);
      if (dfd < 0 && code == kDosOk) {
        dfd = HostOpen(HostRelative(dir), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC, 0);
        code = ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
        opened = dfd >= 0;
      }
      if (dfd < 0) {
        // The entries stay undescribed: the search leaves them out and says so at its end.
        s->endCode = code;
        return;
      }
    }
    struct stat st;
    CountHost(kHostNameStat);
    if (fstatat(dfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // An entry gone since is no loss; one that cannot be described (a read fault, a
      // directory without search permission) is left out, and the search says so at its end
      // instead of passing for complete.
      if (errno != ENOENT) s->endCode = ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
      e->flags &= uint8_t(~kEntryDeferred);
      continue;
    }
    DescribeEntry(dfd, name, name, &st, dirDevice, dir->text, gStamps[s - g_slots].typed, e);
  }
  if (opened) close(dfd);
}

}  // namespace

void SlotDirectory(const ListSlot* s, HostPath* dir) {
  dir->length = s->dirLength;
  memcpy(dir->text, s->dir, s->dirLength + 1u);
}

void DescribeFromStat(ListSlot* s, ListEntry* e, const struct stat* st) {
  DescribeEntry(AT_FDCWD, "", ListHostName(s, e), st, gStamps[s - g_slots].device, s->dir, false,
                e);
}

void DescribeByStat(ListSlot* s, uint32_t index) {
  ListEntry* e = &s->entries[index];
  const char* name = ListHostName(s, e);
  e->flags &= uint8_t(~kEntryDeferred);
  // Relative to the listed directory itself, never by a path a link may have been put on.
  bool entered;
  uint16_t code;
  int at = SlotDirectoryFor(s, &entered, &code);
  const char* relative = name;
  HostPath path;
  if (at < 0 && code == kDosOk) {
    SlotDirectory(s, &path);
    if (!AppendComponent(&path, name, e->nameLength)) return;
    at = AT_FDCWD;
    relative = HostRelative(&path);
  } else if (at < 0) {
    s->endCode = code;
    return;
  }
  struct stat st;
  CountHost(kHostNameStat);
  if (fstatat(at, relative, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno != ENOENT) s->endCode = ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
  } else {
    DescribeEntry(at, relative, name, &st, gStamps[s - g_slots].device, s->dir,
                  gStamps[s - g_slots].typed, e,
                  e->hostType == kTypeRegular && S_ISLNK(st.st_mode));
  }
  if (entered) close(at);
}

int SlotDescriptor(const ListSlot* s) {
  const ListingStamp& stamp = gStamps[s - g_slots];
  return s->valid && stamp.hasFd ? stamp.fd : -1;
}

int SlotDirectoryFor(const ListSlot* s, bool* entered, uint16_t* code) {
  *entered = false;
  int kept = SlotDescriptor(s);
  if (kept >= 0) return kept;
  const ListingStamp& stamp = gStamps[s - g_slots];
  if (!stamp.entered) {
    *code = kDosOk;  // a directory that could not be read: its entries go by their paths
    return -1;
  }
  HostPath dir;
  SlotDirectory(s, &dir);
  dir.rootLength = g_rootLength;
  struct stat st;
  int fd = EnterDirectory(&dir, &st, code);
  if (fd < 0) return -1;
  if (st.st_dev != stamp.device || st.st_ino != stamp.inode) {
    close(fd);
    *code = kDosAccessDenied;
    return -1;
  }
  *entered = true;
  return fd;
}

bool SameIdentity(const ListEntry* e, const struct stat* st) {
  return !(e->flags & kEntryIdentified) || (e->hostDevice == FoldIdentity(uint64_t(st->st_dev)) &&
                                            e->hostInode == FoldIdentity(uint64_t(st->st_ino)));
}

void CloseSlotDescriptors() {
  for (ListingStamp& stamp : gStamps) LetGoDescriptor(stamp);
}

void ForgetListingStamps() {
  for (ListingStamp& stamp : gStamps) stamp.reusable = false;
}

// With a mask, every entry that the search can deliver gets its attributes, size and stamp
// from one stat relative to the directory. An entry whose stat fails (other than one gone
// since) is left out of the search, which then ends with the fault's code. A directory that
// cannot be opened, stat'ed or read to its end fails with its code. A search listing
// already kept for the directory is used again, without reading its records, while the
// directory has not changed since: the walk's two passes over a directory then read it once
// and stat each entry at most once.
uint16_t HostFillSlot(ListSlot* s, const HostPath* dir, const DosMask* mask, uint8_t selection) {
  // Read before any descriptor is held here, since its open may give back borrowed ones.
  ReadMountTable();
  bool withStats = mask != nullptr;
  ListingStamp& stamp = gStamps[s - g_slots];
  bool typed = withStats && NamesOne(mask) && !WalkedInto(dir);
  if (withStats && StillCurrent(s, dir)) {
    // The walk's two passes over one directory: the second reads no records and stats only
    // what the first left undescribed.
    NoteTyped(s, mask, typed);
    s->endCode = kDosNoMoreFiles;
    DescribeMatches(s, -1, stamp.device, dir, mask, selection);
    ListPublish(s, dir->text, dir->length, true);
    return kDosOk;
  }
  stamp.reusable = false;
  stamp.entered = false;
  stamp.typed = typed;
  CountHost(kHostReadDirectory);
  struct timespec began;
  clock_gettime(CLOCK_REALTIME, &began);
  // The records are read with getdents64 into a buffer of our own: opendir would stat the
  // directory once more, besides the one fstat here that "." and DescribeEntry use. The
  // directory is entered before the slot is emptied, since its parent's listing, which the
  // entering asks, may be the one this slot holds.
  struct stat dirStat;
  uint16_t code;
  int dfd = EnterDirectory(dir, &dirStat, &code);
  ListBegin(s);
  LetGoDescriptor(stamp);
  if (dfd < 0) return code;
  code = kDosOk;
  if (withStats && !AtRoot(dir) && !AddDotEntries(s, dfd, &dirStat)) code = kDosNotEnoughMemory;
  // The records that the I/O workers read ahead, where they did, are taken in place of a read.
  const uint8_t* records = gDirBuffer;
  uint32_t aheadBytes;
  bool ahead = TakeListedAhead(dir, &dirStat, gDirBuffer, &aheadBytes, &began);
  ssize_t held = ahead ? ssize_t(aheadBytes) : 0;  // bytes of `records` that the last read filled
  ssize_t next = 0;  // offset of the next record in it
  while (code == kDosOk) {
    if (next >= held && ahead) break;
    if (next >= held) {
      do {
        held = getdents64(dfd, gDirBuffer, sizeof gDirBuffer);
      } while (held < 0 && errno == EINTR);
      next = 0;
      // A failed read leaves the listing incomplete: it fails, rather than pass for all.
      if (held < 0) code = ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
      if (held <= 0) break;
    }
    const struct dirent64* ent = reinterpret_cast<const struct dirent64*>(records + next);
    next += ent->d_reclen;
    const char* name = ent->d_name;
    if (strcmp(name, ".") == 0 || strcmp(name, "..") == 0) continue;
    if (s->count >= kMaxListEntries) break;
    uint16_t length = uint16_t(strnlen(name, kHostNameMax));
    if (!ListAdd(s, name, length, TypeOfRecord(ent->d_type))) code = kDosNotEnoughMemory;
  }
  if (code == kDosOk && !ListName(s)) code = kDosNotEnoughMemory;
  if (code == kDosOk && withStats) {
    stamp.device = dirStat.st_dev;
    DescribeMatches(s, dfd, dirStat.st_dev, dir, mask, selection);
  }
  if (code != kDosOk) {
    close(dfd);
    return code;
  }
  // The descriptor stays with the listing where the layer may borrow it: the slot's files,
  // and the directories below it, are opened relative to it.
  KeepDescriptor(s, dfd);
  ListPublish(s, dir->text, dir->length, withStats);
  stamp.reusable = withStats;
  stamp.entered = true;
  stamp.device = dirStat.st_dev;
  stamp.inode = dirStat.st_ino;
  stamp.modified = dirStat.st_mtim;
  stamp.began = began;
  WindowListed(s, dirStat.st_dev, dirStat.st_ino);
  return kDosOk;
}

// The directory cannot be read, so its one entry is stat'ed by its path; the listing keeps no
// descriptor, and the entry's file is opened by its path.
uint16_t HostFillOne(ListSlot* s, const HostPath* dir, const char* name, uint16_t length) {
  ReadMountTable();
  ListingStamp& stamp = gStamps[s - g_slots];
  stamp.reusable = false;
  stamp.entered = false;
  ListBegin(s);
  LetGoDescriptor(stamp);
  HostPath path;
  CopyPath(&path, dir);
  if (!AppendComponent(&path, name, length)) return kDosFileNotFound;
  struct stat st;
  CountHost(kHostNameStat);
  const char* relative = HostRelative(&path);
  if (fstatat(AT_FDCWD, relative, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT || errno == ENOTDIR ? kDosFileNotFound
                                                : ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
  }
  HostType type = S_ISLNK(st.st_mode) ? kTypeLink : S_ISDIR(st.st_mode) ? kTypeDirectory
                  : S_ISREG(st.st_mode) ? kTypeRegular : kTypeSpecial;
  if (!ListAdd(s, name, length, type) || !ListName(s)) return kDosNotEnoughMemory;
  stamp.device = st.st_dev;
  DescribeEntry(AT_FDCWD, relative, name, &st, st.st_dev, dir->text, !WalkedInto(dir),
                &s->entries[0]);
  ListPublish(s, dir->text, dir->length, true);
  WindowListed(s, 0, 0);
  return kDosOk;
}
