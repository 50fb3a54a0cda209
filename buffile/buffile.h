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
#include <cstring>

using BfResult = int16_t;

constexpr BfResult kBfOk = 0;
constexpr BfResult kBfEndOfFile = -1;
constexpr BfResult kBfBeforeStart = -2;
constexpr BfResult kBfShortWrite = 241;

constexpr uint16_t kBfHeaderSize = 20;        // the buffer starts at byte 20 of the block
constexpr uint16_t kBfMinBlockSize = 21;      // a buffer of at least one byte

// The bytes that end a line of text.
constexpr uint8_t kBfCarriageReturn = 13;  // ends a line
constexpr uint8_t kBfLineFeed = 10;        // belongs to the line end right behind a CR
constexpr uint8_t kBfCtrlZ = 26;           // DOS end-of-text mark, dropped at the very end of a file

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
// Result 0 or the DOS error code (the record then holds no open file). A block below
// kBfMinBlockSize is refused with DOS code 8 (not enough memory) before any of it is written.
[[nodiscard]] BfResult bfOpen(const uint8_t* name, uint8_t mode, BufferedFile* f,
                              uint16_t blockSize);

// Refills the buffer from the file's current position, dropping undelivered bytes. 0 (the
// count is in bytesRead; fewer than the buffer holds sets atEnd), -1 when an earlier fill
// already met the end (nothing is read), or the DOS error code of the position query (the
// record is unchanged) or of the read (the buffer is left empty).
[[nodiscard]] BfResult bfFill(BufferedFile* f);

// Delivers the next byte: 0, -1 at the end of the file, or the DOS error code.
[[nodiscard]] BfResult bfGetByte(BufferedFile* f, uint8_t* byte);

// Gives back the byte the last successful bfGetByte delivered.
void bfPutBack(BufferedFile* f);

// The general case of bfReadLine, out of line: a line whose CR, or the byte behind its CR,
// is not in the buffer yet, or that reaches the capacity. Callers use bfReadLine.
[[nodiscard]] BfResult bfReadLineAcrossFills(BufferedFile* f, uint8_t* bytes, uint16_t* length,
                                             uint16_t capacity);

// Reads the next line (ended by CR, CR LF, or the end of the file; at most `capacity` bytes)
// into `bytes`; `*length` is written in every case. 0 a line, -1 end of file, or a DOS code;
// after an error `*length` counts the bytes stored before it. A lone LF is part of the line;
// a Ctrl-Z that is the last byte of the file is dropped.
//
// It is the innermost loop of every search, so the common line, whose CR and the byte behind
// it already lie in the buffer, is taken here, inline, with one search and one copy; every
// other case goes to bfReadLineAcrossFills, which gives the same result byte for byte.
[[nodiscard]] inline BfResult bfReadLine(BufferedFile* f, uint8_t* bytes, uint16_t* length,
                                         uint16_t capacity) {
  const uint16_t left = f->bytesLeft;
  if (static_cast<int16_t>(capacity) > 0 && left > 1) {
    const uint16_t take = left - 1 < capacity ? static_cast<uint16_t>(left - 1) : capacity;
    const uint8_t* start = bfBytes(f) + f->nextIndex;
    const void* cr = std::memchr(start, kBfCarriageReturn, take);
    if (cr != nullptr) {
      const uint16_t before = static_cast<uint16_t>(static_cast<const uint8_t*>(cr) - start);
      const uint16_t lineEnd = start[before + 1] == kBfLineFeed ? 2 : 1;
      const uint16_t taken = static_cast<uint16_t>(before + lineEnd);
      f->nextIndex = static_cast<uint16_t>(f->nextIndex + taken);
      f->bytesLeft = static_cast<uint16_t>(left - taken);
      *length = before;
      std::memcpy(bytes, start, before);
      return kBfOk;
    }
  }
  return bfReadLineAcrossFills(f, bytes, length, capacity);
}

// Writes out the bytes waiting in the buffer: 0, 241 on a short write, or the DOS error code.
[[nodiscard]] BfResult bfFlush(BufferedFile* f);

// Closes the file, writing out waiting bytes first when it was opened for writing only.
[[nodiscard]] BfResult bfClose(BufferedFile* f);

// --- Writing, positioning and further reads ---------------------------------------------------
//
// A record opened for reading and writing (access 2) shares nextIndex and bytesLeft between
// the two sides; the layer does nothing to keep them apart, so its caller uses one side at a
// time and flushes or repositions before it changes sides. Such a record's waiting bytes are
// not written by bfClose: its caller flushes them.

// Puts `count` bytes, followed by CR LF when `lineEnd` is not 0, into the write buffer.
// When they do not fit below the room left (a buffer they would fill exactly counts as full),
// the waiting bytes are written out first; data larger than the whole buffer then goes
// straight to the file. Result 0, or the failed flush's or write's 241 or DOS code: after a
// failed flush nothing is stored and the record is unchanged.
[[nodiscard]] BfResult bfWrite(BufferedFile* f, const uint8_t* source, uint16_t count,
                               uint16_t lineEnd);

// Goes back to the start of the file. When the buffer holds the file's start, its bytes are
// delivered again and no system call is made; otherwise the buffer is emptied and the file
// pointer moved to 0. Result 0 or the DOS code of the move.
[[nodiscard]] BfResult bfRewind(BufferedFile* f);

// Moves the reading position: method 0 to the offset, 1 by the signed offset from the current
// position, 2 by the signed offset from the file's end (offset given as two halves).
//
// While the record is being read, the current position is the reading position, and a target
// within the buffered bytes or right behind them costs no system call (method 2 asks for the
// file's size first); any other empties the buffer and moves the file pointer.
//
// While it is being written (from the create or a flush until the next fill or move, with
// bytes waiting or none), the current position is the write position: the waiting bytes are
// written out first, and the file pointer is then moved from there with DOS's own method, as
// the buffer holds nothing to read. Bytes put into a buffer that a fill set up (access 2)
// share the reader's fields and count as read.
//
// Afterwards the record is read from the new position, with the file pointer right behind the
// buffered bytes. Result 0; the flush's 241 or DOS code (nothing is moved then); or the DOS
// code of the first call that fails.
[[nodiscard]] BfResult bfSeek(BufferedFile* f, uint8_t method, uint16_t offsetLow,
                              uint16_t offsetHigh);

// Writes out the waiting bytes, then moves the file pointer with DOS's method and offset.
// Result 0, the flush's 241 or DOS code (nothing moved then), or the move's DOS code.
[[nodiscard]] BfResult bfWriteSeek(BufferedFile* f, uint8_t method, uint16_t offsetLow,
                                   uint16_t offsetHigh);

// The reading position (the file position of the next byte read), as two halves.
// Result 0 or the DOS code of the position query; the outputs are written only on success.
[[nodiscard]] BfResult bfReadPos(BufferedFile* f, uint16_t* posLow, uint16_t* posHigh);

// The writing position (where the next byte put will land in the file), as two halves.
// Result 0 or the DOS code of the position query; the outputs are written only on success.
[[nodiscard]] BfResult bfWritePos(BufferedFile* f, uint16_t* posLow, uint16_t* posHigh);

// Steps back one byte and delivers it; the next bfGetByte delivers it again. A step across
// the buffer's start reads the block before it. Result 0; -2 at the start of the file (the
// record then stands at the start, no byte is stored); or the DOS code of the move or fill.
[[nodiscard]] BfResult bfGetPrevByte(BufferedFile* f, uint8_t* byte);

// Steps back past `count` CRs, then forward to the start of the line behind the CR reached:
// with CR LF line ends, 0 goes to the next line's start, 1 to the current line's start and k
// to the start of the line k - 1 above. Result 0; -2 when fewer lines lie above (the record
// stands at the file's start); -1 when the file ends in the forward part; or a DOS code.
[[nodiscard]] BfResult bfBackLines(BufferedFile* f, uint32_t count);

// Skips forward past count - 1 CRs and then takes one more byte, whatever it is; 0 takes a
// single byte, and a count of 1 or below 0 does nothing. `*countLeft` gets the count less the
// CRs passed, in every case. Result 0, -1 when the file ends first, or a DOS code.
[[nodiscard]] BfResult bfSkipLines(BufferedFile* f, int32_t count, int32_t* countLeft);

// Skips forward past the next byte equal to `value`. Result 0, -1 when the file ends
// without it (all of the rest is consumed), or a DOS code.
[[nodiscard]] BfResult bfSkipPast(BufferedFile* f, uint8_t value);

// Copies the next `countWanted` bytes as they are (a count of 0 or below copies none) into
// `dest`; `*countStored` gets the number copied in every case. Result 0, -1 when the file
// ends first, or a DOS code.
[[nodiscard]] BfResult bfReadBlock(BufferedFile* f, uint8_t* dest, uint16_t* countStored,
                                   int16_t countWanted);

// Reads one entry of a packed word list and turns `word` (a counted string holding the
// previous word) into the entry's word. A word longer than 255 characters keeps its first
// 255. Result 0, -1 or a DOS code when the file ends or a read fails; inside an entry the
// word's length is then the entry's count of kept characters.
[[nodiscard]] BfResult bfReadPackedWord(BufferedFile* f, uint8_t* word /*1 + 255*/);

// --- Plain handle operations: one DOS call each, outputs written only on success -------------
// Each returns 0 or the DOS error code. Names are given as to bfOpen.

// Opens an existing file (3Dh); the whole mode byte goes to DOS.
[[nodiscard]] BfResult rawOpen(const uint8_t* name, uint8_t mode, uint16_t* handle);
// Creates or truncates a file with normal attributes (3Ch).
[[nodiscard]] BfResult rawCreate(const uint8_t* name, uint16_t* handle);
// Reads up to `count` bytes (3Fh); fewer, 0 at the end, is no error. Note: buffer first.
[[nodiscard]] BfResult rawRead(void* buffer, uint16_t handle, uint16_t count, uint16_t* got);
// Writes `count` bytes (40h); a short write is no error, `*written` shows it.
[[nodiscard]] BfResult rawWrite(const void* buffer, uint16_t handle, uint16_t count,
                                uint16_t* written);
// Closes a handle (3Eh).
[[nodiscard]] BfResult rawClose(uint16_t handle);
// Moves the file pointer (42h) with the low byte of `method`; the new position is not given.
[[nodiscard]] BfResult rawSeek(uint16_t handle, uint16_t method, uint16_t offsetLow,
                               uint16_t offsetHigh);
// Moves the file pointer to the end of the file.
[[nodiscard]] BfResult rawSeekEnd(uint16_t handle);
// The current file position, as two halves.
[[nodiscard]] BfResult rawTell(uint16_t handle, uint16_t* posLow, uint16_t* posHigh);
