// What the window (window.cpp) and its cursor (cursor.cpp) share: the listings that the
// cursor has read ahead, whose files the window holds, and the calls each makes of the other.
// Not for the rest of the layer.
#pragma once

#include <dirent.h>

#include "dos/posix/posix_internal.h"

// One entry of a listing read ahead, in the order the program's listing will have: by the DOS
// name that the host name alone gives.
struct AheadEntry {
  uint16_t record;  // offset of its record in `records`
  uint8_t type;     // d_type
  uint8_t dosLength;
  char dos[kDosNameMax];
};

constexpr uint16_t kAheadEntries = kDirRecordsRoom / 24;  // the shortest record has 24 bytes
constexpr uint8_t kAheadDirs = 8;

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

// kAheadDirs of them, mapped once the workers run.
extern AheadDir* gAhead;

inline const dirent64* RecordOf(const AheadDir* d, uint16_t k) {
  return reinterpret_cast<const dirent64*>(d->records + d->entries[k].record);
}

// --- The window's part (window.cpp) -------------------------------------------------------

// True when the window holds as many files as it may.
bool WindowFull();

// Enters the file at entry `k` of a listing (the slot `source` of that generation, or the
// listing read ahead gAhead[source]) into the window; false when there is no room for it.
bool WindowEnter(bool ahead, uint16_t source, uint32_t generation, uint32_t k);

// Drops the files of the window that the listing read ahead names.
void WindowDropItemsOf(const AheadDir* d);

// --- The cursor's part (cursor.cpp) -------------------------------------------------------

// Starts the cursor at the slot's entry `index`: at the slot's files when `files`, else at its
// subdirectories, with the directories above it whose walks' searches for subdirectories stand
// at it.
void CursorStart(ListSlot* s, uint32_t index, bool files);

// Moves the cursor on, entering the files that a search of `mask` and `selection` delivers
// into the window, until the window is full, the walk's future is at an end, or the cursor
// waits for a listing.
void CursorAdvance(const DosMask* mask, uint8_t selection);

// True when the cursor came to the slot's listing since it last started.
bool CursorProjects(const ListSlot* s);

// Notes that a search of the slot delivered the directory at entry `index`.
void CursorDirDelivered(const ListSlot* s, uint32_t index);

// Stops the cursor and gives up every listing read ahead.
void CursorReset();

// Also unmaps the records of the listings read ahead.
void CursorRelease();

// After the program's listing of the slot's directory (of that device and inode): the listing
// read ahead of the same path, taken if done (`*same` when it is that directory, read whole),
// or null when there is none or it was still being read.
AheadDir* CursorListed(const ListSlot* s, dev_t device, ino_t inode, bool* same);

// The cursor goes on over the slot's listing where it stood in `d`, or ends before `d` when
// that was another directory; the listings read ahead before it are given up.
void CursorOnto(AheadDir* d, bool same, ListSlot* s);
