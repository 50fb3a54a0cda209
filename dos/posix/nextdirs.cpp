// The directories a walk enters next, listed ahead by the I/O workers, and the files it will
// open there prepared before the program lists them.
//
// A walk searches a directory's files once its subdirectories are walked; in a directory
// without subdirectories that follows at once. So while the program reads the last files of
// such a directory, the next files it opens are those of the next subdirectories of the same
// parent that the parent's search delivers, as long as they have no subdirectories themselves.
// Their listings are not made yet, and only the program makes them. Here the workers open each
// of those directories without following a link, relative to the parent's own descriptor, and
// read its records; from them the main thread queues the files whose names, as DOS names, the
// same search of the files will deliver, each a job as readahead.cpp makes one. When the
// program's own listing of the directory comes, and it is the same directory (device and
// inode), its search takes those jobs for its files by their host names; the rest of its files
// go as any listing's do. Nothing here decides what a search delivers: a file that was not
// prepared is opened by the program's own calls, a file prepared but not delivered is closed
// unread, and a file put in the place of the one prepared is refused by the identity check at
// the take, as for every job.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

constexpr uint8_t kNextDirs = 8;       // directories listed ahead at a time
constexpr uint8_t kNextFiles = kWindowReach;  // files prepared in one of them at most
constexpr uint16_t kNamesRoom = 8192;  // bytes of those files' names

enum NextState : uint8_t {
  kUnused,
  kListing,   // the workers list it
  kListed,    // its records are here
  kPrepared,  // its files are queued
  kStop,      // no files queued: it has subdirectories (the walk goes down there first), has
              // too few files for the workers, or could not be listed
};

struct NextFile {
  int16_t job;  // -1 once taken or given up
  uint16_t nameOffset;
  uint8_t nameLength;
};

struct NextDir {
  uint8_t state;
  int16_t listJob;  // while kListing
  int dirFd;        // while kListed: the directory's descriptor, or -1
  uint16_t parentSlot;
  uint32_t parentGeneration;
  uint32_t parentIndex;  // the directory's entry in its parent's listing
  dev_t device;          // the directory, as the workers opened it
  ino_t inode;
  nlink_t nlink;
  uint8_t checked;       // 0: not yet compared with the program's listing; 1 the same; 2 not
  bool taken;            // a search of the program's listing took a file
  char path[kHostPathMax];
  uint16_t pathLength;
  uint8_t fileCount;
  uint8_t live;  // files whose jobs nobody has taken
  NextFile files[kNextFiles];
  uint16_t namesUsed;
  char names[kNamesRoom];
  // The directory's records as the workers read them, for the program's listing of it.
  bool whole;                // all of them, from the directory listed
  bool recordsTaken;         // the program's listing has used them
  uint32_t recordBytes;
  struct timespec began;     // the clock before the directory was opened
  struct timespec modified;  // its modification time then
  alignas(8) uint8_t records[kDirRecordsRoom];
};

// The records, mapped once the workers run, since only they list ahead; none before.
NextDir* gNext = nullptr;
uint8_t gUsed = 0;  // records not kUnused

// The records as a range for loops; empty while they are not mapped.
struct Records {
  NextDir* begin() const { return gNext; }
  NextDir* end() const { return gNext == nullptr ? nullptr : gNext + kNextDirs; }
};
constexpr Records kRecords{};

// Where each listing's search for subdirectories is: the generation and the index of the
// directory it delivered last.
struct DirSearchAt {
  uint32_t generation;
  uint32_t index;
};
DirSearchAt gDirAt[kListSlots];

// The parent of the slot's directory, for the listing noted (found once per listing).
struct ParentOf {
  uint16_t slot;
  uint32_t generation;
  bool found;
  uint16_t parentSlot;
  uint32_t parentGeneration;
};
ParentOf gParent = {0xFFFF, 0, false, 0, 0};

// The directories of the parent's listing that the walk enters after the one at `at`.
struct Upcoming {
  uint16_t slot;
  uint32_t generation;
  uint32_t at;
  uint8_t count;
  uint32_t index[kNextDirs];
};
Upcoming gUpcoming = {0xFFFF, 0, 0, 0, {}};

void Drop(NextDir* r) {
  for (uint8_t k = 0; k < r->fileCount; ++k) {
    if (r->files[k].job >= 0) PoolCancel(r->files[k].job);
  }
  if (r->state == kListing) {
    // Its worker writes into the record: it is waited for, never left to go on.
    int fd;
    const struct stat* st;
    uint32_t bytes;
    struct timespec began;
    (void)PoolListing(r->listJob, &fd, &st, &bytes, &began);
    PoolFree(r->listJob);
    if (fd >= 0) close(fd);
  } else if (r->state == kListed && r->dirFd >= 0) {
    close(r->dirFd);
    GiveBack(kBorrowOther);
  }
  r->state = kUnused;
  --gUsed;
}

bool Stale(const NextDir* r) {
  const ListSlot& p = g_slots[r->parentSlot];
  return !p.valid || p.generation != r->parentGeneration;
}

// A free record for a directory of the parent's listing; one of another directory's is given
// up for it, since the walk has left that directory.
NextDir* FreeRecord(uint16_t parentSlot) {
  NextDir* other = nullptr;
  for (NextDir& r : kRecords) {
    if (r.state == kUnused) return &r;
    if (r.parentSlot != parentSlot) other = &r;
  }
  if (other != nullptr) Drop(other);
  return other;
}

NextDir* RecordOf(uint16_t parentSlot, uint32_t generation, uint32_t index) {
  for (NextDir& r : kRecords) {
    if (r.state != kUnused && r.parentSlot == parentSlot && r.parentGeneration == generation &&
        r.parentIndex == index) {
      return &r;
    }
  }
  return nullptr;
}

// True when the walk will enter the parent's entry: a directory, not a link, whose name and
// attributes the walk's search for subdirectories takes. (Only a guess: a wrong one costs a
// listing that nobody takes.)
bool WillEnter(const ListSlot* p, const ListEntry* e) {
  if (e->hostType != kTypeDirectory) return false;
  const char* name = ListHostName(p, e);
  if (name[0] == '.') return false;
  if ((e->flags & kEntryDescribed) &&
      (!(e->attr & kDosAttrDirectory) || (e->attr & (kDosAttrHidden | kDosAttrSystem)))) {
    return false;
  }
  return true;
}

// Finds the listing of the slot's parent directory and checks that its search for
// subdirectories stands at the slot's directory.
bool FindParent(const ListSlot* s) {
  uint16_t slot = uint16_t(s - g_slots);
  if (gParent.slot != slot || gParent.generation != s->generation) {
    gParent = {slot, s->generation, false, 0, 0};
    uint16_t cut = s->dirLength;
    while (cut > 0 && s->dir[cut - 1] == '/') --cut;
    while (cut > 0 && s->dir[cut - 1] != '/') --cut;
    uint16_t nameStart = cut;
    if (cut > 1) --cut;  // the parent without its final slash, but "/" itself
    if (cut == 0 || nameStart >= s->dirLength) return false;
    ListSlot* p = ListNewest(s->dir, cut);
    if (p == nullptr || p == s) return false;
    const DirSearchAt& at = gDirAt[p - g_slots];
    if (at.generation != p->generation || at.index >= p->count) return false;
    const ListEntry* e = &p->entries[at.index];
    uint16_t nameLength = uint16_t(s->dirLength - nameStart);
    if (e->nameLength != nameLength ||
        memcmp(ListHostName(p, e), s->dir + nameStart, nameLength) != 0) {
      return false;
    }
    gParent.found = true;
    gParent.parentSlot = uint16_t(p - g_slots);
    gParent.parentGeneration = p->generation;
  }
  return gParent.found;
}

// True when the search with this mask and selection is likely to deliver the directory
// record's file: a regular file whose DOS name, as its name alone gives it, the mask matches.
bool WillDeliver(const struct dirent64* ent, const DosMask* mask, uint8_t selection) {
  if (ent->d_type != DT_REG) return false;
  const char* name = ent->d_name;
  if (name[0] == '.' && !(selection & kDosAttrHidden)) return false;
  char dos[kDosNameMax];
  uint8_t dosLength = DosNameAlone(name, uint16_t(strnlen(name, kHostNameMax)), dos);
  return DosMatchMask(mask, dos, dosLength);
}

// Takes what the listing job of the directory found, which is done.
void Collect(NextDir* r) {
  const struct stat* st;
  bool whole = PoolListing(r->listJob, &r->dirFd, &st, &r->recordBytes, &r->began);
  PoolFree(r->listJob);
  const ListSlot& p = g_slots[r->parentSlot];
  // The parent's entry, where the listing still holds it: the directory opened must be it.
  bool same = st != nullptr && !Stale(r) && r->parentIndex < p.count &&
              SameIdentity(&p.entries[r->parentIndex], st);
  r->whole = same && whole;
  // The directory's descriptor is the layer's now, counted as the job was.
  if (r->dirFd >= 0) Borrow(kBorrowOther);
  if (same) {
    r->device = st->st_dev;
    r->inode = st->st_ino;
    r->modified = st->st_mtim;
    r->nlink = st->st_nlink;
  } else if (r->dirFd >= 0) {
    close(r->dirFd);
    GiveBack(kBorrowOther);
    r->dirFd = -1;
  }
  r->state = kListed;
}

// Queues the directory's files that the search with this mask and selection will deliver, at
// most `*budget` of them, where it has no subdirectories.
void Expand(NextDir* r, const DosMask* mask, uint8_t selection, uint16_t* budget) {
  int fd = r->dirFd;
  r->dirFd = -1;
  const uint8_t* records = r->records;
  uint32_t bytes = r->recordBytes;
  bool whole = r->whole;
  bool same = fd >= 0;
  // Where the host counts a directory's subdirectories in its links (two: none), a directory
  // too large for the buffer is known to have none; else its records must all show so.
  bool counted = same && r->nlink == 2;
  bool leaf = same && (whole || counted);
  for (uint32_t at = 0; leaf && !counted && at < bytes;) {
    const struct dirent64* ent = reinterpret_cast<const struct dirent64*>(records + at);
    at += ent->d_reclen;
    unsigned char type = ent->d_type;
    // A subdirectory, or what may be one, is walked before the directory's files.
    if (type == DT_DIR) {
      leaf = strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0;
    } else if (type == DT_UNKNOWN || type == DT_LNK) {
      leaf = false;
    }
  }
  // As for a listing: the workers take the files of a directory with enough of them, which pays
  // for the program's thread waiting on a worker now and then. They are counted until there
  // are enough.
  uint32_t files = 0;
  for (uint32_t at = 0; leaf && !PoolWantedFor(files) && at < bytes;) {
    const struct dirent64* ent = reinterpret_cast<const struct dirent64*>(records + at);
    at += ent->d_reclen;
    files += WillDeliver(ent, mask, selection);
  }
  if (!whole && counted) files = kNextFiles;  // more than the buffer holds
  if (!PoolWantedFor(files)) leaf = false;
  for (uint32_t at = 0; leaf && at < bytes && *budget > 0 && r->fileCount < kNextFiles;) {
    const struct dirent64* ent = reinterpret_cast<const struct dirent64*>(records + at);
    at += ent->d_reclen;
    if (!WillDeliver(ent, mask, selection)) continue;
    const char* name = ent->d_name;
    uint16_t length = uint16_t(strnlen(name, kHostNameMax));
    if (r->namesUsed + length > kNamesRoom) break;
    int job = PoolPrepare(fd, name, length, true);
    if (job < 0) break;
    NextFile& f = r->files[r->fileCount++];
    f.job = int16_t(job);
    f.nameOffset = r->namesUsed;
    f.nameLength = uint8_t(length);
    memcpy(r->names + r->namesUsed, name, length);
    r->namesUsed = uint16_t(r->namesUsed + length);
    ++r->live;
    --*budget;
  }
  // Closed once the jobs queued relative to it are done; at once when there is none.
  if (fd >= 0) PoolRetireDirectory(fd);
  r->state = leaf ? kPrepared : kStop;
}

}  // namespace

void NextDirsNoteDelivery(const ListSlot* s, uint32_t index) {
  if (s->entries[index].attr & kDosAttrDirectory) {
    gDirAt[s - g_slots] = {s->generation, index};
  }
}

void PrepareNextDirs(const ListSlot* s, uint16_t room, const DosMask* mask, uint8_t selection) {
  // Only where the workers run already: a walk of small directories starts none for this.
  if (!PoolStarted() || !FindParent(s)) return;
  if (gNext == nullptr) {
    gNext = static_cast<NextDir*>(MapRecords(sizeof(NextDir) * kNextDirs));
    if (gNext == nullptr) return;
  }
  uint16_t parentSlot = gParent.parentSlot;
  ListSlot* p = &g_slots[parentSlot];
  if (!p->valid || p->generation != gParent.parentGeneration) return;
  uint32_t at = gDirAt[parentSlot].index;
  if (gUpcoming.slot != parentSlot || gUpcoming.generation != p->generation ||
      gUpcoming.at != at) {
    // The directories that the walk enters after this one, found once per directory.
    gUpcoming = {parentSlot, p->generation, at, 0, {}};
    for (uint32_t j = at + 1; j < p->count && gUpcoming.count < kNextDirs; ++j) {
      if (WillEnter(p, &p->entries[j])) gUpcoming.index[gUpcoming.count++] = j;
    }
    for (NextDir& r : kRecords) {
      if (r.state != kUnused && Stale(&r)) Drop(&r);
    }
  }
  // Each of them is listed as soon as the walk is in the directory before it.
  for (uint8_t k = 0; k < gUpcoming.count; ++k) {
    uint32_t j = gUpcoming.index[k];
    if (RecordOf(parentSlot, p->generation, j) != nullptr) continue;
    const ListEntry* e = &p->entries[j];
    uint16_t nameLength = e->nameLength;
    int dirFd = SlotDescriptor(p);
    NextDir* r;
    if (p->dirLength + 1u + nameLength > kHostPathMax || dirFd < 0 ||
        (r = FreeRecord(parentSlot)) == nullptr) {
      break;
    }
    int job = PoolList(dirFd, ListHostName(p, e), nameLength, r->records, kDirRecordsRoom);
    if (job < 0) break;
    ++gUsed;
    r->state = kListing;
    r->listJob = int16_t(job);
    r->parentSlot = parentSlot;
    r->parentGeneration = p->generation;
    r->parentIndex = j;
    r->fileCount = 0;
    r->live = 0;
    r->namesUsed = 0;
    r->checked = 0;
    r->taken = false;
    r->dirFd = -1;
    r->whole = false;
    r->recordsTaken = false;
    memcpy(r->path, p->dir, p->dirLength);
    uint16_t length = p->dirLength;
    if (length == 0 || r->path[length - 1] != '/') r->path[length++] = '/';
    memcpy(r->path + length, ListHostName(p, e), nameLength);
    r->pathLength = uint16_t(length + nameLength);
  }
  // Their files are queued, in the walk's order, once the window reaches past this listing.
  uint16_t live = 0;
  for (const NextDir& r : kRecords) live = uint16_t(live + (r.state == kPrepared ? r.live : 0));
  if (room < live + kNextFiles / 4) return;
  uint16_t budget = uint16_t(room - live);
  for (uint8_t k = 0; k < gUpcoming.count && budget >= kNextFiles / 4; ++k) {
    NextDir* r = RecordOf(parentSlot, p->generation, gUpcoming.index[k]);
    if (r == nullptr) break;
    if (r->state == kListing) {
      if (!PoolDone(r->listJob)) break;
      Collect(r);
    }
    if (r->state == kListed) Expand(r, mask, selection, &budget);
    if (r->state == kStop) break;  // the walk goes down there first
  }
}

bool NextDirsFor(const ListSlot* s) {
  if (gUsed == 0) return false;
  for (const NextDir& r : kRecords) {
    if (r.state == kPrepared && r.live > 0 && r.pathLength == s->dirLength &&
        memcmp(r.path, s->dir, s->dirLength) == 0) {
      return true;
    }
  }
  return false;
}

int TakeNextDirJob(const ListSlot* s, const ListEntry* e) {
  if (gUsed == 0) return -1;
  for (NextDir& r : kRecords) {
    if (r.state != kPrepared || r.live == 0 || r.pathLength != s->dirLength ||
        memcmp(r.path, s->dir, s->dirLength) != 0) {
      continue;
    }
    if (r.checked == 0) {
      // The program's listing must be of the directory the workers listed.
      r.checked = SlotIsDirectory(s, r.device, r.inode) ? 1 : 2;
      // The walk has passed the directories of the same parent before this one.
      for (NextDir& before : kRecords) {
        if (before.state != kUnused && before.parentSlot == r.parentSlot &&
            before.parentGeneration == r.parentGeneration &&
            before.parentIndex < r.parentIndex) {
          Drop(&before);
        }
      }
    }
    if (r.checked != 1) {
      Drop(&r);
      return -1;
    }
    for (uint8_t k = 0; k < r.fileCount; ++k) {
      NextFile& f = r.files[k];
      if (f.job >= 0 && f.nameLength == e->nameLength &&
          memcmp(r.names + f.nameOffset, ListHostName(s, e), f.nameLength) == 0) {
        int job = f.job;
        f.job = -1;
        --r.live;
        r.taken = true;
        return job;
      }
    }
    return -1;
  }
  return -1;
}

bool TakeListedAhead(const HostPath* dir, const struct stat* dirStat, uint8_t* records,
                     uint32_t* bytes, struct timespec* began) {
  if (gUsed == 0) return false;
  for (NextDir& r : kRecords) {
    if (r.state == kUnused || r.pathLength != dir->length ||
        memcmp(r.path, dir->text, dir->length) != 0) {
      continue;
    }
    if (r.state == kListing) {
      if (!PoolDone(r.listJob)) return false;
      Collect(&r);
    }
    // Records of the same directory, which has not changed since they were read, nor in the
    // seconds before, as the program's own listing is used again only then.
    if (!r.whole || r.recordsTaken || r.device != dirStat->st_dev ||
        r.inode != dirStat->st_ino || r.modified.tv_sec != dirStat->st_mtim.tv_sec ||
        r.modified.tv_nsec != dirStat->st_mtim.tv_nsec ||
        r.modified.tv_sec > r.began.tv_sec - kSettledSeconds) {
      return false;
    }
    r.recordsTaken = true;
    // Copied, since a shortage of memory may unmap the records before the listing is read.
    memcpy(records, r.records, r.recordBytes);
    *bytes = r.recordBytes;
    *began = r.began;
    return true;
  }
  return false;
}

void NextDirsRelease() {
  DropNextDirs(nullptr);
  UnmapRecords(gNext, sizeof(NextDir) * kNextDirs);
  gNext = nullptr;
}

void DropNextDirs(const ListSlot* s) {
  for (NextDir& r : kRecords) {
    if (r.state == kUnused) continue;
    if (s == nullptr || (r.taken && r.pathLength == s->dirLength &&
                         memcmp(r.path, s->dir, s->dirLength) == 0)) {
      Drop(&r);
    }
  }
}
