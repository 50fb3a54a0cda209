// The cursor of the window (window.cpp): where the walk's future goes from where the program is,
// and the listings it reads ahead on the way.
//
// The order in which the program takes files is fixed by its own calls and by the listings the
// layer holds: a search delivers a listing's entries in order; a walk, whose search for
// subdirectories leaves the files it delivers, takes each subdirectory as it is delivered
// (walking it whole before the next delivery) and then searches the directory's files. So the
// cursor is a stack of frames, one per directory on the way, each over a listing (the
// program's own, or one read ahead) and at a phase (its subdirectories, then its files).
//
// A directory on the way that no listing holds yet becomes a listing job of the workers, in any
// branch of the tree; the cursor waits there until it is read. The program's own listing of the
// same directory (device and inode) takes it over: its files then name the program's entries,
// matched by host name, and its records serve the program's listing when the directory has not
// changed since. Its entries stand in the order of the DOS name that the host name alone gives,
// so that a name whose alias differs stands slightly out of place, which costs order only. A
// directory with more records than a listing read ahead holds is not walked from that part:
// the cursor waits there for the program's own listing of it.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "dos/posix/window_parts.h"

AheadDir* gAhead = nullptr;

namespace {

// Where the cursor waits: at the entry gWaitAt of the frame at depth gWaitDepth (0: nowhere),
// for the listing job of gWaitFor, or, with none, for a change of the program's listings.
uint8_t gWaitDepth = 0;
uint32_t gWaitAt = 0;
const AheadDir* gWaitFor = nullptr;
uint64_t gWaitEpoch = 0;

uint32_t gAheadSeq = 0;  // the order in which the cursor came to the listings read ahead

// The listing read ahead of the directory at the host path, in use (not abandoned), or null.
AheadDir* AheadAt(const char* path, uint16_t length) {
  for (uint8_t n = 0; gAhead != nullptr && n < kAheadDirs; ++n) {
    AheadDir& d = gAhead[n];
    if (d.state != kUnused && d.state != kAbandoned && d.pathLength == length &&
        memcmp(d.path, path, length) == 0) {
      return &d;
    }
  }
  return nullptr;
}

void FreeAhead(AheadDir* d) {
  if (gWaitFor == d) gWaitDepth = 0;
  if (d->items > 0) WindowDropItemsOf(d);
  if (d->state == kListing || d->state == kAbandoned) {
    // Its worker writes into the record: it is waited for, never left to go on.
    int fd;
    const struct stat* st;
    uint32_t bytes;
    struct timespec began;
    (void)PoolListing(d->job, &fd, &st, &bytes, &began);
    PoolFree(d->job);
    if (fd >= 0) close(fd);
  } else if (d->fd >= 0) {
    PoolRetireDirectory(d->fd);  // closed once no job opens relative to it
  }
  d->fd = -1;
  d->state = kUnused;
}

// Takes what the listing job of the directory found, once it is done: the entries, in the order
// of the program's listing.
void Collect(AheadDir* d) {
  const struct stat* st;
  bool whole = PoolListing(d->job, &d->fd, &st, &d->bytes, &d->began);
  PoolFree(d->job);
  // The directory opened must be the entry its parent's records showed.
  bool same = st != nullptr && ((d->identity.flags & kEntryIdentified)
                                    ? SameIdentity(&d->identity, st)
                                    : uint64_t(st->st_ino) == d->parentInode);
  if (d->fd >= 0) Borrow(kBorrowOther);  // the layer's now, counted as the job was
  if (!same) {
    if (d->fd >= 0) PoolRetireDirectory(d->fd);
    d->fd = -1;
    d->state = kFailed;
    return;
  }
  d->device = st->st_dev;
  d->inode = st->st_ino;
  d->modified = st->st_mtim;
  d->whole = whole;
  d->count = 0;
  for (uint32_t at = 0; at < d->bytes && d->count < kAheadEntries;) {
    const dirent64* r = reinterpret_cast<const dirent64*>(d->records + at);
    if (r->d_reclen == 0) break;
    const char* name = r->d_name;
    if (strcmp(name, ".") != 0 && strcmp(name, "..") != 0) {
      AheadEntry& e = d->entries[d->count++];
      e.record = uint16_t(at);
      e.type = r->d_type;
      e.dosLength = DosNameAlone(name, uint16_t(strnlen(name, kHostNameMax)), e.dos);
    }
    at += r->d_reclen;
  }
  std::sort(d->entries, d->entries + d->count, [](const AheadEntry& a, const AheadEntry& b) {
    int c = memcmp(a.dos, b.dos, std::min(a.dosLength, b.dosLength));
    return c != 0 ? c < 0 : a.dosLength < b.dosLength;
  });
  d->state = kListed;
}

// True when the listing job of the directory is over, its results taken now if they were not;
// false while a worker may still be reading it.
bool Collected(AheadDir* d) {
  if (d->state != kListing) return true;
  if (!PoolDone(d->job)) return false;
  Collect(d);
  return true;
}

// --- The cursor -------------------------------------------------------------------------------

struct Frame {
  bool ahead;           // over a listing read ahead (gAhead[source]), else over a slot's
  bool files;           // at the directory's files; before, at its subdirectories
  uint16_t source;
  uint32_t generation;  // the slot's listing
  uint32_t at;          // the next entry to look at
};

constexpr uint8_t kDepth = 64;
Frame gStack[kDepth];
uint8_t gDepth = 0;

// Where each listing's search for subdirectories is: the directory it delivered last.
struct DirSearchAt {
  uint32_t generation;
  uint32_t index;
};
DirSearchAt gDirAt[kListSlots];

// The generation of each slot's listing that the cursor came to since it last started (0: none).
uint32_t gProjected[kListSlots];

// Gives up the listing read ahead without waiting for its job: a job under way leaves it
// abandoned, to be freed once done.
void LetGo(AheadDir* d) {
  if (d->state == kListing && PoolWithdraw(d->job)) {
    d->state = kUnused;  // no worker began it
  } else if (d->state == kListing && !PoolDone(d->job)) {
    d->state = kAbandoned;  // a listing still being read names no file of the window
  } else {
    FreeAhead(d);
    return;
  }
  if (gWaitFor == d) gWaitDepth = 0;
}

// True when the entry's host name starts with a full stop: "." and "..", whose DOS names are
// theirs, or a name that only an alias can give to DOS. Only an alias's host name is looked
// at: the host names lie apart from the entries, and a cursor far ahead of the program would
// miss the cache at each one.
bool DotName(const ListSlot* s, const ListEntry* e) {
  return e->dos[0] == '.' || ((e->flags & kEntryAlias) && ListHostName(s, e)[0] == '.');
}

// True when a walk enters the slot's entry: a directory, not a link, neither hidden nor system.
bool EntersEntry(const ListSlot* s, const ListEntry* e) {
  if (e->hostType != kTypeDirectory || DotName(s, e)) return false;
  return !(e->flags & kEntryDescribed) ||
         ((e->attr & kDosAttrDirectory) && !(e->attr & (kDosAttrHidden | kDosAttrSystem)));
}

// True when the walk's search of files delivers the slot's entry, a regular file.
bool DeliversEntry(const ListSlot* s, const ListEntry* e, const DosMask* mask, uint8_t selection) {
  if (e->hostType != kTypeRegular || !(e->flags & (kEntryDescribed | kEntryDeferred))) return false;
  if (e->attr & (kDosAttrDirectory | kDosAttrSystem)) return false;
  if (DotName(s, e) && !(selection & kDosAttrHidden)) return false;
  return DosMatchMask(mask, e->dos, e->dosLength);
}

bool DeliversAhead(const AheadDir* d, uint16_t k, const DosMask* mask, uint8_t selection) {
  const AheadEntry& e = d->entries[k];
  if (e.type != DT_REG) return false;
  if (RecordOf(d, k)->d_name[0] == '.' && !(selection & kDosAttrHidden)) return false;
  return DosMatchMask(mask, e.dos, e.dosLength);
}

// The listing read ahead of the frame's subdirectory at entry `k`: the one there is, or a new
// listing job. Null when there is no room for one, or when the program holds a listing of the
// directory (`*listed`).
AheadDir* ListAhead(const Frame& f, uint32_t k, ListSlot** listed) {
  *listed = nullptr;
  char path[kHostPathMax];
  uint16_t length;
  const char* name;
  uint16_t nameLength;
  uint64_t inode = 0;
  int parentFd;
  if (f.ahead) {
    const AheadDir& p = gAhead[f.source];
    memcpy(path, p.path, length = p.pathLength);
    const dirent64* r = RecordOf(&p, uint16_t(k));
    name = r->d_name;
    nameLength = uint16_t(strnlen(name, kHostNameMax));
    inode = r->d_ino;
    parentFd = p.fd;
  } else {
    const ListSlot& s = g_slots[f.source];
    memcpy(path, s.dir, length = s.dirLength);
    name = ListHostName(&s, &s.entries[k]);
    nameLength = s.entries[k].nameLength;
    parentFd = SlotDescriptor(&s);
  }
  if (length == 0 || path[length - 1] != '/') path[length++] = '/';
  if (length + nameLength >= kHostPathMax) return nullptr;
  memcpy(path + length, name, nameLength);
  length = uint16_t(length + nameLength);
  *listed = ListNewest(path, length);
  if (*listed != nullptr || parentFd < 0 || !PoolStarted()) return nullptr;
  if (gAhead == nullptr) {
    // Made writable at once: the cursor reads each record's state before it writes it, and
    // pages it read first would be made writable later at the cost of the workers' TLBs.
    gAhead = static_cast<AheadDir*>(MapRecords(sizeof(AheadDir) * kAheadDirs));
    if (gAhead == nullptr) return nullptr;
    FaultInForWriting(gAhead, sizeof(AheadDir) * kAheadDirs);
  }
  if (AheadDir* d = AheadAt(path, length)) return d;
  AheadDir* free = nullptr;
  for (uint8_t n = 0; n < kAheadDirs; ++n) {
    AheadDir& d = gAhead[n];
    if (d.state == kAbandoned && PoolDone(d.job)) FreeAhead(&d);
    if (d.state == kUnused && free == nullptr) free = &d;
  }
  if (free == nullptr) return nullptr;
  const ListEntry* identity = f.ahead ? nullptr : &g_slots[f.source].entries[k];
  if (identity != nullptr && !(identity->flags & kEntryIdentified)) return nullptr;
  int job = PoolList(parentFd, name, nameLength, free->records, kDirRecordsRoom);
  if (job < 0) return nullptr;
  free->state = kListing;
  free->job = int16_t(job);
  free->fd = -1;
  free->seq = ++gAheadSeq;
  free->parentInode = inode;
  free->identity.flags = 0;
  if (identity != nullptr) free->identity = *identity;
  free->items = 0;
  free->recordsTaken = false;
  free->whole = false;
  free->pathLength = length;
  memcpy(free->path, path, length);
  return free;
}

// The first entry from `k` on of the frame's listing that the walk enters, or its count.
uint32_t NextEntered(const Frame& f, uint32_t k) {
  if (f.ahead) {
    const AheadDir* d = &gAhead[f.source];
    for (; k < d->count; ++k) {
      const dirent64* r = RecordOf(d, uint16_t(k));
      if (r->d_type == DT_DIR && r->d_name[0] != '.') break;
    }
    return k;
  }
  const ListSlot* s = &g_slots[f.source];
  while (k < s->count && !EntersEntry(s, &s->entries[k])) ++k;
  return k;
}

// The cursor waits at entry `k` of its top frame: for the listing job of `d`, or, with none, for
// a change of the program's listings.
void WaitAt(uint32_t k, const AheadDir* d) {
  gWaitDepth = gDepth;
  gWaitAt = k;
  gWaitFor = d;
  gWaitEpoch = g_listEpoch;
}

}  // namespace

void CursorAdvance(const DosMask* mask, uint8_t selection) {
  if (WindowFull()) return;
  while (gDepth > 0) {
    Frame& f = gStack[gDepth - 1];
    const ListSlot* s = f.ahead ? nullptr : &g_slots[f.source];
    const AheadDir* d = f.ahead ? &gAhead[f.source] : nullptr;
    if (s != nullptr && (!s->valid || s->generation != f.generation)) return;
    uint32_t count = s != nullptr ? s->count : d->count;
    if (!f.files) {
      uint32_t k = NextEntered(f, f.at);
      if (k == count) {
        f.files = true;
        f.at = s != nullptr ? s->firstSorted : 0;
        continue;
      }
      if (gDepth == kDepth) return;
      // Where the cursor waits, it looks again only for what can have changed: the listing job
      // it waits for, or the program's listings.
      if (gWaitDepth == gDepth && gWaitAt == k) {
        if (gWaitFor != nullptr ? !PoolDone(gWaitFor->job) : gWaitEpoch == g_listEpoch) return;
      }
      gWaitDepth = 0;
      ListSlot* listed;
      AheadDir* child = ListAhead(f, k, &listed);
      if (listed != nullptr) {
        f.at = k + 1;
        gStack[gDepth++] = {false, false, uint16_t(listed - g_slots), listed->generation,
                            listed->firstSorted};
        gProjected[listed - g_slots] = listed->generation;
        continue;
      }
      if (child == nullptr || !Collected(child)) {
        WaitAt(k, child);
        return;
      }
      if (child->state == kListed && !child->whole) {
        // More records than a listing read ahead holds: the cursor waits for the program's
        // own listing, since the files it lacks would be missing from the window.
        WaitAt(k, nullptr);
        return;
      }
      f.at = k + 1;
      if (child->state == kListed) {
        gStack[gDepth++] = {true, false, uint16_t(child - gAhead), 0, 0};
      }
      continue;
    }
    uint32_t k = f.at;
    for (; k < count; ++k) {
      if (s != nullptr ? DeliversEntry(s, &s->entries[k], mask, selection)
                       : DeliversAhead(d, uint16_t(k), mask, selection)) {
        break;
      }
    }
    if (k == count) {
      --gDepth;
      continue;
    }
    if (!WindowEnter(f.ahead, f.source, f.generation, k)) return;
    f.at = k + 1;
  }
}

void CursorStart(ListSlot* s, uint32_t index, bool files) {
  Frame chain[kDepth];
  uint8_t depth = 0;
  chain[depth++] = {false, files, uint16_t(s - g_slots), s->generation, index};
  const ListSlot* child = s;
  while (depth < kDepth) {
    uint16_t cut = child->dirLength;
    while (cut > 0 && child->dir[cut - 1] != '/') --cut;
    uint16_t nameStart = cut;
    if (cut > 1) --cut;
    if (cut == 0 || nameStart >= child->dirLength) break;
    ListSlot* p = ListNewest(child->dir, cut);
    if (p == nullptr || p == child) break;
    const DirSearchAt& at = gDirAt[p - g_slots];
    if (at.generation != p->generation || at.index >= p->count) break;
    const ListEntry* e = &p->entries[at.index];
    uint16_t nameLength = uint16_t(child->dirLength - nameStart);
    if (e->nameLength != nameLength ||
        memcmp(ListHostName(p, e), child->dir + nameStart, nameLength) != 0) {
      break;
    }
    chain[depth++] = {false, false, uint16_t(p - g_slots), p->generation, at.index + 1};
    child = p;
  }
  for (uint8_t n = 0; n < depth; ++n) {
    gStack[n] = chain[depth - 1 - n];
    gProjected[gStack[n].source] = gStack[n].generation;
  }
  gDepth = depth;
}

bool CursorProjects(const ListSlot* s) { return gProjected[s - g_slots] == s->generation; }

void CursorDirDelivered(const ListSlot* s, uint32_t index) {
  gDirAt[s - g_slots] = {s->generation, index};
  // The directory the cursor waits at is described now: it looks again.
  const Frame* f = gWaitDepth > 0 ? &gStack[gWaitDepth - 1] : nullptr;
  if (f != nullptr && !f->ahead && f->source == s - g_slots && gWaitAt == index) gWaitDepth = 0;
}

void CursorReset() {
  gDepth = 0;
  gWaitDepth = 0;
  memset(gProjected, 0, sizeof gProjected);
  if (gAhead == nullptr) return;
  for (uint8_t k = 0; k < kAheadDirs; ++k) {
    if (gAhead[k].state != kUnused) FreeAhead(&gAhead[k]);
  }
}

void CursorRelease() {
  CursorReset();
  UnmapRecords(gAhead, sizeof(AheadDir) * kAheadDirs);
  gAhead = nullptr;
}

AheadDir* CursorListed(const ListSlot* s, dev_t device, ino_t inode, bool* same) {
  *same = false;
  AheadDir* d = AheadAt(s->dir, s->dirLength);
  if (d == nullptr) return nullptr;
  if (!Collected(d)) {
    LetGo(d);  // the program was quicker
    return nullptr;
  }
  *same = d->state == kListed && d->whole && d->device == device && d->inode == inode;
  return d;
}

void CursorOnto(AheadDir* d, bool same, ListSlot* s) {
  uint16_t slot = uint16_t(s - g_slots);
  uint16_t source = uint16_t(d - gAhead);
  if (same) gProjected[slot] = s->generation;
  // The cursor goes on over this listing where it stood in the one read ahead; listings read
  // ahead before it were passed.
  for (uint8_t n = 0; n < gDepth; ++n) {
    Frame& f = gStack[n];
    if (!f.ahead || f.source != source) continue;
    if (!same) {
      gDepth = n;  // another directory: the cursor ends before it
      break;
    }
    int64_t k = -1;
    if (f.at < d->count) {
      const char* name = RecordOf(d, uint16_t(f.at))->d_name;
      k = ListFindHostName(s, name, uint16_t(strnlen(name, kHostNameMax)));
    }
    f = {false, f.files, slot, s->generation, k >= 0 ? uint32_t(k) : s->count};
  }
  for (uint8_t n = 0; n < kAheadDirs; ++n) {
    AheadDir& a = gAhead[n];
    if (a.state == kUnused || a.state == kAbandoned || (&a != d && a.seq > d->seq)) continue;
    bool stacked = false;
    for (uint8_t m = 0; m < gDepth; ++m) stacked |= gStack[m].ahead && gStack[m].source == n;
    if (!stacked) LetGo(&a);
  }
}

bool TakeListedAhead(const HostPath* dir, const struct stat* dirStat, uint8_t* records,
                     uint32_t* bytes, struct timespec* began) {
  AheadDir* d = AheadAt(dir->text, dir->length);
  // A listing done is taken now; one that no worker has begun is the program's to make.
  if (d == nullptr || !Collected(d) || d->state != kListed) return false;
  // Records of the same directory, which has not changed since they were read, nor in the
  // seconds before, as the program's own listing is used again only then.
  if (!d->whole || d->recordsTaken || d->device != dirStat->st_dev ||
      d->inode != dirStat->st_ino || d->modified.tv_sec != dirStat->st_mtim.tv_sec ||
      d->modified.tv_nsec != dirStat->st_mtim.tv_nsec ||
      d->modified.tv_sec > d->began.tv_sec - kSettledSeconds) {
    return false;
  }
  d->recordsTaken = true;
  memcpy(records, d->records, d->bytes);  // copied: a shortage of memory may unmap them
  *bytes = d->bytes;
  *began = d->began;
  return true;
}
