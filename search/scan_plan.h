// The plan of how plseek's scan looks for candidate lines in a file's raw bytes, made once
// per run from the settings and the search text or pattern. Internal to the scan.
#pragma once

#include <cstdint>

#include "search/scan_wide.h"

// What the fast scan looks for in the raw bytes of the block.
enum ProbeKind : uint8_t {
  kProbeNever = 0,      // no line can match: the file is only read to its end
  kProbeEveryLine = 1,  // nothing is known: every line is searched
  kProbeText = 2,       // every match holds the probe text; only lines with it are searched
  kProbeRun = 3,        // every match holds bytes of the run's items one right after the other;
                        // only lines with such bytes are searched
};

// How files are scanned in this run; made by MakeScanPlan from the settings and the pattern.
// A text is found through its two rarest bytes and a compare. A run is found through the two
// rarest one-byte items among those that stand at fixed distances (a stretch of items each
// taking exactly one byte, and the item behind it) and checked by following the run's items
// byte by byte forward and backward from there, all at once, one bit for each item.
struct ScanPlan {
  uint8_t kind;           // ProbeKind
  bool fold;              // raw bytes a-z count as A-Z when compared
  uint16_t capacity;      // the longest line piece: the line buffer's capacity
  uint16_t tail;          // bytes a candidate needs from its position to the block's end
  bool filtered;          // a candidate position must pass `filter` (always for a text)
  ScanFilter filter;      // the two rarest bytes at fixed offsets from a candidate
  uint16_t textLength;    // kProbeText: bytes of the probe text
  const uint8_t* text;    // kProbeText: the search text or the program's bytes
  uint16_t anchor;        // kProbeRun: the item whose first byte stands at a candidate
  uint64_t lastItem;      // kProbeRun: the bit of the run's last item
  uint64_t repeats;       // kProbeRun: the bits of the items that take one or more bytes
  uint64_t takenBy[256];  // kProbeRun: bit i of takenBy[b]: raw byte b may be one of item i
};

// Makes the plan for this run's settings, search text and pattern.
void MakeScanPlan(ScanPlan& plan);
