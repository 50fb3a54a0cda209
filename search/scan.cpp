// The scan of one file: opens it into the one read block, finds the first line that holds the
// search text or matches the pattern, and hands it to the report. Nothing is allocated: the
// read block, the line buffer and the compiled pattern are the run's long-lived stores, and the
// plan of how files are scanned is made once per run.
//
// The result is that of reading the file line by line through the buffered layer and searching
// every line (the tests keep that plain scan as the reference), but the scan gets there faster:
// it looks for a candidate (bytes that every match must contain) in the whole read block first,
// counts lines only up to a candidate, and hands only the line around it to the same search
// routines the plain scan calls. The block is refilled through the buffered layer at exactly
// the points where line-by-line reading would refill it, so read errors come at the same lines
// too.
//
// The line rules both follow: a line ends at CR or CR LF (a lone LF is an ordinary byte);
// a line longer than the line buffer's capacity comes in pieces of that many bytes, each
// counted and searched as a line of its own; when the end of the file is met inside a line,
// or right behind its CR, a Ctrl-Z as the line's last byte is dropped, and a line left empty
// by that, or the empty line behind a CR at the very end, is not delivered.
#include <bit>
#include <cstdint>
#include <cstring>

#include "buffile/buffile.h"
#include "dos/dos.h"
#include "pattern/pattern.h"
#include "search/scan_plan.h"
#include "search/scan_wide.h"
#include "search/search.h"

namespace {

constexpr uint8_t kReadModeExisting = 0;  // bfOpen mode: open an existing file for reading
constexpr uint16_t kMinBlockCount = 32;    // smallest capacity for which lines are counted
                                           // by blocks of CRs (see CountLines)

// Bytes a candidate's run is followed either way before the line is left to the matcher: the
// check of one candidate stays cheap for every input, where a long line of bytes that a
// repeated item takes would otherwise be followed again from every candidate in it.
constexpr uint32_t kMaxFollow = 64;

// Where the fast scan stands in the current block and in the file.
struct ScanState {
  uint32_t lineNumber;  // lines delivered before the current piece, counted in 32 bits
  uint16_t carried;     // bytes of an unfinished line waiting in gLine from earlier blocks
  bool crPending;       // the carried line was ended by a CR that was the block's last byte
  bool hit;             // a match was reported; the file is done
};

ScanPlan gPlan;  // this run's plan, made by PrepareScan

// Opens the file at `path` into the read block; the 0 byte the name needs goes behind the
// path's last character. Reports a file that cannot be opened and returns false then.
bool OpenForScan(uint8_t* path) {
  path[path[0] + 1] = 0;
  if (bfOpen(path, kReadModeExisting, gReadBlock, gReadBlockSize) == kBfOk) return true;
  ReportFileError(kErrorOpening, path);
  return false;
}

// Searches the line in gLine as the scan defines it: folds it when the search ignores case,
// then asks the matcher or the literal scan. Returns the match column, or 0.
uint16_t SearchCurrentLine() {
  uint16_t column = 1;
  if (gOptions.foldCase) UpcaseLine(gLine);
  if (gRegexMode) return SearchLine(gLine, gProgram, gUsesOperators, column, gMatchMemo);
  return LiteralScan(gSearchText + 1, gSearchText[0], gLine.bytes, 1, gLine.length);
}

// --- Looking for candidates --------------------------------------------------------------

// Whether the probe text stands at `at` in the block (all of it lies in the block).
bool TextAt(const ScanPlan& plan, const uint8_t* block, uint32_t at) {
  const uint8_t* p = block + at;
  if (!plan.fold) return memcmp(p, plan.text, plan.textLength) == 0;
  for (uint16_t i = 0; i < plan.textLength; ++i) {
    if (UpcaseByte(p[i]) != plan.text[i]) return false;
  }
  return true;
}

// Whether bytes of the run's items may stand one after the other in the block of n bytes with
// the anchor item's first byte at `at`: the items from the anchor on followed forward from
// there, the items before it backward from the byte before. A bit of the state stands for each
// item that the bytes followed so far can end (forward) or begin (backward) with. Either way,
// bytes that still fit after kMaxFollow of them count as a candidate.
bool RunAt(const ScanPlan& plan, const uint8_t* block, uint32_t n, uint32_t at) {
  uint64_t state = plan.takenBy[block[at]] & (uint64_t{1} << plan.anchor);
  for (uint32_t i = at + 1; (state & plan.lastItem) == 0 && i - at < kMaxFollow; ++i) {
    if (state == 0 || i == n) return false;
    state = ((state << 1) | (state & plan.repeats)) & plan.takenBy[block[i]];
  }
  if (state == 0) return false;
  state = uint64_t{1} << plan.anchor;
  for (uint32_t i = at; (state & 1) == 0 && at - i < kMaxFollow;) {
    if (state == 0 || i == 0) return false;
    --i;
    state = ((state >> 1) | (state & plan.repeats)) & plan.takenBy[block[i]];
  }
  return state != 0;
}

// The last byte of the first bytes of the run's items one after the other in the block of n
// bytes that begin at `from` or later, followed over every byte; n when there are none.
uint32_t FollowRun(const ScanPlan& plan, const uint8_t* block, uint32_t n, uint32_t from) {
  uint64_t state = 0;
  for (uint32_t i = from; i < n; ++i) {
    state = ((state << 1) | 1 | (state & plan.repeats)) & plan.takenBy[block[i]];
    if ((state & plan.lastItem) != 0) return i;
  }
  return n;
}

// Whether the candidate position `at`, which passed the filter, holds the probe.
inline bool CandidateAt(const ScanPlan& plan, const uint8_t* block, uint32_t n, uint32_t at) {
  return plan.kind == kProbeText ? TextAt(plan, block, at) : RunAt(plan, block, n, at);
}

// The first candidate from `from` on in the block of n bytes, all of whose bytes lie in the
// block: where the probe text stands, or a byte of the run's items one after the other (the
// anchor item's first byte, or the last byte of all when the run has no filter). n when there
// is none.
uint32_t FindCandidate(const ScanPlan& plan, const uint8_t* block, uint32_t n, uint32_t from) {
  if (n - from < plan.tail) return n;
  if (!plan.filtered) return FollowRun(plan, block, n, from);
  const uint32_t last = n - plan.tail;  // the last position a candidate fits at
  uint32_t at = from;
  for (;;) {
    uint32_t bits = FilterChunk(plan.filter, block, at, last + 1);
    if (bits == 0) break;
    for (; bits != 0; bits &= bits - 1) {
      uint32_t candidate = at + static_cast<uint32_t>(std::countr_zero(bits));
      if (CandidateAt(plan, block, n, candidate)) return candidate;
    }
    at += FilterChunkWidth();
  }
  for (; at <= last; ++at) {
    if (PassesFilter(plan.filter, block, at) && CandidateAt(plan, block, n, at)) return at;
  }
  return n;
}

// Whether the plan looks for candidates at all (a text or a run).
inline bool Probes(const ScanPlan& plan) { return plan.kind >= kProbeText; }

// --- Walking the block -------------------------------------------------------------------

// Position of the last CR in [from, to) of the block, or `to` when there is none.
inline uint32_t LastCr(const uint8_t* block, uint32_t from, uint32_t to) {
  return FindLastCr(block, from, to);
}

// Where the line behind the CR at `cr` begins: behind its LF when one follows in the block.
inline uint32_t AfterLineEnd(const uint8_t* block, uint32_t n, uint32_t cr) {
  uint32_t next = cr + 1;
  if (next < n && block[next] == kBfLineFeed) ++next;
  return next;
}

// Counts the lines (pieces of at most `capacity` bytes) wholly in [from, to): `from` is where
// a line begins and `to` is where one begins behind a line end. A line ended by a CR gives
// length / capacity + 1 lines, so the count is the number of CRs plus length / capacity for
// every line of at least `capacity` bytes. Such a line holds a whole stretch of capacity / 2
// bytes without a CR, so the CRs are counted stretch by stretch, and only a stretch without
// one makes the count look for the ends of the long line around it.
uint32_t CountLines(const uint8_t* block, uint32_t n, uint32_t from, uint32_t to,
                    uint16_t capacity) {
  uint32_t total = 0;
  if (capacity < kMinBlockCount) {
    uint32_t start = from;
    while (start < to) {
      const void* found = memchr(block + start, kBfCarriageReturn, to - start);
      uint32_t cr = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - block);
      total += (cr - start) / capacity + 1;
      start = AfterLineEnd(block, n, cr);
    }
    return total;
  }
  const uint32_t wide = WideCrStretch(capacity);
  const uint32_t step = wide != 0 ? wide : capacity / 2;
  uint32_t at = from;
  while (to - at >= step) {
    uint32_t crs = 0;
    if (wide != 0) {
      // Stops at a whole stretch without a CR, or where less than a stretch is left.
      at = CountCrStretches(block, at, to, step, crs);
      total += crs;
      if (to - at < step) break;
    } else {
      crs = CountCrs(block + at, step);
      if (crs != 0) {
        total += crs;
        at += step;
        continue;
      }
    }
    // A stretch inside a long line. Its CR lies behind the stretch and before `to` (which
    // follows a line end); the stretch before held a CR, so its start is near.
    uint32_t cr = LastCr(block, from, at);
    uint32_t start = cr == at ? from : AfterLineEnd(block, n, cr);
    const void* found = memchr(block + at + step, kBfCarriageReturn, to - (at + step));
    uint32_t end = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - block);
    total += (end - start) / capacity;  // the CR at `end` is counted with the next stretch
    at = end;
  }
  return total + CountCrs(block + at, to - at);
}

// Moves bytes [from, to) of the block into gLine as the unfinished line.
void CarryLine(ScanState& state, const uint8_t* block, uint32_t from, uint32_t to,
               bool crPending) {
  state.carried = static_cast<uint16_t>(to - from);
  memcpy(gLine.bytes, block + from, state.carried);
  state.crPending = crPending;
}

// Counts the lines of [pos, n) and keeps the unfinished last one in gLine.
void EndBlock(ScanState& state, const uint8_t* block, uint32_t n, uint32_t pos,
              uint16_t capacity) {
  uint32_t cr = LastCr(block, pos, n);
  if (cr == n) {
    // No line end: the line from pos goes on, in pieces of the capacity.
    uint32_t pieces = (n - pos) / capacity;
    state.lineNumber += pieces;
    CarryLine(state, block, pos + pieces * capacity, n, false);
    return;
  }
  bool pending = cr + 1 == n;
  uint32_t start;  // where the line that goes on (or that the pending CR ends) begins
  uint32_t stop;   // where its bytes in this block end
  if (pending) {
    uint32_t previous = LastCr(block, pos, cr);
    start = previous == cr ? pos : AfterLineEnd(block, n, previous);
    stop = cr;
  } else {
    start = AfterLineEnd(block, n, cr);
    stop = n;
  }
  uint32_t pieces = (stop - start) / capacity;
  state.lineNumber += CountLines(block, n, pos, start, capacity) + pieces;
  CarryLine(state, block, start + pieces * capacity, stop, pending);
}

// Delivers the carried line: counts it and searches it, unless it lacks the probe that every
// match holds. Reports a hit.
void DeliverCarried(const ScanPlan& plan, ScanState& state, uint8_t* path, bool& headerShown) {
  gLine.length = state.carried;
  state.carried = 0;
  state.crPending = false;
  ++state.lineNumber;
  if (Probes(plan) && FindCandidate(plan, gLine.bytes, gLine.length, 0) == gLine.length) return;
  uint16_t column = SearchCurrentLine();
  if (column != 0) {
    ReportEntry(path, static_cast<int32_t>(state.lineNumber), column, headerShown);
    state.hit = true;
  }
}

// Goes on with the carried line in a new block of n bytes. Returns the position where the
// block's own lines begin, or n when the carried line takes the whole block and still goes on.
uint32_t ContinueCarried(const ScanPlan& plan, ScanState& state, const uint8_t* block,
                         uint32_t n, uint16_t capacity, uint8_t* path, bool& headerShown) {
  if (state.crPending) {
    uint32_t pos = block[0] == kBfLineFeed ? 1 : 0;
    DeliverCarried(plan, state, path, headerShown);
    return pos;
  }
  uint32_t room = capacity - state.carried;
  uint32_t limit = n < room ? n : room;
  const void* found = memchr(block, kBfCarriageReturn, limit);
  uint32_t take = found ? static_cast<uint32_t>(static_cast<const uint8_t*>(found) - block)
                        : limit;
  memcpy(gLine.bytes + state.carried, block, take);
  state.carried = static_cast<uint16_t>(state.carried + take);
  if (found) {
    if (take + 1 == n) {
      state.crPending = true;
      return n;
    }
    DeliverCarried(plan, state, path, headerShown);
    return AfterLineEnd(block, n, take);
  }
  if (state.carried == capacity) {
    DeliverCarried(plan, state, path, headerShown);
    return take;
  }
  return n;  // the block ended inside the line
}

// Scans the lines of one block from `pos` on (a line begins there). Stops at a hit, or keeps
// the block's unfinished last line in gLine.
void ScanBlock(const ScanPlan& plan, ScanState& state, const uint8_t* block, uint32_t n,
               uint32_t pos, uint16_t capacity, uint8_t* path, bool& headerShown) {
  uint32_t from = pos;  // where the probe search goes on; never before pos
  while (pos < n) {
    uint32_t lineStart = pos;
    if (Probes(plan)) {
      uint32_t at = FindCandidate(plan, block, n, from);
      if (at == n) break;
      // The line around the candidate: behind the last line end before it, then whole
      // pieces of the capacity.
      uint32_t cr = LastCr(block, pos, at);
      uint32_t start = cr == at ? pos : AfterLineEnd(block, n, cr);
      if (at < start) {  // the candidate is the LF of a line end
        from = at + 1;
        continue;
      }
      uint32_t pieces = (at - start) / capacity;
      state.lineNumber += (start > pos ? CountLines(block, n, pos, start, capacity) : 0) + pieces;
      lineStart = start + pieces * capacity;
      pos = lineStart;
    }
    // The extent of the line from lineStart, if it ends in this block.
    uint32_t room = n - lineStart < capacity ? n - lineStart : capacity;
    const void* found = memchr(block + lineStart, kBfCarriageReturn, room);
    uint32_t lineEnd;
    uint32_t next;
    if (found) {
      lineEnd = static_cast<uint32_t>(static_cast<const uint8_t*>(found) - block);
      if (lineEnd + 1 == n) break;  // whether an LF follows is only known after the refill
      next = AfterLineEnd(block, n, lineEnd);
    } else if (room == capacity) {
      lineEnd = lineStart + capacity;
      next = lineEnd;
    } else {
      break;  // the line goes on in the next block
    }
    ++state.lineNumber;
    gLine.length = static_cast<uint16_t>(lineEnd - lineStart);
    memcpy(gLine.bytes, block + lineStart, gLine.length);
    uint16_t column = SearchCurrentLine();
    if (column != 0) {
      ReportEntry(path, static_cast<int32_t>(state.lineNumber), column, headerShown);
      state.hit = true;
      return;
    }
    pos = next;
    from = next;
  }
  EndBlock(state, block, n, pos, capacity);
}

}  // namespace

void PrepareScan() { MakeScanPlan(gPlan); }

void ScanFile(uint8_t* path, bool& headerShown) {
  const ScanPlan& plan = gPlan;
  const uint16_t capacity = plan.capacity;
  if (!OpenForScan(path)) return;
  ScanState state = {0, 0, false, false};
  const uint8_t* block = bfBytes(gReadBlock) + kBfHeaderSize;
  for (;;) {
    BfResult result = bfFill(gReadBlock);
    uint32_t n = gReadBlock->bytesRead;
    if (result == kBfEndOfFile || (result == kBfOk && n == 0)) {
      // The end of the file: the carried line is the last one, without its Ctrl-Z.
      if (state.carried > 0 && gLine.bytes[state.carried - 1] == kBfCtrlZ) --state.carried;
      if (state.carried > 0 && plan.kind != kProbeNever) {
        DeliverCarried(plan, state, path, headerShown);
      }
      break;
    }
    if (result != kBfOk) {
      ReportFileError(kErrorReading, path);
      break;
    }
    if (plan.kind == kProbeNever) continue;
    uint32_t pos = 0;
    if (state.carried > 0 || state.crPending) {
      pos = ContinueCarried(plan, state, block, n, capacity, path, headerShown);
      if (state.hit) break;
    }
    if (pos < n) {
      ScanBlock(plan, state, block, n, pos, capacity, path, headerShown);
      if (state.hit) break;
    }
  }
  (void)bfClose(gReadBlock);
}
