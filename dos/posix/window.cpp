// The window: the files the program will open next, prepared before it comes to them.
//
// The order in which the program takes files is fixed by its own calls and by the listings the
// layer holds: a search delivers a listing's entries in order; a walk, whose search for
// subdirectories leaves the files it delivers, takes each subdirectory as it is delivered
// (walking it whole before the next delivery) and then searches the directory's files. So
// from where the program is, a cursor can follow the walk's future: a stack of frames, one per
// directory on the way, each over a listing (the program's own, or one read ahead) and at a
// phase (its subdirectories, then its files). Each file that the cursor finds the program's
// search of files will deliver enters the window, while the window holds fewer than
// kWindowFiles files and the layer may borrow a descriptor for it; it leaves once the program
// has taken it or passed it. A directory on the way that no listing holds yet becomes a
// listing job, in any branch of the tree; the cursor waits there until it is read. Its files
// are matched to the program's own listing of the directory by name once the program lists it
// and it is the same directory (device and inode).
//
// Preparing a file: opening it without following a link, relative to its listed directory,
// and a fstat of it, which describes the entry in place of a stat of its own; with the I/O
// workers (pool.cpp) also reading its data into the pool's ring, so that the program's reads
// copy from memory. A file put in the place of the listed one, or one the program writes, is
// neither described nor read from here: the program's own calls meet it. Without workers the
// program's thread prepares a file only when a delivery needs its description (so that the
// open that follows costs nothing), or, on a tree that has to come from the disk, as it enters,
// asking the kernel to read it in.
//
// What the layer learns of the program is one fact per mask and selection: whether the program
// opens the files that such a search delivers, before the next delivery. Even that is needed,
// since a search alone does not tell it: a walk's search for subdirectories delivers every file
// and leaves them, and a listing of names opens nothing; preparing those files would open and
// read what nobody reads. The fact of the search that opened a file last is also the mask of
// the walk's searches of files that the cursor follows.
//
// Where the program's calls leave the projection (a delivery from a listing the cursor never
// reached), the window is dropped and the cursor starts again from that delivery.
//
// Tuned constants and special cases, and what is known of what each buys (rows of
// bench/search/workers.sh; "not measured alone" where no run has switched it off by itself):
// - kWindowFiles (384 files ahead), kAheadDirs (32 listings ahead) and kListingsAhead (8 queued
//   at once while the cursor waits): not measured alone. Listing one directory at a time left
//   the tree of small directories at the speed of the program without workers.
// - kRingBytes and kReadCap (pool.cpp, 8 MiB and 1 MiB): 2 MiB and 256 KiB gave about the
//   same figures on the 80 MB trees in one run; not measured further.
// - kDefaultWorkers (pool.cpp, 4): on this project's machine of 15 processors, 2 to 6 workers
//   gave the best rows; 8 and 14 were slower on every text tree (contention for the process's
//   tables of descriptors and pages), 14 by up to 2.5 times.
// - kStartAfter (pool.cpp, threads only after a few dozen files): a search of a few files.
// - gOwn, the one file outside the window that a delivery prepares: spares a stat per file on
//   the first directory, before the cursor knows the walk.
// - A delivery left unopened drops the window (NoteLeft): a program that stops opening what
//   it finds has nothing read ahead for it.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

// --- What the program does with what searches deliver ---------------------------------------

constexpr uint8_t kFacts = 4;
constexpr uint8_t kNoFact = 0xFF;

struct Fact {
  bool used;
  bool seen;   // a delivery of a file was seen opened or left
  bool opens;  // the latest one was opened before the next delivery
  DosMask mask;
  uint8_t selection;
  uint64_t lastUse;
};

Fact gFacts[kFacts];
uint64_t gFactClock = 0;
uint8_t gFileFact = kNoFact;         // the fact of the search whose file was opened last
const ListEntry* gPending = nullptr;  // the file delivered last, whose open has not come
uint8_t gPendingFact = kNoFact;

uint8_t FactOf(const DosMask* mask, uint8_t selection) {
  uint8_t oldest = 0;
  for (uint8_t i = 0; i < kFacts; ++i) {
    Fact& f = gFacts[i];
    if (f.used && f.selection == selection && memcmp(&f.mask, mask, sizeof *mask) == 0) {
      f.lastUse = ++gFactClock;
      return i;
    }
    if (!f.used || (gFacts[oldest].used && f.lastUse < gFacts[oldest].lastUse)) oldest = i;
  }
  if (gFileFact == oldest) gFileFact = kNoFact;
  gFacts[oldest] = {true, false, false, *mask, selection, ++gFactClock};
  return oldest;
}

bool Opens(uint8_t fact) { return fact != kNoFact && gFacts[fact].opens; }

// A search whose files were seen left, and which selects directories: a walk's search for
// subdirectories, while the program's searches of files are known.
bool WalksInto(uint8_t fact) {
  return fact != kNoFact && gFacts[fact].seen && !gFacts[fact].opens &&
         (gFacts[fact].selection & kDosAttrDirectory) && gFileFact != kNoFact;
}

void DropWindow();

// The delivery noted last was left unopened. Where that was a file of the walk's searches of
// files, the program no longer does what the cursor follows: the window is dropped.
void NoteLeft() {
  if (gPending == nullptr) return;
  Fact& f = gFacts[gPendingFact];
  f.seen = true;
  f.opens = false;
  gPending = nullptr;
  if (gPendingFact != gFileFact) return;
  gFileFact = kNoFact;
  DropWindow();
}

// --- Directories read ahead -------------------------------------------------------------------

// One entry of a listing read ahead, in the order the program's listing will have: by the DOS
// name that the host name alone gives.
struct AheadEntry {
  uint16_t record;  // offset of its record in `records`
  uint8_t type;     // d_type
  uint8_t dosLength;
  char dos[kDosNameMax];
};

constexpr uint16_t kAheadEntries = kDirRecordsRoom / 24;  // the shortest record has 24 bytes
constexpr uint8_t kAheadDirs = 32;
constexpr uint8_t kListingsAhead = 8;  // listings queued at once while the cursor waits

enum AheadState : uint8_t {
  kUnused,
  kListing,    // its job lists it
  kListed,     // its entries are here
  kFailed,     // it could not be listed, or is not the directory its parent showed
  kAbandoned,  // its job lists it for nobody: the record is free once the job is done
};

struct AheadDir {
  uint8_t state;
  int16_t job;       // the listing job while kListing
  int fd;            // the directory's descriptor once listed, or -1
  uint32_t seq;      // the order in which the cursor came to it
  dev_t device;
  ino_t inode;
  ListEntry identity;    // the entry of the parent's listing it was opened as (identified or
  uint64_t parentInode;  // not), else the inode that the parent's records give it
  uint16_t items;        // items of the window that it names
  struct timespec modified;  // its modification time when listed
  struct timespec began;     // the clock before it was opened
  bool whole;                // all its records are here
  bool recordsTaken;         // the program's listing has used them
  uint32_t bytes;
  uint16_t count;
  uint16_t pathLength;
  char path[kHostPathMax];
  AheadEntry entries[kAheadEntries];
  alignas(8) uint8_t records[kDirRecordsRoom];
};

AheadDir* gAhead = nullptr;  // kAheadDirs of them, mapped once the workers run

// Where the cursor waits: at the entry gWaitAt of the frame at depth gWaitDepth (0: nowhere),
// for the listing job of gWaitFor, or, with none, for a change of the program's listings.
uint8_t gWaitDepth = 0;
uint32_t gWaitAt = 0;
const AheadDir* gWaitFor = nullptr;
uint64_t gWaitEpoch = 0;

uint32_t gAheadSeq = 0;  // the order in which the cursor came to the listings read ahead

const dirent64* RecordOf(const AheadDir* d, uint16_t k) {
  return reinterpret_cast<const dirent64*>(d->records + d->entries[k].record);
}

void DropItemsOf(const AheadDir* d);

void FreeAhead(AheadDir* d) {
  if (gWaitFor == d) gWaitDepth = 0;
  if (d->items > 0) DropItemsOf(d);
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

// --- The window -------------------------------------------------------------------------------

constexpr int kLazy = -2;  // a file the program's thread prepares when it is needed

struct Item {
  bool live;
  bool ahead;           // still named by a listing read ahead: gAhead[source], entry `index`
  bool settled;         // its open was looked at: `size` holds what it found
  bool advised;         // the kernel was asked to read it in
  uint16_t source;      // the slot, or the listing read ahead
  uint32_t generation;  // the slot's listing
  uint32_t index;
  int16_t job;          // the workers' job that prepares it, or -1
  int fd;               // without a job: its descriptor, kLazy, or -1
  off_t size;
};

Item gItems[kWindowFiles];  // gFirst to gEnd (counted from the start, modulo kWindowFiles)
uint32_t gFirst = 0;
uint32_t gEnd = 0;
uint32_t gSlotFirst[kListSlots];  // where each slot's first item may stand, plus one (0: none)
Item gOwn;  // the file a delivery prepared outside the window
uint32_t gColdLeft = 0;  // opens still to read ahead for, since a read had to wait
bool gProbing = true;    // the host tells whether a read would wait

Item& At(uint32_t n) { return gItems[n % kWindowFiles]; }

ListEntry* EntryOf(const Item& it) {
  const ListSlot& s = g_slots[it.source];
  if (it.ahead || !s.valid || s.generation != it.generation || it.index >= s.count) return nullptr;
  return &s.entries[it.index];
}

void Drop(Item& it) {
  if (!it.live) return;
  if (it.ahead) --gAhead[it.source].items;
  if (it.job >= 0) {
    PoolCancel(it.job);
  } else if (it.fd >= 0) {
    close(it.fd);
    GiveBack(kBorrowOther);
  }
  ListEntry* e = EntryOf(it);
  if (e != nullptr) e->flags &= uint8_t(~kEntryOpenedAhead);
  it.live = false;
  while (gFirst < gEnd && !At(gFirst).live) ++gFirst;
}

// Gives up the listing read ahead without waiting for its job: a job under way leaves it
// abandoned, to be freed once done.
void LetGo(AheadDir* d) {
  if (d->state == kListing && PoolWithdraw(d->job)) {
    d->state = kUnused;  // no worker began it
    if (gWaitFor == d) gWaitDepth = 0;
  } else if (d->state == kListing && !PoolDone(d->job)) {
    if (gWaitFor == d) gWaitDepth = 0;
    if (d->items > 0) DropItemsOf(d);
    d->state = kAbandoned;
  } else {
    FreeAhead(d);
  }
}

void DropItemsOf(const AheadDir* d) {
  for (uint32_t n = gFirst; n < gEnd; ++n) {
    Item& it = At(n);
    if (it.live && it.ahead && it.source == uint16_t(d - gAhead)) Drop(it);
  }
}

void DropWindow() {
  for (uint32_t n = gFirst; n < gEnd; ++n) Drop(At(n));
  gFirst = gEnd = 0;
  Drop(gOwn);
  gDepth = 0;
  gWaitDepth = 0;
  memset(gProjected, 0, sizeof gProjected);
  memset(gSlotFirst, 0, sizeof gSlotFirst);
  if (gAhead != nullptr) {
    for (uint8_t k = 0; k < kAheadDirs; ++k) {
      if (gAhead[k].state != kUnused) FreeAhead(&gAhead[k]);
    }
  }
}

// The program's thread prepares the item (a slot's entry) itself: false when it cannot.
bool PrepareHere(Item& it, const char* name) {
  int dirFd = SlotDescriptor(&g_slots[it.source]);
  if (dirFd < 0 || !MayBorrow(kBorrowOther)) return false;
  CountHost(kHostOpenAhead);
  int fd = HostOpenAt(dirFd, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
  if (fd < 0) return false;
  if (fd >= kMaxHandles) {
    close(fd);
    return false;
  }
  Borrow(kBorrowOther);
  it.fd = fd;
  return true;
}

// The host name of the item's file.
const char* NameOf(const Item& it, uint16_t* length) {
  if (it.ahead) {
    const dirent64* r = RecordOf(&gAhead[it.source], uint16_t(it.index));
    *length = uint16_t(strnlen(r->d_name, kHostNameMax));
    return r->d_name;
  }
  const ListSlot& s = g_slots[it.source];
  *length = s.entries[it.index].nameLength;
  return ListHostName(&s, &s.entries[it.index]);
}

// Takes what the item's open found, for the slot's entry `e`: the entry is described from it
// when its description waits for this. False (the item dropped) when the open failed, found no
// regular file, or found another file than the listed one or one the program writes.
bool Settle(Item& it, ListSlot* s, ListEntry* e) {
  if (it.settled) return true;
  struct stat own;
  const struct stat* st = nullptr;
  bool opened;
  if (it.job >= 0) {
    int fd;
    opened = PoolResult(it.job, &fd, &st);
  } else {
    uint16_t length;
    if (it.fd == kLazy && !PrepareHere(it, NameOf(it, &length))) it.fd = -1;
    if (it.fd >= 0 && fstat(it.fd, &own) == 0) st = &own;
    opened = st != nullptr && S_ISREG(own.st_mode);
  }
  bool listedOne = st != nullptr && SameIdentity(e, st) && !BeingWritten(st);
  if (listedOne && (e->flags & kEntryDeferred)) DescribeFromStat(s, e, st);
  if (!opened || !listedOne) {
    Drop(it);
    return false;
  }
  it.settled = true;
  it.size = st->st_size;
  return true;
}

// The live item of the slot's entry at `index`, or null; found from where the slot's first item
// stood, since the items of one listing stand together.
Item* Find(const ListSlot* s, uint32_t index) {
  uint16_t slot = uint16_t(s - g_slots);
  if (gOwn.live && gOwn.source == slot && gOwn.generation == s->generation && gOwn.index == index) {
    return &gOwn;
  }
  if (!(s->entries[index].flags & kEntryOpenedAhead) || gSlotFirst[slot] == 0) return nullptr;
  bool inSlot = false;
  for (uint32_t n = std::max(gSlotFirst[slot] - 1, gFirst); n < gEnd; ++n) {
    Item& it = At(n);
    bool mine = it.live && !it.ahead && it.source == slot && it.generation == s->generation;
    if (!mine && inSlot && it.live) break;
    if (!mine) continue;
    if (!inSlot) gSlotFirst[slot] = n + 1;
    inSlot = true;
    if (it.index == index) return &it;
  }
  return nullptr;
}

// Lets every item before the slot's entry `index` go: the program has passed them.
void PassUpTo(const ListSlot* s, uint32_t index) {
  uint16_t slot = uint16_t(s - g_slots);
  if (gSlotFirst[slot] == 0) return;
  uint32_t first = gSlotFirst[slot] - 1;
  while (gFirst < gEnd) {
    Item& it = At(gFirst);
    bool mine = !it.ahead && it.source == slot && it.generation == s->generation;
    if ((mine && it.index >= index) || (!mine && gFirst >= first)) return;
    Drop(it);  // the slot's, or before the slot's
  }
}

// Enters the file at entry `k` of the frame into the window; false when there is no room.
bool Enter(const Frame& f, uint32_t k) {
  if (gEnd - gFirst >= kWindowFiles) return false;
  Item it = {true, f.ahead, false, false, f.source, f.generation, k, -1, kLazy, 0};
  int dirFd = f.ahead ? gAhead[f.source].fd : SlotDescriptor(&g_slots[f.source]);
  if (dirFd < 0) return false;
  uint16_t length;
  const char* name = NameOf(it, &length);
  if (PoolRunning()) {
    if (!MayBorrow(kBorrowOther)) return false;
    CountHost(kHostOpenAhead);
    it.job = int16_t(PoolPrepare(dirFd, name, length, true));
    if (it.job < 0) return false;
    it.fd = -1;
  } else if (f.ahead) {
    return false;  // only the workers list ahead
  } else if (gColdLeft > 0) {
    // On a tree on disk the kernel reads it in while the program reads the files before it.
    if (!PrepareHere(it, name)) return false;
    AdviseReading(it.fd);
    it.advised = true;
  }
  if (f.ahead) {
    ++gAhead[f.source].items;
  } else {
    g_slots[f.source].entries[k].flags |= kEntryOpenedAhead;
    if (gSlotFirst[f.source] == 0) gSlotFirst[f.source] = gEnd + 1;
  }
  At(gEnd++) = it;
  return true;
}

// True when a walk enters the slot's entry: a directory, not a link, neither hidden nor system.
bool EntersEntry(const ListSlot* s, const ListEntry* e) {
  if (e->hostType != kTypeDirectory || ListHostName(s, e)[0] == '.') return false;
  return !(e->flags & kEntryDescribed) ||
         ((e->attr & kDosAttrDirectory) && !(e->attr & (kDosAttrHidden | kDosAttrSystem)));
}

// True when the walk's search of files delivers the slot's entry, a regular file.
bool DeliversEntry(const ListSlot* s, const ListEntry* e, const Fact& f) {
  if (e->hostType != kTypeRegular || !(e->flags & (kEntryDescribed | kEntryDeferred))) return false;
  if (e->attr & (kDosAttrDirectory | kDosAttrSystem)) return false;
  if (ListHostName(s, e)[0] == '.' && !(f.selection & kDosAttrHidden)) return false;
  return DosMatchMask(&f.mask, e->dos, e->dosLength);
}

bool DeliversAhead(const AheadDir* d, uint16_t k, const Fact& f) {
  const AheadEntry& e = d->entries[k];
  if (e.type != DT_REG) return false;
  if (RecordOf(d, k)->d_name[0] == '.' && !(f.selection & kDosAttrHidden)) return false;
  return DosMatchMask(&f.mask, e.dos, e.dosLength);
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
  if (gAhead == nullptr) gAhead = static_cast<AheadDir*>(MapRecords(sizeof(AheadDir) * kAheadDirs));
  if (gAhead == nullptr) return nullptr;
  AheadDir* free = nullptr;
  for (uint8_t n = 0; n < kAheadDirs; ++n) {
    AheadDir& d = gAhead[n];
    if (d.state == kAbandoned && PoolDone(d.job)) FreeAhead(&d);
    if (d.state != kUnused && d.state != kAbandoned && d.pathLength == length &&
        memcmp(d.path, path, length) == 0) {
      return &d;
    }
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

// Moves the cursor on, entering files into the window, until the window is full, the walk's
// future is at an end, or the cursor waits for a listing.
void Advance() {
  if (gFileFact == kNoFact || gEnd - gFirst >= kWindowFiles) return;
  const Fact& fact = gFacts[gFileFact];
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
      if (child == nullptr) {
        gWaitDepth = gDepth, gWaitAt = k, gWaitFor = nullptr, gWaitEpoch = g_listEpoch;
        return;
      }
      if (child->state == kListing && !PoolDone(child->job)) {
        // The directories after it are listed too, while the program is in this one.
        for (uint32_t j = NextEntered(f, k + 1), n = 1; j < count && n < kListingsAhead;
             j = NextEntered(f, j + 1), ++n) {
          ListSlot* held;
          if (ListAhead(f, j, &held) == nullptr && held == nullptr) break;
        }
        gWaitDepth = gDepth, gWaitAt = k, gWaitFor = child;
        return;
      }
      if (child->state == kListing) Collect(child);
      f.at = k + 1;
      if (child->state == kListed) {
        gStack[gDepth++] = {true, false, uint16_t(child - gAhead), 0, 0};
      }
      continue;
    }
    uint32_t k = f.at;
    for (; k < count; ++k) {
      if (s != nullptr ? DeliversEntry(s, &s->entries[k], fact)
                       : DeliversAhead(d, uint16_t(k), fact)) {
        break;
      }
    }
    if (k == count) {
      --gDepth;
      continue;
    }
    if (!Enter(f, k)) return;
    f.at = k + 1;
  }
}

// Starts the cursor at the slot's entry `index`, which a search with that fact delivers: at
// the slot's files, or at its subdirectories, with the directories above it whose walks'
// searches for subdirectories stand at it.
void Start(ListSlot* s, uint32_t index, uint8_t fact) {
  DropWindow();
  Frame chain[kDepth];
  uint8_t depth = 0;
  chain[depth++] = {false, Opens(fact), uint16_t(s - g_slots), s->generation, index};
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

}  // namespace

void WindowListed(ListSlot* s, dev_t device, ino_t inode) {
  uint16_t slot = uint16_t(s - g_slots);
  gSlotFirst[slot] = 0;
  // The listing read ahead of the same directory: its items now name the entries of this one.
  AheadDir* d = nullptr;
  for (uint8_t n = 0; gAhead != nullptr && n < kAheadDirs && d == nullptr; ++n) {
    AheadDir& a = gAhead[n];
    if (a.state != kUnused && a.state != kAbandoned && a.pathLength == s->dirLength &&
        memcmp(a.path, s->dir, s->dirLength) == 0) {
      d = &a;
    }
  }
  if (d == nullptr) return;
  if (d->state == kListing && !PoolDone(d->job)) {
    LetGo(d);  // the program was quicker
    return;
  }
  if (d->state == kListing) Collect(d);
  bool same = d->state == kListed && d->device == device && d->inode == inode;
  uint16_t source = uint16_t(d - gAhead);
  for (uint32_t n = gFirst; n < gEnd && same && d->items > 0; ++n) {
    Item& it = At(n);
    if (!it.live || !it.ahead || it.source != source) continue;
    uint16_t length;
    const char* name = NameOf(it, &length);
    int64_t k = ListFindHostName(s, name, length);
    if (k < 0 || s->entries[k].hostType != kTypeRegular) {
      Drop(it);
      continue;
    }
    --d->items;
    it.ahead = false;
    it.source = slot;
    it.generation = s->generation;
    it.index = uint32_t(k);
    s->entries[k].flags |= kEntryOpenedAhead;
    if (gSlotFirst[slot] == 0) gSlotFirst[slot] = n + 1;
  }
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

void WindowRelease() {
  DropWindow();
  UnmapRecords(gAhead, sizeof(AheadDir) * kAheadDirs);
  gAhead = nullptr;
}

bool TakeListedAhead(const HostPath* dir, const struct stat* dirStat, uint8_t* records,
                     uint32_t* bytes, struct timespec* began) {
  if (gAhead == nullptr) return false;
  for (uint8_t n = 0; n < kAheadDirs; ++n) {
    AheadDir& d = gAhead[n];
    if ((d.state != kListed && d.state != kListing) || d.pathLength != dir->length ||
        memcmp(d.path, dir->text, dir->length) != 0) {
      continue;
    }
    // A listing done is taken now; one that no worker has begun is the program's to make.
    if (d.state == kListing && !PoolDone(d.job)) return false;
    if (d.state == kListing) Collect(&d);
    if (d.state != kListed) return false;
    // Records of the same directory, which has not changed since they were read, nor in the
    // seconds before, as the program's own listing is used again only then.
    if (!d.whole || d.recordsTaken || d.device != dirStat->st_dev || d.inode != dirStat->st_ino ||
        d.modified.tv_sec != dirStat->st_mtim.tv_sec ||
        d.modified.tv_nsec != dirStat->st_mtim.tv_nsec ||
        d.modified.tv_sec > d.began.tv_sec - kSettledSeconds) {
      return false;
    }
    d.recordsTaken = true;
    memcpy(records, d.records, d.bytes);  // copied: a shortage of memory may unmap them
    *bytes = d.bytes;
    *began = d.began;
    return true;
  }
  return false;
}

void HostDescribeOnDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  uint8_t fact = FactOf(mask, selection);
  uint16_t slot = uint16_t(s - g_slots);
  if ((Opens(fact) || WalksInto(fact)) && gProjected[slot] != s->generation) {
    Start(s, index, fact);
  }
  ListEntry* e = &s->entries[index];
  Item* it = Find(s, index);
  if (it == nullptr && gDepth > 0) {
    // The cursor may not have come so far yet.
    if (PoolStarted()) PoolFeed();
    Advance();
    it = Find(s, index);
  }
  if (it == nullptr && Opens(fact) && e->hostType == kTypeRegular) {
    // Outside the window: prepared here all the same, so that the open that comes costs
    // nothing more.
    Drop(gOwn);
    gOwn = {true, false, false, false, slot, s->generation, index, -1, kLazy, 0};
    it = &gOwn;
  }
  // A search whose files the program leaves waits for no worker: the open that comes later
  // takes the file.
  bool wait = Opens(fact) || it == nullptr || it->job < 0 || PoolDone(it->job);
  if (it != nullptr && wait) (void)Settle(*it, s, e);
  if (!(e->flags & kEntryDescribed)) DescribeByStat(s, index);
}

void HostNoteDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  ListEntry* e = &s->entries[index];
  uint16_t slot = uint16_t(s - g_slots);
  if (e->attr & kDosAttrDirectory) {
    e->flags |= kEntryDelivered;  // a walk may enter it now
    gDirAt[slot] = {s->generation, index};
  }
  // A file the program writes is delivered as it is now, whenever it was described before.
  if (ListedBeingWritten(e)) DescribeByStat(s, index);
  NoteLeft();
  uint8_t fact = FactOf(mask, selection);
  if (e->hostType == kTypeRegular && !(e->attr & kDosAttrDirectory)) {
    gPending = e;
    gPendingFact = fact;
  }
  if (!Opens(fact) && !WalksInto(fact)) return;
  if (gProjected[slot] != s->generation) Start(s, index, fact);
  if (Opens(fact)) PassUpTo(s, index);
  if (PoolStarted()) PoolFeed();
  Advance();
}

void HostSearchOver(ListSlot* s, const DosMask* mask, uint8_t selection) {
  if (gPending != nullptr && ListSlotOf(gPending) == s) NoteLeft();
  if (Opens(FactOf(mask, selection))) PassUpTo(s, s->count);
}

int TakeReadAhead(const ListEntry* listed, off_t* size, int* job) {
  *job = -1;
  if (listed == nullptr) return -1;
  if (gColdLeft > 0) --gColdLeft;
  if (listed == gPending) {
    // The program opens what this search delivers.
    gFacts[gPendingFact].opens = gFacts[gPendingFact].seen = true;
    gFileFact = gPendingFact;
    gPending = nullptr;
  }
  ListSlot* s = ListSlotOf(listed);
  if (s == nullptr) return -1;
  uint32_t index = uint32_t(listed - s->entries);
  Item* it = Find(s, index);
  if (it == nullptr || !Settle(*it, s, &s->entries[index])) return -1;
  if (it != &gOwn) PassUpTo(s, index);
  int fd = it->job >= 0 ? -1 : it->fd;
  if (it->job >= 0) {
    const struct stat* st;
    (void)PoolResult(it->job, &fd, &st);
  }
  *size = it->size;
  *job = it->job;
  if (it->job < 0) GiveBack(kBorrowOther);  // the handle's now; a job gives its own back
  s->entries[index].flags &= uint8_t(~kEntryOpenedAhead);
  it->live = false;
  while (gFirst < gEnd && !At(gFirst).live) ++gFirst;
  return fd;
}

void DropReadAhead() { DropWindow(); }

void NoteTreeOnDisk() {
  gColdLeft = kWindowFiles;
  PoolOnDisk();
}

void AdviseReading(int fd) {
  // Its first 16 MiB at most; the kernel asks nothing past the end of the file.
  (void)posix_fadvise(fd, 0, 16 << 20, POSIX_FADV_WILLNEED);
}

ssize_t ReadNoWait(int fd, void* buffer, size_t count) {
  struct iovec io = {buffer, count};
  ssize_t n = preadv2(fd, &io, 1, -1, RWF_NOWAIT);
  if (n < 0 && errno == EAGAIN) n = preadv2(fd, &io, 1, -1, RWF_NOWAIT);
  return n;
}

ssize_t ReadProbingCache(int fd, void* buffer, size_t count) {
  if (!gProbing || gColdLeft > 0) return read(fd, buffer, count);
  // Only a second refusal means the disk (ReadNoWait).
  ssize_t n = ReadNoWait(fd, buffer, count);
  // A page marked for the kernel's reading ahead also cuts a read short once, where the part
  // before it was read: the rest is asked for again the same way, and only a second stop
  // means the disk.
  if (n > 0 && size_t(n) < count) {
    ssize_t more = ReadNoWait(fd, static_cast<char*>(buffer) + n, count - size_t(n));
    if (more == 0 || (more > 0 && size_t(n + more) == count)) return n + more;
    if (more > 0) n += more;
    if (more < 0 && errno != EAGAIN) {
      if (errno != EINTR) gProbing = false;
      return n;  // the caller reads the rest as ever
    }
  }
  if (n == 0 || (n > 0 && size_t(n) == count)) return n;
  if (n < 0 && errno != EAGAIN) {
    if (errno != EINTR) gProbing = false;  // the host cannot tell: read as ever
    return read(fd, buffer, count);
  }
  // The data is not all in memory: the files of the window are read in before this read
  // waits for the disk, and those that enter it from now on as they enter.
  NoteTreeOnDisk();
  for (uint32_t k = gFirst; k < gEnd; ++k) {
    Item& it = At(k);
    if (!it.live || it.advised) continue;
    uint16_t length;
    if (it.fd == kLazy && !it.ahead && !PrepareHere(it, NameOf(it, &length))) continue;
    if (it.fd >= 0) AdviseReading(it.fd);
    it.advised = true;
  }
  return n > 0 ? n : read(fd, buffer, count);
}

void ForgetLearnedOpens() {
  DropWindow();
  for (Fact& f : gFacts) f.used = false;
  gFileFact = kNoFact;
  gPending = nullptr;
}

void DosTestSetCold(bool cold) {
  ForgetLearnedOpens();
  gColdLeft = cold ? 0xFFFFFFFFu : 0;
  gProbing = true;
}

void DosTestSetWarm() {
  DosTestSetCold(false);
  gProbing = false;
}
