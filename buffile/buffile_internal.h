// Helpers shared by the sources of the buffered file layer; not part of its interface.
#pragma once

#include <cstdint>

#include "buffile/buffile.h"
#include "dos/dos.h"

// A DOS error code as the layer's 16-bit result. The platform layer never gives 0xFFFF,
// 0xFFFE or 241, so the code cannot be taken for end of file, a step before the start or a
// short write.
inline BfResult bfDosResult(uint16_t code) { return static_cast<BfResult>(code); }

// Bytes the record's buffer holds: the block less its header.
inline uint16_t bfBufferSize(const BufferedFile* f) {
  return static_cast<uint16_t>(f->blockSize - kBfHeaderSize);
}

// Takes `count` buffered bytes at the reading position.
inline void bfConsume(BufferedFile* f, uint16_t count) {
  f->nextIndex = static_cast<uint16_t>(f->nextIndex + count);
  f->bytesLeft = static_cast<uint16_t>(f->bytesLeft - count);
}

// Writes bytes straight to the file with one DOS write (none for 0 bytes): 0, 241 when the
// disk took fewer, or the DOS error code.
inline BfResult bfWriteDirect(BufferedFile* f, const uint8_t* bytes, uint16_t count) {
  if (count == 0) return kBfOk;
  uint16_t written = 0;
  uint16_t code = DosWrite(f->handle, bytes, count, &written);
  if (code != kDosOk) return bfDosResult(code);
  return written < count ? kBfShortWrite : kBfOk;
}
