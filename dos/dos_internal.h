// Host-independent pieces of the platform layer that every host's implementation shares:
// the 8.3 wildcard rule and the ASCII case folding of names. Not for callers of the layer.
#pragma once

#include <cstdint>

// Longest name part and extension part of a mask, as in a DOS 8.3 name.
constexpr uint16_t kDosMaskNameLength = 8;
constexpr uint16_t kDosMaskExtLength = 3;

// A file mask split into its two parts. Letters are upper case; a part shorter than its field
// ends with a 0 byte; nothing follows a '*', since the rest of the part is ignored.
struct DosMask {
  uint8_t name[kDosMaskNameLength];  // name part of the mask
  uint8_t ext[kDosMaskExtLength];    // extension part of the mask, without the full stop
};

// Folds one byte to upper case: only the letters a to z change.
inline uint8_t DosFoldByte(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// Splits the mask text `mask` (`length` bytes) at its first full stop into the name part
// (cut at 8) and the extension part (cut at 3), folds both to upper case and drops everything
// after a '*' in each part.
void DosParseMask(const char* mask, uint16_t length, DosMask* out);

// True when the host entry name `name` (`length` bytes) matches the mask. The extension of the
// name is what follows its last full stop ("." and ".." have none); letters match regardless of
// case; '?' matches any one character and also the end of its part; '*' matches the rest of
// its part.
bool DosMatchMask(const DosMask* mask, const char* name, uint16_t length);

// Compares two names in the order of a listing: by their upper-cased bytes first, then, for
// names that fold alike, by their bytes as they are. Negative, 0 or positive like memcmp.
int DosCompareNames(const char* a, uint16_t aLength, const char* b, uint16_t bLength);

// Compares two names by their upper-cased bytes only.
int DosCompareFolded(const char* a, uint16_t aLength, const char* b, uint16_t bLength);
