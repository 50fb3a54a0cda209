// The store of kept directory listings and the DOS directory search over them.
//
// A host reads a directory into a slot (HostFillSlot: ListBegin, ListAdd, ListName,
// describing the entries a search can deliver, ListPublish); searches and lookups then read
// the slot without asking the host again. A search's state lives in the 21 reserved bytes of
// its DosSearchRec, checked by a sum, so that a damaged or stale record ends its search
// instead of reading wrong memory.
#include <cstdlib>
#include <cstring>

#include "dos/dos_internal.h"

ListSlot g_slots[kListSlots];
uint64_t g_clock = 0;
uint64_t g_listEpoch = 0;

namespace {

// Each slot's dirHash with its lowest bit set while it holds a listing, else 0: a lookup by
// path reads these few lines, not one slot record after another.
uint32_t gSlotKeys[kListSlots];
uint32_t SlotKey(uint32_t hash) { return hash | 1u; }

// Layout of the 21 reserved bytes of a DosSearchRec.
constexpr uint8_t kRecSlot = 0;        // 1 byte: listing slot
constexpr uint8_t kRecGeneration = 1;  // 4 bytes: generation of that slot's listing
constexpr uint8_t kRecIndex = 5;       // 3 bytes: index of the next entry to look at
constexpr uint8_t kRecSelection = 8;   // 1 byte: attribute selection
constexpr uint8_t kRecMask = 9;        // 11 bytes: the DosMask
constexpr uint8_t kRecCheck = 20;      // 1 byte: check sum of the 20 bytes before
static_assert(kRecMask + sizeof(DosMask) == kRecCheck, "search state must fill 20 bytes");
static_assert(sizeof(DosSearchRec::reserved) == kRecCheck + 1, "21 reserved bytes");
static_assert(kMaxListEntries < (1u << 24), "the entry index of a search state has 24 bits");

// First room of a slot's arrays.
constexpr uint32_t kFirstEntryRoom = 16;
constexpr uint32_t kFirstNameRoom = 512;

uint8_t RecordCheck(const uint8_t* r) {
  uint8_t c = 0x5A;
  for (uint8_t i = 0; i < kRecCheck; ++i) c = uint8_t(((c << 1) | (c >> 7)) ^ r[i]);
  return c;
}

bool SlotHolds(const ListSlot* s, const char* dir, uint16_t dirLength, uint32_t hash) {
  return s->valid && s->dirHash == hash && s->dirLength == dirLength &&
         std::memcmp(s->dir, dir, dirLength) == 0;
}

// Compares a DOS name with an upper-cased key of the same kind.
int CompareDos(const ListEntry* e, const char* key, uint8_t keyLength) {
  int c = std::memcmp(e->dos, key, e->dosLength < keyLength ? e->dosLength : keyLength);
  if (c != 0) return c;
  return e->dosLength == keyLength ? 0 : (e->dosLength < keyLength ? -1 : 1);
}

// Looks for the next entry of the search from the record's index on and delivers it.
uint16_t NextMatch(ListSlot* s, DosSearchRec* rec) {
  uint8_t* r = rec->reserved;
  uint32_t index = r[kRecIndex] | (r[kRecIndex + 1] << 8) | (uint32_t(r[kRecIndex + 2]) << 16);
  uint8_t selection = r[kRecSelection];
  DosMask mask;
  std::memcpy(&mask, r + kRecMask, sizeof mask);
  s->lastUse = ++g_clock;
  for (; index < s->count; ++index) {
    ListEntry* e = &s->entries[index];
    if (!(e->flags & kEntryDescribed)) {
      if (!(e->flags & kEntryDeferred) || (kDosAttrHidden & ~selection & e->attr) != 0 ||
          !DosMatchMask(&mask, e->dos, e->dosLength)) {
        continue;
      }
      HostDescribeOnDelivery(s, index, &mask, selection);
      if (!(e->flags & kEntryDescribed)) continue;
    }
    uint8_t special = e->attr & (kDosAttrHidden | kDosAttrSystem | kDosAttrDirectory);
    if ((special & ~selection) != 0) continue;
    if (!DosMatchMask(&mask, e->dos, e->dosLength)) continue;
    HostNoteDelivery(s, index, &mask, selection);
    rec->attr = e->attr;
    rec->time = e->time;
    rec->date = e->date;
    rec->size = e->size;
    rec->name[0] = e->dosLength;
    std::memcpy(rec->name + 1, e->dos, e->dosLength);
    ++index;
    r[kRecIndex] = uint8_t(index);
    r[kRecIndex + 1] = uint8_t(index >> 8);
    r[kRecIndex + 2] = uint8_t(index >> 16);
    r[kRecCheck] = RecordCheck(r);
    return kDosOk;
  }
  s->searching = false;  // the search is over: its listing may serve a new one
  HostSearchOver(s, &mask, selection);
  r[kRecIndex] = r[kRecIndex + 1] = r[kRecIndex + 2] = 0xFF;
  r[kRecCheck] = uint8_t(~RecordCheck(r));  // stays unusable
  return s->endCode;
}

}  // namespace

uint32_t ListHash(const char* bytes, uint16_t length) {
  // Eight bytes at a time: the paths of a deep tree are hashed at every lookup.
  uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  uint16_t i = 0;
  for (; i + 8 <= length; i += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    h = (h ^ word) * 0xFF51AFD7ED558CCDull;
    h ^= h >> 32;
  }
  uint64_t tail = 0;
  std::memcpy(&tail, bytes + i, length - i);
  h = (h ^ tail) * 0xC4CEB9FE1A85EC53ull;
  return uint32_t(h ^ (h >> 29));
}

void ListBegin(ListSlot* s) {
  s->valid = false;
  gSlotKeys[s - g_slots] = 0;
  s->searching = false;
  s->hasStats = false;
  s->endCode = kDosNoMoreFiles;
  s->count = 0;
  s->firstSorted = 0;
  s->namesUsed = 0;
  ++s->generation;
  ++g_listEpoch;
}

bool ListAdd(ListSlot* s, const char* hostName, uint16_t length, HostType type) {
  if (s->count == s->entryRoom) {
    uint32_t room = s->entryRoom == 0 ? kFirstEntryRoom : s->entryRoom * 2;
    void* grown = std::realloc(s->entries, room * sizeof(ListEntry));
    // The memory the host layer borrowed is the program's first.
    if (grown == nullptr && HostGiveBackMemory()) {
      grown = std::realloc(s->entries, room * sizeof(ListEntry));
    }
    if (grown == nullptr) return false;
    s->entries = static_cast<ListEntry*>(grown);
    s->entryRoom = room;
  }
  // With a code page the pool keeps the name as DOS sees it behind the host name.
  uint8_t seen[kHostNameMax];
  bool exact;
  uint8_t seenLength = g_codePage == 0 ? uint8_t(length)
                                       : uint8_t(CodePageFromHost(hostName, length, seen, &exact));
  uint32_t need = length + 1u + (g_codePage == 0 ? 0 : seenLength + 1u);
  if (s->namesUsed + need > s->nameRoom) {
    uint32_t room = s->nameRoom == 0 ? kFirstNameRoom : s->nameRoom;
    while (s->namesUsed + need > room) room *= 2;
    void* grown = std::realloc(s->names, room);
    if (grown == nullptr && HostGiveBackMemory()) grown = std::realloc(s->names, room);
    if (grown == nullptr) return false;
    s->names = static_cast<char*>(grown);
    s->nameRoom = room;
  }
  ListEntry* e = &s->entries[s->count++];
  std::memset(e, 0, sizeof *e);
  e->nameOffset = s->namesUsed;
  e->nameLength = uint8_t(length);
  e->seenLength = seenLength;
  e->hostType = type;
  std::memcpy(s->names + s->namesUsed, hostName, length);
  s->names[s->namesUsed + length] = 0;
  if (g_codePage != 0) {
    std::memcpy(s->names + s->namesUsed + length + 1, seen, seenLength);
    s->names[s->namesUsed + length + 1 + seenLength] = 0;
  }
  s->namesUsed += need;
  bool dots = (length == 1 && hostName[0] == '.') ||
              (length == 2 && hostName[0] == '.' && hostName[1] == '.');
  if (dots) {
    std::memcpy(e->dos, hostName, length);
    e->dosLength = uint8_t(length);
    s->firstSorted = s->count;
  }
  return true;
}

void ListPublish(ListSlot* s, const char* dir, uint16_t dirLength, bool hasStats) {
  std::memcpy(s->dir, dir, dirLength);
  s->dir[dirLength] = 0;
  s->dirLength = dirLength;
  s->dirHash = ListHash(dir, dirLength);
  s->valid = true;
  gSlotKeys[s - g_slots] = SlotKey(s->dirHash);
  s->hasStats = hasStats;
  s->listedAt = ++g_clock;
  s->lastUse = s->listedAt;
}

int64_t ListFind(const ListSlot* s, const char* name, uint16_t length) {
  if (length <= kDosNameMax) {
    char key[kDosNameMax];
    for (uint16_t i = 0; i < length; ++i) key[i] = char(DosFoldByte(uint8_t(name[i])));
    uint32_t lo = s->firstSorted;
    uint32_t hi = s->count;
    while (lo < hi) {
      uint32_t mid = lo + (hi - lo) / 2;
      int c = CompareDos(&s->entries[mid], key, uint8_t(length));
      if (c == 0) return mid;
      if (c < 0) {
        lo = mid + 1;
      } else {
        hi = mid;
      }
    }
  }
  // No DOS name: the first host name, in byte order, that folds alike (as DOS sees it; of
  // names seen alike, the first in the host's byte order).
  int64_t best = -1;
  for (uint32_t i = s->firstSorted; i < s->count; ++i) {
    const ListEntry* e = &s->entries[i];
    if (e->seenLength != length) continue;
    const char* seen = ListSeenName(s, e);
    if (DosCompareFolded(seen, length, name, length) != 0) continue;
    if (best < 0) {
      best = i;
      continue;
    }
    const ListEntry* b = &s->entries[best];
    int c = std::memcmp(seen, ListSeenName(s, b), length);
    if (c == 0) c = std::strcmp(ListHostName(s, e), ListHostName(s, b));
    if (c < 0) best = i;
  }
  return best;
}

int64_t ListFindHostName(const ListSlot* s, const char* name, uint16_t length) {
  // Most host names are found by the DOS name or host name they fold to.
  int64_t i = ListFind(s, name, length);
  if (i >= 0 && s->entries[i].nameLength == length &&
      std::memcmp(ListHostName(s, &s->entries[i]), name, length) == 0) {
    return i;
  }
  for (uint32_t k = s->firstSorted; k < s->count; ++k) {
    const ListEntry* e = &s->entries[k];
    if (e->nameLength == length && std::memcmp(ListHostName(s, e), name, length) == 0) return k;
  }
  return -1;
}

namespace {

uint16_t gSlotHint = 0;  // the slot that ListSlotOf found last

// True when the slot's entries hold the entry at address `e`. Addresses are compared as
// numbers, since `e` may belong to no slot's array.
bool HoldsEntry(const ListSlot& s, uintptr_t e) {
  uintptr_t first = reinterpret_cast<uintptr_t>(s.entries);
  return s.valid && s.entries != nullptr && e >= first && e < first + s.count * sizeof(ListEntry);
}

}  // namespace

ListSlot* ListSlotOf(const ListEntry* entry) {
  uintptr_t e = reinterpret_cast<uintptr_t>(entry);
  if (HoldsEntry(g_slots[gSlotHint], e)) return &g_slots[gSlotHint];
  for (ListSlot& s : g_slots) {
    if (HoldsEntry(s, e)) {
      gSlotHint = uint16_t(&s - g_slots);
      return &s;
    }
  }
  return nullptr;
}

ListSlot* ListNextHolding(const char* dir, uint16_t dirLength, uint32_t hash, uint16_t* at) {
  uint32_t key = SlotKey(hash);
  for (; *at < kListSlots; ++*at) {
    ListSlot* s = &g_slots[*at];
    if (gSlotKeys[*at] == key && SlotHolds(s, dir, dirLength, hash)) {
      ++*at;
      return s;
    }
  }
  return nullptr;
}

ListSlot* ListNewest(const char* dir, uint16_t dirLength) {
  uint32_t hash = ListHash(dir, dirLength);
  ListSlot* best = nullptr;
  uint16_t at = 0;
  for (ListSlot* s; (s = ListNextHolding(dir, dirLength, hash, &at)) != nullptr;) {
    if (best == nullptr || s->listedAt > best->listedAt) best = s;
  }
  return best;
}

ListSlot* ListChoose(const char* dir, uint16_t dirLength) {
  uint32_t hash = ListHash(dir, dirLength);
  ListSlot* idle = nullptr;
  ListSlot* any = nullptr;
  for (ListSlot& s : g_slots) {
    if (!s.searching && SlotHolds(&s, dir, dirLength, hash)) return &s;
    if (!s.valid) return &s;
    if (!s.searching && (idle == nullptr || s.lastUse < idle->lastUse)) idle = &s;
    if (any == nullptr || s.lastUse < any->lastUse) any = &s;
  }
  return idle != nullptr ? idle : any;
}

void ListDropAll() {
  std::memset(gSlotKeys, 0, sizeof gSlotKeys);
  for (ListSlot& s : g_slots) {
    s.valid = false;  // the room of its arrays stays for the next listing
    s.hasStats = false;
    s.searching = false;
    ++s.generation;
  }
  ++g_listEpoch;
}

uint16_t ListStartSearch(ListSlot* s, const DosMask* mask, uint8_t selection, DosSearchRec* rec) {
  s->searching = true;
  uint8_t* r = rec->reserved;
  std::memset(r, 0, sizeof rec->reserved);
  r[kRecSlot] = uint8_t(s - g_slots);
  std::memcpy(r + kRecGeneration, &s->generation, 4);
  r[kRecSelection] = selection;
  std::memcpy(r + kRecMask, mask, sizeof *mask);
  return NextMatch(s, rec);
}

namespace {

// True when a mask text names one entry: 1 to 255 characters without wildcards.
bool IsPlainMask(const char* text, size_t length) {
  return length > 0 && length <= kHostNameMax && std::memchr(text, '*', length) == nullptr &&
         std::memchr(text, '?', length) == nullptr;
}

// Makes the search listing of a directory that cannot be listed hold the one entry whose host
// name is exactly the mask text as the host spells it, or, when there is none and the name is
// in upper case, that name in lower case (the case in which a plain host name has its upper
// case as its DOS name). An empty listing when there is neither.
uint16_t FillUnlisted(ListSlot* s, const HostPath* dir, const char* mask, uint16_t maskLength) {
  char spelling[kHostNameMax];
  uint16_t length;
  const char* name = CodePageHostSpelling(mask, maskLength, spelling, &length);
  uint16_t code = name == nullptr ? kDosFileNotFound : HostFillOne(s, dir, name, length);
  char lower[kHostNameMax];
  if (code == kDosFileNotFound && name != nullptr && DosLowerSpelling(name, length, lower)) {
    code = HostFillOne(s, dir, lower, length);
  }
  if (code != kDosFileNotFound) return code;
  // Nothing of that name: an empty listing, whose search ends at once.
  ListBegin(s);
  if (!ListName(s)) return kDosNotEnoughMemory;
  ListPublish(s, dir->text, dir->length, true);
  return kDosOk;
}

}  // namespace

uint16_t DosFindFirst(const char* pattern, uint8_t attrSelection, DosSearchRec* rec) {
  uint16_t fault;
  if (EnterService(kCallFindFirst, &fault)) return fault;
  // The directory is what stands up to the last backslash or drive colon; the mask is the rest.
  size_t length = std::strlen(pattern);
  size_t maskStart = 0;
  for (size_t i = 0; i < length; ++i) {
    if (pattern[i] == '\\' || pattern[i] == ':') maskStart = i + 1;
  }
  if (maskStart >= kHostPathMax) return kDosPathNotFound;
  char dirText[kHostPathMax];
  std::memcpy(dirText, pattern, maskStart);
  dirText[maskStart] = 0;
  HostPath dir;
  DeviceKind device;
  uint16_t code = ResolvePath(dirText, kUseDirectory, &dir, &device, nullptr);
  if (code != kDosOk) return code;
  DosMask mask;
  size_t maskLength = length - maskStart;
  DosParseMask(pattern + maskStart, uint16_t(maskLength > 0xFFFF ? 0xFFFF : maskLength), &mask);
  ListSlot* s = ListChoose(dir.text, dir.length);
  code = HostFillSlot(s, &dir, &mask, attrSelection);
  if (code == kDosAccessDenied && IsPlainMask(pattern + maskStart, maskLength)) {
    // A directory that can be entered but not listed: a name without wildcards is found by
    // its name, as if the listing held it.
    code = FillUnlisted(s, &dir, pattern + maskStart, uint16_t(maskLength));
  }
  if (code != kDosOk) return code == kDosFileNotFound ? kDosPathNotFound : code;
  return ListStartSearch(s, &mask, attrSelection, rec);
}

uint16_t DosFindNext(DosSearchRec* rec) {
  uint16_t fault;
  if (EnterService(kCallFindNext, &fault)) return fault;
  const uint8_t* r = rec->reserved;
  // A record that no search of this run left behind, or whose listing has since been replaced,
  // ends the enumeration like its last entry would.
  if (RecordCheck(r) != r[kRecCheck] || r[kRecSlot] >= kListSlots) return kDosNoMoreFiles;
  ListSlot* s = &g_slots[r[kRecSlot]];
  uint32_t generation;
  std::memcpy(&generation, r + kRecGeneration, 4);
  if (!s->valid || !s->hasStats || s->generation != generation) return kDosNoMoreFiles;
  return NextMatch(s, rec);
}
