// The pattern engine: the compiled form of a search pattern, its compiler, the backtracking
// matcher with its search driver, the runs of bytes every match holds, the literal scan and the
// upper-case folding.
//
// Reads no program-wide settings and allocates nothing: every store it works in is passed by
// the caller, who sets it up once before the first line is searched.
#pragma once

#include <cstddef>
#include <cstdint>

#include "buffile/buffile.h"

// The compiled pattern: the layout of a LineBuffer whose bytes hold a flat sequence of
// instructions. Positions are 1-based: position p is bytes[p - 1].
constexpr uint16_t kProgramStorage = 2048;  // the storage of a LineBuffer in plseek
constexpr uint16_t kProgramLimit = 1024;    // the most code bytes a program may hold
struct PatternProgram {
  uint16_t length;                 // code bytes in use, 0 to kProgramLimit
  uint16_t capacity;               // set by the owner, never read by the engine
  uint8_t bytes[kProgramStorage];  // the code; every byte behind length stays 0
};
static_assert(offsetof(PatternProgram, capacity) == offsetof(LineBuffer, capacity));
static_assert(offsetof(PatternProgram, bytes) == offsetof(LineBuffer, bytes));

// Opcodes: each is the character of the operator it stands for.
constexpr uint8_t kOpLiteral = 'c';      // c, byte
constexpr uint8_t kOpAny = '?';          // ?
constexpr uint8_t kOpLineStart = '%';    // %
constexpr uint8_t kOpLineEnd = '$';      // $
constexpr uint8_t kOpClass = '[';        // [, count, members
constexpr uint8_t kOpNotClass = '!';     // !, count, members
constexpr uint8_t kOpGroup = '{';        // {, ordinal, body length (16), body
constexpr uint8_t kOpAlternation = '|';  // |, total (16), left (16), right (16), left, right
constexpr uint8_t kOpStar = '*';         // *, operand
constexpr uint8_t kOpPlus = '+';         // +, operand

// The 16-bit operand stored low byte first at 1-based `position` of the code bytes.
inline uint16_t ReadCodeWord(const uint8_t* code, uint32_t position) {
  return static_cast<uint16_t>(code[position - 1] | (code[position] << 8));
}

// Limits of the compiler.
constexpr uint16_t kCompileStop = 900;      // no pattern character is compiled from here on
constexpr uint8_t kMaxGroupDepth = 10;      // groups nest at most this deep
constexpr uint8_t kMaxGroups = 20;          // groups a pattern may open in all
constexpr uint16_t kMaxClassMembers = 255;  // the member count is one byte
// An alternation takes a 7-byte header and at least one byte of left item, so a program of
// kProgramLimit bytes holds fewer than this many.
constexpr uint16_t kMaxAlternations = kProgramLimit / 8 + 1;

// The matcher's store of what it has learnt about the current line: for each repetition or
// alternation it has met (a program position together with the end of the range it was
// walked in), the columns from which the rest of that walk is known to fail. A failed walk is
// never tried again from the same column, which keeps the backtracking search polynomial and
// changes no result, since a walk depends only on the line, the program, the range and the
// column.
//
// Most lines never need the records: a walk starts recording only after the line has cost more
// branch visits than kMemoFreeVisits plus kMemoFreePerColumn for each column, so that the
// common search pays nothing for them while a runaway one is still cut short early. A caller
// that sets `recordAlways` has every walk recorded from the start (the results are the same;
// tests use it to check just that).
//
// Beside the records it keeps the start filter of the program last searched (the bytes a
// match can begin with), worked out again whenever the program's code differs.
//
// Preparation: none beyond zero-filling. A MatchMemo in static storage (or one value-initialised
// with `= {}`) is ready to use, and so is any MatchMemo after ResetMatchMemo. Every call of
// SearchLine or MatchRange starts a new line: it bumps `generation`, which retires every record
// of the previous line at once, and clears only the slots it hands out again, and of those
// only the words the line's columns need.
constexpr uint16_t kMemoSlots = 1024;  // (position, range end) pairs recorded per line
constexpr uint32_t kMemoFreeVisits = 64;    // branch visits a line gets before recording
constexpr uint32_t kMemoFreePerColumn = 4;  // and as many more for each of its columns
// Bits for the columns 0 to kLineCapacity + 1; column 0 is never used.
constexpr uint16_t kMemoWords = (kLineCapacity + 2 + 63) / 64;
// Columns of the repetitions still running: at most one per column of the line, plus one per
// nesting level where an inner repetition starts at the outer one's current column.
constexpr uint16_t kMemoTrail = kLineCapacity + 2 + kProgramLimit;

struct MemoHead {
  uint32_t generation;  // the line that `slot` belongs to; any other value: no slot yet
  uint16_t slot;        // the first slot recorded for this program position
};

struct MemoSlot {
  uint16_t last;                 // end of the range the instruction was walked in
  uint16_t next;                 // next slot of the same position, kMemoSlots for none
  uint64_t failed[kMemoWords];   // bit c: the walk from here fails at column c
};

// How SearchLine passes over start columns that cannot begin a match.
constexpr uint8_t kFilterNone = 0;   // it tries every column
constexpr uint8_t kFilterByte = 1;   // every match begins with filterByte
constexpr uint8_t kFilterTable = 2;  // every match begins with a byte marked in filterTable
constexpr uint8_t kFilterPair = 3;   // every match begins with filterByte or filterOther

struct MatchMemo {
  uint32_t generation;                // the line being searched, counted from 1
  uint16_t slotsUsed;                 // slots handed out on this line
  uint16_t wordsInUse;                // words of `failed` that this line's columns need
  uint16_t trailTop;                  // columns held in `trail`
  uint32_t freeVisits;                // branch visits left before recording starts
  bool recordAlways;                  // set by a caller: record from the first visit on
  uint16_t filterLength;              // code length of the program the filter is for; 0: none
  uint8_t filterKind;                 // kFilterNone, kFilterByte, kFilterPair or kFilterTable
  uint8_t filterByte;                 // the one first byte, for kFilterByte and kFilterPair
  uint8_t filterOther;                // the other first byte, for kFilterPair
  uint8_t filterTable[256];           // 1 for each byte a match may begin with
  uint8_t filterCode[kProgramLimit];  // the code the filter was worked out for
  MemoHead heads[kProgramLimit + 1];  // by program position
  MemoSlot slots[kMemoSlots];         // the records of this line
  uint16_t trail[kMemoTrail];         // columns the running repetitions have passed through
};

// --- Compiled form --------------------------------------------------------------------------

// Gives the length of the instruction whose opcode stands at `position`: 2 for a literal, the
// member count + 2 for a class, 1 for any, line start, line end, star and plus, the body length
// + 4 for a group, the total + 7 for an alternation, and 0 for any other byte (the zero bytes
// behind `length` included). The position is not compared with `length`.
uint16_t InstructionLength(const PatternProgram& program, uint16_t position);

// Gives the length of the item at `position`: a repetition prefix counts together with its
// operand, so that an alternative such as "b*" spans the whole repeated item. 0 where
// InstructionLength gives 0; 1 for a prefix whose operand is no instruction.
uint16_t ItemLength(const PatternProgram& program, uint16_t position);

// Appends one code byte. When the program already holds kProgramLimit bytes the byte is
// dropped silently and nothing changes.
void AppendCodeByte(PatternProgram& program, uint8_t byte);

// Stores `byte` at `position`, moving the bytes from there through `length` up by one, and
// grows `length` by one. It has no limit of its own: the compiler calls it only below
// kCompileStop.
void InsertCodeByte(PatternProgram& program, uint16_t position, uint8_t byte);

// --- Compiler (text is a counted string: text[0] = length) ------------------------------------

// Delivers the pattern character at `position` with the "@" escape applied: "@n" gives 13,
// "@t" gives 12, "@" with any other character gives that character (the position then stands
// on it), and an "@" that is the text's last character gives "@".
uint8_t ReadPatternChar(const uint8_t* text, uint16_t& position);

// Compiles the class whose "[" stands at `position` and leaves `position` on its closing "]".
// Returns true when the class was closed by "]" and has at most kMaxClassMembers members; the
// members are appended in the order met, with ranges expanded.
[[nodiscard]] bool BuildClass(const uint8_t* text, uint16_t& position, PatternProgram& program);

// Compiles the pattern `text` into `program`, rewritten from length 0, and sets
// `usesOperators` unless every character compiled to a literal of its own. Returns false for a
// pattern that is refused; the program is then of no further use.
[[nodiscard]] bool CompilePattern(const uint8_t* text, PatternProgram& program,
                                  bool& usesOperators);

// --- Matcher --------------------------------------------------------------------------------

// Matches the instructions from position `first` to `last` against `line` from `column`.
// Returns the column just behind the matched text (an empty match at column k gives k), or 0
// when the range does not match there. Starts a new line in `memo`.
uint16_t MatchRange(const LineBuffer& line, uint16_t column, const PatternProgram& program,
                    uint16_t first, uint16_t last, MatchMemo& memo);

// Searches `line` for the first start column, from `column` on, at which the whole program
// matches. Returns that start column and stores the column behind the match in `column`, or
// returns 0 and leaves `column` unchanged. Without `usesOperators` the program's bytes are
// searched for as a plain text with LiteralScan.
uint16_t SearchLine(const LineBuffer& line, const PatternProgram& program, bool usesOperators,
                    uint16_t& column, MatchMemo& memo);

// Makes `memo` as good as zero-filled. Needed only for a MatchMemo that does not start out in
// zero-filled storage.
void ResetMatchMemo(MatchMemo& memo);

// --- What every match holds -------------------------------------------------------------------

// A set of byte values: the value b is bit b & 7 of byte b >> 3.
constexpr uint16_t kByteSetSize = 256 / 8;

inline void AddToByteSet(uint8_t* set, uint8_t b) {
  set[b >> 3] = static_cast<uint8_t>(set[b >> 3] | (1u << (b & 7)));
}

inline bool InByteSet(const uint8_t* set, uint8_t b) { return (set[b >> 3] >> (b & 7)) & 1u; }

// The most items one ByteSetRun holds: one bit each in a 64-bit word, as the file scan follows
// them. A longer run goes on in the next one.
constexpr uint16_t kMaxRunItems = 64;

// A run of items on the top level of a program that each take single bytes from a known set:
// a literal, any, a class or a negated class, alone or as the operand of a plus. The matcher
// walks the top level in order, and every way through a repetition or an alternation goes on
// with the rest of it, so every match holds, somewhere and one right after the other, the bytes
// of the run's items: one byte from the set of each item, or one or more for an item under a
// plus.
struct ByteSetRun {
  uint16_t count;                            // items in the run, 1 to kMaxRunItems
  uint64_t repeats;                          // bit i: item i takes one or more bytes (a plus)
  uint8_t sets[kMaxRunItems][kByteSetSize];  // the bytes item i may take, compared as they are
};

// Fills `set` with the bytes the item at `position` takes, each byte it takes being one of
// them, and sets `repeats` for an item under a plus (one or more bytes) or clears it (exactly
// one). Returns false, with `set` of no further use, for an item that may take no byte (a star,
// a line start or end) or that takes its bytes otherwise (a group, an alternation), and for a
// byte that is no opcode.
[[nodiscard]] bool ItemByteSet(const PatternProgram& program, uint16_t position, uint8_t* set,
                               bool& repeats);

// Reads the next run of the top level, from `position` (1 for the first) on: passes over items
// that ItemByteSet does not know, then takes the items it knows, at most kMaxRunItems, and
// leaves `position` behind the last one taken. Returns false when the top level holds no run
// from `position` on. A byte that is no opcode ends the walk, and with it the last run.
[[nodiscard]] bool NextByteSetRun(const PatternProgram& program, uint16_t& position,
                                  ByteSetRun& run);

// --- Literal scan and folding -----------------------------------------------------------------

// Returns the lowest column, not below `startColumn` (1-based; 0 counts as 1), at which all
// `textLength` bytes of `text` stand in the `lineLength` bytes of `line`, or 0 when there is
// none. An empty text is never found.
uint16_t LiteralScan(const uint8_t* text, uint16_t textLength, const uint8_t* line,
                     uint16_t startColumn, uint16_t lineLength);

// Folds one byte to upper case: only the letters a to z change; every byte from 80h on stays.
inline uint8_t UpcaseByte(uint8_t b) {
  return static_cast<uint8_t>(b - 'a') < 26 ? static_cast<uint8_t>(b - ('a' - 'A')) : b;
}

// Folds the letters a to z of the counted string `str` to upper case, in place.
void UpcaseString(uint8_t* str);

// Folds the letters a to z of the first `length` bytes of `line` to upper case, in place.
void UpcaseLine(LineBuffer& line);
