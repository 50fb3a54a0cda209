// Opening ahead from the listing. The listing of a directory tells, in order, every file a
// search will deliver next; a program that opens each file it finds (as a walk does) would
// otherwise have each one stat'ed for the search and opened for the read.
//
// - On a tree in memory: once the program was seen opening what searches of a mask deliver,
//   the regular files of such listings are described by opening them, a window of them at a
//   time, as the search comes to them: the open that comes for one takes its descriptor, and
//   the stat it spares is the host call that the search would have made. A program seen
//   leaving the delivered files unopened has them stat'ed as a listing does.
// - On a tree that is not in memory: once a first read shows that file data has to come from
//   the disk, each open of a listed file also opens the next few files the same search will
//   deliver and asks the kernel to read them in, so that the disk works ahead of the scan.
//   This lasts for a number of files and is then checked again, so that a tree that comes into
//   memory, or one file that was not, costs no more than that; on a tree in memory the only
//   cost is that the first read of a file asks not to wait (which a read from memory never
//   does).
//
// A descriptor opened ahead is handed only to the open that comes while the search that will
// deliver it is still going: once it ends, later opens find what is on disk then.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

// Files opened ahead at most, and entries looked at beyond the one opened to find them.
constexpr uint8_t kWindow = 32;
constexpr uint32_t kLookAhead = 256;

// Files handed over from the window after a first read that had to wait, before the next
// first read finds out again whether the tree is still not in memory.
constexpr uint32_t kColdFiles = 256;

// What the program was seen doing with the files that searches of one mask and selection
// delivered: how many deliveries in a row it opened at once, and how many in a row it did not.
struct LearnedShape {
  bool used;
  DosMask mask;
  uint8_t selection;
  uint8_t opened;  // deliveries in a row opened before the next one
  uint8_t left;    // deliveries in a row left unopened
  uint64_t lastUse;
};

// Shapes remembered; a walk uses two (its files, its directories).
constexpr uint8_t kLearnedShapes = 4;
constexpr uint8_t kNoShape = 0xFF;

// Deliveries in a row opened, or left, before the program is taken to do so always.
constexpr uint8_t kOpenedToOpenAhead = 2;
constexpr uint8_t kLeftToDescribeAll = 2;

// One file opened ahead: which entry of which listing it is, and what its open found.
struct AheadFile {
  int fd;               // its descriptor
  uint16_t slot;        // the listing's slot
  uint8_t shape;        // the learned shape of the search that will deliver it, or kNoShape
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

AheadFile gAhead[kWindow];
uint8_t gAheadCount = 0;
SearchShape gShapes[kListSlots];
uint32_t gColdLeft = 0;  // files still to read ahead for, since a first read had to wait
bool gProbing = true;    // the host tells whether a read would wait
LearnedShape gLearned[kLearnedShapes];
uint64_t gLearnClock = 0;
// The entry last described by a stat on its delivery, whose open has not come (its address, 0
// for none), and the learned shape of its search.
uintptr_t gPending = 0;
uint8_t gPendingShape = kNoShape;

// The learned shape of a mask and selection, made (in place of the oldest) with `add`, else
// kNoShape when there is none.
uint8_t LearnedOf(const DosMask* mask, uint8_t selection, bool add) {
  uint8_t oldest = 0;
  for (uint8_t i = 0; i < kLearnedShapes; ++i) {
    LearnedShape& l = gLearned[i];
    if (l.used && l.selection == selection && memcmp(&l.mask, mask, sizeof *mask) == 0) {
      l.lastUse = ++gLearnClock;
      return i;
    }
    if (!l.used || (gLearned[oldest].used && l.lastUse < gLearned[oldest].lastUse)) oldest = i;
  }
  if (!add) return kNoShape;
  gLearned[oldest] = {true, *mask, selection, 0, 0, ++gLearnClock};
  return oldest;
}

void NoteOpened(uint8_t shape) {
  if (shape == kNoShape) return;
  LearnedShape& l = gLearned[shape];
  if (l.opened < 255) ++l.opened;
  l.left = 0;
}

void NoteLeft(uint8_t shape) {
  if (shape == kNoShape) return;
  LearnedShape& l = gLearned[shape];
  if (l.left < 255) ++l.left;
  l.opened = 0;
}

// The slot whose entries hold the entry at address `e`, or null. Addresses are compared as
// numbers, since `e` may belong to no slot's array.
ListSlot* SlotOfEntry(uintptr_t e) {
  for (ListSlot& s : g_slots) {
    uintptr_t first = reinterpret_cast<uintptr_t>(s.entries);
    if (s.valid && s.entries != nullptr && e >= first && e < first + s.count * sizeof(ListEntry)) {
      return &s;
    }
  }
  return nullptr;
}

// The index of the entry at address `e` in the slot's array.
uint32_t IndexOfEntry(const ListSlot* s, uintptr_t e) {
  return uint32_t((e - reinterpret_cast<uintptr_t>(s->entries)) / sizeof(ListEntry));
}

void CloseAhead(uint8_t i) {
  close(gAhead[i].fd);
  gAhead[i] = gAhead[--gAheadCount];
}

// True when the search of the slot will deliver the entry, and it is a regular file (or, not
// yet described, one by the directory's records).
bool WillDeliverFile(const ListSlot* s, const ListEntry* e) {
  const SearchShape& shape = gShapes[s - g_slots];
  if (!shape.known || e->hostType != kTypeRegular) return false;
  if (!(e->flags & (kEntryDescribed | kEntryDeferred))) return false;
  if (e->attr & (kDosAttrDirectory | kDosAttrSystem)) return false;
  if ((e->attr & kDosAttrHidden) && !(shape.selection & kDosAttrHidden)) return false;
  return DosMatchMask(&shape.mask, e->dos, e->dosLength);
}

bool InWindow(uint16_t slot, uint32_t generation, uint32_t index) {
  for (uint8_t i = 0; i < gAheadCount; ++i) {
    const AheadFile& a = gAhead[i];
    if (a.slot == slot && a.generation == generation && a.index == index) return true;
  }
  return false;
}

// Opens the entries of the listing from `first` on that its search will deliver, up to a full
// window; an entry not yet described is described from its open. When the tree has to come
// from the disk, the kernel is asked to read each one in.
void OpenAhead(ListSlot* s, uint32_t first) {
  uint16_t slot = uint16_t(s - g_slots);
  if (!gShapes[slot].known) return;
  // What the window holds of other listings or of older ones is no longer wanted.
  for (uint8_t i = gAheadCount; i > 0; --i) {
    if (gAhead[i - 1].slot != slot || gAhead[i - 1].generation != s->generation) CloseAhead(i - 1);
  }
  uint8_t shape = LearnedOf(&gShapes[slot].mask, gShapes[slot].selection, false);
  uint32_t end = s->count - first > kLookAhead ? first + kLookAhead : s->count;
  for (uint32_t i = first; i < end && gAheadCount < kWindow; ++i) {
    ListEntry* e = &s->entries[i];
    if (!WillDeliverFile(s, e) || InWindow(slot, s->generation, i)) continue;
    HostPath path;
    path.length = s->dirLength;
    memcpy(path.text, s->dir, s->dirLength + 1u);
    if (!AppendComponent(&path, ListHostName(s, e), e->nameLength)) continue;
    CountHost(kHostOpenAhead);
    int fd = HostOpen(HostRelative(&path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) continue;  // described, and refused, when the search and the open come to it
    struct stat st;
    if (fstat(fd, &st) != 0) {
      close(fd);
      continue;
    }
    if (e->flags & kEntryDeferred) DescribeFromStat(s, e, &st);
    if (fd >= kMaxHandles || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    if (gColdLeft > 0) (void)posix_fadvise(fd, 0, st.st_size, POSIX_FADV_WILLNEED);
    gAhead[gAheadCount++] = {fd, slot, shape, s->generation, i, st.st_size};
  }
}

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

void HostDescribeOnDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection) {
  uint16_t slot = uint16_t(s - g_slots);
  uint8_t shape = LearnedOf(mask, selection, true);
  // The delivery before this one was not opened before this one came.
  if (gPending != 0) {
    NoteLeft(gPendingShape);
    gPending = 0;
  }
  bool passed = false;  // files of the window that the search delivered, and nobody opened
  for (uint8_t i = gAheadCount; i > 0; --i) {
    const AheadFile& a = gAhead[i - 1];
    if (a.slot == slot && a.generation == s->generation && a.index < index) {
      passed = true;
      CloseAhead(i - 1);
    }
  }
  if (passed) NoteLeft(shape);
  ListEntry* e = &s->entries[index];
  const LearnedShape& learned = gLearned[shape];
  if (learned.opened >= kOpenedToOpenAhead) {
    OpenAhead(s, index);
    if (e->flags & kEntryDescribed) return;
    DescribeByStat(s, index);  // it could not be opened: the open that comes for it says why
  } else if (learned.left >= kLeftToDescribeAll) {
    DescribeRest(s, mask, selection);
  } else {
    DescribeByStat(s, index);
  }
  // Whether its open comes before the next delivery is what the layer learns from.
  if (e->flags & kEntryDescribed) {
    gPending = reinterpret_cast<uintptr_t>(e);
    gPendingShape = shape;
  }
}

void HostSearchOver(ListSlot* s) {
  if (gPending != 0 && SlotOfEntry(gPending) == s) {
    NoteLeft(gPendingShape);
    gPending = 0;
  }
  DropReadAhead(s);
}

void DropReadAhead(const ListSlot* s) {
  for (uint8_t i = gAheadCount; i > 0; --i) {
    if (s == nullptr || gAhead[i - 1].slot == uint16_t(s - g_slots)) CloseAhead(i - 1);
  }
}

int TakeReadAhead(const ListEntry* listed, off_t* size) {
  gLastOpened = reinterpret_cast<uintptr_t>(listed);
  if (gPending != 0 && gLastOpened == gPending) {
    NoteOpened(gPendingShape);
    gPending = 0;
  }
  if (listed == nullptr || (gColdLeft == 0 && gAheadCount == 0)) return -1;
  ListSlot* s = SlotOfEntry(gLastOpened);
  if (s == nullptr) return -1;
  uint16_t slot = uint16_t(s - g_slots);
  uint32_t index = IndexOfEntry(s, gLastOpened);
  int fd = -1;
  for (uint8_t i = 0; i < gAheadCount; ++i) {
    const AheadFile& a = gAhead[i];
    if (a.slot == slot && a.generation == s->generation && a.index == index) {
      fd = a.fd;
      *size = a.size;
      NoteOpened(a.shape);
      gAhead[i] = gAhead[--gAheadCount];
      if (gColdLeft > 0) --gColdLeft;
      break;
    }
  }
  if (gColdLeft > 0) OpenAhead(s, index + 1);
  return fd;
}

ssize_t ReadProbingCache(int fd, void* buffer, size_t count) {
  if (!gProbing || gColdLeft > 0) return read(fd, buffer, count);
  struct iovec io = {buffer, count};
  ssize_t n = preadv2(fd, &io, 1, -1, RWF_NOWAIT);
  // A page that the kernel marked for reading ahead makes such a read give up once even when
  // the data is there: only a second refusal means the disk.
  if (n < 0 && errno == EAGAIN) n = preadv2(fd, &io, 1, -1, RWF_NOWAIT);
  if (n == 0 || (n > 0 && size_t(n) == count)) return n;
  if (n < 0 && errno != EAGAIN) {
    if (errno != EINTR) gProbing = false;  // the host cannot tell: read as ever
    return read(fd, buffer, count);
  }
  // The data is not all in memory: the listing's next files are read ahead, beginning behind
  // this one, before this read waits for the disk.
  gColdLeft = kColdFiles;
  ListSlot* s = gLastOpened == 0 ? nullptr : SlotOfEntry(gLastOpened);
  if (s != nullptr) OpenAhead(s, IndexOfEntry(s, gLastOpened) + 1);
  return n > 0 ? n : read(fd, buffer, count);
}

void ForgetLearnedOpens() {
  DropReadAhead(nullptr);
  for (LearnedShape& l : gLearned) l.used = false;
  gPending = 0;
}

void DosTestSetCold(bool cold) {
  ForgetLearnedOpens();
  gColdLeft = cold ? 0xFFFFFFFFu : 0;
  gProbing = true;
  gLastOpened = 0;
}
