// The buffered file layer's further operations: writing through the buffer, rewinding and
// seeking with a shortcut inside the buffer, the reading and writing positions, backward
// steps, skips, block reads, the packed word list, and the plain handle calls.
//
// They keep the reader's invariants. None of them allocates memory, and none calls the
// system while the buffer can serve it.
#include <cstring>

#include "buffile/buffile.h"
#include "buffile/buffile_internal.h"
#include "dos/dos.h"

namespace {

constexpr uint8_t kLineEnd[2] = {kBfCarriageReturn, kBfLineFeed};
constexpr uint8_t kPackedPlural = 33;      // the entry that appends "s" to the previous word
constexpr uint8_t kPackedHighBit = 0x80;   // single-letter entry; last code byte of an entry
constexpr uint16_t kWordCapacity = 255;    // characters a packed word holds

// The name's characters, which run from the one behind the length byte to the 0 byte.
const char* HostName(const uint8_t* name) { return reinterpret_cast<const char*>(name + 1); }

uint32_t JoinHalves(uint16_t low, uint16_t high) {
  return static_cast<uint32_t>(low) | (static_cast<uint32_t>(high) << 16);
}

void SplitHalves(uint32_t value, uint16_t* low, uint16_t* high) {
  *low = static_cast<uint16_t>(value);
  *high = static_cast<uint16_t>(value >> 16);
}

// Leaves no byte in the buffer; the next fill reads from the system's file position.
void EmptyBuffer(BufferedFile* f) {
  f->nextIndex = kBfHeaderSize;
  f->bytesRead = 0;
  f->bytesLeft = 0;
  f->atEnd = 0;
}

// Whether the record is being written: its buffer was last set up by the create or by a
// flush, which leave nextIndex + bytesLeft at blockSize, and not by a fill or a move, which
// leave it at 20 + bytesRead; taking and putting bytes keep the sum. When the last fill took a
// whole buffer the two sums are equal and the record counts as being read, since its fields
// are then those of a reader; bytes put into a buffer that a fill set up cannot be told from
// bytes taken, and count as read as well.
bool IsWriting(const BufferedFile* f) {
  const uint32_t setUp = uint32_t{f->nextIndex} + f->bytesLeft;
  return setUp == f->blockSize && setUp != uint32_t{kBfHeaderSize} + f->bytesRead;
}

// Empties the buffer, moves the file pointer with DOS's method and offset and takes the new
// position as the buffer's, so that the next fill reads from there. A failing move leaves the
// buffer empty and the file pointer where it stood.
BfResult MoveOutsideBuffer(BufferedFile* f, uint8_t method, uint32_t offset) {
  EmptyBuffer(f);
  uint16_t code = DosSeek(f->handle, method, offset, nullptr);
  if (code != kDosOk) return bfDosResult(code);
  uint32_t position = 0;
  code = DosSeek(f->handle, kDosSeekCurrent, 0, &position);
  if (code != kDosOk) return bfDosResult(code);
  f->bufferPos = position;
  return kBfOk;
}

// One step back: the reading position moves onto the byte before it, which is delivered.
// When that byte lies before the buffer, the block of buffer size that ends just before the
// buffer is read (from the file's start when fewer bytes lie there). At the start of the
// file the record is rewound and the result is -2.
BfResult StepBack(BufferedFile* f, uint8_t* byte) {
  if (f->nextIndex > kBfHeaderSize) {
    --f->nextIndex;
    ++f->bytesLeft;
    *byte = bfBytes(f)[f->nextIndex];
    return kBfOk;
  }
  if (f->bufferPos == 0) {
    (void)bfRewind(f);  // calls no system service: the buffer starts the file
    return kBfBeforeStart;
  }

  const uint32_t bufferSize = bfBufferSize(f);
  const uint32_t start = f->bufferPos > bufferSize ? f->bufferPos - bufferSize : 0;
  const uint32_t wantedIndex = f->bufferPos - 1 - start;  // of the byte before the buffer
  uint16_t code = DosSeek(f->handle, kDosSeekStart, start, nullptr);
  if (code != kDosOk) return bfDosResult(code);
  f->atEnd = 0;
  BfResult result = bfFill(f);
  if (result != kBfOk) return result;
  if (f->bytesRead <= wantedIndex) {
    // The file was cut short since the buffer was read: nothing lies at the wanted place.
    bfConsume(f, f->bytesLeft);
    return kBfEndOfFile;
  }
  bfConsume(f, static_cast<uint16_t>(wantedIndex));
  *byte = bfBytes(f)[f->nextIndex];
  return kBfOk;
}

// Appends the expansion of a packed code byte's low seven bits to the word's characters
// behind `*count`, keeping at most kWordCapacity of them.
void AppendExpansion(uint8_t* word, uint16_t* count, uint8_t code) {
  static const char* const kGroups[] = {
      "ed", "ing", "ent", "ion", "ly", nullptr, "or", "ive", "er", "at",  // 0x22 to 0x2B
  };
  const uint8_t value = code & 0x7F;
  char pair[2] = {static_cast<char>(value), 0};
  const char* text = pair;
  uint16_t length = 1;
  if (value >= 0x22 && value <= 0x2B && kGroups[value - 0x22] != nullptr) {
    text = kGroups[value - 0x22];
    length = static_cast<uint16_t>(std::strlen(text));
  } else if (value == '^') {
    text = "able";
    length = 4;
  } else if (value >= 'A' && value <= 'Z') {
    pair[0] = pair[1] = static_cast<char>(value - 'A' + 'a');  // a capital doubles its letter
    length = 2;
  }
  for (uint16_t i = 0; i < length && *count < kWordCapacity; ++i) {
    ++*count;
    word[*count] = static_cast<uint8_t>(text[i]);
  }
}

}  // namespace

BfResult bfWrite(BufferedFile* f, const uint8_t* source, uint16_t count, uint16_t lineEnd) {
  const uint32_t room = count + (lineEnd != 0 ? 2u : 0u);
  if (room >= f->bytesLeft) {
    BfResult result = bfFlush(f);
    if (result != kBfOk) return result;
  }
  if (room > bfBufferSize(f)) {
    // More than the buffer holds: the data goes straight to the file behind the bytes that
    // the flush above wrote out.
    BfResult result = bfWriteDirect(f, source, count);
    if (result == kBfOk && lineEnd != 0) result = bfWriteDirect(f, kLineEnd, 2);
    return result;
  }
  uint8_t* at = bfBytes(f) + f->nextIndex;
  std::memcpy(at, source, count);
  if (lineEnd != 0) std::memcpy(at + count, kLineEnd, 2);
  f->nextIndex = static_cast<uint16_t>(f->nextIndex + room);
  f->bytesLeft = static_cast<uint16_t>(f->bytesLeft - room);
  return kBfOk;
}

BfResult bfRewind(BufferedFile* f) {
  f->nextIndex = kBfHeaderSize;
  f->bytesLeft = f->bytesRead;
  f->reserved3 = 0;
  if (f->bufferPos == 0) return kBfOk;
  EmptyBuffer(f);
  f->bufferPos = 0;
  return bfDosResult(DosSeek(f->handle, kDosSeekStart, 0, nullptr));
}

BfResult bfSeek(BufferedFile* f, uint8_t method, uint16_t offsetLow, uint16_t offsetHigh) {
  const uint32_t offset = JoinHalves(offsetLow, offsetHigh);
  if (IsWriting(f)) {
    // The waiting bytes go out first. The file pointer then stands at the write position,
    // from which DOS's methods 1 and 2 measure, and the buffer holds nothing to read.
    BfResult result = bfFlush(f);
    if (result != kBfOk) return result;
    return MoveOutsideBuffer(f, method, offset);
  }

  const int64_t distance = static_cast<int32_t>(offset);  // methods 1 and 2 move by it
  const int64_t systemPos = static_cast<int64_t>(f->bufferPos) + f->bytesRead;
  int64_t target = -1;  // the position from the start of the file; -1 for an unknown method
  int64_t pointer = systemPos;  // where the system's file pointer stands
  if (method == kDosSeekStart) {
    target = offset;
  } else if (method == kDosSeekCurrent) {
    target = systemPos - f->bytesLeft + distance;  // from the reading position
  } else if (method == kDosSeekEnd) {
    uint32_t size = 0;
    uint16_t code = DosSeek(f->handle, kDosSeekEnd, 0, &size);
    if (code != kDosOk) return bfDosResult(code);
    pointer = size;
    target = size + distance;
  }

  const int64_t intoBuffer = target - static_cast<int64_t>(f->bufferPos);
  if (target >= 0 && intoBuffer >= 0 && intoBuffer <= f->bytesRead) {
    if (pointer != systemPos) {
      // Finding the size moved the file pointer: put it back behind the buffered bytes.
      uint16_t code =
          DosSeek(f->handle, kDosSeekStart, static_cast<uint32_t>(systemPos), nullptr);
      if (code != kDosOk) {
        EmptyBuffer(f);
        return bfDosResult(code);
      }
    }
    f->nextIndex = static_cast<uint16_t>(kBfHeaderSize + intoBuffer);
    f->bytesLeft = static_cast<uint16_t>(f->bytesRead - intoBuffer);
    return kBfOk;
  }

  if (target >= 0 && target <= UINT32_MAX) {
    return MoveOutsideBuffer(f, kDosSeekStart, static_cast<uint32_t>(target));
  }
  // A target before the start of the file, beyond 32 bits or with an unknown method: the
  // system gives its own answer to the same move.
  return MoveOutsideBuffer(f, method, method == kDosSeekCurrent ? offset - f->bytesLeft : offset);
}

BfResult bfWriteSeek(BufferedFile* f, uint8_t method, uint16_t offsetLow, uint16_t offsetHigh) {
  BfResult result = bfFlush(f);
  if (result != kBfOk) return result;
  return bfDosResult(DosSeek(f->handle, method, JoinHalves(offsetLow, offsetHigh), nullptr));
}

BfResult bfReadPos(BufferedFile* f, uint16_t* posLow, uint16_t* posHigh) {
  uint32_t position = 0;
  uint16_t code = DosSeek(f->handle, kDosSeekCurrent, 0, &position);
  if (code != kDosOk) return bfDosResult(code);
  SplitHalves(position - f->bytesLeft, posLow, posHigh);
  return kBfOk;
}

BfResult bfWritePos(BufferedFile* f, uint16_t* posLow, uint16_t* posHigh) {
  uint32_t position = 0;
  uint16_t code = DosSeek(f->handle, kDosSeekCurrent, 0, &position);
  if (code != kDosOk) return bfDosResult(code);
  SplitHalves(position + (f->nextIndex - kBfHeaderSize), posLow, posHigh);
  return kBfOk;
}

BfResult bfGetPrevByte(BufferedFile* f, uint8_t* byte) {
  uint8_t previous = 0;
  BfResult result = StepBack(f, &previous);
  if (result == kBfOk) *byte = previous;
  return result;
}

BfResult bfBackLines(BufferedFile* f, uint32_t count) {
  uint8_t byte = 0;
  BfResult result;
  for (; count != 0; --count) {
    do {
      result = StepBack(f, &byte);
      if (result != kBfOk) return result;
    } while (byte != kBfCarriageReturn);
  }
  do {
    result = bfGetByte(f, &byte);
    if (result != kBfOk) return result;
  } while (byte != kBfCarriageReturn);
  result = bfGetByte(f, &byte);
  if (result != kBfOk) return result;
  if (byte != kBfLineFeed) bfPutBack(f);
  return kBfOk;
}

BfResult bfSkipLines(BufferedFile* f, int32_t count, int32_t* countLeft) {
  BfResult result = kBfOk;
  if (count < 0 || count == 1) {
    *countLeft = count;
    return kBfOk;
  }
  while (count > 1) {
    if (f->bytesLeft == 0) {
      result = bfFill(f);  // -1 once a fill has met the end
      if (result != kBfOk) break;
      continue;
    }
    const uint8_t* start = bfBytes(f) + f->nextIndex;
    const void* cr = std::memchr(start, kBfCarriageReturn, f->bytesLeft);
    if (cr == nullptr) {
      bfConsume(f, f->bytesLeft);
    } else {
      bfConsume(f, static_cast<uint16_t>(static_cast<const uint8_t*>(cr) - start + 1));
      --count;
    }
  }
  if (result == kBfOk) {
    uint8_t byte = 0;
    result = bfGetByte(f, &byte);  // the byte behind the last CR, whatever it is
  }
  *countLeft = count;
  return result;
}

BfResult bfSkipPast(BufferedFile* f, uint8_t value) {
  for (;;) {
    if (f->bytesLeft == 0) {
      BfResult result = bfFill(f);  // -1 once a fill has met the end
      if (result != kBfOk) return result;
      continue;
    }
    const uint8_t* start = bfBytes(f) + f->nextIndex;
    const void* found = std::memchr(start, value, f->bytesLeft);
    if (found != nullptr) {
      bfConsume(f, static_cast<uint16_t>(static_cast<const uint8_t*>(found) - start + 1));
      return kBfOk;
    }
    bfConsume(f, f->bytesLeft);
  }
}

// The bytes come as bfGetByte would deliver them one by one, copied a buffer piece at a time.
BfResult bfReadBlock(BufferedFile* f, uint8_t* dest, uint16_t* countStored,
                     int16_t countWanted) {
  BfResult result = kBfOk;
  int16_t stored = 0;
  while (stored < countWanted) {
    if (f->bytesLeft == 0) {
      if (f->atEnd) {
        result = kBfEndOfFile;
        break;
      }
      result = bfFill(f);
      if (result != kBfOk) break;
      if (f->bytesRead == 0) {
        result = kBfEndOfFile;
        break;
      }
    }
    uint16_t wanted = static_cast<uint16_t>(countWanted - stored);
    uint16_t take = f->bytesLeft < wanted ? f->bytesLeft : wanted;
    std::memcpy(dest + stored, bfBytes(f) + f->nextIndex, take);
    bfConsume(f, take);
    stored = static_cast<int16_t>(stored + take);
  }
  *countStored = static_cast<uint16_t>(stored);
  return result;
}

BfResult bfReadPackedWord(BufferedFile* f, uint8_t* word) {
  uint8_t entry = 0;
  BfResult result = bfGetByte(f, &entry);
  if (result != kBfOk) return result;
  if (entry & kPackedHighBit) {
    word[0] = 1;
    word[1] = entry & 0x7F;
    return kBfOk;
  }
  if (entry == kPackedPlural) {
    if (word[0] < kWordCapacity) word[++word[0]] = 's';
    return kBfOk;
  }
  // The first `entry` characters of the previous word are kept; the code bytes' expansions
  // follow them. Until the entry's last code byte arrives, the length stays at the kept count.
  word[0] = entry;
  uint16_t count = entry;
  for (;;) {
    uint8_t code = 0;
    result = bfGetByte(f, &code);
    if (result != kBfOk) return result;
    AppendExpansion(word, &count, code);
    if (code & kPackedHighBit) {
      word[0] = static_cast<uint8_t>(count);
      return kBfOk;
    }
  }
}

BfResult rawOpen(const uint8_t* name, uint8_t mode, uint16_t* handle) {
  uint16_t opened = 0;
  uint16_t code = DosOpen(HostName(name), mode, &opened);
  if (code == kDosOk) *handle = opened;
  return bfDosResult(code);
}

BfResult rawCreate(const uint8_t* name, uint16_t* handle) {
  uint16_t created = 0;
  uint16_t code = DosCreate(HostName(name), 0, &created);
  if (code == kDosOk) *handle = created;
  return bfDosResult(code);
}

BfResult rawRead(void* buffer, uint16_t handle, uint16_t count, uint16_t* got) {
  uint16_t read = 0;
  uint16_t code = DosRead(handle, buffer, count, &read);
  if (code == kDosOk) *got = read;
  return bfDosResult(code);
}

BfResult rawWrite(const void* buffer, uint16_t handle, uint16_t count, uint16_t* written) {
  uint16_t wrote = 0;
  uint16_t code = DosWrite(handle, buffer, count, &wrote);
  if (code == kDosOk) *written = wrote;
  return bfDosResult(code);
}

BfResult rawClose(uint16_t handle) { return bfDosResult(DosClose(handle)); }

BfResult rawSeek(uint16_t handle, uint16_t method, uint16_t offsetLow, uint16_t offsetHigh) {
  return bfDosResult(DosSeek(handle, static_cast<uint8_t>(method),
                             JoinHalves(offsetLow, offsetHigh), nullptr));
}

BfResult rawSeekEnd(uint16_t handle) {
  return bfDosResult(DosSeek(handle, kDosSeekEnd, 0, nullptr));
}

BfResult rawTell(uint16_t handle, uint16_t* posLow, uint16_t* posHigh) {
  uint32_t position = 0;
  uint16_t code = DosSeek(handle, kDosSeekCurrent, 0, &position);
  if (code == kDosOk) SplitHalves(position, posLow, posHigh);
  return bfDosResult(code);
}
