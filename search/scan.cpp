// The scan of one file: opens it into the one read block, finds the first line that holds the
// search text or matches the pattern, and hands it to the report. Nothing is allocated: the
// read block, the line buffer and the compiled pattern are the run's long-lived stores.
//
// Two ways to the same result. ScanFileByLines reads the file line by line through the
// buffered layer and searches every line; it is the plain statement of what a scan gives.
// ScanFile gives exactly the same lines, line numbers, columns and messages, faster: it looks
// for a candidate (bytes that every match must contain) in the whole read block first, counts
// lines only up to a candidate, and hands only the line around it to the same search routines
// the plain scan calls. The block is refilled through the buffered layer at exactly the points
// where line-by-line reading would refill it, so read errors come at the same lines too.
//
// The line rules both follow: a line ends at CR or CR LF (a lone LF is an ordinary byte);
// a line longer than the line buffer's capacity comes in pieces of that many bytes, each
// counted and searched as a line of its own; when the end of the file is met inside a line,
// or right behind its CR, a Ctrl-Z as the line's last byte is dropped, and a line left empty
// by that, or the empty line behind a CR at the very end, is not delivered.
#include <cstdint>
#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#define SCAN_X86_64 1  // SSE2 always, AVX2 when the processor has it
#include <immintrin.h>
#else
#define SCAN_X86_64 0
#endif

#include "buffile/buffile.h"
#include "dos/dos.h"
#include "pattern/pattern.h"
#include "search/search.h"

namespace {

constexpr uint8_t kReadModeExisting = 0;  // bfOpen mode: open an existing file for reading
constexpr uint16_t kMinBlockCount = 32;    // smallest capacity for which lines are counted
                                           // by blocks of CRs (see CountLines)

// The most literal bytes a compiled pattern can require in a row: each literal instruction
// takes two of its code bytes.
constexpr uint16_t kMaxProbeText = kProgramLimit / 2;
constexpr uint16_t kByteSetSize = 256 / 8;  // a bit for every byte value

// What the fast scan looks for in the raw bytes of the block.
enum ProbeKind : uint8_t {
  kProbeNever = 0,      // no line can match: the file is only read to its end
  kProbeText = 1,       // every match holds the probe text; only lines with it are searched
  kProbeEveryLine = 2,  // nothing is known: every line is searched
};

// How one file is scanned; worked out from the settings and the pattern at every call.
struct ScanPlan {
  uint8_t kind;                       // ProbeKind
  bool fold;                          // raw bytes a-z count as A-Z when compared
  uint16_t textLength;                // bytes of the probe text
  const uint8_t* text;                // the probe text (the search text, or probeStore)
  uint16_t rareFirst;                 // offset in the text of its rarest byte
  uint16_t rareSecond;                // offset of the next rarest (rareFirst for one byte)
  bool hasBefore;                     // the byte before the probe text must be in `before`
  bool hasAfter;                      // the byte behind it must be in `after`
  uint8_t before[kByteSetSize];       // bit set of (folded) bytes
  uint8_t after[kByteSetSize];        // bit set of (folded) bytes
  uint8_t probeStore[kMaxProbeText];  // literal bytes copied out of the compiled pattern
};

// Where the fast scan stands in the current block and in the file.
struct ScanState {
  uint32_t lineNumber;  // lines delivered before the current piece, counted in 32 bits
  uint16_t carried;     // bytes of an unfinished line waiting in gLine from earlier blocks
  bool crPending;       // the carried line was ended by a CR that was the block's last byte
  bool hit;             // a match was reported; the file is done
};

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

// --- The scan plan -----------------------------------------------------------------------

// A rough measure of how often a (folded) byte occurs in text: higher is more common. The
// scan filters on the two rarest bytes of the probe text, so that a common first letter does
// not make every word a candidate.
uint8_t ByteCommonness(uint8_t b, bool fold) {
  static constexpr char kLettersByUse[] = "ETAOINSHRDLUCMFWYPGBVKXJQZ";
  if (b == ' ') return 255;
  uint8_t upper = UpcaseByte(b);
  if (upper >= 'A' && upper <= 'Z') {
    uint8_t rank = static_cast<uint8_t>(
        strchr(kLettersByUse, upper) - kLettersByUse);  // 0 for the most common letter
    uint8_t score = static_cast<uint8_t>(220 - 6 * rank);
    // Without folding an upper-case letter is rarer than its lower-case form.
    return (!fold && b == upper) ? static_cast<uint8_t>(score / 4) : score;
  }
  if (b >= '0' && b <= '9') return 60;
  if (b == '.' || b == ',' || b == '-' || b == '\'' || b == '"') return 70;
  return 20;
}

// Finishes a plan of kind kProbeText: refuses a text that no line can hold (empty, with a CR,
// or with a-z while lines are folded) and picks the two filter bytes.
void SetProbeText(ScanPlan& plan, const uint8_t* text, uint16_t length) {
  plan.text = text;
  plan.textLength = length;
  plan.kind = kProbeText;
  if (length == 0) {
    plan.kind = kProbeNever;
    return;
  }
  uint16_t first = 0;
  uint16_t second = 0;
  uint16_t firstScore = 256;
  uint16_t secondScore = 256;
  for (uint16_t i = 0; i < length; ++i) {
    uint8_t b = text[i];
    if (b == kBfCarriageReturn || (plan.fold && static_cast<uint8_t>(b - 'a') < 26)) {
      plan.kind = kProbeNever;
      return;
    }
    uint16_t score = ByteCommonness(b, plan.fold);
    if (score < firstScore) {
      second = first;
      secondScore = firstScore;
      first = i;
      firstScore = score;
    } else if (score < secondScore) {
      second = i;
      secondScore = score;
    }
  }
  if (length == 1) second = first;
  plan.rareFirst = first < second ? first : second;
  plan.rareSecond = first < second ? second : first;
}

// Marks a byte in a bit set.
inline void AddToByteSet(uint8_t* set, uint8_t b) {
  set[b >> 3] = static_cast<uint8_t>(set[b >> 3] | (1u << (b & 7)));
}

// The bytes one item of the compiled pattern consumes as its first and as its last byte, when
// they are known: a literal, a class or a negated class, and the operand of a plus, whose
// first occurrence follows the item before it and whose last one precedes the item after it.
// Returns false for any other item (a star may take nothing; any, groups, alternations and
// anchors are not followed here).
bool ItemByteSet(const PatternProgram& program, uint16_t pc, uint8_t* set) {
  uint8_t op = program.bytes[pc - 1];
  if (op == kOpPlus) {
    ++pc;
    op = program.bytes[pc - 1];
  }
  memset(set, 0, kByteSetSize);
  if (op == kOpLiteral) {
    AddToByteSet(set, program.bytes[pc]);
    return true;
  }
  if (op != kOpClass && op != kOpNotClass) return false;
  uint8_t count = program.bytes[pc];
  for (uint16_t i = 0; i < count; ++i) AddToByteSet(set, program.bytes[pc + 1 + i]);
  if (op == kOpNotClass) {
    for (uint16_t i = 0; i < kByteSetSize; ++i) set[i] = static_cast<uint8_t>(~set[i]);
  }
  return true;
}

// Finds the longest run of literal instructions on the top level of the compiled pattern:
// every match holds those bytes one after the other, since the matcher walks the top level
// in order and every way through a repetition or an alternation goes on with the rest of it.
// Items that may be skipped (a star's operand) or whose bytes vary (classes, groups,
// alternations, any, anchors) end a run. The items right before and behind the run give the
// sets of the neighbouring bytes, where ItemByteSet knows them. Returns false when the
// program cannot be walked.
bool LongestLiteralRun(const PatternProgram& program, ScanPlan& plan, uint16_t& runLength) {
  uint16_t bestLength = 0;
  uint16_t current = 0;
  uint16_t previousItem = 0;  // position of the item before the current run, 0 for none
  uint16_t bestBefore = 0;    // the item before the best run
  uint16_t bestAfter = 0;     // the item behind the best run, 0 for none
  bool bestOpen = false;      // the best run is the current one: its end is not known yet
  uint8_t run[kMaxProbeText];
  uint16_t pc = 1;
  uint16_t item = 0;  // position of the item before pc
  while (pc <= program.length) {
    uint8_t op = program.bytes[pc - 1];
    if (op == kOpLiteral) {
      if (current == 0) previousItem = item;
      run[current++] = program.bytes[pc];
      if (current > bestLength) {
        bestLength = current;
        bestBefore = previousItem;
        bestAfter = 0;
        bestOpen = true;
        memcpy(plan.probeStore, run, current);
      }
      item = pc;
      pc = static_cast<uint16_t>(pc + 2);
      continue;
    }
    if (bestOpen) {
      bestAfter = pc;
      bestOpen = false;
    }
    current = 0;
    uint16_t step;
    if (op == kOpStar || op == kOpPlus) {
      step = InstructionLength(program, static_cast<uint16_t>(pc + 1));
      if (step == 0) return false;
      ++step;
    } else {
      step = InstructionLength(program, pc);
      if (step == 0) return false;
    }
    item = pc;
    pc = static_cast<uint16_t>(pc + step);
  }
  runLength = bestLength;
  plan.hasBefore = bestBefore != 0 && ItemByteSet(program, bestBefore, plan.before);
  plan.hasAfter = bestAfter != 0 && ItemByteSet(program, bestAfter, plan.after);
  return true;
}

// Works out how this run's settings and pattern are scanned.
void MakePlan(ScanPlan& plan) {
  plan.fold = gOptions.foldCase;
  plan.rareFirst = 0;
  plan.rareSecond = 0;
  plan.text = nullptr;
  plan.textLength = 0;
  plan.hasBefore = false;
  plan.hasAfter = false;
  if (!gRegexMode) {
    SetProbeText(plan, gSearchText + 1, gSearchText[0]);
    return;
  }
  if (!gUsesOperators) {
    // The matcher then looks for the program's bytes as a plain text.
    SetProbeText(plan, gProgram.bytes, gProgram.length);
    return;
  }
  uint16_t runLength = 0;
  if (!LongestLiteralRun(gProgram, plan, runLength) || runLength == 0) {
    plan.kind = kProbeEveryLine;
    return;
  }
  SetProbeText(plan, plan.probeStore, runLength);
}

// --- Block scanning primitives -----------------------------------------------------------

// Whether a (folded) byte is in a bit set.
inline bool InByteSet(const uint8_t* set, uint8_t b) { return (set[b >> 3] >> (b & 7)) & 1; }

// Whether the probe text stands at `at` in the block of n bytes (all of it lies in the
// block), with neighbours that the pattern allows where the block holds them.
bool ProbeMatchesAt(const ScanPlan& plan, const uint8_t* block, uint32_t n, uint32_t at) {
  const uint8_t* p = block + at;
  if (!plan.fold) {
    if (memcmp(p, plan.text, plan.textLength) != 0) return false;
  } else {
    for (uint16_t i = 0; i < plan.textLength; ++i) {
      if (UpcaseByte(p[i]) != plan.text[i]) return false;
    }
  }
  if (plan.hasBefore && at > 0) {
    uint8_t b = plan.fold ? UpcaseByte(p[-1]) : p[-1];
    if (!InByteSet(plan.before, b)) return false;
  }
  uint32_t behind = at + plan.textLength;
  if (plan.hasAfter && behind < n) {
    uint8_t b = plan.fold ? UpcaseByte(block[behind]) : block[behind];
    if (!InByteSet(plan.after, b)) return false;
  }
  return true;
}

// The mask and value that pick out one probe byte: a letter under folding in either case
// (the two cases differ only in bit 20h), any other byte exactly.
inline void ProbeByteFilter(const ScanPlan& plan, uint16_t offset, uint8_t& mask,
                            uint8_t& value) {
  uint8_t b = plan.text[offset];
  bool letter = plan.fold && b >= 'A' && b <= 'Z';
  mask = letter ? 0x20 : 0;
  value = static_cast<uint8_t>(b | mask);
}

// --- Wide loops ---------------------------------------------------------------------------
// Each loop only finds where to look closer; the callers check every byte they report.

#if SCAN_X86_64
// Whether the processor runs AVX2 code; asked once.
const bool gHasAvx2 = (__builtin_cpu_init(), __builtin_cpu_supports("avx2"));

// The first offset i = at + 32k below `stop` (with i + 32 <= stop) at which any of the
// positions i to i + 31 has (first[p] | mask1) == value1 and (second[p] | mask2) == value2;
// `bits` gets those positions as bits. Returns the offset where fewer than 32 positions are
// left when there is none.
__attribute__((target("avx2"))) uint32_t ProbeChunkWide(const uint8_t* first,
                                                        const uint8_t* second, uint32_t at,
                                                        uint32_t stop, uint8_t mask1,
                                                        uint8_t value1, uint8_t mask2,
                                                        uint8_t value2, uint32_t& bits) {
  const __m256i vMask1 = _mm256_set1_epi8(static_cast<char>(mask1));
  const __m256i vValue1 = _mm256_set1_epi8(static_cast<char>(value1));
  const __m256i vMask2 = _mm256_set1_epi8(static_cast<char>(mask2));
  const __m256i vValue2 = _mm256_set1_epi8(static_cast<char>(value2));
  for (; stop - at >= 64; at += 64) {  // two rounds at a time, tested together
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + at));
    __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + at + 32));
    __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + at + 32));
    __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, vMask1), vValue1),
                                   _mm256_cmpeq_epi8(_mm256_or_si256(b, vMask2), vValue2));
    __m256i next = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(c, vMask1), vValue1),
                                    _mm256_cmpeq_epi8(_mm256_or_si256(d, vMask2), vValue2));
    __m256i either = _mm256_or_si256(hit, next);
    if (!_mm256_testz_si256(either, either)) {
      bits = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
      if (bits != 0) return at;
      bits = static_cast<uint32_t>(_mm256_movemask_epi8(next));
      return at + 32;
    }
  }
  for (; stop - at >= 32; at += 32) {
    __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + at));
    __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + at));
    __m256i hit = _mm256_and_si256(_mm256_cmpeq_epi8(_mm256_or_si256(a, vMask1), vValue1),
                                   _mm256_cmpeq_epi8(_mm256_or_si256(b, vMask2), vValue2));
    if (!_mm256_testz_si256(hit, hit)) {
      bits = static_cast<uint32_t>(_mm256_movemask_epi8(hit));
      return at;
    }
  }
  bits = 0;
  return at;
}

// The same over 16 positions at a time, for processors without AVX2.
uint32_t ProbeChunkNarrow(const uint8_t* first, const uint8_t* second, uint32_t at,
                          uint32_t stop, uint8_t mask1, uint8_t value1, uint8_t mask2,
                          uint8_t value2, uint32_t& bits) {
  const __m128i vMask1 = _mm_set1_epi8(static_cast<char>(mask1));
  const __m128i vValue1 = _mm_set1_epi8(static_cast<char>(value1));
  const __m128i vMask2 = _mm_set1_epi8(static_cast<char>(mask2));
  const __m128i vValue2 = _mm_set1_epi8(static_cast<char>(value2));
  for (; stop - at >= 16; at += 16) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(first + at));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(second + at));
    __m128i hit = _mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(a, vMask1), vValue1),
                                _mm_cmpeq_epi8(_mm_or_si128(b, vMask2), vValue2));
    uint32_t found = static_cast<uint32_t>(_mm_movemask_epi8(hit));
    if (found != 0) {
      bits = found;
      return at;
    }
  }
  bits = 0;
  return at;
}

// Counts the CRs of [at, stop) stretch by stretch (`step` bytes, a multiple of 64 up to
// 64 * 127) and stops at the first whole stretch without one. Returns where it stopped: at
// that stretch, or where less than a stretch is left; `crs` gets the CRs before it.
__attribute__((target("avx2"))) uint32_t CountCrStretchesWide(const uint8_t* bytes,
                                                              uint32_t at, uint32_t stop,
                                                              uint32_t step, uint32_t& crs) {
  const __m256i cr = _mm256_set1_epi8(static_cast<char>(kBfCarriageReturn));
  const __m256i zero = _mm256_setzero_si256();
  __m256i sums = zero;  // four 64-bit sums of the stretches counted
  for (; stop - at >= step; at += step) {
    // Two sets of byte counters, so that the rounds do not wait for each other; each counts
    // at most 127 per lane.
    __m256i even = zero;
    __m256i odd = zero;
    for (uint32_t i = 0; i < step; i += 64) {
      const uint8_t* p = bytes + at + i;
      __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
      __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32));
      even = _mm256_sub_epi8(even, _mm256_cmpeq_epi8(v, cr));
      odd = _mm256_sub_epi8(odd, _mm256_cmpeq_epi8(w, cr));
    }
    __m256i both = _mm256_add_epi8(even, odd);
    if (_mm256_testz_si256(both, both)) break;
    sums = _mm256_add_epi64(sums, _mm256_sad_epu8(both, zero));
  }
  __m128i half = _mm_add_epi64(_mm256_castsi256_si128(sums), _mm256_extracti128_si256(sums, 1));
  crs = static_cast<uint32_t>(_mm_cvtsi128_si64(half) + _mm_extract_epi64(half, 1));
  return at;
}
#endif

// The first start position in [from, last] at which the probe text stands in the block of n
// bytes, where last + textLength = n; last + 1 when there is none. The two rarest bytes of
// the text are compared first, for many start positions at once.
uint32_t FindProbe(const ScanPlan& plan, const uint8_t* block, uint32_t n, uint32_t from,
                   uint32_t last) {
  uint8_t mask1, value1, mask2, value2;
  ProbeByteFilter(plan, plan.rareFirst, mask1, value1);
  ProbeByteFilter(plan, plan.rareSecond, mask2, value2);
  const uint8_t* first = block + plan.rareFirst;
  const uint8_t* second = block + plan.rareSecond;
  uint32_t at = from;
#if SCAN_X86_64
  uint32_t stop = last + 1;
  for (;;) {
    uint32_t bits = 0;
    at = gHasAvx2 ? ProbeChunkWide(first, second, at, stop, mask1, value1, mask2, value2, bits)
                  : ProbeChunkNarrow(first, second, at, stop, mask1, value1, mask2, value2, bits);
    if (bits == 0) break;
    for (; bits != 0; bits &= bits - 1) {
      uint32_t candidate = at + static_cast<uint32_t>(__builtin_ctz(bits));
      if (ProbeMatchesAt(plan, block, n, candidate)) return candidate;
    }
    at += gHasAvx2 ? 32 : 16;
  }
#endif
  for (; at <= last; ++at) {
    if ((first[at] | mask1) == value1 && (second[at] | mask2) == value2 &&
        ProbeMatchesAt(plan, block, n, at)) {
      return at;
    }
  }
  return last + 1;
}

// Number of bytes equal to `value` among `count` bytes (short stretches and the rest).
uint32_t ByteCount(const uint8_t* bytes, uint32_t count, uint8_t value) {
  uint32_t total = 0;
  for (uint32_t i = 0; i < count; ++i) total += bytes[i] == value;
  return total;
}

// Position of the last CR in [from, to) of the block, or `to` when there is none.
uint32_t LastCr(const uint8_t* block, uint32_t from, uint32_t to) {
  for (uint32_t i = to; i > from; --i) {
    if (block[i - 1] == kBfCarriageReturn) return i - 1;
  }
  return to;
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
  uint32_t step = capacity / 2;
#if SCAN_X86_64
  // The wide count takes stretches of whole 64-byte rounds, at most 127 of them.
  bool wide = gHasAvx2 && capacity >= 128;
  if (wide) step = capacity / 128 * 64 <= 64 * 127 ? capacity / 128 * 64 : 64 * 127;
#endif
  uint32_t at = from;
  while (to - at >= step) {
    uint32_t crs = 0;
#if SCAN_X86_64
    if (wide) {
      at = CountCrStretchesWide(block, at, to, step, crs);
      total += crs;
      if (to - at < step) break;
    }
#endif
    crs = ByteCount(block + at, step, kBfCarriageReturn);
    if (crs != 0) {
      total += crs;
      at += step;
      continue;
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
  return total + ByteCount(block + at, to - at, kBfCarriageReturn);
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

// Delivers the carried line: counts it and searches it, unless it lacks the probe text that
// every match holds. Reports a hit.
void DeliverCarried(const ScanPlan& plan, ScanState& state, uint8_t* path, bool& headerShown) {
  gLine.length = state.carried;
  state.carried = 0;
  state.crPending = false;
  ++state.lineNumber;
  if (plan.kind == kProbeText &&
      (gLine.length < plan.textLength ||
       FindProbe(plan, gLine.bytes, gLine.length, 0, gLine.length - plan.textLength) >
           static_cast<uint32_t>(gLine.length - plan.textLength))) {
    return;
  }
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
    if (plan.kind == kProbeText) {
      if (n - from < plan.textLength) break;
      uint32_t last = n - plan.textLength;
      uint32_t at = FindProbe(plan, block, n, from, last);
      if (at > last) break;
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

// Searches one file line by line through the buffered layer and hands its first matching line
// to ReportEntry. A file that cannot be opened gives "Error opening " with the path, a failed
// read gives "File IO error reading " with the path; the file is closed in every case after
// it was opened. Line numbers are counted in 32 bits.
void ScanFileByLines(uint8_t* path, bool& headerShown) {
  uint32_t lineNumber = 0;
  if (!OpenForScan(path)) return;
  BfResult result = kBfOk;
  while (result == kBfOk) {
    result = bfReadLine(gReadBlock, gLine.bytes, &gLine.length, gLine.capacity);
    if (result == kBfOk) {
      ++lineNumber;
      uint16_t column = SearchCurrentLine();
      if (column != 0) {
        ReportEntry(path, static_cast<int32_t>(lineNumber), column, headerShown);
        result = kBfEndOfFile;
      }
    } else if (result != kBfEndOfFile) {
      ReportFileError(kErrorReading, path);
    }
  }
  (void)bfClose(gReadBlock);
}

// Searches one file and hands its first matching line to ReportEntry, with the same results
// and messages as ScanFileByLines, but looking for candidates in whole blocks.
void ScanFile(uint8_t* path, bool& headerShown) {
  uint16_t capacity = gLine.capacity;
  if (capacity == 0 || capacity > kLineCapacity) {
    ScanFileByLines(path, headerShown);
    return;
  }
  static ScanPlan plan;
  MakePlan(plan);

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
