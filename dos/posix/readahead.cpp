// Reading ahead on a tree that is not in memory. The listing of a directory tells, in order,
// every file a walk will open next. Once a first read shows that file data has to come from
// the disk, each open of a listed file also opens the next few files the same search will
// deliver and asks the kernel to read them in, so that the disk works ahead of the scan; the
// open that comes for one of them takes its descriptor instead of opening it again.
//
// On a tree already in memory nothing of this runs: the only cost is that the first read of
// a file asks not to wait (which a read from memory never does). The reading ahead lasts for
// a number of files and is then checked again, so that a tree that comes into memory, or one
// file that was not, costs no more than that.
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

// One file opened ahead: which entry of which listing it is, and what its open found.
struct AheadFile {
  int fd;               // its descriptor
  uint16_t slot;        // the listing's slot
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

// True when the search of the slot will deliver the entry, and it is a regular file.
bool WillDeliverFile(const ListSlot* s, const ListEntry* e) {
  const SearchShape& shape = gShapes[s - g_slots];
  if (!(e->flags & kEntryDescribed) || e->hostType != kTypeRegular) return false;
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

// Opens the entries of the listing after `index` that its search will deliver, up to a full
// window, and asks the kernel to read each one in.
void TopUp(ListSlot* s, uint32_t index) {
  uint16_t slot = uint16_t(s - g_slots);
  if (!gShapes[slot].known) return;
  // What the window holds of other listings or of older ones is no longer wanted.
  for (uint8_t i = gAheadCount; i > 0; --i) {
    if (gAhead[i - 1].slot != slot || gAhead[i - 1].generation != s->generation) CloseAhead(i - 1);
  }
  uint32_t end = s->count - index > kLookAhead ? index + kLookAhead : s->count;
  for (uint32_t i = index + 1; i < end && gAheadCount < kWindow; ++i) {
    const ListEntry* e = &s->entries[i];
    if (!WillDeliverFile(s, e) || InWindow(slot, s->generation, i)) continue;
    HostPath path;
    path.length = s->dirLength;
    memcpy(path.text, s->dir, s->dirLength + 1u);
    if (!AppendComponent(&path, ListHostName(s, e), e->nameLength)) continue;
    int fd = HostOpen(HostRelative(&path), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0);
    if (fd < 0) continue;  // the open that comes for it says why
    struct stat st;
    if (fd >= kMaxHandles || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      close(fd);
      continue;
    }
    (void)posix_fadvise(fd, 0, st.st_size, POSIX_FADV_WILLNEED);
    gAhead[gAheadCount++] = {fd, slot, s->generation, i, st.st_size};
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

void DropReadAhead(const ListSlot* s) {
  for (uint8_t i = gAheadCount; i > 0; --i) {
    if (s == nullptr || gAhead[i - 1].slot == uint16_t(s - g_slots)) CloseAhead(i - 1);
  }
}

int TakeReadAhead(const ListEntry* listed, off_t* size) {
  gLastOpened = reinterpret_cast<uintptr_t>(listed);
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
      gAhead[i] = gAhead[--gAheadCount];
      if (gColdLeft > 0) --gColdLeft;
      break;
    }
  }
  if (gColdLeft > 0) TopUp(s, index);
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
  if (s != nullptr) TopUp(s, IndexOfEntry(s, gLastOpened));
  return n > 0 ? n : read(fd, buffer, count);
}

void DosTestSetCold(bool cold) {
  DropReadAhead(nullptr);
  gColdLeft = cold ? 0xFFFFFFFFu : 0;
  gProbing = true;
  gLastOpened = 0;
}
