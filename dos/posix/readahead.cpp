// Preparing files ahead of the program. The listing of a directory tells, in order, every file
// a search will deliver next; a program that opens each file it finds (as a walk does) would
// otherwise have each one stat'ed for the search, then opened and read, one after another.
//
// One window holds what is prepared ahead: at most kWindowFiles files and kWindowBytes bytes
// of their data, all listings and searches together, on a tree in memory and on one on disk,
// with the I/O workers and without. Of it:
// - the search the program is at keeps its next files, kWindowReach of them, moving on at
//   every delivery;
// - a walk's search for subdirectories, whose files the program leaves, prepares the files that
//   the search of the same directory's files will deliver after it: in a directory without
//   subdirectories as many as the window has room for beyond one search's reach, in one with
//   subdirectories (walked in between) a few, so that the walk below keeps the rest;
// - where a walk's window reaches past the end of a listing, it goes on into the directories
//   the walk enters next (nextdirs.cpp): the next subdirectories of the same parent are listed
//   ahead, and in those without subdirectories of their own the files the same search will
//   deliver are prepared before the program lists them; its listing takes them by name once it
//   is of the same directory.
//
// Preparing a file: open it without following a link, relative to its listed directory, and
// check with fstat that it is still the listed file (device and inode); that fstat describes
// the entry, in place of the stat its search would have made. A file put in the place of the
// listed one is neither described nor read from here: the program's own open refuses it. On a
// tree that has to come from the disk, the kernel is also asked to read the file in (at most
// kWindowBytes of it), so that the disk works ahead of the scan.
//
// Who does it: with the I/O workers (pool.cpp; DOS_IO_THREADS), each file becomes a job,
// queued in the order the search will deliver the files; a worker opens it, describes it, and
// makes its first read into a buffer of the pool (one buffer per file of the window), asking
// not to wait. Where that read would wait for the disk, the worker asks the kernel for the
// whole file and leaves the read to the program, going on to the next file, so that the disk
// has the files of the whole window to read at once; and while the tree is on disk, the files
// of every directory become jobs, small ones too, since there each open waits for the disk
// as well. When the search comes to a file, its description
// is taken from the job (which the program's thread waits for, or does itself when no worker
// has taken it yet); the open takes the descriptor, the first read the buffer, and the close
// hands the descriptor back to a worker. A job that failed leaves the file to the program's
// own calls, which meet the failure where they would without workers. Without workers, the
// program's thread prepares the window itself: on a tree in memory only once the program was
// seen opening what searches of that mask deliver (the opens then spare the stats), and on one
// on disk from the first read that had to wait, for the next kWindowFiles files the program
// opens, after which a first read finds out again whether the tree is still not in memory.
// On a tree in memory that check costs a first read that asks not to wait.
//
// What the program does with what searches deliver is learned per mask and selection
// (learned.cpp), and only for this: whether a search's files are to be prepared for it (it
// opens them), or for the search that follows it (a walk's search for subdirectories leaves
// them).
//
// A file prepared ahead is handed only to the open that comes while the search that will
// deliver it is still going: once it ends, later opens find what is on disk then. The workers
// start only once a run has prepared a few dozen files, and on a tree in memory they take a
// listing's files only in a directory of a few dozen files or more, so that a walk of small
// directories there runs as without them.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

// Entries looked at beyond the one a search is at to find its next files.
constexpr uint32_t kLookAhead = kWindowFiles;

// Files of the window that a search for subdirectories, whose files the program leaves, opens
// for the search of the files that follows it. In a directory without subdirectories that
// search follows at once, and they may fill what the window has beyond one search's reach; in
// one with subdirectories, which are walked before that search comes, at most kHeldBeside, and
// kHeldBesideAll in all such directories together, so that the walk below keeps the rest.
constexpr uint16_t kHeldRoom = kWindowFiles - kWindowReach;
constexpr uint16_t kHeldBeside = kWindowFiles / 12;
constexpr uint16_t kHeldBesideAll = kWindowFiles / 4;

// The descriptor of a file that a worker has still to open, or whose open the main thread has
// not yet looked at.
constexpr int kPending = -2;

// Any learned shape, for AheadFrom.
constexpr uint8_t kAnyShape = 0xFE;

// One file opened ahead: which entry of which listing it is, for which search, and what its
// open found.
struct AheadFile {
  int fd;               // its descriptor, -1 once taken or closed, kPending while a worker
                        // prepares it
  int16_t job;          // the workers' job that prepares it, or -1
  uint16_t slot;        // the listing's slot
  uint8_t shape;        // the learned shape of the search that will deliver it, or kNoShape
  bool advised;         // the kernel was asked to read it in
  bool held;            // opened by another search than the one that will deliver it
  bool beside;          // held over the walk of the directory's subdirectories
  uint32_t generation;  // the listing's generation then
  uint32_t index;       // the entry's index in the listing
  off_t size;           // its size at the open
};

// What a search of each slot delivers, so that the window holds only what it will deliver.
struct SearchShape {
  bool known;          // a search listing was made with these
  DosMask mask;        // its mask
  uint8_t selection;   // its attribute selection
};

// Files opened ahead, in the order of their opens: those before gAheadFirst are all taken or
// closed, and the room is made good again when it runs out.
AheadFile gAhead[kWindowFiles];
uint16_t gAheadEnd = 0;
uint16_t gAheadFirst = 0;
uint16_t gAheadLive = 0;
uint16_t gTakeHint = 0;        // where the next file to be taken is likely to stand
uint16_t gLastAheadSlot = 0xFFFF;  // the listing that OpenAhead served last
uint32_t gLastAheadGeneration = 0;
uint16_t gHeldBesideLive = 0;  // of them held for another search in a directory with
                               // subdirectories
uint64_t gAheadBytes = 0;      // the sizes of those whose open has been looked at
SearchShape gShapes[kListSlots];
uint32_t gColdLeft = 0;  // files still to read ahead for, since a first read had to wait
bool gProbing = true;    // the host tells whether a read would wait
// Whether each slot's listing has no entry that may be a directory, for the generation noted
// (0, which no listing has, for none).
bool gLeaf[kListSlots];
uint32_t gLeafGeneration[kListSlots];

// The slot whose entries hold the entry at address `e`, or null.
ListSlot* SlotOfEntry(uintptr_t e) { return ListSlotOf(reinterpret_cast<const ListEntry*>(e)); }

// The index of the entry at address `e` in the slot's array.
uint32_t IndexOfEntry(const ListSlot* s, uintptr_t e) {
  return uint32_t((e - reinterpret_cast<uintptr_t>(s->entries)) / sizeof(ListEntry));
}

// True when the listing of the slot has no entry that may be a directory (a link or an entry
// of unknown type may be one): a walk's search for subdirectories finds none there, and its
// search of the files follows at once.
bool IsLeaf(const ListSlot* s) {
  uint16_t slot = uint16_t(s - g_slots);
  if (gLeafGeneration[slot] == s->generation) return gLeaf[slot];
  bool leaf = true;
  for (uint32_t i = s->firstSorted; i < s->count && leaf; ++i) {
    uint8_t type = s->entries[i].hostType;
    leaf = type == kTypeRegular || type == kTypeSpecial;
  }
  gLeafGeneration[slot] = s->generation;
  gLeaf[slot] = leaf;
  return leaf;
}

// Files opened ahead for each slot's listing of generation gCountGeneration[slot], by the
// learned shape of the search that will deliver them, so that a search need not count them.
uint16_t gAheadCount[kListSlots][kLearnedShapes];
uint32_t gCountGeneration[kListSlots];

void CountAhead(const AheadFile& a, int change) {
  if (a.shape >= kLearnedShapes) return;
  if (gCountGeneration[a.slot] != a.generation) {
    if (change < 0) return;  // counted for a listing the slot no longer holds
    gCountGeneration[a.slot] = a.generation;
    memset(gAheadCount[a.slot], 0, sizeof gAheadCount[a.slot]);
  }
  gAheadCount[a.slot][a.shape] = uint16_t(gAheadCount[a.slot][a.shape] + change);
}

// Gives up the file opened ahead at position i: its descriptor is closed unless `taken`.
void DropAhead(uint16_t i, bool taken) {
  AheadFile& a = gAhead[i];
  if (!taken && a.job >= 0) {
    PoolCancel(a.job);
  } else if (!taken) {
    close(a.fd);
  }
  if (a.job < 0) GiveBack(kBorrowOther);  // a job gives its descriptor back when it is freed
  a.fd = -1;
  --gAheadLive;
  CountAhead(a, -1);
  if (a.held && a.beside) --gHeldBesideLive;
  gAheadBytes -= uint64_t(a.size);
  const ListSlot& s = g_slots[a.slot];
  if (s.generation == a.generation && a.index < s.count) {
    s.entries[a.index].flags &= uint8_t(~kEntryOpenedAhead);
  }
  while (gAheadFirst < gAheadEnd && gAhead[gAheadFirst].fd == -1) ++gAheadFirst;
  if (gAheadFirst == gAheadEnd) gAheadFirst = gAheadEnd = 0;
}

// Keeps a file opened ahead; false when there is no room.
bool KeepAhead(const AheadFile& a) {
  if (gAheadEnd == kWindowFiles) {
    uint16_t kept = 0;
    for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
      if (gAhead[i].fd != -1) gAhead[kept++] = gAhead[i];
    }
    gAheadFirst = 0;
    gAheadEnd = kept;
    if (gAheadEnd == kWindowFiles) return false;
  }
  gAhead[gAheadEnd++] = a;
  ++gAheadLive;
  CountAhead(a, 1);
  if (a.held && a.beside) ++gHeldBesideLive;
  gAheadBytes += uint64_t(a.size);
  return true;
}

// True when the file opened ahead belongs to a listing that its slot no longer holds.
bool Stale(const AheadFile& a) {
  const ListSlot& s = g_slots[a.slot];
  return !s.valid || s.generation != a.generation;
}

// Files opened ahead for the slot's current listing from entry `first` on, for `shape` (or
// kAnyShape).
uint16_t AheadFrom(uint16_t slot, uint32_t generation, uint32_t first, uint8_t shape) {
  if (first == 0 && shape < kLearnedShapes) {
    return gCountGeneration[slot] == generation ? gAheadCount[slot][shape] : 0;
  }
  uint16_t n = 0;
  for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
    const AheadFile& a = gAhead[i];
    n += a.fd != -1 && a.slot == slot && a.generation == generation && a.index >= first &&
         (a.shape == shape || shape == kAnyShape);
  }
  return n;
}

// The descriptor to open the slot's files ahead at: its directory's, kept with the listing
// (the opens that come for its files say why there is none).
int AheadDirectory(const ListSlot* s) { return SlotDescriptor(s); }

// True when a search with this mask and selection will deliver the entry, and it is a regular
// file (or, not yet described, one by the directory's records).
bool WillDeliverFile(const ListEntry* e, const DosMask* mask, uint8_t selection) {
  if (e->hostType != kTypeRegular || !(e->flags & (kEntryDescribed | kEntryDeferred))) {
    return false;
  }
  if (e->attr & (kDosAttrDirectory | kDosAttrSystem)) return false;
  if ((e->attr & kDosAttrHidden) && !(selection & kDosAttrHidden)) return false;
  return DosMatchMask(mask, e->dos, e->dosLength);
}

// True when the workers open the files of the slot's listing ahead: in a directory of many
// files, in a small one whose files they prepared before its listing (nextdirs.cpp), and in
// any while the tree is on disk, where each open waits for the disk.
bool UsesWorkers(const ListSlot* s) {
  return PoolWantedFor(s->count - s->firstSorted) || NextDirsFor(s) ||
         (gColdLeft > 0 && PoolWanted());
}

uint16_t gSettleHint = 0;  // where the next file to be settled is likely to stand

// The position of the file opened ahead for the entry at `index` of the slot's listing, or -1.
// Files are settled and taken in about the order they were opened, so it is looked for from
// `*hint` on, and the hint is moved behind it.
int FindAhead(const ListSlot* s, uint32_t index, uint16_t* hint) {
  uint16_t slot = uint16_t(s - g_slots);
  for (uint16_t n = 0, i = *hint; n < gAheadEnd; ++n, ++i) {
    if (i >= gAheadEnd) i = gAheadFirst;
    const AheadFile& a = gAhead[i];
    if (a.fd != -1 && a.slot == slot && a.generation == s->generation && a.index == index) {
      *hint = uint16_t(i + 1);
      return i;
    }
  }
  return -1;
}
// The generation of each slot's listing whose files to deliver are all held already (0: none).
uint32_t gHeldFull[kListSlots];

// Takes what the worker found for the file opened ahead at position i of the slot's listing:
// the entry is described from that open as an open of the main thread describes it. False
// (the file given up) when the open failed or found no regular file.
bool Settle(ListSlot* s, uint16_t i) {
  AheadFile& a = gAhead[i];
  int fd;
  const struct stat* st;
  bool opened = PoolResult(a.job, &fd, &st);
  ListEntry* e = &s->entries[a.index];
  // A file put in the place of the listed one is neither described nor read from here: the
  // program's own open refuses it. Nor is a file the program writes: its own calls describe
  // and read it.
  bool listedOne = st != nullptr && SameIdentity(e, st) && !BeingWritten(st);
  if (listedOne && (e->flags & kEntryDeferred)) DescribeFromStat(s, e, st);
  if (!opened || !listedOne) {
    DropAhead(i, false);
    return false;
  }
  a.fd = fd;
  a.size = st->st_size;
  gAheadBytes += uint64_t(a.size);
  return true;
}

// Settles the file that a worker opens ahead for the entry at `index`, if there is one; with
// `wait` false only when the worker is done with it (the caller then describes the entry
// itself, and the open that comes later takes the file).
void SettleEntry(ListSlot* s, uint32_t index, bool wait) {
  if (!(s->entries[index].flags & kEntryOpenedAhead)) return;
  int i = FindAhead(s, index, &gSettleHint);
  if (i < 0) return;
  const AheadFile& a = gAhead[i];
  if (a.fd == kPending && (wait || PoolDone(a.job))) (void)Settle(s, uint16_t(i));
}

// Opens the entries of the listing from `first` on that a search with this mask and
// selection will deliver, until `room` of them are open for it, counting those from entry
// `countFrom` on; an entry not yet described is described from its open. `shape` is the
// learned shape of that search, and `held` tells that another search opens them for it. When
// the tree has to come from the disk, the kernel is asked to read each one in.
void OpenAhead(ListSlot* s, uint32_t first, const DosMask* mask, uint8_t selection, uint8_t shape,
               uint16_t room, uint32_t countFrom, bool held) {
  uint16_t slot = uint16_t(s - g_slots);
  // What was opened for the searches of other listings, or of older ones, is no longer
  // wanted, unless it is held for a search still to come in a listing still kept. Only opens
  // ahead for other listings add such files, so this is looked at when the listing changes.
  if (gLastAheadSlot != slot || gLastAheadGeneration != s->generation) {
    for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
      const AheadFile& a = gAhead[i];
      if (a.fd != -1 && (Stale(a) || (a.slot != slot && !a.held))) DropAhead(i, false);
    }
    gLastAheadSlot = slot;
    gLastAheadGeneration = s->generation;
  }
  // With the workers, OpenAhead runs at every delivery: the window counts its files as it
  // passes them, and a listing whose files are all held already is not looked at again.
  bool workers = UsesWorkers(s);
  bool counting = workers && countFrom == first;
  if (workers && held && gHeldFull[slot] == s->generation) return;
  uint16_t open = counting ? 0 : AheadFrom(slot, s->generation, countFrom, shape);
  uint32_t end = s->count - first > kLookAhead ? first + kLookAhead : s->count;
  uint32_t i = first;
  for (; i < end && open < room && gAheadBytes < kWindowBytes; ++i) {
    ListEntry* e = &s->entries[i];
    if (e->flags & kEntryOpenedAhead) {
      open += counting;
      continue;
    }
    if (!WillDeliverFile(e, mask, selection)) continue;
    // A job of the workers: the one that prepared the file before the listing was made, else a
    // new one.
    int job = workers ? TakeNextDirJob(s, e) : -1;
    int dirFd = -1;
    if (job < 0) {
      dirFd = AheadDirectory(s);
      if (dirFd == -1) break;
      CountHost(kHostOpenAhead);
      // A file held over the walk of its directory's subdirectories is only opened: its data
      // would hold the ring's room over the walk below.
      if (workers && PoolRunning()) {
        job = PoolPrepare(dirFd, ListHostName(s, e), e->nameLength, !held || IsLeaf(s));
      }
    }
    if (job >= 0) {
      if (!KeepAhead({kPending, int16_t(job), slot, shape, true, held, held && !IsLeaf(s),
                      s->generation, i, 0})) {
        PoolCancel(job);
        break;
      }
      e->flags |= kEntryOpenedAhead;
      ++open;
      continue;
    }
    if (!MayBorrow(kBorrowOther)) break;  // the descriptors left are the program's
    int fd = HostOpenAt(dirFd, ListHostName(s, e),
                        O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0 && (errno == EMFILE || errno == ENFILE)) break;  // the program's opens need them
    if (fd < 0) continue;  // described, and refused, when the search and the open come to it
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    // Put in the place of the listed file (the open refuses it), or written by the program
    // (its own calls describe and read it).
    if (!SameIdentity(e, &st) || BeingWritten(&st)) {
      close(fd);
      continue;
    }
    if (e->flags & kEntryDeferred) DescribeFromStat(s, e, &st);
    bool advise = gColdLeft > 0;
    if (fd >= kMaxHandles || !S_ISREG(st.st_mode) ||
        !KeepAhead({fd, -1, slot, shape, advise, held, held && !IsLeaf(s), s->generation, i,
                    st.st_size})) {
      close(fd);
      continue;
    }
    Borrow(kBorrowOther);
    if (advise) AdviseReading(fd, st.st_size);
    e->flags |= kEntryOpenedAhead;
    ++open;
  }
  if (workers && held && i == s->count) gHeldFull[slot] = s->generation;
}

// Opens ahead for the current search of the slot, as the window of its next files.
void OpenWindow(ListSlot* s, uint32_t first) {
  const SearchShape& shape = gShapes[s - g_slots];
  if (!shape.known) return;
  OpenAhead(s, first, &shape.mask, shape.selection,
            LearnedOf(&shape.mask, shape.selection, false), kWindowReach, first, false);
}

// The listing whose search last had the directories after it prepared.
uint16_t gNextDirsSlot = 0xFFFF;
uint32_t gNextDirsGeneration = 0;

// The listed entry that the latest open took (its address, 0 for none), to start the window
// behind it. Its slot is looked for only when a first read finds the disk, so that an open
// on a tree in memory does no more than note it.
uintptr_t gLastOpened = 0;

}  // namespace

void NoteSearchShape(const ListSlot* s, const DosMask* mask, uint8_t selection) {
  SearchShape& shape = gShapes[s - g_slots];
  shape.known = mask != nullptr;
  if (mask != nullptr) shape.mask = *mask;
  shape.selection = selection;
}

bool DeferDescribing(const ListSlot* s, const DosMask* mask, uint8_t selection) {
  uint8_t shape = LearnedOf(mask, selection, false);
  if (!ShapeLeaves(shape)) return true;
  return OpenedShape(shape) != kNoShape && (IsLeaf(s) || gHeldBesideLive < kHeldBesideAll);
}

void HostDescribeOnDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  uint16_t slot = uint16_t(s - g_slots);
  uint8_t shape = LearnedOf(mask, selection, true);
  // Files of the window that this search delivered, and nobody opened, are not wanted. (With
  // the workers this is looked for only once such a file was left.)
  bool look = TakeLeftUnopened() || !UsesWorkers(s);
  for (uint16_t i = look ? gAheadFirst : gAheadEnd; i < gAheadEnd; ++i) {
    const AheadFile& a = gAhead[i];
    if (a.fd != -1 && a.slot == slot && a.generation == s->generation && a.index < index &&
        a.shape == shape) {
      DropAhead(i, false);
    }
  }
  ListEntry* e = &s->entries[index];
  if (ShapeOpens(shape)) {
    OpenAhead(s, index, mask, selection, shape, kWindowReach, index,
              false);
    SettleEntry(s, index, true);
    if (e->flags & kEntryDescribed) return;
    DescribeByStat(s, index);  // it could not be opened: the open that comes for it says why
  } else if (ShapeLeaves(shape)) {
    // A search whose files the program leaves, as a walk's search for subdirectories does.
    // The search of the files comes after it (at once in a directory without subdirectories):
    // what that search will deliver is opened now, for it, and described by those opens.
    // Past the files that may be held, the rest are stat'ed as a listing does.
    uint8_t files = OpenedShape(shape);
    uint16_t mine = files == kNoShape ? 0 : AheadFrom(slot, s->generation, 0, files);
    bool leaf = IsLeaf(s);
    uint16_t free = gAheadLive < kHeldRoom ? uint16_t(kHeldRoom - gAheadLive) : 0;
    uint16_t beside = uint16_t(kHeldBesideAll - gHeldBesideLive);
    uint16_t room = uint16_t(mine + (leaf || free < beside ? free : beside));
    uint16_t cap = leaf ? kHeldRoom : kHeldBeside;
    if (room > cap) room = cap;
    if (mine >= room) files = kNoShape;
    if (files == kNoShape) {
      DescribeRest(s, mask, selection);
    } else {
      if (WillDeliverFile(e, ShapeMask(files), ShapeSelection(files))) {
        OpenAhead(s, index, ShapeMask(files), ShapeSelection(files), files, room, 0, true);
        SettleEntry(s, index, false);
      }
      if (!(e->flags & kEntryDescribed)) DescribeByStat(s, index);
    }
  } else {
    DescribeByStat(s, index);
  }
}

void HostNoteDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  if (PoolStarted()) PoolFeed();
  // Whether the program opens what a search delivers before the next delivery is what the
  // layer learns from.
  NextDirsNoteDelivery(s, index);
  ListEntry* e = &s->entries[index];
  if (e->attr & kDosAttrDirectory) e->flags |= kEntryDelivered;  // a walk may enter it now
  // A file the program writes is delivered as it is now, whenever it was described before.
  if (ListedBeingWritten(e)) DescribeByStat(s, index);
  uint8_t shape = NoteDelivery(e, mask, selection);
  // With the workers, and on a tree on disk, the window of a search whose files the program
  // opens moves on at every delivery, also over files that its listing described already.
  if (!ShapeOpens(shape) || !WillDeliverFile(e, mask, selection)) return;
  if (!(e->flags & kEntryOpenedAhead) && (UsesWorkers(s) || gColdLeft > 0)) {
    OpenAhead(s, index, mask, selection, shape, kWindowReach, index, false);
  }
  // The window goes on into the directories that the walk enters next: they are listed at the
  // first delivery of the listing, and their files queued as the window passes its end, every
  // few deliveries.
  if (PoolStarted()) {
    uint32_t left = s->count - index;
    bool first = gNextDirsSlot != s - g_slots || gNextDirsGeneration != s->generation;
    if (first || (left < kWindowReach && left % 8 == 0)) {
      gNextDirsSlot = uint16_t(s - g_slots);
      gNextDirsGeneration = s->generation;
      PrepareNextDirs(s, left < kWindowReach ? uint16_t(kWindowReach - left) : 0, mask, selection);
    }
  }
}

void HostSearchOver(ListSlot* s, const DosMask* mask, uint8_t selection) {
  NoteSearchEnd(s);
  DropNextDirs(s);
  // What is held for the search of another mask stays for it.
  uint16_t slot = uint16_t(s - g_slots);
  uint8_t shape = LearnedOf(mask, selection, false);
  for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
    const AheadFile& a = gAhead[i];
    if (a.fd != -1 && a.slot == slot && (a.shape == shape || a.generation != s->generation)) {
      DropAhead(i, false);
    }
  }
}

void DropReadAhead(const ListSlot* s) {
  if (s == nullptr) DropNextDirs(nullptr);
  for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
    if (gAhead[i].fd != -1 && (s == nullptr || gAhead[i].slot == uint16_t(s - g_slots))) {
      DropAhead(i, false);
    }
  }
}

void DropReadAheadElsewhere(const ListSlot* s) {
  for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
    const AheadFile& a = gAhead[i];
    if (a.fd != -1 && a.slot != uint16_t(s - g_slots) && (Stale(a) || !a.held)) DropAhead(i, false);
  }
}

int TakeReadAhead(const ListEntry* listed, off_t* size, int* job) {
  *job = -1;
  gLastOpened = reinterpret_cast<uintptr_t>(listed);
  NoteOpenOf(listed);
  if (listed == nullptr) return -1;
  if (gColdLeft > 0) --gColdLeft;
  if (!(listed->flags & kEntryOpenedAhead)) return -1;
  ListSlot* s = SlotOfEntry(gLastOpened);
  if (s == nullptr) return -1;
  int i = FindAhead(s, IndexOfEntry(s, gLastOpened), &gTakeHint);
  if (i < 0) return -1;
  const AheadFile& a = gAhead[i];
  if (a.fd == kPending && !Settle(s, uint16_t(i))) return -1;  // the open that comes says why
  int fd = a.fd;
  *size = a.size;
  *job = a.job;
  DropAhead(uint16_t(i), true);
  return fd;
}

void NoteTreeOnDisk() { gColdLeft = kWindowFiles; }

void AdviseReading(int fd, off_t size) {
  (void)posix_fadvise(fd, 0, size < off_t(kWindowBytes) ? size : off_t(kWindowBytes),
                      POSIX_FADV_WILLNEED);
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
  // The data is not all in memory: the listing's next files are read ahead, beginning behind
  // this one, before this read waits for the disk.
  gColdLeft = kWindowFiles;
  // Files opened ahead while the tree was in memory are read in now.
  for (uint16_t i = gAheadFirst; i < gAheadEnd; ++i) {
    AheadFile& a = gAhead[i];
    if (a.fd < 0 || a.advised) continue;
    AdviseReading(a.fd, a.size);
    a.advised = true;
  }
  ListSlot* s = gLastOpened == 0 ? nullptr : SlotOfEntry(gLastOpened);
  if (s != nullptr) OpenWindow(s, IndexOfEntry(s, gLastOpened) + 1);
  return n > 0 ? n : read(fd, buffer, count);
}

void ForgetLearnedOpens() {
  DropReadAhead(nullptr);
  ForgetLearned();
}

void DosTestSetCold(bool cold) {
  ForgetLearnedOpens();
  gColdLeft = cold ? 0xFFFFFFFFu : 0;
  gProbing = true;
  gLastOpened = 0;
}

void DosTestSetWarm() {
  DosTestSetCold(false);
  gProbing = false;
}
