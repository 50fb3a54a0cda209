/* Two floors for the line reader's benchmark, in plain C: the least work that reading a tree
   of text files line by line can cost. */
#pragma once

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* What a pass over the files found: the counts must agree between the reader and floor 2. */
struct FloorTally {
  uint64_t bytes;     /* bytes read */
  uint64_t lines;     /* lines split off (floor 2 and the reader) */
  uint64_t lineBytes; /* bytes of those lines, line ends excluded */
};

/* Floor 1: each file read into a 32000-byte buffer with read(), one memchr pass over every
   buffer. Returns 0, or -1 when a file cannot be opened or read. */
int FloorReadScan(const char* const* paths, int count, struct FloorTally* tally);

/* Floor 2: the same reads, split at every CR with memchr, each line copied into a 2048-byte
   line buffer (an LF behind a CR is skipped, a longer line is cut). Returns 0 or -1. */
int FloorSplitLines(const char* const* paths, int count, struct FloorTally* tally);

/* Opens and closes each file without reading it: the part of both floors that is not
   reading. Returns 0 or -1. */
int FloorOpenClose(const char* const* paths, int count);

#ifdef __cplusplus
}
#endif
