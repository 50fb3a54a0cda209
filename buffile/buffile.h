// The buffered file layer: a block-buffered reader and writer over DOS file handles.
//
// A BufferedFile is one block of memory that the caller owns: a 20-byte header followed by the
// buffer. The layer never allocates or frees memory and reads no program-wide settings; it
// calls the platform layer (dos/) only, and only when the buffer is used up or a move leaves it.
//
// Results are 16-bit codes: 0 success, -1 end of file, -2 a backward step before the start of
// the file, 241 a short write; any other value is the DOS error code, passed on unchanged.
// Output arguments are written only on success unless an operation says otherwise.
#pragma once

#include <cstddef>
#include <cstdint>

using BfResult = int16_t;

constexpr BfResult kBfOk = 0;
constexpr BfResult kBfEndOfFile = -1;
constexpr BfResult kBfBeforeStart = -2;
constexpr BfResult kBfShortWrite = 241;

constexpr uint16_t kBfHeaderSize = 20;        // the buffer starts at byte 20 of the block
constexpr uint16_t kBfMinBlockSize = 21;      // a buffer of at least one byte

// Bits of the mode given to bfOpen.
constexpr uint8_t kBfAccessMask = 3;          // DOS access code: 0 read, 1 write, 2 both
constexpr uint8_t kBfCreate = 4;              // create, or truncate, instead of opening

// The header at the start of a block; the buffer follows it in the same block, so that the
// block's byte at `nextIndex` is the next byte to deliver or the place of the next byte put.
struct BufferedFile {
  uint16_t blockSize;  // size of the whole block, header included
  uint16_t handle;     // DOS handle of the open file
  uint16_t nextIndex;  // next byte to take or put, counted from the start of the block
  uint16_t bytesRead;  // bytes the last fill placed in the buffer
  uint16_t bytesLeft;  // reading: bytes not yet delivered; writing: room left
  uint8_t atEnd;       // 1 once a fill read fewer bytes than it asked for
  uint8_t reserved1;   // always 0
  uint8_t accessMode;  // the access code given to bfOpen
  uint8_t reserved2;   // not touched by the layer
  uint16_t reserved3;  // cleared by bfOpen and bfRewind, never read
  uint32_t bufferPos;  // file position of the buffer's first byte
};
static_assert(sizeof(BufferedFile) == kBfHeaderSize);
static_assert(offsetof(BufferedFile, handle) == 2);
static_assert(offsetof(BufferedFile, nextIndex) == 4);
static_assert(offsetof(BufferedFile, bytesRead) == 6);
static_assert(offsetof(BufferedFile, bytesLeft) == 8);
static_assert(offsetof(BufferedFile, atEnd) == 10);
static_assert(offsetof(BufferedFile, accessMode) == 12);
static_assert(offsetof(BufferedFile, reserved3) == 14);
static_assert(offsetof(BufferedFile, bufferPos) == 16);

// The block's bytes, header included: bfBytes(f)[kBfHeaderSize] is the buffer's first byte.
inline uint8_t* bfBytes(BufferedFile* f) { return reinterpret_cast<uint8_t*>(f); }
inline const uint8_t* bfBytes(const BufferedFile* f) {
  return reinterpret_cast<const uint8_t*>(f);
}

// One line of text, without its line end and without a terminator.
constexpr uint16_t kLineCapacity = 2048;  // the longest line piece plseek delivers
struct LineBuffer {
  uint16_t length;                // bytes of the line, 0 to capacity
  uint16_t capacity;              // most bytes the line may hold, set by the owner
  uint8_t bytes[kLineCapacity];   // the line; bytes behind length keep older contents
};
static_assert(offsetof(LineBuffer, capacity) == 2);
static_assert(offsetof(LineBuffer, bytes) == 4);

// --- Reading text ---------------------------------------------------------------------------

// Opens a file into the caller's block of `blockSize` bytes. `name` is a counted string with a
// 0 byte directly behind its last character; the characters up to that 0 are handed to DOS.
// Result 0 or the DOS error code (the record then holds no open file).
[[nodiscard]] BfResult bfOpen(const uint8_t* name, uint8_t mode, BufferedFile* f,
                              uint16_t blockSize);

// Refills the buffer from the file's current position. 0 (the count is in bytesRead),
// -1 when an earlier fill already met the end, or the DOS error code.
[[nodiscard]] BfResult bfFill(BufferedFile* f);

// Delivers the next byte: 0, -1 at the end of the file, or the DOS error code.
[[nodiscard]] BfResult bfGetByte(BufferedFile* f, uint8_t* byte);

// Gives back the byte the last successful bfGetByte delivered.
void bfPutBack(BufferedFile* f);

// Reads the next line (ended by CR, CR LF, or the end of the file; at most `capacity` bytes)
// into `bytes`; `*length` is written in every case. 0 a line, -1 end of file, or a DOS code.
[[nodiscard]] BfResult bfReadLine(BufferedFile* f, uint8_t* bytes, uint16_t* length,
                                  uint16_t capacity);

// Writes out the bytes waiting in the buffer: 0, 241 on a short write, or the DOS error code.
[[nodiscard]] BfResult bfFlush(BufferedFile* f);

// Closes the file, writing out waiting bytes first when it was opened for writing only.
[[nodiscard]] BfResult bfClose(BufferedFile* f);

// --- Writing, positioning and further reads ---------------------------------------------------

[[nodiscard]] BfResult bfWrite(BufferedFile* f, const uint8_t* source, uint16_t count,
                               uint16_t lineEnd);
[[nodiscard]] BfResult bfRewind(BufferedFile* f);
[[nodiscard]] BfResult bfSeek(BufferedFile* f, uint8_t method, uint16_t offsetLow,
                              uint16_t offsetHigh);
[[nodiscard]] BfResult bfWriteSeek(BufferedFile* f, uint8_t method, uint16_t offsetLow,
                                   uint16_t offsetHigh);
[[nodiscard]] BfResult bfReadPos(BufferedFile* f, uint16_t* posLow, uint16_t* posHigh);
[[nodiscard]] BfResult bfWritePos(BufferedFile* f, uint16_t* posLow, uint16_t* posHigh);
[[nodiscard]] BfResult bfGetPrevByte(BufferedFile* f, uint8_t* byte);
[[nodiscard]] BfResult bfBackLines(BufferedFile* f, uint32_t count);
[[nodiscard]] BfResult bfSkipLines(BufferedFile* f, int32_t count, int32_t* countLeft);
[[nodiscard]] BfResult bfSkipPast(BufferedFile* f, uint8_t value);
[[nodiscard]] BfResult bfReadBlock(BufferedFile* f, uint8_t* dest, uint16_t* countStored,
                                   int16_t countWanted);
[[nodiscard]] BfResult bfReadPackedWord(BufferedFile* f, uint8_t* word /*1 + 255*/);

// --- Plain handle operations: one DOS call each, outputs written only on success -------------

[[nodiscard]] BfResult rawOpen(const uint8_t* name, uint8_t mode, uint16_t* handle);
[[nodiscard]] BfResult rawCreate(const uint8_t* name, uint16_t* handle);
[[nodiscard]] BfResult rawRead(void* buffer, uint16_t handle, uint16_t count, uint16_t* got);
[[nodiscard]] BfResult rawWrite(const void* buffer, uint16_t handle, uint16_t count,
                                uint16_t* written);
[[nodiscard]] BfResult rawClose(uint16_t handle);
[[nodiscard]] BfResult rawSeek(uint16_t handle, uint16_t method, uint16_t offsetLow,
                               uint16_t offsetHigh);
[[nodiscard]] BfResult rawSeekEnd(uint16_t handle);
[[nodiscard]] BfResult rawTell(uint16_t handle, uint16_t* posLow, uint16_t* posHigh);
