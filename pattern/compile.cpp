// The compiled form and the pattern compiler: turns the search text into the flat program the
// matcher walks. The compiler is the program's only writer.
#include <cstring>

#include "pattern/pattern.h"

namespace {

constexpr uint8_t kEscape = '@';
constexpr uint8_t kNegate = '~';
constexpr uint8_t kRange = '-';
constexpr uint8_t kClassEnd = ']';
constexpr uint8_t kGroupEnd = '}';
constexpr uint8_t kAltHeader = 7;  // opcode, total, left length, right length

void Write16(PatternProgram& program, uint16_t position, uint16_t value) {
  program.bytes[position - 1] = static_cast<uint8_t>(value & 0xFF);
  program.bytes[position] = static_cast<uint8_t>(value >> 8);
}

// Completes the alternation headers once the whole pattern is compiled. Walks the program
// instruction by instruction, entering group bodies, and records each alternation together
// with the end of the group body it stands in. Then, from the last alternation to the first,
// measures the left and right items; a right item that would begin behind the enclosing body
// (as in "{a|}") is empty rather than borrowed from behind the group. False when the walk
// meets a byte that is no opcode.
bool FixUpAlternations(PatternProgram& program) {
  uint16_t positions[kMaxAlternations];
  uint16_t limits[kMaxAlternations];  // first position behind the enclosing body
  uint16_t count = 0;
  uint16_t groupEnds[kMaxGroupDepth];  // first position behind each open body
  uint8_t depth = 0;
  uint32_t pos = 1;
  while (pos <= program.length) {
    while (depth > 0 && pos >= groupEnds[depth - 1]) --depth;
    uint8_t op = program.bytes[pos - 1];
    switch (op) {
      case kOpAlternation:
        if (count == kMaxAlternations) return false;
        positions[count] = static_cast<uint16_t>(pos);
        limits[count] = depth > 0 ? groupEnds[depth - 1]
                                  : static_cast<uint16_t>(program.length + 1);
        ++count;
        pos += kAltHeader;
        break;
      case kOpLiteral:
        pos += 2;
        break;
      case kOpAny:
      case kOpLineStart:
      case kOpLineEnd:
      case kOpStar:
      case kOpPlus:
        pos += 1;
        break;
      case kOpClass:
      case kOpNotClass:
        pos += program.bytes[pos] + 2;
        break;
      case kOpGroup:
        if (depth == kMaxGroupDepth) return false;
        groupEnds[depth++] =
            static_cast<uint16_t>(pos + 4 + ReadCodeWord(program.bytes, static_cast<uint16_t>(pos + 2)));
        pos += 4;
        break;
      default:
        return false;
    }
  }
  while (count > 0) {
    --count;
    uint16_t p = positions[count];
    uint16_t left = ItemLength(program, p + kAltHeader);
    uint16_t rightStart = static_cast<uint16_t>(p + kAltHeader + left);
    uint16_t right = rightStart >= limits[count] ? 0 : ItemLength(program, rightStart);
    Write16(program, p + 3, left);
    Write16(program, p + 5, right);
    Write16(program, p + 1, static_cast<uint16_t>(left + right));
  }
  return true;
}

}  // namespace

uint16_t InstructionLength(const PatternProgram& program, uint16_t position) {
  // Guard the operand reads against the end of the storage; positions in use are far below.
  if (position == 0 || position > kProgramStorage - 3) return 0;
  switch (program.bytes[position - 1]) {
    case kOpLiteral:
      return 2;
    case kOpClass:
    case kOpNotClass:
      return static_cast<uint16_t>(program.bytes[position] + 2);
    case kOpAny:
    case kOpLineStart:
    case kOpLineEnd:
    case kOpStar:
    case kOpPlus:
      return 1;
    case kOpGroup:
      return static_cast<uint16_t>(ReadCodeWord(program.bytes, position + 2) + 4);
    case kOpAlternation:
      return static_cast<uint16_t>(ReadCodeWord(program.bytes, position + 1) + kAltHeader);
    default:
      return 0;
  }
}

uint16_t ItemLength(const PatternProgram& program, uint16_t position) {
  uint8_t op = program.bytes[position - 1];
  if (op == kOpStar || op == kOpPlus) {
    return static_cast<uint16_t>(1 + InstructionLength(program, position + 1));
  }
  return InstructionLength(program, position);
}

void AppendCodeByte(PatternProgram& program, uint8_t byte) {
  if (program.length + 1 > kProgramLimit) return;
  ++program.length;
  program.bytes[program.length - 1] = byte;
}

void InsertCodeByte(PatternProgram& program, uint16_t position, uint8_t byte) {
  if (program.length >= kProgramStorage || position == 0 || position > program.length + 1) {
    return;
  }
  std::memmove(program.bytes + position, program.bytes + position - 1,
               program.length - position + 1);
  program.bytes[position - 1] = byte;
  ++program.length;
}

uint8_t ReadPatternChar(const uint8_t* text, uint16_t& position) {
  uint8_t c = text[position];
  if (c != kEscape || position >= text[0]) return c;
  ++position;
  c = text[position];
  if (c == 'n') return 13;
  if (c == 't') return 12;
  return c;
}

bool BuildClass(const uint8_t* text, uint16_t& position, PatternProgram& program) {
  const uint16_t textLength = text[0];
  ++position;
  if (position <= textLength && text[position] == kNegate) {
    AppendCodeByte(program, kOpNotClass);
    ++position;
  } else {
    AppendCodeByte(program, kOpClass);
  }
  AppendCodeByte(program, 0);
  const uint16_t countPosition = program.length;
  const uint16_t firstMember = position;
  uint16_t members = 0;  // members met, dropped ones included
  while (position < textLength && text[position] != kClassEnd) {
    uint8_t c = text[position];
    if (c == kEscape) {
      AppendCodeByte(program, ReadPatternChar(text, position));
      ++members;
    } else if (c != kRange || position == firstMember || text[position + 1] == kClassEnd) {
      // A "-" with no neighbour inside the class on one side is a member of its own.
      AppendCodeByte(program, c);
      ++members;
    } else {
      uint8_t lo = text[position - 1];
      uint8_t hi = text[position + 1];
      if (lo > hi) {
        AppendCodeByte(program, kRange);
        ++members;
      } else {
        members += hi - lo;
        if (members > kMaxClassMembers) return false;
        for (unsigned v = lo + 1u; v <= hi; ++v) AppendCodeByte(program, static_cast<uint8_t>(v));
        ++position;
      }
    }
    if (members > kMaxClassMembers) return false;
    ++position;
  }
  program.bytes[countPosition - 1] = static_cast<uint8_t>(program.length - countPosition);
  return position <= textLength && text[position] == kClassEnd;
}

bool CompilePattern(const uint8_t* text, PatternProgram& program, bool& usesOperators) {
  usesOperators = false;
  std::memset(program.bytes, 0, sizeof program.bytes);
  program.length = 0;
  const uint16_t textLength = text[0];
  uint16_t i = 1;
  uint16_t lastItem = 1;
  bool error = false;
  // Whether an item stands just before: false at the start and right after "|" or "{", where
  // an operator would have nothing to apply to.
  bool haveItem = false;
  uint8_t depth = 0;
  uint8_t groups = 0;
  uint16_t literals = 0;
  uint16_t openGroups[kMaxGroupDepth];  // position of the last header byte of each open group
  while (i <= textLength && !error) {
    uint16_t nextItem = static_cast<uint16_t>(program.length + 1);
    uint8_t c = text[i];
    if (program.length >= kCompileStop) {
      error = true;
    } else if (c == kOpAny || c == kOpLineStart || c == kOpLineEnd) {
      AppendCodeByte(program, c);
      haveItem = true;
    } else if (c == kOpClass) {
      if (!BuildClass(text, i, program)) error = true;
      haveItem = true;
    } else if (c == kOpGroup) {
      if (groups < kMaxGroups && depth < kMaxGroupDepth) {
        ++groups;
        AppendCodeByte(program, kOpGroup);
        AppendCodeByte(program, groups);
        AppendCodeByte(program, 0);
        AppendCodeByte(program, 0);
        openGroups[depth++] = program.length;
        haveItem = false;
      } else {
        error = true;
      }
    } else if (c == kGroupEnd) {
      if (depth == 0) {
        error = true;
      } else {
        uint16_t s = openGroups[--depth];
        Write16(program, s - 1, static_cast<uint16_t>(program.length - s));
        nextItem = static_cast<uint16_t>(s - 3);
        haveItem = true;
      }
    } else if (c == kOpAlternation) {
      if (!haveItem) {
        error = true;
      } else {
        std::memmove(program.bytes + lastItem - 1 + kAltHeader, program.bytes + lastItem - 1,
                     program.length - lastItem + 1);
        program.bytes[lastItem - 1] = kOpAlternation;
        std::memset(program.bytes + lastItem, 0, kAltHeader - 1);
        program.length = static_cast<uint16_t>(program.length + kAltHeader);
        nextItem = program.length;
        haveItem = false;
      }
    } else if ((c == kOpStar || c == kOpPlus) && i > 1) {
      nextItem = lastItem;
      uint8_t item = program.bytes[lastItem - 1];
      if (!haveItem || item == kOpLineEnd || item == kOpLineStart || item == kOpStar ||
          item == kOpPlus) {
        error = true;
      } else {
        InsertCodeByte(program, lastItem, c);
      }
    } else {
      ++literals;
      AppendCodeByte(program, kOpLiteral);
      AppendCodeByte(program, ReadPatternChar(text, i));
      haveItem = true;
    }
    lastItem = nextItem;
    if (!error) ++i;
  }
  if (literals == textLength) return true;
  usesOperators = true;
  if (depth != 0) error = true;
  if (error) return false;
  return FixUpAlternations(program);
}
