// What every match of a compiled pattern holds: the runs of single-byte items on the program's
// top level, read for the file scan, which looks for them in whole blocks before it hands a line
// to the matcher.
#include <cstring>

#include "pattern/pattern.h"

bool ItemByteSet(const PatternProgram& program, uint16_t position, uint8_t* set, bool& repeats) {
  uint8_t op = program.bytes[position - 1];
  repeats = op == kOpPlus;
  if (repeats) {
    ++position;
    op = program.bytes[position - 1];
  }
  std::memset(set, 0, kByteSetSize);
  switch (op) {
    case kOpLiteral:
      AddToByteSet(set, program.bytes[position]);
      return true;
    case kOpAny:
      std::memset(set, 0xFF, kByteSetSize);
      return true;
    case kOpClass:
    case kOpNotClass: {
      uint8_t count = program.bytes[position];
      for (uint16_t i = 0; i < count; ++i) AddToByteSet(set, program.bytes[position + 1 + i]);
      if (op == kOpNotClass) {
        for (uint16_t i = 0; i < kByteSetSize; ++i) set[i] = static_cast<uint8_t>(~set[i]);
      }
      return true;
    }
    default:
      return false;
  }
}

bool NextByteSetRun(const PatternProgram& program, uint16_t& position, ByteSetRun& run) {
  run.count = 0;
  run.repeats = 0;
  while (position <= program.length && run.count < kMaxRunItems) {
    uint16_t length = ItemLength(program, position);
    if (length == 0) {
      position = static_cast<uint16_t>(program.length + 1);
      break;
    }
    bool repeats = false;
    bool known = ItemByteSet(program, position, run.sets[run.count], repeats);
    if (!known && run.count > 0) break;
    position = static_cast<uint16_t>(position + length);
    if (known) {
      if (repeats) run.repeats |= uint64_t{1} << run.count;
      ++run.count;
    }
  }
  return run.count > 0;
}
