// The scan's results on files of known bytes: every case runs through ScanFile with every
// block size, with AVX2 and with SSE2 alone, and through the line-by-line reference, and each
// must give the expected report.
#include <string>

#include "dos/dos.h"
#include "dos/dos_test.h"
#include "search/search.h"
#include "tests/scan/scan_fixture.h"

namespace {

struct ScanCase {
  const char* what;    // the behaviour the case shows
  std::string bytes;   // the file's contents
  std::string text;    // the search text as given on the command line
  bool foldCase;       // without /C
  bool regex;          // with /R
  uint32_t line;       // expected line of the hit, 0 for none
  uint16_t column;     // expected column of the hit
};

std::string Repeat(char c, size_t count) { return std::string(count, c); }

// A file of `count` empty CR LF lines followed by one line "hit".
std::string ManyLinesThenHit(size_t count) {
  std::string bytes;
  for (size_t i = 0; i < count; ++i) bytes += "\r\n";
  return bytes + "a hit\r\n";
}

// LF-only text of `size` bytes: short lines that hold no x, y, z, digit or CR.
std::string LfText(size_t size) {
  std::string bytes;
  while (bytes.size() < size) bytes += "abc d\n";
  bytes.resize(size);
  return bytes;
}

// Binary data of `size` bytes: every byte value but CR and the letters x, y and z, which turn
// into NUL, so NULs, LFs, Ctrl-Zs and bytes above 7Fh all stand among them.
std::string BinaryData(size_t size) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) {
    uint8_t b = static_cast<uint8_t>(i * 37 + i / 256 + 11);
    bool dropped = b == '\r' || (b | 0x20) == 'x' || (b | 0x20) == 'y' || (b | 0x20) == 'z';
    bytes[i] = static_cast<char>(dropped ? 0 : b);
  }
  return bytes;
}

// `bytes` with `text` written over them from `at` on.
std::string Put(std::string bytes, size_t at, const std::string& text) {
  return bytes.replace(at, text.size(), text);
}

// The buffer of the largest read block; a text at its end straddles two reads.
constexpr size_t kLargestBuffer = kMaxReadBlock - kBfHeaderSize;

const ScanCase kCases[] = {
    {"only the first of several hits", "one\r\ntwo x\r\nx three\r\nx\r\n", "x", true, false, 2, 5},
    {"empty file", "", "x", true, false, 0, 0},
    {"no match", "alpha\r\nbeta\r\n", "gamma", true, false, 0, 0},
    {"empty lines are counted", "\r\n\r\n\r\nfind me\r\n", "ME", true, false, 4, 6},
    {"CR CR LF gives an empty line", "a\r\r\nb\r\n", "b", true, false, 3, 1},
    {"last line without line end", "first\r\nlast", "last", true, false, 2, 1},
    {"folded: any mixture of case", "nothing\r\nxx SeArCh\r\n", "search", true, false, 2, 4},
    {"/C: only the exact case", "Search\r\nsearch\r\n", "search", false, false, 2, 1},
    {"/C: upper-case text, lower-case file", "search\r\n", "SEARCH", false, false, 0, 0},
    {"only a-z fold", "\xe4\xf6 ab\r\n", "\xc4\xd6", true, false, 0, 0},
    {"national letters match themselves", "x\xe4\xf6\r\n", "\xe4\xf6", true, false, 1, 2},
    {"empty text never matches", "a\r\nb\r\n", "", true, false, 0, 0},
    {"CR-only line ends", "a\rb\rcd\r", "d", true, false, 3, 2},
    {"a lone LF is an ordinary byte", "a\nb\nc d\n", "d", true, false, 1, 7},
    {"a text holding LF within a line", "a\nb\r\n", "a\nb", true, false, 1, 1},
    {"the LF of CR LF belongs to no line", "a\r\nb\r\n", "\nb", true, false, 0, 0},
    {"2048-byte pieces: a text across two pieces is not found",
     Repeat('a', 2047) + "XY" + "\r\n", "XY", true, false, 0, 0},
    {"2048-byte pieces: the second piece is a line of its own",
     Repeat('a', 2047) + "XY" + "\r\n", "Y", true, false, 2, 1},
    {"2048-byte pieces: a third piece", Repeat('a', 4096) + "Z\r\n", "Z", true, false, 3, 1},
    {"exactly 2048 bytes and CR LF: two lines, the second empty",
     Repeat('a', 2048) + "\r\nnext\r\n", "next", true, false, 3, 1},
    {"a line after line 65535", ManyLinesThenHit(70000), "hit", true, false, 70001, 3},
    {"a final Ctrl-Z is dropped", "abc\x1a", "c\x1a", true, false, 0, 0},
    {"a Ctrl-Z before the final one stays", "abc\x1a\x1a", "c\x1a", true, false, 1, 3},
    {"a Ctrl-Z inside the file stays", "ab\x1a\r\nz", "b\x1a", true, false, 1, 2},
    {"Ctrl-Z then CR at the very end is dropped", "ab\x1a\r", "b\x1a", true, false, 0, 0},
    {"/R: a class pattern", "size 12 by\r\nsize 640x480\r\n", "[0-9]+x[0-9]+", true, true, 2, 6},
    {"/R: no line holds the required byte", "size 12 by 3\r\n", "[0-9]+x[0-9]+", true, true, 0, 0},
    {"/R: an empty line matches %$", "a\r\n\r\nb\r\n", "%$", true, true, 2, 1},
    {"/R: the empty line behind a final lone CR is not delivered", "a\r\n\r", "%$", true, true,
     0, 0},
    {"/R: the line end after the dropped Ctrl-Z", "abc\x1a", "c$", true, true, 1, 3},
    {"/R: the second of two pieces matches %", Repeat('a', 2048) + "b\r\n", "%b", true, true, 2,
     1},
    {"/R: a class sequence", "cart count\r\nthe coat\r\n", "c[aeiou]+t", true, true, 2, 5},
    {"/R: a class sequence only across line ends", "ca\r\nt\r\nc\raat\r\n", "c[aeiou]+t", true,
     true, 0, 0},
    {"/R: a class sequence across two pieces", Repeat('x', 2046) + "coat\r\n", "c[aeiou]+t",
     true, true, 0, 0},
    {"/R: a class sequence longer than the scan follows",
     "c" + Repeat('a', 100) + "x\r\nc" + Repeat('o', 100) + "t\r\n", "c[aeiou]+t", true, true, 2,
     1},
    {"/R: a class sequence longer than the scan follows back", "a" + Repeat('1', 100) +
     "y\r\na" + Repeat('2', 100) + "x\r\n", "a[0-9]+x", true, true, 2, 1},
    {"/R: a plus whose class holds the byte behind it", "ba\r\nxbb\r\n", "[ab]+b", true, true, 2,
     2},
    {"/R: a negated class between literals", "wah which\r\n", "w[~a]+h", true, true, 1, 5},
    {"/R: any between literals", "ct cut\r\n", "c?t", true, true, 1, 4},
    {"/R: no item a single byte or case pair", "x1 y2\r\nq3a\r\n", "[0-9][ax]", true, true, 2,
     2},
    {"/R /C: a class of both cases", "PASCAL pascal\r\nPascal\r\n", "[Pp]ascal", false, true,
     1, 8},
    {"/R /C: a class of two bytes that are no case pair", "ab\r\nzz xb\r\n", "[ax]+b", false,
     true, 1, 1},
    {"/R /C: a class of two bytes that are no case pair, the second", "zb\r\nzz xb\r\n", "[ax]b",
     false, true, 2, 4},
    {"/R /C: a plus of an upper-case letter", "aB ABBc\r\n", "aB+c", false, true, 0, 0},
    {"/R: a class that only a CR is in", "a\r\nx\r\n", "[@n]x", false, true, 0, 0},
    {"/R: a class with LF: the LF of CR LF starts no match", "a\r\nb\r\n", "[\n]b", true,
     true, 0, 0},
    {"/R: a class with LF inside a line", "a\r\nbb\nb\r\n", "[\n]b", true, true, 2, 3},
    {"/R: a run of more than 64 items", Repeat('a', 65) + "x\r\n" + Repeat('a', 66) + "x\r\n",
     Repeat('a', 66) + "[xy]", true, true, 2, 1},
    {"/R without operators is a literal search", "xx a.b\r\n", "a.b", true, true, 1, 4},
    // Files without CR line ends are read as pieces of 2048 bytes, each a line of its own.
    {"LF only: a hit ending the first piece", Put(LfText(5000), 2045, "xyz"), "xyz", true,
     false, 1, 2046},
    {"LF only: a hit opening the second piece", Put(LfText(5000), 2048, "xyz"), "xyz", true,
     false, 2, 1},
    {"LF only: a text across two pieces is passed over",
     Put(Put(LfText(8000), 2046, "xyz"), 6000, "xyz"), "xyz", true, false, 3, 1905},
    {"LF only: a text across two reads of the largest block",
     Put(LfText(40000), kLargestBuffer - 1, "xyz"), "xyz", true, false, 16, 1260},
    {"LF only: a hit in the 49th piece", Put(LfText(100000), 99000, "xyz"), "xyz", true, false,
     49, 697},
    {"LF only: the piece behind whole pieces is the one before the Ctrl-Z",
     LfText(4096) + "x\x1a", "x$", true, true, 3, 1},
    {"LF only: a Ctrl-Z behind whole pieces leaves no line", LfText(4096) + "\x1a", "%$", true,
     true, 0, 0},
    {"LF only: whole pieces up to the end leave no empty line", LfText(4096), "%$", true, true,
     0, 0},
    {"LF only /R: a class sequence in the 20th piece", Put(LfText(50000), 40000, "640x480"),
     "[0-9]+x[0-9]+", true, true, 20, 1089},
    {"LF only /R: a class sequence across two pieces is passed over",
     Put(Put(LfText(9000), 2046, "coat"), 8000, "cut"), "c[aeiou]+t", true, true, 4, 1857},
    {"LF text, then a CR: the pieces count from the line behind it",
     Put(LfText(3000) + "\r" + LfText(5000), 3001 + 2048 + 5, "xyz"), "xyz", true, false, 4, 6},
    {"binary data: a hit in the second piece behind the last CR",
     Put(BinaryData(3000) + "\r" + BinaryData(5000), 3001 + 2048 + 10, "xYz"), "xyz", true,
     false, 4, 11},
    {"binary data: CR LF and lone CRs among NULs", Put(Put(BinaryData(70000), 100, "\r\n"),
     200, "\r") + "\r" + Put(BinaryData(3000), 2500, "xyz"), "xyz", true, false, 39, 453},
    {"/R: a CR in the pattern never matches a line", "a\r\nb\r\n", "a@nb", false, true, 0, 0},
};

TEST_F(ScanTest, CasesThroughEveryBlockSize) {
  for (const ScanCase& c : kCases) {
    SCOPED_TRACE(c.what);
    WriteFile("CASE.TXT", c.bytes);
    SetSearch(c.text, c.foldCase, c.regex);
    std::string expected = c.line == 0 ? "" : Hit("CASE.TXT", c.line, c.column);
    EXPECT_EQ(Scan("CASE.TXT", kMaxReadBlock, kScanByLines), expected) << "line by line";
    ExpectFastScans("CASE.TXT", expected);
  }
}

TEST_F(ScanTest, FileThatCannotBeOpened) {
  SetSearch("x", true, false);
  for (ScanWay way : {kScanFast, kScanByLines}) {
    DosTestReset();
    EXPECT_EQ(Scan("NOPE.TXT", kMaxReadBlock, way), "Error opening C:\\NOPE.TXT\r\n");
    EXPECT_EQ(DosTestCalls(kCallRead), 0u);
  }
}

TEST_F(ScanTest, EmptyTextReadsEveryFileToItsEnd) {
  WriteFile("ALL.TXT", Repeat('x', 1000) + "\r\n" + Repeat('y', 1000));
  SetSearch("", true, false);
  for (ScanWay way : {kScanFast, kScanByLines}) {
    DosTestReset();
    EXPECT_EQ(Scan("ALL.TXT", 100, way), "");
    // 2002 bytes in blocks of 80: 26 fills, the last one short.
    EXPECT_EQ(DosTestCalls(kCallRead), 26u);
    EXPECT_EQ(scanCloses_, 1u);
  }
}

// A read that fails in the middle of the file: the lines before it are searched, and a hit
// among them is reported; otherwise the message names the file, and the file is closed.
TEST_F(ScanTest, ReadErrorInTheMiddle) {
  std::string bytes;
  for (int i = 0; i < 100; ++i) bytes += "line " + std::to_string(i) + "\r\n";
  WriteFile("BAD.TXT", bytes);
  const std::string error = "File IO error reading C:\\BAD.TXT\r\n";
  struct {
    const char* text;      // the search text
    std::string expected;  // the report
  } rows[] = {
      {"line 2", Hit("BAD.TXT", 3, 1)},  // in the first block
      {"line 90", error},                // behind the failing read
      {"line 3\r", error},               // never matches: the error is reached
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    SetSearch(row.text, true, false);
    for (ScanWay way : {kScanFast, kScanByLines}) {
      DosTestReset();
      DosTestFailCall(kCallRead, 2, kDosReadFault);
      EXPECT_EQ(Scan("BAD.TXT", 200, way), row.expected);
      EXPECT_EQ(scanCloses_, 1u);
    }
  }
}

// A CR as the last byte of a block: whether an LF follows is only known after the next read,
// so a failing read reports the error even though that line holds the text.
TEST_F(ScanTest, ReadErrorRightBehindACr) {
  WriteFile("CR.TXT", "hit\r\nrest\r\n");
  SetSearch("hit", true, false);
  for (ScanWay way : {kScanFast, kScanByLines}) {
    DosTestReset();
    DosTestFailCall(kCallRead, 2, kDosReadFault);
    EXPECT_EQ(Scan("CR.TXT", 24, way), "File IO error reading C:\\CR.TXT\r\n");
    DosTestReset();
    DosTestFailCall(kCallRead, 2, kDosReadFault);
    EXPECT_EQ(Scan("CR.TXT", 25, way), Hit("CR.TXT", 1, 1));
  }
}

}  // namespace
