// The buffered layer's further operations: buffered writing, rewind and seek, positions,
// backward steps, skips, block reads, the packed word list and the plain handle calls, on
// real files in a temporary directory. System calls are counted with the platform layer's
// test build wherever an operation must not make any.
#include <cstring>
#include <string>
#include <vector>

#include "bf_fixture.h"
#include "buffile/buffile.h"
#include "dos/dos.h"
#include "dos/dos_test.h"

namespace {

const std::string kDigits = "0123456789ABCDEFGHIJ";  // byte n of the file tells its position

// All system calls that the platform layer's test build counted since its last reset.
uint32_t AllCalls() {
  uint32_t total = 0;
  for (int call = 0; call < kCallCount; ++call) total += DosTestCalls(static_cast<DosCall>(call));
  return total;
}

const uint8_t* Bytes(const std::string& text) {
  return reinterpret_cast<const uint8_t*>(text.data());
}

// The bytes waiting in a write record's buffer.
std::string Waiting(BufferedFile* f) {
  return std::string(reinterpret_cast<char*>(bfBytes(f) + kBfHeaderSize),
                     f->nextIndex - kBfHeaderSize);
}

// Takes `count` bytes forward; fails the test when one is missing.
void Skip(BufferedFile* f, int count) {
  uint8_t byte = 0;
  for (int i = 0; i < count; ++i) ASSERT_EQ(bfGetByte(f, &byte), kBfOk) << i;
}

// The reading position, or -1 when it cannot be had.
int64_t ReadPosition(BufferedFile* f) {
  uint16_t low = 0;
  uint16_t high = 0;
  if (bfReadPos(f, &low, &high) != kBfOk) return -1;
  return static_cast<int64_t>(low) | (static_cast<int64_t>(high) << 16);
}

// The next byte as a one-character string, or "<end>" at the end of the file.
std::string NextByte(BufferedFile* f) {
  uint8_t byte = 0;
  BfResult result = bfGetByte(f, &byte);
  if (result == kBfEndOfFile) return "<end>";
  if (result != kBfOk) return "<error " + std::to_string(result) + ">";
  return std::string(1, static_cast<char>(byte));
}

// The bytes of a string literal, 0 bytes included.
template <size_t N>
std::string Bin(const char (&literal)[N]) {
  return std::string(literal, N - 1);
}

// The next `count` bytes, each as NextByte gives it.
std::string NextBytes(BufferedFile* f, int count) {
  std::string bytes;
  for (int i = 0; i < count; ++i) bytes += NextByte(f);
  return bytes;
}

// --- Writing ---------------------------------------------------------------------------------

// With a buffer of 10: 4 bytes are stored; 6 more, which would fill the buffer exactly, first
// send the 4 to the file. Storing makes no system call.
TEST_F(BufFileTest, WriteFlushesWhenFull) {
  Open("OUT.TXT", kBfCreate | 1, 30);
  DosTestReset();
  ASSERT_EQ(bfWrite(f(), Bytes("abcd"), 4, 0), kBfOk);
  EXPECT_EQ(AllCalls(), 0u);
  EXPECT_EQ(Waiting(f()), "abcd");
  EXPECT_EQ(f()->bytesLeft, 6);
  ASSERT_EQ(bfWrite(f(), Bytes("efghij"), 6, 0), kBfOk);
  EXPECT_EQ(DosTestCalls(kCallWrite), 1u);
  EXPECT_EQ(ReadFile("OUT.TXT"), "abcd");
  EXPECT_EQ(Waiting(f()), "efghij");
  EXPECT_EQ(f()->bytesLeft, 4);
  ASSERT_EQ(bfWrite(f(), Bytes("ab"), 2, 1), kBfOk);  // a b CR LF needs a room of 4
  EXPECT_EQ(Waiting(f()), "ab\r\n");
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("OUT.TXT"), "abcdefghijab\r\n");
}

// An existing file opened for writing: the first write flushes the empty buffer without a
// system write, and the bytes later overwrite the file from its start.
TEST_F(BufFileTest, WriteExistingFile) {
  WriteFile("OLD.TXT", "0123456789XYZ");
  Open("OLD.TXT", 1, 30);
  EXPECT_EQ(f()->bytesLeft, 0);
  DosTestReset();
  ASSERT_EQ(bfWrite(f(), Bytes("ab"), 2, 0), kBfOk);
  EXPECT_EQ(AllCalls(), 0u);
  EXPECT_EQ(f()->bytesLeft, 8);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("OLD.TXT"), "ab23456789XYZ");
}

// Data larger than the whole buffer: what waits is written out, then the data and its line
// end go straight to the file.
TEST_F(BufFileTest, WriteLargerThanBuffer) {
  Open("BIG.TXT", kBfCreate | 1, 30);
  ASSERT_EQ(bfWrite(f(), Bytes("xy"), 2, 0), kBfOk);
  const std::string big = "ABCDEFGHIJKLMNO";
  DosTestReset();
  ASSERT_EQ(bfWrite(f(), Bytes(big), 15, 1), kBfOk);
  EXPECT_EQ(ReadFile("BIG.TXT"), "xy" + big + "\r\n");
  EXPECT_EQ(Waiting(f()), "");
  EXPECT_EQ(f()->bytesLeft, 10);
  ASSERT_EQ(bfWrite(f(), Bytes("z"), 1, 0), kBfOk);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("BIG.TXT"), "xy" + big + "\r\nz");

  Open("BIG.TXT", kBfCreate | 1, 30);
  DosTestShortWrite(1, 7);
  EXPECT_EQ(bfWrite(f(), Bytes(big), 15, 0), kBfShortWrite);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("BIG.TXT"), big.substr(0, 7));
}

// A flush that fails inside bfWrite is its result; the record stays as it was and nothing of
// the new data is stored, so the waiting bytes can still be written out.
TEST_F(BufFileTest, WriteFaults) {
  struct Case {
    const char* name;
    bool fullDisk;
    BfResult expected;
  };
  const Case cases[] = {
      {"full disk", true, kBfShortWrite},
      {"write fault", false, static_cast<BfResult>(kDosWriteFault)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Open("OUT.TXT", kBfCreate | 1, 30);
    ASSERT_EQ(bfWrite(f(), Bytes("12345678"), 8, 0), kBfOk);
    BufferedFile before = *f();
    if (c.fullDisk) {
      DosTestShortWrite(1, 3);
    } else {
      DosTestFailCall(kCallWrite, 1, kDosWriteFault);
    }
    EXPECT_EQ(bfWrite(f(), Bytes("abcde"), 5, 0), c.expected);
    EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);
    EXPECT_EQ(Waiting(f()), "12345678");
    EXPECT_EQ(ReadFile("OUT.TXT"), c.fullDisk ? "123" : "");
    EXPECT_EQ(bfClose(f()), kBfOk);
  }
}

// --- Rewind and seek -------------------------------------------------------------------------

// A file smaller than the buffer: rewinding calls nothing and delivers the whole file again.
TEST_F(BufFileTest, RewindWithinBuffer) {
  OpenWith("abc\r\ndef", 100);
  Skip(f(), 4);
  DosTestReset();
  f()->reserved3 = 0x1234;
  ASSERT_EQ(bfRewind(f()), kBfOk);
  EXPECT_EQ(AllCalls(), 0u);
  EXPECT_EQ(f()->reserved3, 0);
  LineBuffer line{};
  ASSERT_EQ(bfReadLine(f(), line.bytes, &line.length, kLineCapacity), kBfOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(line.bytes), line.length), "abc");
  ASSERT_EQ(bfReadLine(f(), line.bytes, &line.length, kLineCapacity), kBfOk);
  EXPECT_EQ(bfReadLine(f(), line.bytes, &line.length, kLineCapacity), kBfEndOfFile);
  EXPECT_EQ(AllCalls(), 0u);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// When the buffer does not hold the start, rewinding empties it and moves the file pointer.
TEST_F(BufFileTest, RewindOutsideBuffer) {
  OpenWith(kDigits, 27);
  Skip(f(), 20);
  EXPECT_EQ(NextByte(f()), "<end>");
  DosTestReset();
  ASSERT_EQ(bfRewind(f()), kBfOk);
  EXPECT_EQ(DosTestCalls(kCallSeek), 1u);
  EXPECT_EQ(DosTestCalls(kCallRead), 0u);
  EXPECT_EQ(f()->bufferPos, 0u);
  EXPECT_EQ(f()->atEnd, 0);
  EXPECT_EQ(NextByte(f()), "0");

  Skip(f(), 10);
  DosTestFailCall(kCallSeek, 1, kDosInvalidHandle);
  EXPECT_EQ(bfRewind(f()), static_cast<BfResult>(kDosInvalidHandle));
  EXPECT_EQ(bfClose(f()), kBfOk);
}

struct SeekCase {
  const char* name;
  uint16_t blockSize;
  int taken;            // bytes taken before the seek
  uint8_t method;
  int32_t offset;
  std::string next;     // the bytes the following gets deliver
  uint32_t seekCalls;   // system calls the seek makes, all of them moves or queries
};

// Seeks on a 20-byte file whose byte n is the n-th character of kDigits. Methods 1 and 2 mean
// what DOS users expect: from the reading position, and from the file's end.
TEST_F(BufFileTest, SeekTable) {
  const std::vector<SeekCase> cases = {
      {"method 0 inside the buffer", 30, 1, 0, 3, "3456", 0},
      {"method 0 right behind the buffer fills from there", 30, 1, 0, 10, "ABC", 0},
      {"method 0 outside the buffer", 30, 1, 0, 15, "FGHIJ<end>", 2},
      {"method 0 back into the buffer", 30, 9, 0, 0, "01", 0},
      {"method 0 before any fill", 30, 0, 0, 0, "012", 0},
      {"method 0 beyond the end", 30, 0, 0, 25, "<end>", 2},
      {"method 1 forward from the reading position", 30, 3, 1, 2, "567", 0},
      {"method 1 backward", 30, 3, 1, -3, "012", 0},
      {"method 1 out of the buffer", 30, 3, 1, 12, "FGH", 2},
      {"method 1 with a small buffer", 27, 10, 1, -4, "6789", 2},
      {"method 2 into a buffer that holds the end", 100, 1, 2, -2, "IJ<end>", 1},
      {"method 2 to the end", 100, 1, 2, 0, "<end>", 1},
      {"method 2 into a buffer short of the end", 30, 1, 2, -12, "89ABC", 2},
      {"method 2 outside the buffer", 30, 1, 2, -5, "FGHIJ", 3},
  };
  for (const SeekCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWith(kDigits, c.blockSize);
    Skip(f(), c.taken);
    DosTestReset();
    uint32_t offset = static_cast<uint32_t>(c.offset);
    ASSERT_EQ(bfSeek(f(), c.method, static_cast<uint16_t>(offset),
                     static_cast<uint16_t>(offset >> 16)),
              kBfOk);
    EXPECT_EQ(DosTestCalls(kCallSeek), c.seekCalls);
    EXPECT_EQ(AllCalls(), c.seekCalls);
    std::string next;
    while (next.size() < c.next.size()) next += NextByte(f());  // "<end>" counts 5
    EXPECT_EQ(next, c.next);
    EXPECT_EQ(bfClose(f()), kBfOk);
  }
}

// A move that fails leaves an empty buffer: the next fill reads from the unchanged file
// position. A target before the start, and an unknown method, get the system's own answer.
TEST_F(BufFileTest, SeekFaults) {
  OpenWith(kDigits, 30);
  Skip(f(), 2);
  DosTestFailCall(kCallSeek, 1, kDosInvalidHandle);
  EXPECT_EQ(bfSeek(f(), 0, 15, 0), static_cast<BfResult>(kDosInvalidHandle));
  EXPECT_EQ(f()->bytesLeft, 0);
  EXPECT_EQ(NextByte(f()), "A");

  DosTestFailCall(kCallSeek, 1, kDosGeneralFailure);
  EXPECT_EQ(bfSeek(f(), 2, 0xFFFF, 0xFFFF), static_cast<BfResult>(kDosGeneralFailure));
  EXPECT_EQ(NextByte(f()), "B");  // the size query failed: nothing moved

  BfResult before = bfSeek(f(), 1, static_cast<uint16_t>(-30), 0xFFFF);
  EXPECT_NE(before, kBfOk);
  EXPECT_NE(before, kBfEndOfFile);
  BfResult unknownMethod = bfSeek(f(), 3, 0, 0);
  EXPECT_NE(unknownMethod, kBfOk);
  EXPECT_NE(unknownMethod, kBfEndOfFile);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// Writing, moving and writing again: bfWriteSeek flushes before the move.
TEST_F(BufFileTest, WriteSeek) {
  Open("OUT.TXT", kBfCreate | 1, 30);
  ASSERT_EQ(bfWrite(f(), Bytes("abcdef"), 6, 0), kBfOk);
  ASSERT_EQ(bfWriteSeek(f(), 0, 2, 0), kBfOk);
  EXPECT_EQ(ReadFile("OUT.TXT"), "abcdef");
  ASSERT_EQ(bfWrite(f(), Bytes("XY"), 2, 0), kBfOk);
  uint16_t low = 0;
  uint16_t high = 7;
  ASSERT_EQ(bfWritePos(f(), &low, &high), kBfOk);
  EXPECT_EQ(low, 4);
  EXPECT_EQ(high, 0);
  ASSERT_EQ(bfWriteSeek(f(), 2, 0, 0), kBfOk);
  ASSERT_EQ(bfWrite(f(), Bytes("!"), 1, 0), kBfOk);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("OUT.TXT"), "abXYef!");

  Open("OUT.TXT", kBfCreate | 1, 30);
  ASSERT_EQ(bfWrite(f(), Bytes("abc"), 3, 0), kBfOk);
  DosTestReset();
  DosTestShortWrite(1, 1);
  EXPECT_EQ(bfWriteSeek(f(), 0, 0, 0), kBfShortWrite);
  EXPECT_EQ(DosTestCalls(kCallSeek), 0u);
  EXPECT_EQ(Waiting(f()), "abc");
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// Regression: on a record just flushed from writing, a move by -2 from the current position
// was measured from a reading position before the start of the file and failed. It lands two
// bytes before the write position, and the bytes there are read from the file.
TEST_F(BufFileTest, SeekBackFromFlushedWrites) {
  Open("OUT.TXT", kBfCreate | kDosOpenReadWrite, 36);
  ASSERT_EQ(bfWrite(f(), Bytes("abcdef"), 6, 0), kBfOk);
  ASSERT_EQ(bfFlush(f()), kBfOk);
  ASSERT_EQ(bfSeek(f(), kDosSeekCurrent, 0xFFFE, 0xFFFF), kBfOk);
  EXPECT_EQ(NextBytes(f(), 3), "ef<end>");
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// A seek on a record being written writes the waiting bytes out first. When that fails, the
// result is the flush's and nothing moves; when the move itself fails, the bytes are out and
// the file pointer still stands at the write position.
TEST_F(BufFileTest, SeekWhileWritingFaults) {
  Open("OUT.TXT", kBfCreate | kDosOpenReadWrite, 36);
  ASSERT_EQ(bfWrite(f(), Bytes("abcdef"), 6, 0), kBfOk);
  const BufferedFile before = *f();
  DosTestReset();
  DosTestShortWrite(1, 2);
  EXPECT_EQ(bfSeek(f(), kDosSeekStart, 1, 0), kBfShortWrite);
  EXPECT_EQ(DosTestCalls(kCallSeek), 0u);
  EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);
  DosTestFailCall(kCallWrite, 1, kDosWriteFault);
  EXPECT_EQ(bfSeek(f(), kDosSeekStart, 1, 0), static_cast<BfResult>(kDosWriteFault));
  EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("OUT.TXT"), "ab");

  Open("OUT.TXT", kBfCreate | kDosOpenReadWrite, 36);
  ASSERT_EQ(bfWrite(f(), Bytes("abcdef"), 6, 0), kBfOk);
  BfResult beforeStart = bfSeek(f(), kDosSeekCurrent, static_cast<uint16_t>(-7), 0xFFFF);
  EXPECT_NE(beforeStart, kBfOk);
  EXPECT_NE(beforeStart, kBfEndOfFile);
  EXPECT_EQ(ReadFile("OUT.TXT"), "abcdef");
  ASSERT_EQ(bfWrite(f(), Bytes("!"), 1, 0), kBfOk);
  ASSERT_EQ(bfFlush(f()), kBfOk);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("OUT.TXT"), "abcdef!");
}

// Seeks with every method from a record being read and from one being written, in every mode
// that can write, checked against a model of the file's bytes and of the current position.
class SeekModel : public BufFileTest {
 protected:
  enum State { kReading, kWriting, kFlushed };  // kFlushed: written, then flushed
  // A probe reads from the target, or writes a mark there and writes it out.
  enum Probe { kRead, kWrite };

  struct Mode {
    uint8_t mode;
    bool readable;  // a created file's handle reads and writes, whatever the access code
  };
  struct Move {
    uint8_t method;
    int32_t offset;
  };
  struct Model {
    std::string bytes;  // the file once the waiting bytes are written out
    int64_t current;    // where a move with method 1 starts
  };

  // Opens SEEK.TXT holding 20 bytes with the mode and brings the record into `state`: read at
  // position 5 (position 3 when the handle cannot read), or with 4 bytes put at the write
  // position. A created file gets its 20 bytes through the record.
  Model Prepare(const Mode& m, State state, uint16_t blockSize) {
    const std::string start = "abcdefghijklmnopqrst";
    Model model{start, 0};
    if (m.mode & kBfCreate) {
      Open("SEEK.TXT", m.mode, blockSize);
      EXPECT_EQ(bfWrite(f(), Bytes(start), 20, 0), kBfOk);
      EXPECT_EQ(bfFlush(f()), kBfOk);
      model.current = 20;
    } else {
      WriteFile("SEEK.TXT", start);
      Open("SEEK.TXT", m.mode, blockSize);
    }
    if (state == kReading) {
      EXPECT_EQ(bfSeek(f(), kDosSeekStart, 3, 0), kBfOk);
      model.current = 3;
      if (m.readable) {
        Skip(f(), 2);
        model.current = 5;
      }
      return model;
    }
    EXPECT_EQ(bfWrite(f(), Bytes("WXYZ"), 4, 0), kBfOk);
    model.bytes.replace(static_cast<size_t>(model.current), 4, "WXYZ");
    model.current += 4;
    if (state == kFlushed) {
      EXPECT_EQ(bfFlush(f()), kBfOk);
    }
    return model;
  }

  // Prepares the record, makes the move and checks it with the probe; the record stays open.
  void CheckMove(const Mode& m, State state, const Move& move, Probe probe,
                 uint16_t blockSize) {
    Model model = Prepare(m, state, blockSize);
    const int64_t base = move.method == 0   ? 0
                         : move.method == 1 ? model.current
                                            : static_cast<int64_t>(model.bytes.size());
    const size_t target = static_cast<size_t>(base + move.offset);
    const uint32_t offset = static_cast<uint32_t>(move.offset);
    ASSERT_EQ(bfSeek(f(), move.method, static_cast<uint16_t>(offset),
                     static_cast<uint16_t>(offset >> 16)),
              kBfOk);

    // The record is read from the target, and the file pointer stands right behind the
    // buffered bytes; whatever was waiting is in the file.
    uint16_t low = 0;
    uint16_t high = 0;
    ASSERT_EQ(rawTell(f()->handle, &low, &high), kBfOk);
    EXPECT_EQ(low | (uint32_t{high} << 16), f()->bufferPos + f()->bytesRead);
    EXPECT_EQ(f()->nextIndex + f()->bytesLeft, kBfHeaderSize + f()->bytesRead);
    EXPECT_EQ(f()->bufferPos + f()->nextIndex - kBfHeaderSize, target);
    EXPECT_EQ(ReadFile("SEEK.TXT"), model.bytes);

    if (probe == kRead) {
      std::string expected;
      for (size_t at = target; at < target + 3; ++at)
        expected += at < model.bytes.size() ? model.bytes.substr(at, 1) : "<end>";
      EXPECT_EQ(NextBytes(f(), 3), expected);
      return;
    }
    ASSERT_EQ(bfWrite(f(), Bytes("#"), 1, 0), kBfOk);
    ASSERT_EQ(bfFlush(f()), kBfOk);
    std::string expected = model.bytes;
    if (expected.size() <= target) expected.resize(target + 1, '\0');  // a gap reads as 0
    expected[target] = '#';
    EXPECT_EQ(ReadFile("SEEK.TXT"), expected);
  }
};

TEST_F(SeekModel, EveryModeMethodAndState) {
  const Mode modes[] = {
      {kDosOpenWrite, false},
      {kDosOpenReadWrite, true},
      {kBfCreate | kDosOpenRead, true},
      {kBfCreate | kDosOpenWrite, true},
      {kBfCreate | kDosOpenReadWrite, true},
  };
  const Move moves[] = {
      {0, 0}, {0, 7}, {0, 12}, {0, 30},  // to the start, into the file, past its end
      {1, -3}, {1, -1}, {1, 0}, {1, 2}, {1, 9},
      {2, -3}, {2, 0}, {2, 2},
  };
  const char* const stateNames[] = {"reading", "writing", "flushed"};
  for (uint16_t blockSize : {uint16_t{28}, uint16_t{100}}) {
    for (const Mode& m : modes) {
      for (State state : {kReading, kWriting, kFlushed}) {
        for (const Move& move : moves) {
          for (Probe probe : {kRead, kWrite}) {
            if (probe == kRead && !m.readable) continue;
            // Bytes put into a buffer that a fill set up share the reader's fields; a caller
            // that goes from reading to writing moves with bfWriteSeek.
            if (probe == kWrite && state == kReading && m.readable) continue;
            SCOPED_TRACE(testing::Message()
                         << "buffer " << blockSize - kBfHeaderSize << ", mode " << int{m.mode}
                         << ", " << stateNames[state] << ", method " << int{move.method}
                         << " by " << move.offset << (probe == kRead ? ", read" : ", write"));
            CheckMove(m, state, move, probe, blockSize);
            EXPECT_EQ(bfClose(f()), kBfOk);
          }
        }
      }
    }
  }
}

// Positions come as two halves; a failing query leaves the outputs as they were.
TEST_F(BufFileTest, ReadAndWritePositions) {
  std::string big(70010, 'x');
  big[70000] = 'y';
  OpenWith(big, 1000);
  ASSERT_EQ(bfSeek(f(), 0, 70000 & 0xFFFF, 1), kBfOk);
  EXPECT_EQ(NextByte(f()), "y");
  uint16_t low = 0;
  uint16_t high = 0;
  ASSERT_EQ(bfReadPos(f(), &low, &high), kBfOk);
  EXPECT_EQ(low, 70001 & 0xFFFF);
  EXPECT_EQ(high, 1);
  low = 11;
  high = 22;
  DosTestFailCall(kCallSeek, 1, kDosInvalidHandle);
  EXPECT_EQ(bfReadPos(f(), &low, &high), static_cast<BfResult>(kDosInvalidHandle));
  EXPECT_EQ(low, 11);
  EXPECT_EQ(high, 22);
  EXPECT_EQ(bfClose(f()), kBfOk);

  Open("OUT.TXT", kBfCreate | 1, 30);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bfWrite(f(), Bytes("1234"), 4, 0), kBfOk);
  ASSERT_EQ(bfWritePos(f(), &low, &high), kBfOk);
  EXPECT_EQ(low, 12);
  EXPECT_EQ(high, 0);
  DosTestFailCall(kCallSeek, 1, kDosInvalidHandle);
  EXPECT_EQ(bfWritePos(f(), &low, &high), static_cast<BfResult>(kDosInvalidHandle));
  EXPECT_EQ(low, 12);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// --- Backward steps --------------------------------------------------------------------------

TEST_F(BufFileTest, GetPrevByteRereadsTheByte) {
  OpenWith("xyz", 100);
  EXPECT_EQ(NextByte(f()), "x");
  uint8_t byte = 0;
  ASSERT_EQ(bfGetPrevByte(f(), &byte), kBfOk);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(NextByte(f()), "x");

  // At the start of the file: -2, no byte stored, no system call, and the position stays.
  ASSERT_EQ(bfRewind(f()), kBfOk);
  DosTestReset();
  byte = 0x55;
  EXPECT_EQ(bfGetPrevByte(f(), &byte), kBfBeforeStart);
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(AllCalls(), 0u);
  EXPECT_EQ(NextByte(f()), "x");
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// With a buffer of 10, after 11 bytes: the first step back is served by the buffer, the second
// reads positions 0 to 9 anew.
TEST_F(BufFileTest, GetPrevByteAcrossBufferStart) {
  OpenWith(kDigits, 30);
  Skip(f(), 11);
  DosTestReset();
  uint8_t byte = 0;
  ASSERT_EQ(bfGetPrevByte(f(), &byte), kBfOk);
  EXPECT_EQ(byte, 'A');
  EXPECT_EQ(AllCalls(), 0u);
  ASSERT_EQ(bfGetPrevByte(f(), &byte), kBfOk);
  EXPECT_EQ(byte, '9');
  EXPECT_EQ(DosTestCalls(kCallRead), 1u);
  EXPECT_EQ(f()->bufferPos, 0u);
  EXPECT_EQ(NextBytes(f(), 3), "9AB");

  ASSERT_EQ(bfSeek(f(), 0, 10, 0), kBfOk);  // the buffer's first byte
  DosTestFailCall(kCallRead, 1, kDosReadFault);
  EXPECT_EQ(bfGetPrevByte(f(), &byte), static_cast<BfResult>(kDosReadFault));
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// Stepping back from the end through the whole file delivers it reversed, then -2, through
// every buffer size. Also from positions 5 and 13, where the buffer starts less than one
// buffer size into the file: the bytes before it are still delivered, not -2.
TEST_F(BufFileTest, GetPrevByteThroughFile) {
  const std::string contents = kDigits + "xyz";
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (uint16_t from : {uint16_t{23}, uint16_t{5}, uint16_t{13}}) {
      SCOPED_TRACE(testing::Message() << "buffer " << blockSize - kBfHeaderSize << " from "
                                      << from);
      OpenWith(contents, blockSize);
      if (from == 23) {
        Skip(f(), 23);
        EXPECT_EQ(NextByte(f()), "<end>");
      } else {
        ASSERT_EQ(bfSeek(f(), 0, from, 0), kBfOk);
      }
      std::string reversed;
      uint8_t byte = 0;
      BfResult result;
      while ((result = bfGetPrevByte(f(), &byte)) == kBfOk) reversed.insert(0, 1, byte);
      EXPECT_EQ(result, kBfBeforeStart);
      EXPECT_EQ(reversed, contents.substr(0, from));
      EXPECT_EQ(NextByte(f()), "0");
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
}

struct BackLinesCase {
  const char* name;
  std::string contents;
  int from;         // reading position before the call
  uint32_t count;
  BfResult result;
  int to;           // reading position after it
};

TEST_F(BufFileTest, BackLinesTable) {
  const std::string lines = "ab\r\ncd\r\nef\r\n";
  const std::vector<BackLinesCase> cases = {
      {"1: start of the current line", lines, 9, 1, kBfOk, 8},
      {"2: start of the line above", lines, 9, 2, kBfOk, 4},
      {"0: start of the next line", lines, 9, 0, kBfOk, 12},
      {"3: fewer lines above", lines, 9, 3, kBfBeforeStart, 0},
      {"1 at a line start stays", lines, 4, 1, kBfOk, 4},
      {"2 from the end", lines, 12, 2, kBfOk, 8},
      {"lone CR line ends", "a\rbc\rd", 4, 1, kBfOk, 2},
      {"0 on a last line without line end", "ab\r\ncd", 4, 0, kBfEndOfFile, 6},
  };
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (const BackLinesCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", buffer " << blockSize - kBfHeaderSize);
      OpenWith(c.contents, blockSize);
      Skip(f(), c.from);
      EXPECT_EQ(bfBackLines(f(), c.count), c.result);
      EXPECT_EQ(ReadPosition(f()), c.to);
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
}

// --- Skips and block reads -------------------------------------------------------------------

struct SkipLinesCase {
  const char* name;
  std::string contents;
  int32_t count;
  BfResult result;
  int32_t countLeft;
  int to;  // reading position after it
};

TEST_F(BufFileTest, SkipLinesTable) {
  const std::string lines = "ab\r\ncd\r\n";
  const std::vector<SkipLinesCase> cases = {
      {"2 moves to the next line", lines, 2, kBfOk, 1, 4},
      {"3 moves to the end", lines, 3, kBfOk, 1, 8},
      {"4: one line too many", lines, 4, kBfEndOfFile, 2, 8},
      {"5: too few lines", lines, 5, kBfEndOfFile, 3, 8},
      {"1 changes nothing", lines, 1, kBfOk, 1, 0},
      {"0 takes one byte", lines, 0, kBfOk, 0, 1},
      {"below 0 changes nothing", lines, -3, kBfOk, -3, 0},
      {"the byte behind a lone CR is taken", "a\rbc", 2, kBfOk, 1, 3},
      {"3 over lone CRs", "a\rb\rcd", 3, kBfOk, 1, 5},
  };
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (const SkipLinesCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", buffer " << blockSize - kBfHeaderSize);
      OpenWith(c.contents, blockSize);
      int32_t countLeft = 12345;
      EXPECT_EQ(bfSkipLines(f(), c.count, &countLeft), c.result);
      EXPECT_EQ(countLeft, c.countLeft);
      EXPECT_EQ(ReadPosition(f()), c.to);
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
}

// The skips scan the buffered bytes directly: the only system calls are the fills, each one
// position query and one read.
TEST_F(BufFileTest, SkipsCallOnlyFills) {
  std::string contents;
  for (int i = 0; i < 200; ++i) contents += "line " + std::to_string(i) + "\r\n";
  contents += "#end";
  OpenWith(contents, 27);
  DosTestReset();
  int32_t countLeft = 0;
  ASSERT_EQ(bfSkipLines(f(), 101, &countLeft), kBfOk);
  EXPECT_EQ(NextBytes(f(), 2), "li");
  uint32_t fills = f()->bufferPos / 7 + 1;
  EXPECT_EQ(DosTestCalls(kCallRead), fills);
  EXPECT_EQ(DosTestCalls(kCallSeek), fills);
  ASSERT_EQ(bfSkipPast(f(), '#'), kBfOk);
  EXPECT_EQ(NextByte(f()), "e");
  fills = f()->bufferPos / 7 + 1;
  EXPECT_EQ(DosTestCalls(kCallRead), fills);
  EXPECT_EQ(DosTestCalls(kCallSeek), fills);
  EXPECT_EQ(AllCalls(), 2 * fills);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

TEST_F(BufFileTest, SkipPast) {
  for (uint16_t blockSize : kReadingBlockSizes) {
    SCOPED_TRACE(blockSize);
    OpenWith("abcXdefXgh", blockSize);
    ASSERT_EQ(bfSkipPast(f(), 'X'), kBfOk);
    EXPECT_EQ(NextByte(f()), "d");
    ASSERT_EQ(bfSkipPast(f(), 'X'), kBfOk);
    EXPECT_EQ(ReadPosition(f()), 8);
    EXPECT_EQ(bfSkipPast(f(), 'Q'), kBfEndOfFile);  // the rest is consumed
    EXPECT_EQ(NextByte(f()), "<end>");
    EXPECT_EQ(bfClose(f()), kBfOk);
  }
  OpenWith("abcdefghijX", 27);
  DosTestFailCall(kCallRead, 2, kDosReadFault);
  EXPECT_EQ(bfSkipPast(f(), 'X'), static_cast<BfResult>(kDosReadFault));
  EXPECT_EQ(bfClose(f()), kBfOk);
}

struct ReadBlockCase {
  const char* name;
  std::string contents;
  int16_t wanted;
  BfResult result;
  std::string stored;
};

TEST_F(BufFileTest, ReadBlockTable) {
  const std::vector<ReadBlockCase> cases = {
      {"more than the file holds", "abc", 5, kBfEndOfFile, "abc"},
      {"all of it", "abc", 3, kBfOk, "abc"},
      {"line ends and Ctrl-Z are ordinary bytes", "a\r\n\x1a" "b", 5, kBfOk, "a\r\n\x1a" "b"},
      {"a count of 0 reads nothing", "abc", 0, kBfOk, ""},
      {"a negative count reads nothing", "abc", -1, kBfOk, ""},
      {"an empty file", "", 1, kBfEndOfFile, ""},
  };
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (const ReadBlockCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", buffer " << blockSize - kBfHeaderSize);
      OpenWith(c.contents, blockSize);
      uint8_t dest[16];
      uint16_t stored = 999;
      DosTestReset();
      EXPECT_EQ(bfReadBlock(f(), dest, &stored, c.wanted), c.result);
      EXPECT_EQ(std::string(reinterpret_cast<char*>(dest), stored), c.stored);
      if (c.wanted <= 0) {
        EXPECT_EQ(AllCalls(), 0u);
      }
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
  OpenWith(kDigits, 27);
  uint8_t dest[20];
  uint16_t stored = 0;
  DosTestFailCall(kCallRead, 2, kDosReadFault);
  EXPECT_EQ(bfReadBlock(f(), dest, &stored, 12), static_cast<BfResult>(kDosReadFault));
  EXPECT_EQ(stored, 7);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// --- The packed word list --------------------------------------------------------------------

std::string Word(const uint8_t* word) {
  return std::string(reinterpret_cast<const char*>(word + 1), word[0]);
}

// Reads every entry of a packed list written as `bytes`; gives the words and expects the
// list to end cleanly with -1.
std::vector<std::string> ReadWords(BufferedFile* f) {
  std::vector<std::string> words;
  uint8_t word[256] = {0};
  BfResult result;
  while ((result = bfReadPackedWord(f, word)) == kBfOk) words.push_back(Word(word));
  EXPECT_EQ(result, kBfEndOfFile);
  return words;
}

TEST_F(BufFileTest, PackedWords) {
  const std::string example = Bin(
      "\x00\x77\x61\x6C\xEB" "\x21" "\x04\xA2" "\x04\xA3" "\x00\x62\x4F\xEB" "\x21"
      "\x02\x72\xA3");
  struct Case {
    const char* name;
    std::string list;
    std::vector<std::string> words;
  };
  const std::vector<Case> cases = {
      {"the example list", example,
       {"walk", "walks", "walked", "walking", "book", "books", "boring"}},
      {"a one-byte entry is one letter, a capital stays", "\xC1", {"A"}},
      {"letter groups", Bin("\x00\x24\x25\x26\x28\x29\x2A\x2B\xDE"),
       {"entionlyorive" "erat" "able"}},
      {"capitals double, other values stand for themselves",
       Bin("\x00\x53\x27\x2D\x39\x21\xFA"), {"ss'-9!z"}},
      {"a plural of a one-letter word", Bin("\xE9\x21"), {"i", "is"}},
  };
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", buffer " << blockSize - kBfHeaderSize);
      OpenWith(c.list, blockSize);
      EXPECT_EQ(ReadWords(f()), c.words);
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
}

// A word that would grow past 255 characters keeps its first 255, the rest of its entry is
// consumed, and the next entry reads as usual.
TEST_F(BufFileTest, PackedWordLongerThan255) {
  std::string list(1, '\x00');
  list += std::string(100, '^');  // "able" each
  list += '\xDE';
  list += '\x21';
  list += "\x03\xE1";
  OpenWith(list, 27);
  uint8_t word[256] = {0};
  ASSERT_EQ(bfReadPackedWord(f(), word), kBfOk);
  EXPECT_EQ(word[0], 255);
  std::string ables;
  for (int i = 0; i < 64; ++i) ables += "able";
  EXPECT_EQ(Word(word), ables.substr(0, 255));
  ASSERT_EQ(bfReadPackedWord(f(), word), kBfOk);
  EXPECT_EQ(word[0], 255);
  ASSERT_EQ(bfReadPackedWord(f(), word), kBfOk);
  EXPECT_EQ(Word(word), "abla");
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// The end of the file or a failing read: before an entry the word is untouched; inside one
// its length is the entry's count of kept characters.
TEST_F(BufFileTest, PackedWordFailures) {
  struct Case {
    const char* name;
    std::string list;
    uint32_t failingRead;  // 0: none
    BfResult result;
    std::string word;      // the word's characters up to its length afterwards
  };
  const std::vector<Case> cases = {
      {"end before an entry", "", 0, kBfEndOfFile, "walk"},
      {"end inside an entry", Bin("\x02\x61\x62"), 0, kBfEndOfFile, "wa"},
      {"end behind the count", Bin("\x03"), 0, kBfEndOfFile, "wal"},
      {"read fails inside an entry", Bin("\x01\x61\x62\x63\x64\xE5"), 2,
       static_cast<BfResult>(kDosReadFault), "w"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWith(c.list, 22);
    uint8_t word[256] = {4, 'w', 'a', 'l', 'k'};
    if (c.failingRead) DosTestFailCall(kCallRead, c.failingRead, kDosReadFault);
    EXPECT_EQ(bfReadPackedWord(f(), word), c.result);
    EXPECT_EQ(Word(word), c.word);
    EXPECT_EQ(bfClose(f()), kBfOk);
  }
}

// --- Plain handle operations -----------------------------------------------------------------

TEST_F(BufFileTest, RawOperations) {
  DosName name = MakeName("RAW.TXT");
  uint16_t handle = 0;
  ASSERT_EQ(rawCreate(name.bytes, &handle), kBfOk);
  uint16_t count = 0;
  ASSERT_EQ(rawWrite("hello world", handle, 11, &count), kBfOk);
  EXPECT_EQ(count, 11);
  uint16_t low = 0;
  uint16_t high = 9;
  ASSERT_EQ(rawTell(handle, &low, &high), kBfOk);
  EXPECT_EQ(low, 11);
  EXPECT_EQ(high, 0);
  ASSERT_EQ(rawSeek(handle, 0x0100 | kDosSeekStart, 6, 0), kBfOk);  // only the low byte counts
  char buffer[16] = {};
  ASSERT_EQ(rawRead(buffer, handle, 16, &count), kBfOk);
  EXPECT_EQ(count, 5);
  EXPECT_EQ(std::string(buffer, count), "world");
  ASSERT_EQ(rawRead(buffer, handle, 16, &count), kBfOk);
  EXPECT_EQ(count, 0);
  ASSERT_EQ(rawSeek(handle, kDosSeekCurrent, static_cast<uint16_t>(-3), 0xFFFF), kBfOk);
  ASSERT_EQ(rawTell(handle, &low, &high), kBfOk);
  EXPECT_EQ(low, 8);
  ASSERT_EQ(rawSeek(handle, kDosSeekStart, 0, 0), kBfOk);
  ASSERT_EQ(rawSeekEnd(handle), kBfOk);
  ASSERT_EQ(rawTell(handle, &low, &high), kBfOk);
  EXPECT_EQ(low, 11);
  EXPECT_EQ(rawClose(handle), kBfOk);
  EXPECT_EQ(rawClose(handle), static_cast<BfResult>(kDosInvalidHandle));

  // The whole mode byte goes to the open service, which accepts sharing bits.
  ASSERT_EQ(rawOpen(name.bytes, 0x40 | kDosOpenRead, &handle), kBfOk);
  ASSERT_EQ(rawRead(buffer, handle, 5, &count), kBfOk);
  EXPECT_EQ(std::string(buffer, count), "hello");
  EXPECT_EQ(rawClose(handle), kBfOk);
  EXPECT_EQ(ReadFile("RAW.TXT"), "hello world");
}

// A failing call is the result, and no output is written.
TEST_F(BufFileTest, RawOperationsLeaveOutputsOnFailure) {
  WriteFile("RAW.TXT", "abc");
  DosName missing = MakeName("MISSING.TXT");
  DosName noDir = MakeName("NODIR\\X.TXT");
  DosName name = MakeName("RAW.TXT");
  uint16_t handle = 777;
  EXPECT_EQ(rawOpen(missing.bytes, 0, &handle), static_cast<BfResult>(kDosFileNotFound));
  EXPECT_EQ(rawCreate(noDir.bytes, &handle), static_cast<BfResult>(kDosPathNotFound));
  EXPECT_EQ(handle, 777);

  ASSERT_EQ(rawOpen(name.bytes, kDosOpenReadWrite, &handle), kBfOk);
  uint16_t count = 555;
  char buffer[4] = {'q', 'q', 'q', 'q'};
  DosTestFailCall(kCallRead, 1, kDosReadFault);
  EXPECT_EQ(rawRead(buffer, handle, 4, &count), static_cast<BfResult>(kDosReadFault));
  EXPECT_EQ(count, 555);
  DosTestFailCall(kCallWrite, 1, kDosWriteFault);
  EXPECT_EQ(rawWrite("zz", handle, 2, &count), static_cast<BfResult>(kDosWriteFault));
  EXPECT_EQ(count, 555);
  uint16_t low = 1;
  uint16_t high = 2;
  DosTestFailCall(kCallSeek, 1, kDosInvalidHandle);
  EXPECT_EQ(rawTell(handle, &low, &high), static_cast<BfResult>(kDosInvalidHandle));
  EXPECT_EQ(low, 1);
  EXPECT_EQ(high, 2);
  DosTestFailCall(kCallSeek, 1, kDosInvalidHandle);
  EXPECT_EQ(rawSeekEnd(handle), static_cast<BfResult>(kDosInvalidHandle));
  EXPECT_EQ(rawClose(handle), kBfOk);
  EXPECT_EQ(ReadFile("RAW.TXT"), "abc");
}

}  // namespace
