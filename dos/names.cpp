// The naming rule: every entry of a host directory gets one DOS name, unique within the
// directory, so that every name a search delivers opens the entry it came from.
//
// A host name that is already a valid DOS name keeps it, upper-cased; of names that differ
// only in case, the one already in upper case keeps it, else the first in byte order. Every
// other entry gets an alias made from its host name (NOTE~1.TXT, GTHR-POS.H), in byte order of
// the host names. The rule depends only on the directory's names, so every listing of an
// unchanged directory gives the same names.
#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "dos/dos_internal.h"

namespace {

// Longest name part and extension of a DOS name.
constexpr uint8_t kNamePartMax = 8;
constexpr uint8_t kExtPartMax = 3;

// Characters of a name part that the alias number's run may keep: "~1" leaves 6.
constexpr uint8_t kAliasPrefixMax = 6;

// The highest alias number: with its tilde it fills the whole name part.
constexpr uint32_t kAliasNumberMax = 9999999;

// One record of the table that remembers, for a prefix and extension, the alias number from
// which the next free alias is to be looked for: every number below it is taken, so a
// directory of many long names that share a prefix is named in linear time.
struct AliasRun {
  char key[kAliasPrefixMax + 1 + kExtPartMax];  // prefix, a 0 byte, extension
  uint8_t keyLength;                            // bytes of key (0: the record is free)
  uint32_t next;                                // first alias number not yet known taken
};

// Scratch tables of the naming of one listing. They keep their room from one listing to the
// next; only a directory larger than any before makes them grow.
uint32_t* gTaken = nullptr;      // open-addressed set of entry numbers + 1 (0 = free)
AliasRun* gRuns = nullptr;       // open-addressed table of alias runs
uint32_t gTableRoom = 0;         // records of each table, a power of two

bool IsNameByte(uint8_t c) {
  if (c < 0x21 || c == 0x7F) return false;
  return std::strchr("\"*+,./:;<=>?[\\]|", c) == nullptr;
}

uint32_t HashName(const char* bytes, uint8_t length) {
  uint32_t h = 2166136261u;
  for (uint8_t i = 0; i < length; ++i) h = (h ^ uint8_t(bytes[i])) * 16777619u;
  return h;
}

int CompareBytes(const char* a, uint16_t aLength, const char* b, uint16_t bLength) {
  int c = std::memcmp(a, b, aLength < bLength ? aLength : bLength);
  if (c != 0) return c;
  return aLength == bLength ? 0 : (aLength < bLength ? -1 : 1);
}

// Order of the first sort: entries with a plain name first, by that name, the one already in
// upper case and then the first in byte order of host names leading each group of equal
// names; then the entries that need an alias, in byte order of host names.
struct PlainFirst {
  const ListSlot* s;
  bool operator()(const ListEntry& a, const ListEntry& b) const {
    bool aPlain = a.dosLength != 0;
    bool bPlain = b.dosLength != 0;
    if (aPlain != bPlain) return aPlain;
    const char* aSeen = ListSeenName(s, &a);
    const char* bSeen = ListSeenName(s, &b);
    if (aPlain) {
      int c = CompareBytes(a.dos, a.dosLength, b.dos, b.dosLength);
      if (c != 0) return c < 0;
      bool aUpper = std::memcmp(aSeen, a.dos, a.dosLength) == 0;
      bool bUpper = std::memcmp(bSeen, b.dos, b.dosLength) == 0;
      if (aUpper != bUpper) return aUpper;
    }
    int c = CompareBytes(aSeen, a.seenLength, bSeen, b.seenLength);
    if (c != 0 || g_codePage == 0) return c < 0;
    // Names seen alike (each with characters the code page lacks): in the host's byte order.
    return CompareBytes(ListHostName(s, &a), a.nameLength, ListHostName(s, &b), b.nameLength) < 0;
  }
};

// Order of a finished listing: by DOS name.
struct ByDosName {
  bool operator()(const ListEntry& a, const ListEntry& b) const {
    return CompareBytes(a.dos, a.dosLength, b.dos, b.dosLength) < 0;
  }
};

// Makes both tables hold at least twice `entries` records, all free. False when memory runs
// out.
bool PrepareTables(uint32_t entries) {
  uint32_t room = 64;
  while (room < 2 * entries) room *= 2;
  if (room > gTableRoom) {
    void* taken = std::realloc(gTaken, room * sizeof *gTaken);
    if (taken == nullptr) return false;
    gTaken = static_cast<uint32_t*>(taken);
    void* runs = std::realloc(gRuns, room * sizeof *gRuns);
    if (runs == nullptr) return false;
    gRuns = static_cast<AliasRun*>(runs);
    gTableRoom = room;
  }
  std::memset(gTaken, 0, gTableRoom * sizeof *gTaken);
  std::memset(gRuns, 0, gTableRoom * sizeof *gRuns);
  return true;
}

// True when some entry of the listing already has the DOS name.
bool IsTaken(const ListSlot* s, const char* name, uint8_t length) {
  uint32_t mask = gTableRoom - 1;
  for (uint32_t i = HashName(name, length) & mask; gTaken[i] != 0; i = (i + 1) & mask) {
    const ListEntry* e = &s->entries[gTaken[i] - 1];
    if (e->dosLength == length && std::memcmp(e->dos, name, length) == 0) return true;
  }
  return false;
}

void Take(const ListSlot* s, uint32_t index) {
  const ListEntry* e = &s->entries[index];
  uint32_t mask = gTableRoom - 1;
  uint32_t i = HashName(e->dos, e->dosLength) & mask;
  while (gTaken[i] != 0) i = (i + 1) & mask;
  gTaken[i] = index + 1;
}

// The run record of a prefix and extension, made free-standing when it is new.
AliasRun* FindRun(const char* prefix, uint8_t prefixLength, const char* ext, uint8_t extLength) {
  AliasRun probe = {};
  std::memcpy(probe.key, prefix, prefixLength);
  std::memcpy(probe.key + prefixLength + 1, ext, extLength);
  probe.keyLength = uint8_t(prefixLength + 1 + extLength);
  uint32_t mask = gTableRoom - 1;
  uint32_t i = HashName(probe.key, probe.keyLength) & mask;
  for (; gRuns[i].keyLength != 0; i = (i + 1) & mask) {
    if (gRuns[i].keyLength == probe.keyLength &&
        std::memcmp(gRuns[i].key, probe.key, probe.keyLength) == 0) {
      return &gRuns[i];
    }
  }
  gRuns[i] = probe;
  gRuns[i].next = 1;
  return &gRuns[i];
}

// Writes name part, full stop and extension (none when it is empty) into `out`.
uint8_t JoinName(const char* name, uint8_t nameLength, const char* ext, uint8_t extLength,
                 char* out) {
  std::memcpy(out, name, nameLength);
  if (extLength == 0) return nameLength;
  out[nameLength] = '.';
  std::memcpy(out + nameLength + 1, ext, extLength);
  return uint8_t(nameLength + 1 + extLength);
}

// The first choice of an alias: the host name without leading full stops, the extension
// after its last full stop, the name part before it without full stops, every character DOS
// cannot hold made '_', both upper-cased and cut to 8 and 3.
void AliasParts(const char* host, uint16_t length, char* name, uint8_t* nameLength, char* ext,
                uint8_t* extLength) {
  uint16_t start = 0;
  while (start < length && host[start] == '.') ++start;
  uint16_t lastDot = length;
  for (uint16_t i = start; i < length; ++i) {
    if (host[i] == '.') lastDot = i;
  }
  *nameLength = 0;
  for (uint16_t i = start; i < lastDot && *nameLength < kNamePartMax; ++i) {
    if (host[i] == '.') continue;
    uint8_t c = uint8_t(host[i]);
    name[(*nameLength)++] = IsNameByte(c) ? char(DosFoldByte(c)) : '_';
  }
  if (*nameLength == 0) name[(*nameLength)++] = '_';
  *extLength = 0;
  for (uint16_t i = uint16_t(lastDot + 1); i < length && *extLength < kExtPartMax; ++i) {
    uint8_t c = uint8_t(host[i]);
    ext[(*extLength)++] = IsNameByte(c) ? char(DosFoldByte(c)) : '_';
  }
}

// Gives the entry its alias: the first choice, or when that is taken or a device name, the
// first free of the name part cut to 6 with ~1 to ~9, cut to 5 with ~10 to ~99, and so on.
void GiveAlias(ListSlot* s, uint32_t index) {
  ListEntry* e = &s->entries[index];
  char name[kNamePartMax];
  uint8_t nameLength;
  char ext[kExtPartMax];
  uint8_t extLength;
  AliasParts(ListSeenName(s, e), e->seenLength, name, &nameLength, ext, &extLength);

  char candidate[kDosNameMax];
  uint8_t length = JoinName(name, nameLength, ext, extLength, candidate);
  if (!IsTaken(s, candidate, length) && DosDeviceName(name, nameLength) == kNoDevice) {
    std::memcpy(e->dos, candidate, length);
    e->dosLength = length;
  } else {
    uint8_t prefixLength = nameLength < kAliasPrefixMax ? nameLength : kAliasPrefixMax;
    AliasRun* run = FindRun(name, prefixLength, ext, extLength);
    for (uint32_t number = run->next; number <= kAliasNumberMax; ++number) {
      char tail[kNamePartMax];
      uint8_t digits = 0;
      for (uint32_t n = number; n != 0; n /= 10) ++digits;
      tail[0] = '~';
      for (uint32_t n = number, i = digits; i > 0; n /= 10, --i) tail[i] = char('0' + n % 10);
      uint8_t keep = uint8_t(kNamePartMax - 1 - digits);
      if (keep > nameLength) keep = nameLength;
      char part[kNamePartMax];
      std::memcpy(part, name, keep);
      std::memcpy(part + keep, tail, digits + 1u);
      length = JoinName(part, uint8_t(keep + 1 + digits), ext, extLength, candidate);
      run->next = number + 1;
      if (!IsTaken(s, candidate, length)) {
        std::memcpy(e->dos, candidate, length);
        e->dosLength = length;
        break;
      }
    }
  }
  e->flags |= kEntryAlias;
  Take(s, index);
}

}  // namespace

DeviceKind DosDeviceName(const char* name, uint16_t length) {
  uint16_t base = 0;
  while (base < length && name[base] != '.') ++base;
  if (base < 3 || base > 4) return kNoDevice;
  char up[5];
  for (uint16_t i = 0; i < base; ++i) up[i] = char(DosFoldByte(uint8_t(name[i])));
  up[base] = 0;
  if (std::strcmp(up, "NUL") == 0) return kDeviceNul;
  if (std::strcmp(up, "CON") == 0) return kDeviceCon;
  if (std::strcmp(up, "PRN") == 0 || std::strcmp(up, "LPT1") == 0) return kDevicePrinter;
  return kNoDevice;
}

bool DosIsPlainName(const char* name, uint16_t length) {
  uint16_t dot = 0;
  while (dot < length && name[dot] != '.') ++dot;
  if (dot == 0 || dot > kNamePartMax) return false;
  if (dot < length && (length - dot - 1 == 0 || length - dot - 1 > kExtPartMax)) return false;
  for (uint16_t i = 0; i < length; ++i) {
    if (i != dot && !IsNameByte(uint8_t(name[i]))) return false;
  }
  return DosDeviceName(name, length) == kNoDevice;
}

uint8_t DosNameAlone(const char* hostName, uint16_t length, char* out) {
  char seen[kHostNameMax];
  const char* host = hostName;
  if (g_codePage != 0 && length <= kHostNameMax) {
    bool exact;
    length = CodePageFromHost(hostName, length, reinterpret_cast<uint8_t*>(seen), &exact);
    host = seen;
  }
  if (DosIsPlainName(host, length)) {
    for (uint16_t i = 0; i < length; ++i) out[i] = char(DosFoldByte(uint8_t(host[i])));
    return uint8_t(length);
  }
  char name[kNamePartMax];
  uint8_t nameLength;
  char ext[kExtPartMax];
  uint8_t extLength;
  AliasParts(host, length, name, &nameLength, ext, &extLength);
  return JoinName(name, nameLength, ext, extLength, out);
}

bool ListName(ListSlot* s) {
  ListEntry* first = s->entries + s->firstSorted;
  ListEntry* end = s->entries + s->count;
  for (ListEntry* e = first; e != end; ++e) {
    const char* seen = ListSeenName(s, e);
    e->flags &= uint8_t(~kEntryAlias);
    e->dosLength = 0;
    if (!DosIsPlainName(seen, e->seenLength)) continue;
    for (uint8_t i = 0; i < e->seenLength; ++i) e->dos[i] = char(DosFoldByte(uint8_t(seen[i])));
    e->dosLength = e->seenLength;
  }
  std::sort(first, end, PlainFirst{s});
  // Names that differ only in case: the first of each group keeps the name, the others are
  // marked for an alias.
  uint32_t pending = 0;
  for (ListEntry* e = first; e != end;) {
    ListEntry* next = e + 1;
    if (e->dosLength == 0) {
      ++pending;
    } else {
      for (; next != end && next->dosLength != 0 &&
             CompareBytes(next->dos, next->dosLength, e->dos, e->dosLength) == 0;
           ++next) {
        next->flags |= kEntryAlias;
        ++pending;
      }
    }
    e = next;
  }
  if (pending == 0) return true;
  for (ListEntry* e = first; e != end; ++e) {
    if (e->flags & kEntryAlias) e->dosLength = 0;
  }
  std::sort(first, end, PlainFirst{s});
  if (!PrepareTables(s->count - s->firstSorted)) return false;
  uint32_t index = s->firstSorted;
  for (; index < s->count && s->entries[index].dosLength != 0; ++index) Take(s, index);
  for (; index < s->count; ++index) GiveAlias(s, index);
  std::sort(first, end, ByDosName{});
  return true;
}

bool DosLowerSpelling(const char* name, uint16_t length, char* out) {
  bool capitals = false;
  for (uint16_t i = 0; i < length; ++i) {
    if (name[i] >= 'a' && name[i] <= 'z') return false;
    capitals |= name[i] >= 'A' && name[i] <= 'Z';
    out[i] = name[i] >= 'A' && name[i] <= 'Z' ? char(name[i] + 32) : name[i];
  }
  return capitals;
}
