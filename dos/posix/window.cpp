// The window: the files the program will open next, prepared before it comes to them.
//
// Its cursor (cursor.cpp) follows the walk's future from where the program is, in the order the
// program will take the files. Each file that the walk's search of files will deliver enters the
// window while it holds fewer than kWindowFiles files and the layer may borrow a descriptor for
// it; it leaves once the program has taken it or passed it. Where the program's calls leave the
// projection (a delivery from a listing the cursor never reached), the window is dropped and the
// cursor starts again from that delivery.
//
// Preparing a file opens it without following a link, relative to its listed directory, and
// fstats it, which describes the entry in place of a stat of its own; with the I/O workers
// (pool.cpp) it also reads its data into the pool's ring, which the program's reads copy. A file
// put in the place of the listed one, or one the program writes, is neither described nor read
// from here: the program's own calls meet it. Without workers the program's thread prepares a
// file only when a delivery needs its description, together with the window's next files of the
// same listing, or, on a tree that has to come from the disk, as it enters, asking the kernel to
// read it in.
//
// What the layer learns of the program is one fact per mask and selection: whether the program
// opens the files that such a search delivers, before the next delivery. Even that is needed,
// since a search alone does not tell it: a walk's search for subdirectories delivers every file
// and leaves them, and a listing of names opens nothing; preparing those files would open and
// read what nobody reads. The fact of the search that opened a file last also gives the mask
// of the walk's searches of files that the cursor follows.
//
// What stays, each with what switching it off alone costs: interleaved runs of the old and the
// changed program on rows of bench/search/workers.sh, the median of the per-pair ratios
// changed/old (1.00 is no change; one run differs from the next by up to about 4 %).
// - kWindowFiles, 384 files ahead: 128 makes 150,000 files in 600 directories 1.13 to 1.21;
//   1,000 changes no row.
// - kPrepareTogether, 64 files prepared together without workers: 0 makes 100,000 files in one
//   directory 1.05 to 1.07 and 150,000 files 1.06.
// - kStartAfter (pool.cpp), threads only after 100 files: at 32, a search of 40 files costs 1.49
//   times as much with the workers as without them (1.03 at 100); no row changes.
// - kDefaultWorkers (pool.cpp), 4 workers: 2 make 100,000 files 1.42, 3 make it 1.08; 6 make the
//   80 MB tree 1.15 in one run and change no row in another.
// - kRingBytes and kReadCap (pool.cpp), a ring of 2 MiB with at most 256 KiB of a file: 8 MiB
//   and 1 MiB make the 80 MB trees 1.09 to 1.12; 1 MiB and 128 KiB change no row.
// - kAheadDirs (window_parts.h), 8 listings ahead: 32 and 64 change no row, and 8 maps the least.
// - The closes handed to the workers (PoolClose): without them 100,000 files 1.51, 150,000 files
//   1.18, the 80 MB trees and /usr/share 1.08 to 1.12. Those of directories too: without them
//   150,000 files 1.06 to 1.10 and /usr/share 1.05 to 1.07. None on a tree on disk, where the
//   closes handed to the workers made a cold search of 300 MB 1.14 and one of 150,000 files
//   1.04 to 1.11.
// - Workers that wake each other as the queue grows (workers.cpp): with the main thread waking
//   them, the 80 MB trees 1.5 to 1.8, /usr/share 1.35, 150,000 files 1.11.
// - Workers poll an empty queue about 30 µs before they sleep (kIdlePolls): at once, /usr/share
//   1.12. The last worker awake polls 1 ms (kLastIdlePolls): 150,000 files 1.03 and 1.05.
// - The main thread polls a job it waits for 4,000 times before it sleeps (workers.cpp):
//   without it /usr/share 1.01 and 1.06, and no other row.
// - The table of descriptors grown before the threads start (workers.cpp): the 80 MB tree 2.2,
//   150,000 files 1.11, /usr/share 1.10.
// - The records of a listing read ahead serve the program's listing (cursor.cpp): the 80 MB
//   trees 1.07 to 1.11, /usr/share 1.06.
// - A directory too large to list ahead is walked from the program's listing (cursor.cpp):
//   walked from its part, /usr/share 1.06.
// - Where the cursor waits, it looks again only once what it waits for can have changed
//   (cursor.cpp): looking at every delivery, without workers 150,000 files and the 80 MB tree
//   1.04; with them no row moves.
// - The slots and the listings ahead made writable before the threads use them (pool.cpp,
//   cursor.cpp): the 80 MB rows of early hits 1.03 to 1.04, in three runs.
// Gone, since switching each off alone changed no row or made one faster: the listings queued
// beside the one the cursor waits for (without them the 80 MB tree of deep directories is 1.4
// times faster), a lane of their own for the reads into the ring, the file that a delivery
// outside the window prepared, the drop of the window at a delivery left unopened, more workers
// on a tree on disk (without them a cold search of 150,000 files is 1.15 times faster), a
// delivery that the program leaves described by a stat of its own where its file's worker was
// not done (waiting for the worker instead, 150,000 files take 0.96 to 0.97 of the time), and
// the cursor moved on at a delivery whose file the window lacks.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "dos/posix/window_parts.h"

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

// True when the program passes the files of the window as such a search delivers them: one
// whose files it opens, or the one that the cursor follows even where it left its latest.
bool Passes(uint8_t fact) { return Opens(fact) || (fact != kNoFact && fact == gFileFact); }

// A search whose files were seen left, and which selects directories: a walk's search for
// subdirectories, while the program's searches of files are known.
bool WalksInto(uint8_t fact) {
  return fact != kNoFact && gFacts[fact].seen && !gFacts[fact].opens &&
         (gFacts[fact].selection & kDosAttrDirectory) && gFileFact != kNoFact;
}

// The delivery noted last was left unopened.
void NoteLeft() {
  if (gPending == nullptr) return;
  Fact& f = gFacts[gPendingFact];
  f.seen = true;
  f.opens = false;
  gPending = nullptr;
}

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
uint32_t gColdLeft = 0;  // opens still to read ahead for, since a read had to wait
bool gProbing = true;    // the host tells whether a read would wait

Item& At(uint32_t n) { return gItems[n % kWindowFiles]; }

ListEntry* EntryOf(const Item& it) {
  const ListSlot& s = g_slots[it.source];
  if (it.ahead || !s.valid || s.generation != it.generation || it.index >= s.count) return nullptr;
  return &s.entries[it.index];
}

// True when the item is a live one of the slot's listing.
bool OfSlot(const Item& it, const ListSlot* s) {
  return it.live && !it.ahead && it.source == s - g_slots && it.generation == s->generation;
}

// The item leaves the window; what it holds is someone else's now.
void Leave(Item& it) {
  ListEntry* e = EntryOf(it);
  if (e != nullptr) e->flags &= uint8_t(~kEntryOpenedAhead);
  it.live = false;
  while (gFirst < gEnd && !At(gFirst).live) ++gFirst;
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
  Leave(it);
}

void DropWindow() {
  for (uint32_t n = gFirst; n < gEnd; ++n) Drop(At(n));
  gFirst = gEnd = 0;
  memset(gSlotFirst, 0, sizeof gSlotFirst);
  CursorReset();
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

// Asks the kernel to read the item's file in, which the program's thread opens first where
// nothing has (a job's file is the worker's to ask for): false when it cannot be opened.
bool AdviseHere(Item& it) {
  uint16_t length;
  if (it.fd == kLazy && !it.ahead && !PrepareHere(it, NameOf(it, &length))) return false;
  if (it.fd >= 0) AdviseReading(it.fd);
  it.advised = true;
  return true;
}

void SettleNext(const Item& it, ListSlot* s);

// Takes what the item's open found, for the slot's entry `e`: the entry is described from it
// when its description waits for this. False (the item dropped) when the open failed, found no
// regular file, or found another file than the listed one or one the program writes.
bool Settle(Item& it, ListSlot* s, ListEntry* e, bool alone = false) {
  if (it.settled) return true;
  struct stat own;
  const struct stat* st = nullptr;
  bool opened;
  if (it.job >= 0) {
    int fd;
    opened = PoolResult(it.job, &fd, &st);
  } else {
    uint16_t length;
    if (it.fd == kLazy && !alone) SettleNext(it, s);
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

// The program's thread prepares the files of the window that follow the item in its listing,
// up to kPrepareTogether of them, before the item itself: the kernel does the same calls one
// after another faster than each among the others of the file it reads.
constexpr uint32_t kPrepareTogether = 64;

void SettleNext(const Item& it, ListSlot* s) {
  uint32_t at = uint32_t(&it - gItems);
  uint32_t n = gFirst + (at + kWindowFiles - gFirst % kWindowFiles) % kWindowFiles;
  for (uint32_t end = std::min(gEnd, n + 1 + kPrepareTogether); ++n < end;) {
    Item& next = At(n);
    if (!OfSlot(next, s) || next.fd != kLazy || next.job >= 0) break;
    if (!Settle(next, s, &s->entries[next.index], true) && next.fd == -1) break;
  }
}

// The slot's entry `k` names the window's item at position `n`: its mark holds where.
void Mark(ListSlot* s, uint32_t k, uint32_t n) {
  s->entries[k].flags |= kEntryOpenedAhead;
  s->entries[k].hostMark = uint16_t(n % kWindowFiles);
  if (gSlotFirst[s - g_slots] == 0) gSlotFirst[s - g_slots] = n + 1;
}

// The live item of the slot's entry at `index`, or null.
Item* Find(const ListSlot* s, uint32_t index) {
  const ListEntry& e = s->entries[index];
  if (!(e.flags & kEntryOpenedAhead)) return nullptr;
  Item& it = gItems[e.hostMark];
  return OfSlot(it, s) && it.index == index ? &it : nullptr;
}

// Lets every item before the slot's entry `index` go: the program has passed them.
void PassUpTo(const ListSlot* s, uint32_t index) {
  uint16_t slot = uint16_t(s - g_slots);
  if (gSlotFirst[slot] == 0) return;
  uint32_t first = gSlotFirst[slot] - 1;
  while (gFirst < gEnd) {
    Item& it = At(gFirst);  // live: Leave moves gFirst past the items gone
    bool mine = OfSlot(it, s);
    if ((mine && it.index >= index) || (!mine && gFirst >= first)) return;
    Drop(it);  // the slot's, or before the slot's
  }
}

// Moves the cursor on along the walk's searches of files, once they are known.
void Advance() {
  if (gFileFact != kNoFact) CursorAdvance(&gFacts[gFileFact].mask, gFacts[gFileFact].selection);
}

// Starts the cursor again at the slot's entry `index`, which a search with that fact delivers,
// unless the cursor comes to the slot's listing when it moves on: a listing the program has
// just made, where the cursor waited for it.
void StartUnlessReached(ListSlot* s, uint32_t index, uint8_t fact) {
  Advance();
  if (CursorProjects(s)) return;
  DropWindow();
  CursorStart(s, index, Opens(fact));
}

}  // namespace

bool WindowFull() { return gEnd - gFirst >= kWindowFiles; }

bool WindowEnter(bool ahead, uint16_t source, uint32_t generation, uint32_t k) {
  if (WindowFull()) return false;
  Item it = {true, ahead, false, false, source, generation, k, -1, kLazy, 0};
  int dirFd = ahead ? gAhead[source].fd : SlotDescriptor(&g_slots[source]);
  if (dirFd < 0) return false;
  uint16_t length;
  const char* name = NameOf(it, &length);
  if (PoolRunning()) {
    if (!MayBorrow(kBorrowOther)) return false;
    CountHost(kHostOpenAhead);
    it.job = int16_t(PoolPrepare(dirFd, name, length));
    if (it.job < 0) return false;
    it.fd = -1;
  } else if (ahead) {
    return false;  // only the workers list ahead
  } else if (gColdLeft > 0) {
    // On a tree on disk the kernel reads it in while the program reads the files before it.
    if (!AdviseHere(it)) return false;
  }
  if (ahead) {
    ++gAhead[source].items;
  } else {
    Mark(&g_slots[source], k, gEnd);
  }
  At(gEnd++) = it;
  return true;
}

void WindowDropItemsOf(const AheadDir* d) {
  for (uint32_t n = gFirst; n < gEnd; ++n) {
    Item& it = At(n);
    if (it.live && it.ahead && it.source == uint16_t(d - gAhead)) Drop(it);
  }
}

void WindowListed(ListSlot* s, dev_t device, ino_t inode) {
  uint16_t slot = uint16_t(s - g_slots);
  gSlotFirst[slot] = 0;
  bool same;
  AheadDir* d = CursorListed(s, device, inode, &same);
  if (d == nullptr) return;
  // The files prepared in the listing read ahead of the same directory now name its entries.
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
    Mark(s, uint32_t(k), n);
  }
  CursorOnto(d, same, s);
}

void WindowRelease() {
  DropWindow();
  CursorRelease();
}

void HostDescribeOnDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  uint8_t fact = FactOf(mask, selection);
  if ((Opens(fact) || WalksInto(fact)) && !CursorProjects(s)) StartUnlessReached(s, index, fact);
  ListEntry* e = &s->entries[index];
  Item* it = Find(s, index);
  if (it != nullptr) (void)Settle(*it, s, e);
  if (!(e->flags & kEntryDescribed)) DescribeByStat(s, index);
}

void HostNoteDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  ListEntry* e = &s->entries[index];
  if (e->attr & kDosAttrDirectory) {
    e->flags |= kEntryDelivered;  // a walk may enter it now
    CursorDirDelivered(s, index);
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
  if (!CursorProjects(s)) StartUnlessReached(s, index, fact);
  if (Passes(fact)) PassUpTo(s, index);
  if (PoolStarted()) PoolFeed();
  Advance();
}

void HostSearchOver(ListSlot* s, const DosMask* mask, uint8_t selection) {
  if (gPending != nullptr && ListSlotOf(gPending) == s) NoteLeft();
  if (Passes(FactOf(mask, selection))) PassUpTo(s, s->count);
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
  PassUpTo(s, index);
  int fd = it->job >= 0 ? -1 : it->fd;
  if (it->job >= 0) {
    const struct stat* st;
    (void)PoolResult(it->job, &fd, &st);
  }
  *size = it->size;
  *job = it->job;
  if (it->job < 0) GiveBack(kBorrowOther);  // the handle's now; a job gives its own back
  Leave(*it);
  return fd;
}

void DropReadAhead() { DropWindow(); }

void NoteTreeOnDisk() { gColdLeft = kWindowFiles; }

bool TreeOnDisk() { return gColdLeft > 0; }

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
  // Only a second refusal means the disk (ReadNoWait). A page marked for the kernel's reading
  // ahead also cuts a read short once, where the part before it was read: the rest is asked for
  // again the same way, and only a second stop means the disk.
  ssize_t n = 0;
  for (int piece = 0; piece < 2; ++piece) {
    ssize_t got = ReadNoWait(fd, static_cast<char*>(buffer) + n, count - size_t(n));
    if (got == 0) return n;
    if (got < 0 && errno != EAGAIN) {
      if (errno != EINTR) gProbing = false;  // the host cannot tell: read as ever
      return n > 0 ? n : read(fd, buffer, count);
    }
    if (got < 0) break;
    n += got;
    if (size_t(n) == count) return n;
  }
  // The data is not all in memory: the files of the window are read in before this read
  // waits for the disk, and those that enter it from now on as they enter.
  NoteTreeOnDisk();
  for (uint32_t k = gFirst; k < gEnd; ++k) {
    Item& it = At(k);
    if (it.live && !it.advised) (void)AdviseHere(it);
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
