// The buffered text reader: opening, bytes, lines, fills, flushing and closing, on real files
// in a temporary directory, with faults from the platform layer's test build.
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bf_fixture.h"
#include "buffile/buffile.h"
#include "dos/dos.h"
#include "dos/dos_test.h"

namespace {

const std::string kCrLf = "\r\n";
const std::string kCtrlZ = "\x1a";

// Reads every line with `capacity` until the first result other than 0; expects that result
// to be -1 and to repeat. Gives the lines.
std::vector<std::string> ReadAllLines(BufferedFile* f, uint16_t capacity) {
  std::vector<std::string> lines;
  LineBuffer line{};
  line.capacity = capacity;
  for (;;) {
    line.length = 0xBEEF;
    BfResult result = bfReadLine(f, line.bytes, &line.length, line.capacity);
    if (result != kBfOk) {
      EXPECT_EQ(result, kBfEndOfFile);
      EXPECT_EQ(line.length, 0);
      break;
    }
    EXPECT_LE(line.length, capacity);
    lines.emplace_back(reinterpret_cast<char*>(line.bytes), line.length);
  }
  line.length = 0xBEEF;
  EXPECT_EQ(bfReadLine(f, line.bytes, &line.length, line.capacity), kBfEndOfFile);
  EXPECT_EQ(line.length, 0);
  return lines;
}

// The line rule taken one byte at a time, as the reader defines it: the reference that the
// block-scanning bfReadLine must agree with in every case.
BfResult ReferenceReadLine(BufferedFile* f, uint8_t* bytes, uint16_t* length,
                           uint16_t capacity) {
  int16_t count = 0;
  BfResult result = kBfOk;
  uint8_t byte = 0;
  for (;;) {
    if (count >= static_cast<int16_t>(capacity)) break;
    result = bfGetByte(f, &byte);
    if (result != kBfOk) break;
    if (byte == 13) {
      result = bfGetByte(f, &byte);
      if (result != kBfOk) break;
      if (byte != 10) bfPutBack(f);
      break;
    }
    bytes[count++] = byte;
  }
  if (result == kBfEndOfFile && count > 0) {
    if (bytes[count - 1] == 26) --count;
    result = count == 0 ? kBfEndOfFile : kBfOk;
  }
  *length = static_cast<uint16_t>(count);
  return result;
}

struct LineCase {
  const char* name;
  std::string contents;
  std::vector<std::string> lines;  // the lines delivered before -1
};

const std::vector<LineCase>& LineCases() {
  static const std::vector<LineCase> cases = {
      {"empty file", "", {}},
      {"no final line end", "abc", {"abc"}},
      {"final CR LF", "abc" + kCrLf, {"abc"}},
      {"lone CR ends a line", "a\rb", {"a", "b"}},
      {"CR then any byte: the byte starts the next line", "a\rbc\r", {"a", "bc"}},
      {"lone LF stays inside the line", "a\nb" + kCrLf, {"a\nb"}},
      {"CR CR LF: a line and an empty line", "a\r" + kCrLf, {"a", ""}},
      {"empty lines", kCrLf + kCrLf + "x", {"", "", "x"}},
      {"two lone CRs", "\r\r", {""}},
      {"lone CR at the very end gives no empty line", "abc" + kCrLf + "\r", {"abc"}},
      {"file of one CR", "\r", {}},
      {"Ctrl-Z after the last line end", "abc" + kCrLf + kCtrlZ, {"abc"}},
      {"Ctrl-Z at the end of the last line", "abc" + kCtrlZ, {"abc"}},
      {"two Ctrl-Z at the end keep one", "abc" + kCtrlZ + kCtrlZ, {"abc" + kCtrlZ}},
      {"Ctrl-Z CR at the very end", "ab" + kCtrlZ + "\r", {"ab"}},
      {"Ctrl-Z inside a line is kept", "a" + kCtrlZ + "b" + kCrLf, {"a" + kCtrlZ + "b"}},
      {"Ctrl-Z line not at the end is kept", kCtrlZ + kCrLf + "x", {kCtrlZ, "x"}},
      {"Ctrl-Z behind a lone CR at the end", "a\r" + kCtrlZ, {"a"}},
      {"file of one Ctrl-Z", kCtrlZ, {}},
      {"every byte value but CR is data", std::string("a\0b\xff\n", 5),
       {std::string("a\0b\xff\n", 5)}},
  };
  return cases;
}

TEST_F(BufFileTest, ReadLineTable) {
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (const LineCase& c : LineCases()) {
      SCOPED_TRACE(testing::Message() << c.name << ", buffer " << blockSize - kBfHeaderSize);
      OpenWith(c.contents, blockSize);
      EXPECT_EQ(ReadAllLines(f(), kLineCapacity), c.lines);
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
}

struct CapacityCase {
  const char* name;
  uint16_t capacity;
  std::string contents;
  std::vector<std::string> lines;
};

TEST_F(BufFileTest, ReadLineCapacity) {
  const std::string full(2048, 'x');
  const std::vector<CapacityCase> cases = {
      {"line of exactly the capacity, then its line end", 2048, full + kCrLf + "y",
       {full, "", "y"}},
      {"line two bytes over the capacity", 2048, full + "zz", {full, "zz"}},
      {"line end right at the capacity", 3, "abc" + kCrLf, {"abc", ""}},
      {"rest of a long line", 3, "abcdefg" + kCrLf, {"abc", "def", "g"}},
      {"Ctrl-Z behind a full line", 3, "abc" + kCtrlZ, {"abc"}},
      {"two Ctrl-Z behind a full line", 3, "abc" + kCtrlZ + kCtrlZ, {"abc", kCtrlZ}},
      {"a full line leaves its CR to the next call", 1, "ab\rc", {"a", "b", "", "c"}},
  };
  for (uint16_t blockSize : kReadingBlockSizes) {
    for (const CapacityCase& c : cases) {
      SCOPED_TRACE(testing::Message() << c.name << ", buffer " << blockSize - kBfHeaderSize);
      OpenWith(c.contents, blockSize);
      EXPECT_EQ(ReadAllLines(f(), c.capacity), c.lines);
      EXPECT_EQ(bfClose(f()), kBfOk);
    }
  }
}

// Random files of the bytes that matter to the line rule, read by bfReadLine and by the
// byte-at-a-time reference through many buffer sizes and capacities: every result, length
// and line must agree.
TEST_F(BufFileTest, ReadLineAgreesWithByteRule) {
  const char alphabet[] = {'a', 'b', 13, 13, 10, 26};
  std::mt19937 random(20240601);
  TestBlock referenceBlock;
  BufferedFile* reference = referenceBlock.file();
  const uint16_t blockSizes[] = {21, 22, 23, 24, 27, 36, 120};
  const uint16_t capacities[] = {1, 2, 3, 5, 2048};
  for (int round = 0; round < 300; ++round) {
    std::string contents(random() % 40, 'a');
    for (char& c : contents) c = alphabet[random() % sizeof alphabet];
    WriteFile("RANDOM.TXT", contents);
    DosName name = MakeName("RANDOM.TXT");
    for (uint16_t blockSize : blockSizes) {
      for (uint16_t capacity : capacities) {
        SCOPED_TRACE(testing::Message() << "round " << round << ", buffer "
                                        << blockSize - kBfHeaderSize << ", capacity "
                                        << capacity);
        ASSERT_EQ(bfOpen(name.bytes, 0, f(), blockSize), kBfOk);
        ASSERT_EQ(bfOpen(name.bytes, 0, reference, 21), kBfOk);
        uint8_t got[2048];
        uint8_t want[2048];
        for (int call = 0; call < 50; ++call) {
          uint16_t gotLength = 0;
          uint16_t wantLength = 0;
          BfResult gotResult = bfReadLine(f(), got, &gotLength, capacity);
          BfResult wantResult = ReferenceReadLine(reference, want, &wantLength, capacity);
          ASSERT_EQ(gotResult, wantResult) << "call " << call;
          ASSERT_EQ(std::string(reinterpret_cast<char*>(got), gotLength),
                    std::string(reinterpret_cast<char*>(want), wantLength))
              << "call " << call;
          if (gotResult != kBfOk) break;
        }
        ASSERT_EQ(bfClose(f()), kBfOk);
        ASSERT_EQ(bfClose(reference), kBfOk);
      }
    }
  }
}

// A CR that is the buffer's last byte and an LF that arrives with the next fill are one line
// end; a byte other than LF arriving so is given back to start the next line.
TEST_F(BufFileTest, ReadLineCrAtBufferEnd) {
  OpenWith("abcdef\r\nghijkl\rm", 27);
  EXPECT_EQ(ReadAllLines(f(), kLineCapacity),
            (std::vector<std::string>{"abcdef", "ghijkl", "m"}));
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// A file whose size is a multiple of the buffer: the last fill reads nothing and -1 follows
// the last line. Once the end is met, no call reaches the system any more.
TEST_F(BufFileTest, ReadLineExactMultipleOfBuffer) {
  OpenWith("abcdef\r\nabcd" + kCrLf, 27);
  EXPECT_EQ(ReadAllLines(f(), kLineCapacity), (std::vector<std::string>{"abcdef", "abcd"}));
  EXPECT_EQ(DosTestCalls(kCallRead), 3u);
  EXPECT_EQ(f()->atEnd, 1);
  EXPECT_EQ(f()->bufferPos, 14u);

  uint32_t reads = DosTestCalls(kCallRead);
  uint32_t seeks = DosTestCalls(kCallSeek);
  uint8_t byte = 0x55;
  LineBuffer line{};
  EXPECT_EQ(bfGetByte(f(), &byte), kBfEndOfFile);
  EXPECT_EQ(byte, 0x55);
  EXPECT_EQ(bfReadLine(f(), line.bytes, &line.length, kLineCapacity), kBfEndOfFile);
  EXPECT_EQ(bfFill(f()), kBfEndOfFile);
  EXPECT_EQ(DosTestCalls(kCallRead), reads);
  EXPECT_EQ(DosTestCalls(kCallSeek), seeks);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// Each fill asks for the whole buffer and records where it starts; the buffer's bytes are
// taken without further system calls.
TEST_F(BufFileTest, FillReadsWholeBuffers) {
  std::string contents;
  for (int i = 0; i < 5000; ++i) contents += "line " + std::to_string(i) + kCrLf;
  OpenWith(contents, kTestLargeBlock);
  std::vector<std::string> lines = ReadAllLines(f(), kLineCapacity);
  ASSERT_EQ(lines.size(), 5000u);
  EXPECT_EQ(lines[4999], "line 4999");
  uint32_t fills = static_cast<uint32_t>(contents.size() / (kTestLargeBlock - kBfHeaderSize)) + 1;
  EXPECT_EQ(DosTestCalls(kCallRead), fills);
  EXPECT_EQ(DosTestCalls(kCallSeek), fills);  // one position query per fill
  EXPECT_EQ(DosTestCalls(kCallWrite), 0u);
  EXPECT_EQ(bfClose(f()), kBfOk);
}

TEST_F(BufFileTest, GetByteAndPutBack) {
  for (uint16_t blockSize : kReadingBlockSizes) {
    SCOPED_TRACE(blockSize);
    OpenWith("ab", blockSize);
    uint8_t byte = 0;
    ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
    EXPECT_EQ(byte, 'a');
    uint32_t reads = DosTestCalls(kCallRead);
    bfPutBack(f());  // also valid when the get had to fill the buffer first
    ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
    EXPECT_EQ(byte, 'a');
    EXPECT_EQ(DosTestCalls(kCallRead), reads);
    ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
    EXPECT_EQ(byte, 'b');
    bfPutBack(f());
    ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(bfGetByte(f(), &byte), kBfEndOfFile);
    EXPECT_EQ(bfGetByte(f(), &byte), kBfEndOfFile);
    EXPECT_EQ(byte, 'b');
    EXPECT_EQ(bfClose(f()), kBfOk);
  }
}

struct ReadFaultCase {
  const char* name;
  std::string contents;
  uint16_t blockSize;
  DosCall call;          // the service that fails
  uint32_t nth;          // which of its calls
  uint16_t code;         // with this DOS code
  std::string expected;  // the bytes the failing bfReadLine leaves in the line
};

// A failing position query or read ends bfReadLine with the DOS code, the line holding what
// was stored so far; the next call reads on.
TEST_F(BufFileTest, ReadLineFaults) {
  const std::vector<ReadFaultCase> cases = {
      {"first read fails", "abc" + kCrLf, 27, kCallRead, 1, kDosReadFault, ""},
      {"read fails in the middle of a line", "abcdefghij" + kCrLf, 27, kCallRead, 2,
       kDosReadFault, "abcdefg"},
      {"read of the byte behind a CR fails", "abcdef\r\nx", 27, kCallRead, 2, kDosReadFault,
       "abcdef"},
      {"position query fails", "abc" + kCrLf, 27, kCallSeek, 1, kDosInvalidHandle, ""},
      {"position query fails in the middle of a line", "abcdefghij" + kCrLf, 27, kCallSeek, 2,
       kDosGeneralFailure, "abcdefg"},
  };
  for (const ReadFaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    OpenWith(c.contents, c.blockSize);
    DosTestFailCall(c.call, c.nth, c.code);
    LineBuffer line{};
    BfResult result = bfReadLine(f(), line.bytes, &line.length, kLineCapacity);
    EXPECT_EQ(result, static_cast<BfResult>(c.code));
    EXPECT_EQ(std::string(reinterpret_cast<char*>(line.bytes), line.length), c.expected);
    EXPECT_EQ(bfClose(f()), kBfOk);
  }
}

// A fill reports success as 0. A failing position query leaves the record as it was, so a
// later fill continues where the file stands; a failing read leaves the buffer empty.
TEST_F(BufFileTest, FillFaultsAndRecord) {
  OpenWith("abcdefghij", 27);
  ASSERT_EQ(bfFill(f()), kBfOk);  // success is 0; the count is in bytesRead
  EXPECT_EQ(f()->bytesRead, 7);
  EXPECT_EQ(f()->bytesLeft, 7);
  EXPECT_EQ(f()->atEnd, 0);
  uint8_t byte = 0;
  ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
  BufferedFile before = *f();
  DosTestFailCall(kCallSeek, 1, kDosGeneralFailure);
  EXPECT_EQ(bfFill(f()), static_cast<BfResult>(kDosGeneralFailure));
  EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);

  DosTestFailCall(kCallRead, 1, kDosReadFault);
  EXPECT_EQ(bfFill(f()), static_cast<BfResult>(kDosReadFault));
  EXPECT_EQ(f()->bytesRead, 0);
  EXPECT_EQ(f()->bytesLeft, 0);
  EXPECT_EQ(f()->nextIndex, kBfHeaderSize);
  EXPECT_EQ(f()->bufferPos, 7u);

  byte = 0x55;
  DosTestFailCall(kCallRead, 1, kDosReadFault);
  EXPECT_EQ(bfGetByte(f(), &byte), static_cast<BfResult>(kDosReadFault));
  EXPECT_EQ(byte, 0x55);
  ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);  // the file position did not move
  EXPECT_EQ(byte, 'h');
  EXPECT_EQ(bfClose(f()), kBfOk);
}

struct OpenCase {
  const char* name;
  uint8_t mode;
  uint16_t expectedBytesLeft;  // for a block of 30 bytes
  uint8_t expectedAccess;
};

// The header after a successful open; the byte the layer never touches keeps its value.
TEST_F(BufFileTest, OpenSetsHeader) {
  const std::vector<OpenCase> cases = {
      {"read", 0, 0, 0},
      {"write", 1, 0, 1},
      {"read and write", 2, 0, 2},
      {"create", kBfCreate | 1, 10, 1},
      {"create, other bits ignored", 0xF0 | kBfCreate | 2, 10, 2},
      {"open, other bits ignored", 0xF0, 0, 0},
  };
  for (const OpenCase& c : cases) {
    SCOPED_TRACE(c.name);
    WriteFile("OLD.TXT", "old contents");
    std::memset(block.bytes, 0xA5, 64);
    Open("OLD.TXT", c.mode, 30);
    EXPECT_EQ(f()->blockSize, 30);
    EXPECT_EQ(f()->nextIndex, kBfHeaderSize);
    EXPECT_EQ(f()->bytesRead, 0);
    EXPECT_EQ(f()->bytesLeft, c.expectedBytesLeft);
    EXPECT_EQ(f()->atEnd, 0);
    EXPECT_EQ(f()->reserved1, 0);
    EXPECT_EQ(f()->accessMode, c.expectedAccess);
    EXPECT_EQ(f()->reserved2, 0xA5);
    EXPECT_EQ(f()->reserved3, 0);
    EXPECT_EQ(f()->bufferPos, 0u);
    EXPECT_EQ(block.bytes[kBfHeaderSize], 0xA5);  // the buffer is not touched
    EXPECT_EQ(bfClose(f()), kBfOk);
    EXPECT_EQ(ReadFile("OLD.TXT"), (c.mode & kBfCreate) ? "" : "old contents");
  }
}

TEST_F(BufFileTest, OpenFailures) {
  DosName missing = MakeName("MISSING.TXT");
  EXPECT_EQ(bfOpen(missing.bytes, 0, f(), 100), static_cast<BfResult>(kDosFileNotFound));

  DosName noDir = MakeName("NODIR\\NEW.TXT");
  EXPECT_EQ(bfOpen(noDir.bytes, kBfCreate | 1, f(), 100),
            static_cast<BfResult>(kDosPathNotFound));

  // A block without room for the header and one buffer byte is refused untouched.
  WriteFile("A.TXT", "a");
  DosName name = MakeName("A.TXT");
  std::memset(block.bytes, 0xA5, sizeof block.bytes);
  DosTestReset();
  EXPECT_EQ(bfOpen(name.bytes, 0, f(), 20), static_cast<BfResult>(kDosNotEnoughMemory));
  for (int i = 0; i < 64; ++i) ASSERT_EQ(block.bytes[i], 0xA5) << i;
  EXPECT_EQ(DosTestCalls(kCallOpen), 0u);
}

// The name handed to the system runs up to the 0 byte; the length byte is not consulted.
TEST_F(BufFileTest, OpenNameRunsToZeroByte) {
  WriteFile("LONGNAME.TXT", "x");
  DosName name = MakeName("LONGNAME.TXT");
  name.bytes[0] = 2;
  ASSERT_EQ(bfOpen(name.bytes, 0, f(), 100), kBfOk);
  uint8_t byte = 0;
  ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
  EXPECT_EQ(byte, 'x');
  EXPECT_EQ(bfClose(f()), kBfOk);
}

// Puts bytes into a write record's buffer as a buffered write does.
void PutWaiting(BufferedFile* f, const std::string& bytes) {
  std::memcpy(bfBytes(f) + f->nextIndex, bytes.data(), bytes.size());
  f->nextIndex = static_cast<uint16_t>(f->nextIndex + bytes.size());
  f->bytesLeft = static_cast<uint16_t>(f->bytesLeft - bytes.size());
}

// A file opened for reading, or for reading and writing, is closed without any write.
TEST_F(BufFileTest, CloseWithoutWrite) {
  for (uint8_t mode : {uint8_t{0}, uint8_t{2}, uint8_t{kBfCreate | 2}}) {
    SCOPED_TRACE(static_cast<int>(mode));
    WriteFile("R.TXT", "abc" + kCrLf + "def");
    Open("R.TXT", mode, 27);
    uint8_t byte = 0;
    if (!(mode & kBfCreate)) {
      ASSERT_EQ(bfGetByte(f(), &byte), kBfOk);
    }
    if (mode & kBfAccessMask) PutWaiting(f(), "zz");
    DosTestReset();
    uint16_t handle = f()->handle;
    BufferedFile before = *f();
    EXPECT_EQ(bfClose(f()), kBfOk);
    EXPECT_EQ(DosTestCalls(kCallWrite), 0u);
    EXPECT_EQ(DosTestCalls(kCallClose), 1u);
    EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);
    EXPECT_EQ(DosClose(handle), kDosInvalidHandle);  // it was closed
  }
}

struct CloseCase {
  const char* name;
  uint32_t shortWriteTo;  // 0: none, else the write keeps that many bytes plus one
  DosCall failing;        // kCallCount: nothing fails
  uint16_t code;
  BfResult expected;
  std::string onDisk;
};

// Closing a write-only file writes its waiting bytes first; a failed flush is the result,
// and the handle is closed in every case.
TEST_F(BufFileTest, CloseWriteOnly) {
  const std::vector<CloseCase> cases = {
      {"waiting bytes written", 0, kCallCount, 0, kBfOk, "hello"},
      {"full disk", 3, kCallCount, 0, kBfShortWrite, "hel"},
      {"write fault", 0, kCallWrite, kDosWriteFault, static_cast<BfResult>(kDosWriteFault), ""},
      {"close fails", 0, kCallClose, kDosGeneralFailure,
       static_cast<BfResult>(kDosGeneralFailure), "hello"},
  };
  for (const CloseCase& c : cases) {
    SCOPED_TRACE(c.name);
    Open("W.TXT", kBfCreate | 1, 30);
    PutWaiting(f(), "hello");
    uint16_t handle = f()->handle;
    DosTestReset();
    if (c.shortWriteTo) DosTestShortWrite(1, static_cast<uint16_t>(c.shortWriteTo));
    if (c.failing != kCallCount) DosTestFailCall(c.failing, 1, c.code);
    EXPECT_EQ(bfClose(f()), c.expected);
    EXPECT_EQ(DosTestCalls(kCallWrite), 1u);
    EXPECT_EQ(DosTestCalls(kCallClose), 1u);
    // A close that failed before reaching the host left the handle open.
    EXPECT_EQ(DosClose(handle), c.failing == kCallClose ? kDosOk : kDosInvalidHandle);
    EXPECT_EQ(ReadFile("W.TXT"), c.onDisk);
  }
}

// A short write is 241 and keeps the waiting bytes; a failing write gives its code; both
// leave the record as it was.
TEST_F(BufFileTest, FlushFaults) {
  Open("W.TXT", kBfCreate | 1, 30);
  PutWaiting(f(), "abcdef");
  BufferedFile before = *f();
  DosTestShortWrite(1, 4);
  EXPECT_EQ(bfFlush(f()), kBfShortWrite);
  EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(bfBytes(f()) + kBfHeaderSize), 6), "abcdef");
  DosTestFailCall(kCallWrite, 1, kDosWriteFault);
  EXPECT_EQ(bfFlush(f()), static_cast<BfResult>(kDosWriteFault));
  EXPECT_EQ(std::memcmp(&before, f(), sizeof before), 0);
  EXPECT_EQ(bfFlush(f()), kBfOk);
  EXPECT_EQ(f()->nextIndex, kBfHeaderSize);
  EXPECT_EQ(f()->bytesLeft, 10);
  EXPECT_EQ(bfClose(f()), kBfOk);
  EXPECT_EQ(ReadFile("W.TXT"), "abcdabcdef");  // nothing is retried: the caller wrote again
}

}  // namespace
