// The backtracking matcher and the search driver.
//
// A walk runs a range of instructions against the line from one column. Repetition is
// shortest-first and groups settle on the first way their body matches. Two things keep the
// work bounded: a repetition takes its occurrences in a loop rather than by recursion, so the
// depth of recursion follows the program's nesting, not the line; and the walks that start at
// a repetition or an alternation record the columns from which they failed in the MatchMemo,
// so no such walk is run twice from the same column of a line.
#include <cstring>

#include "pattern/pattern.h"

namespace {

constexpr uint16_t kNoSlot = kMemoSlots;

// An alternation whose left alternative the current walk lies in. A repetition that ends that
// alternative looks behind the whole alternation, never into the right alternative.
struct AltScope {
  uint32_t rightStart;    // first position of the right alternative
  uint32_t end;           // first position behind the alternation
  const AltScope* outer;  // the enclosing scope, or null
};

// What one search needs besides the position, column and scope.
struct Walk {
  const uint8_t* text;           // the line's bytes
  uint32_t length;               // the line's length
  const PatternProgram* program; // the program being run
  MatchMemo* memo;               // the records of this line
};

// --- The memo ---

// Retires the records of the previous line and sizes the bitmaps for this one.
void BeginLine(MatchMemo& memo, uint32_t lineLength) {
  ++memo.generation;
  if (memo.generation == 0) {
    // After 2^32 lines the stamps come round again: forget every head once.
    for (MemoHead& head : memo.heads) head.generation = 0;
    memo.generation = 1;
  }
  memo.slotsUsed = 0;
  memo.trailTop = 0;
  memo.wordsInUse = static_cast<uint16_t>((lineLength + 1) / 64 + 1);
  memo.freeVisits = memo.recordAlways ? 0 : kMemoFreeVisits + kMemoFreePerColumn * (lineLength + 1);
}

// The slot recording the walks from `position` in ranges that end at `last`, taken afresh on
// first use in this line. kNoSlot while the line is still within its free visits, and when the
// slots are used up; the walk then runs unrecorded, which costs time but changes no result.
uint16_t FindSlot(MatchMemo& memo, uint32_t position, uint32_t last) {
  if (memo.freeVisits > 0) {
    --memo.freeVisits;
    return kNoSlot;
  }
  if (position > kProgramLimit) return kNoSlot;
  MemoHead& head = memo.heads[position];
  uint16_t slot = kNoSlot;
  if (head.generation == memo.generation) {
    for (slot = head.slot; slot != kNoSlot; slot = memo.slots[slot].next) {
      if (memo.slots[slot].last == last) return slot;
    }
  }
  if (memo.slotsUsed == kMemoSlots) return kNoSlot;
  uint16_t fresh = memo.slotsUsed++;
  MemoSlot& record = memo.slots[fresh];
  record.last = static_cast<uint16_t>(last);
  record.next = head.generation == memo.generation ? head.slot : kNoSlot;
  std::memset(record.failed, 0, memo.wordsInUse * sizeof record.failed[0]);
  head.generation = memo.generation;
  head.slot = fresh;
  return fresh;
}

bool KnownToFail(const MatchMemo& memo, uint16_t slot, uint32_t column) {
  if (slot == kNoSlot || column >= memo.wordsInUse * 64u) return false;
  return (memo.slots[slot].failed[column / 64] >> (column % 64)) & 1u;
}

void MarkFailed(MatchMemo& memo, uint16_t slot, uint32_t column) {
  if (slot == kNoSlot || column >= memo.wordsInUse * 64u) return;
  memo.slots[slot].failed[column / 64] |= uint64_t{1} << (column % 64);
}

// --- The walk ---

uint16_t RunRange(const Walk& w, uint32_t column, uint32_t first, uint32_t last,
                  const AltScope* scope);

bool InClass(const uint8_t* code, uint32_t position, uint8_t byte) {
  return std::memchr(code + position + 1, byte, code[position]) != nullptr;
}

// The alternation at `pc`: the left alternative and then the rest of the range, or else the
// right alternative followed by the rest of the range.
uint16_t RunAlternation(const Walk& w, uint32_t column, uint32_t pc, uint32_t last,
                        const AltScope* scope) {
  const uint8_t* code = w.program->bytes;
  uint32_t left = pc + 7;
  uint32_t right = left + ReadCodeWord(code, pc + 3);
  uint32_t rest = right + ReadCodeWord(code, pc + 5);
  uint16_t slot = FindSlot(*w.memo, pc, last);
  if (KnownToFail(*w.memo, slot, column)) return 0;
  AltScope inner = {right, rest, scope};
  uint16_t m = RunRange(w, column, left, right - 1, &inner);
  if (m != 0) m = RunRange(w, m, rest, last, scope);
  if (m == 0) m = RunRange(w, column, right, last, scope);
  if (m == 0) MarkFailed(*w.memo, slot, column);
  return m;
}

// The star or plus at `pc`, with the rest of the range behind its operand. Takes the fewest
// occurrences after which the rest matches.
uint16_t RunRepetition(const Walk& w, uint32_t column, uint32_t pc, uint32_t last,
                       const AltScope* scope) {
  const PatternProgram& program = *w.program;
  const bool star = program.bytes[pc - 1] == kOpStar;
  const uint32_t operand = pc + 1;
  uint32_t after = operand + InstructionLength(program, static_cast<uint16_t>(operand));
  const AltScope* restScope = scope;
  while (restScope != nullptr && after == restScope->rightStart) {
    after = restScope->end;
    restScope = restScope->outer;
  }
  if (after > program.length) {
    if (star) return static_cast<uint16_t>(column);
    return RunRange(w, column, operand, operand, scope);
  }
  uint32_t restEnd = after + InstructionLength(program, static_cast<uint16_t>(after)) - 1;
  if (restEnd < last) restEnd = last;

  // Every column the loop passes through with the rest still to try leads to the same outcome,
  // so when the loop fails they are all recorded as failed. Each pass counts as a branch visit:
  // the slot is asked for again on every pass until the line starts recording.
  MatchMemo& memo = *w.memo;
  uint16_t slot = kNoSlot;
  const uint16_t trailBase = memo.trailTop;
  uint32_t cur = column;
  bool firstOfPlus = !star;
  uint16_t m = 0;
  for (;;) {
    if (slot == kNoSlot) slot = FindSlot(memo, pc, last);
    if (!firstOfPlus) {
      if (KnownToFail(memo, slot, cur)) break;
      if (memo.trailTop < kMemoTrail) memo.trail[memo.trailTop++] = static_cast<uint16_t>(cur);
      m = RunRange(w, cur, after, restEnd, restScope);
      if (m != 0) break;
    }
    uint16_t next = RunRange(w, cur, operand, operand, scope);
    if (next == 0) break;
    if (next == cur) {
      // An occurrence that does not move: the rest gets one more try here, and only a plus
      // that has not tried it yet can get a different answer.
      if (firstOfPlus) m = RunRange(w, cur, after, restEnd, restScope);
      break;
    }
    firstOfPlus = false;
    cur = next;
  }
  if (m == 0) {
    for (uint16_t k = trailBase; k < memo.trailTop; ++k) MarkFailed(memo, slot, memo.trail[k]);
    memo.trailTop = trailBase;
    return 0;
  }
  memo.trailTop = trailBase;
  if (restEnd == last) return m;
  return RunRange(w, cur, after, last, restScope);
}

// Walks the instructions from `first` to `last` from `column`. The scope is that of `first`.
// A group's body is walked in the same loop: its end and the place behind the group are kept
// on a small stack, which is the same walk as a call on the body without the call.
uint16_t RunRange(const Walk& w, uint32_t column, uint32_t first, uint32_t last,
                  const AltScope* scope) {
  struct Resume {
    uint32_t pc;    // position behind the group
    uint32_t last;  // end of the range the group stands in
  };
  Resume groups[kMaxGroupDepth];
  uint32_t depth = 0;
  const uint8_t* code = w.program->bytes;
  uint32_t pc = first;
  for (;;) {
    if (pc > last) {
      if (depth == 0) return static_cast<uint16_t>(column);
      --depth;
      pc = groups[depth].pc;
      last = groups[depth].last;
      continue;
    }
    const uint8_t op = code[pc - 1];
    switch (op) {
      case kOpLiteral:
        if (column > w.length || w.text[column - 1] != code[pc]) return 0;
        ++column;
        pc += 2;
        break;
      case kOpAny:
        if (column > w.length) return 0;
        ++column;
        ++pc;
        break;
      case kOpLineStart:
        if (column != 1) return 0;
        ++pc;
        break;
      case kOpLineEnd:
        if (column != w.length + 1) return 0;
        ++pc;
        break;
      case kOpClass:
      case kOpNotClass:
        if (column > w.length) return 0;
        if (InClass(code, pc, w.text[column - 1]) != (op == kOpClass)) return 0;
        ++column;
        pc += code[pc] + 2u;
        break;
      case kOpGroup: {
        const uint32_t bodyLength = ReadCodeWord(code, pc + 2);
        if (depth < kMaxGroupDepth) {
          groups[depth++] = {pc + 4 + bodyLength, last};
          last = pc + 3 + bodyLength;
          pc += 4;
        } else {
          uint16_t m = RunRange(w, column, pc + 4, pc + 3 + bodyLength, scope);
          if (m == 0) return 0;
          column = m;
          pc += bodyLength + 4;
        }
        break;
      }
      case kOpAlternation:
      case kOpStar:
      case kOpPlus: {
        // These finish the range they stand in: the walk goes on behind the innermost group.
        uint16_t m = op == kOpAlternation ? RunAlternation(w, column, pc, last, scope)
                                          : RunRepetition(w, column, pc, last, scope);
        if (m == 0 || depth == 0) return m;
        column = m;
        pc = last + 1;
        break;
      }
      default:
        return 0;  // no compiled program holds such a byte at an instruction position
    }
  }
}

// Collects into `scopes` the alternations whose left alternative holds `position`, outermost
// first, linked inner to outer. Returns the innermost, or null.
const AltScope* ScopeOf(const PatternProgram& program, uint32_t position,
                        AltScope (&scopes)[kMaxAlternations]) {
  const AltScope* scope = nullptr;
  uint16_t count = 0;
  uint32_t pc = 1;
  uint32_t end = program.length + 1u;
  while (pc < end && pc < position) {
    uint32_t next = pc + InstructionLength(program, static_cast<uint16_t>(pc));
    if (next <= pc) return scope;
    uint8_t op = program.bytes[pc - 1];
    if (position >= next) {
      pc = next;
    } else if (op == kOpGroup) {
      pc += 4;
      end = next;
    } else if (op == kOpAlternation) {
      uint32_t rightStart = pc + 7 + ReadCodeWord(program.bytes, pc + 3);
      if (position < pc + 7) return scope;
      if (position < rightStart && count < kMaxAlternations) {
        scopes[count] = {rightStart, next, scope};
        scope = &scopes[count++];
        end = rightStart;
      } else {
        end = next;
      }
      pc = position < rightStart ? pc + 7 : rightStart;
    } else {
      return scope;
    }
  }
  return scope;
}

// The set of bytes that every match of the instruction at `position` must begin with, added to
// `set`. False when the instruction can match without taking a byte there, or when that is not
// worked out for it; the search then tries every start column.
bool FirstBytes(const PatternProgram& program, uint32_t position, uint64_t (&set)[4]) {
  const uint8_t* code = program.bytes;
  if (position > program.length) return false;
  switch (code[position - 1]) {
    case kOpLiteral:
      set[code[position] / 64] |= uint64_t{1} << (code[position] % 64);
      return true;
    case kOpClass:
      for (uint16_t k = 0; k < code[position]; ++k) {
        uint8_t b = code[position + 1 + k];
        set[b / 64] |= uint64_t{1} << (b % 64);
      }
      return true;
    case kOpNotClass: {
      uint64_t members[4] = {0, 0, 0, 0};
      for (uint16_t k = 0; k < code[position]; ++k) {
        uint8_t b = code[position + 1 + k];
        members[b / 64] |= uint64_t{1} << (b % 64);
      }
      for (int k = 0; k < 4; ++k) set[k] |= ~members[k];
      return true;
    }
    case kOpPlus:
      return FirstBytes(program, position + 1, set);
    case kOpGroup:
      if (ReadCodeWord(code, position + 2) == 0) return false;
      return FirstBytes(program, position + 4, set);
    case kOpAlternation: {
      uint32_t right = position + 7 + ReadCodeWord(code, position + 3);
      if (ReadCodeWord(code, position + 5) == 0) return false;
      return FirstBytes(program, position + 7, set) && FirstBytes(program, right, set);
    }
    default:
      return false;
  }
}

bool InSet(const uint64_t (&set)[4], uint8_t byte) {
  return (set[byte / 64] >> (byte % 64)) & 1u;
}

// Works out the start filter for `program`, unless the memo already holds it for a program with
// the same code.
void PrepareFilter(MatchMemo& memo, const PatternProgram& program) {
  const uint16_t length = program.length <= kProgramLimit ? program.length : kProgramLimit;
  if (length != 0 && memo.filterLength == length &&
      std::memcmp(memo.filterCode, program.bytes, length) == 0) {
    return;
  }
  uint64_t set[4] = {0, 0, 0, 0};
  memo.filterKind = FirstBytes(program, 1, set) ? kFilterTable : kFilterNone;
  int count = 0;
  for (int b = 0; b < 256; ++b) {
    memo.filterTable[b] = InSet(set, static_cast<uint8_t>(b)) ? 1 : 0;
    if (memo.filterTable[b] != 0) {
      memo.filterOther = memo.filterByte;
      memo.filterByte = static_cast<uint8_t>(b);
      ++count;
    }
  }
  if (memo.filterKind == kFilterTable && count == 1) memo.filterKind = kFilterByte;
  if (memo.filterKind == kFilterTable && count == 2) memo.filterKind = kFilterPair;
  std::memcpy(memo.filterCode, program.bytes, length);
  memo.filterLength = length;
}

// The first column from `start` on (1-based) that holds `byte`, or length + 1 when none does.
uint32_t NextColumnOf(const uint8_t* bytes, uint32_t length, uint32_t start, uint8_t byte) {
  const void* hit = std::memchr(bytes + start - 1, byte, length - start + 1);
  return hit == nullptr ? length + 1
                        : static_cast<uint32_t>(static_cast<const uint8_t*>(hit) - bytes) + 1;
}

uint32_t ClampedLength(const LineBuffer& line) {
  return line.length <= kLineCapacity ? line.length : kLineCapacity;
}

}  // namespace

void ResetMatchMemo(MatchMemo& memo) { std::memset(&memo, 0, sizeof memo); }

uint16_t MatchRange(const LineBuffer& line, uint16_t column, const PatternProgram& program,
                    uint16_t first, uint16_t last, MatchMemo& memo) {
  if (column == 0) return 0;
  const uint32_t length = ClampedLength(line);
  BeginLine(memo, length);
  Walk w = {line.bytes, length, &program, &memo};
  AltScope scopes[kMaxAlternations];
  if (last > program.length) last = program.length;
  return RunRange(w, column, first, last, ScopeOf(program, first, scopes));
}

uint16_t SearchLine(const LineBuffer& line, const PatternProgram& program, bool usesOperators,
                    uint16_t& column, MatchMemo& memo) {
  if (!usesOperators) {
    uint16_t found = LiteralScan(program.bytes, program.length, line.bytes, column, line.length);
    if (found != 0) column = static_cast<uint16_t>(found + program.length);
    return found;
  }
  const uint32_t length = ClampedLength(line);
  BeginLine(memo, length);
  Walk w = {line.bytes, length, &program, &memo};
  const uint32_t lastStart = program.bytes[0] == kOpLineStart ? 1 : length + 1;

  // A start column whose byte cannot begin a match is passed over without running the program.
  PrepareFilter(memo, program);
  const uint8_t kind = memo.filterKind;
  const uint8_t* table = memo.filterTable;
  uint32_t start = column != 0 ? column : 1;
  // For two first bytes, the next column of each, found by memchr and kept until passed;
  // length + 1 once the byte does not occur any more.
  uint32_t nextByte = 0;
  uint32_t nextOther = 0;
  do {
    if (kind != kFilterNone) {
      if (start > length) return 0;
      if (kind == kFilterByte) {
        start = NextColumnOf(line.bytes, length, start, memo.filterByte);
        if (start > length) return 0;
      } else if (kind == kFilterPair) {
        if (nextByte < start) nextByte = NextColumnOf(line.bytes, length, start, memo.filterByte);
        if (nextOther < start) {
          nextOther = NextColumnOf(line.bytes, length, start, memo.filterOther);
        }
        start = nextByte < nextOther ? nextByte : nextOther;
        if (start > length) return 0;
      } else {
        while (start <= length && table[line.bytes[start - 1]] == 0) ++start;
        if (start > length) return 0;
      }
      if (start > lastStart) return 0;
    }
    uint16_t end = RunRange(w, start, 1, program.length, nullptr);
    if (end != 0) {
      column = end;
      return static_cast<uint16_t>(start);
    }
    ++start;
  } while (start <= lastStart);
  return 0;
}
