// The buffered text reader: opening a file into the caller's block, refilling the buffer,
// single bytes and whole text lines, flushing and closing.
//
// The reader keeps these invariants while a record is read: 20 <= nextIndex <= 20 + bytesRead,
// bytesLeft = 20 + bytesRead - nextIndex, and the system's file position stands right behind
// the buffer's last valid byte (bufferPos + bytesRead). Nothing here allocates memory.
#include <cstring>

#include "buffile/buffile.h"
#include "buffile/buffile_internal.h"
#include "dos/dos.h"

namespace {

// Ends a line whose reading met the end of the file: a Ctrl-Z as the line's last byte is
// the file's end mark and is dropped. Gives 0 when a line remains, -1 when none does.
BfResult EndLineAtEndOfFile(const uint8_t* bytes, uint16_t* count) {
  if (*count > 0 && bytes[*count - 1] == kBfCtrlZ) --*count;
  return *count == 0 ? kBfEndOfFile : kBfOk;
}

}  // namespace

BfResult bfOpen(const uint8_t* name, uint8_t mode, BufferedFile* f, uint16_t blockSize) {
  // A block without room for the header and one byte of buffer is refused before any of it
  // is written, so that nothing lands outside the caller's block.
  if (blockSize < kBfMinBlockSize) return bfDosResult(kDosNotEnoughMemory);

  f->blockSize = blockSize;
  f->nextIndex = kBfHeaderSize;
  f->bytesRead = 0;
  f->bytesLeft = 0;
  f->atEnd = 0;
  f->reserved1 = 0;
  f->accessMode = mode & kBfAccessMask;
  f->reserved3 = 0;
  f->bufferPos = 0;

  const char* hostName = reinterpret_cast<const char*>(name + 1);
  uint16_t handle = 0;
  uint16_t code;
  if (mode & kBfCreate) {
    f->bytesLeft = bfBufferSize(f);
    code = DosCreate(hostName, 0, &handle);
  } else {
    code = DosOpen(hostName, f->accessMode, &handle);
  }
  if (code != kDosOk) return bfDosResult(code);
  f->handle = handle;
  return kBfOk;
}

BfResult bfFill(BufferedFile* f) {
  if (f->atEnd) return kBfEndOfFile;

  uint32_t position = 0;
  uint16_t code = DosSeek(f->handle, kDosSeekCurrent, 0, &position);
  if (code != kDosOk) return bfDosResult(code);
  f->bufferPos = position;
  f->atEnd = 0;

  uint16_t wanted = bfBufferSize(f);
  uint16_t got = 0;
  f->nextIndex = kBfHeaderSize;
  code = DosRead(f->handle, bfBytes(f) + kBfHeaderSize, wanted, &got);
  if (code != kDosOk) {
    f->bytesRead = 0;
    f->bytesLeft = 0;
    return bfDosResult(code);
  }
  f->bytesRead = got;
  f->bytesLeft = got;
  if (got < wanted) f->atEnd = 1;
  return kBfOk;
}

BfResult bfGetByte(BufferedFile* f, uint8_t* byte) {
  if (f->bytesLeft == 0) {
    if (f->atEnd) return kBfEndOfFile;
    BfResult result = bfFill(f);
    if (result != kBfOk) return result;
    if (f->bytesRead == 0) return kBfEndOfFile;
  }
  *byte = bfBytes(f)[f->nextIndex];
  ++f->nextIndex;
  --f->bytesLeft;
  return kBfOk;
}

void bfPutBack(BufferedFile* f) {
  --f->nextIndex;
  ++f->bytesLeft;
}

// The line is gathered in blocks: each pass looks for CR among the buffered bytes that the
// line may still take (memchr) and copies the bytes before it at once. This gives exactly
// the lines that taking the bytes one by one would give, since the capacity check, the CR
// test and the fills happen at the same bytes, only fewer times.
BfResult bfReadLineAcrossFills(BufferedFile* f, uint8_t* bytes, uint16_t* length,
                               uint16_t capacity) {
  const int16_t limit = static_cast<int16_t>(capacity);  // compared as signed 16-bit numbers
  uint16_t count = 0;
  BfResult result = kBfOk;

  for (;;) {
    if (static_cast<int16_t>(count) >= limit) break;  // full: the rest comes with the next call

    if (f->bytesLeft == 0) {
      if (f->atEnd) {
        result = EndLineAtEndOfFile(bytes, &count);
        break;
      }
      result = bfFill(f);
      if (result != kBfOk) break;
      if (f->bytesRead == 0) {
        result = EndLineAtEndOfFile(bytes, &count);
        break;
      }
    }

    const uint16_t room = static_cast<uint16_t>(limit - static_cast<int16_t>(count));
    const uint16_t take = f->bytesLeft < room ? f->bytesLeft : room;
    const uint8_t* start = bfBytes(f) + f->nextIndex;
    const void* cr = std::memchr(start, kBfCarriageReturn, take);
    if (cr == nullptr) {
      std::memcpy(bytes + count, start, take);
      count = static_cast<uint16_t>(count + take);
      bfConsume(f, take);
      continue;
    }

    // A CR ends the line; an LF right behind it belongs to the line end, any other byte is
    // given back and starts the next line.
    const uint16_t before = static_cast<uint16_t>(static_cast<const uint8_t*>(cr) - start);
    std::memcpy(bytes + count, start, before);
    count = static_cast<uint16_t>(count + before);
    bfConsume(f, static_cast<uint16_t>(before + 1));
    uint8_t next = 0;
    result = bfGetByte(f, &next);
    if (result == kBfEndOfFile) {
      result = EndLineAtEndOfFile(bytes, &count);
    } else if (result == kBfOk && next != kBfLineFeed) {
      bfPutBack(f);
    }
    break;
  }

  *length = count;
  return result;
}

BfResult bfFlush(BufferedFile* f) {
  uint16_t waiting = static_cast<uint16_t>(f->nextIndex - kBfHeaderSize);
  BfResult written = bfWriteDirect(f, bfBytes(f) + kBfHeaderSize, waiting);
  if (written != kBfOk) return written;
  f->nextIndex = kBfHeaderSize;
  f->bytesLeft = bfBufferSize(f);
  return kBfOk;
}

BfResult bfClose(BufferedFile* f) {
  if (f->accessMode == kDosOpenWrite && f->nextIndex != kBfHeaderSize) {
    BfResult flushed = bfFlush(f);
    if (flushed != kBfOk) {
      (void)DosClose(f->handle);  // the flush's failure is the one to report
      return flushed;
    }
  }
  return bfDosResult(DosClose(f->handle));
}
