// ScanFile against the line-by-line reference on generated files: the same report (line,
// column, messages) for every search, block size, kind of wide loop and failing read.
#include <cstdint>
#include <random>
#include <string>

#include "dos/dos.h"
#include "dos/dos_test.h"
#include "search/search.h"
#include "tests/scan/scan_fixture.h"

namespace {

// A file of random lines built from a few words, digits, every kind of line end, Ctrl-Z and
// some lines longer than the line buffer. Seeded, so every run sees the same files.
std::string GeneratedFile(std::mt19937& random) {
  static const char* const kPieces[] = {
      "ab", "Ab", "xa", "b", " ", "640x480", "12", "x", "\r\n", "\r\n", "\r", "\n", "\x1a",
  };
  std::string bytes;
  uint32_t parts = random() % 3 == 0 ? random() % 4000 : random() % 60;
  for (uint32_t i = 0; i < parts; ++i) {
    if (random() % 200 == 0) {
      bytes += std::string(2040 + random() % 2100, random() % 2 ? 'a' : 'b');
    } else {
      bytes += kPieces[random() % (sizeof(kPieces) / sizeof(kPieces[0]))];
    }
  }
  if (random() % 4 == 0) bytes += '\x1a';
  if (random() % 4 == 0) bytes += '\r';
  return bytes;
}

struct Search {
  const char* text;  // as given on the command line
  bool foldCase;     // without /C
  bool regex;        // with /R
};

const Search kSearches[] = {
    {"ab", true, false},         {"ab", false, false},      {"Ab\r\n", true, false},
    {"x", true, false},          {"a\nb", false, false},    {"\x1a", true, false},
    {"bxa", true, false},        {"[0-9]+x[0-9]+", true, true}, {"%b", true, true},
    {"a$", false, true},         {"%$", true, true},        {"b?x", true, true},
    {"{ab}|x", true, true},      {"ab+x", true, true},      {"[ab]+b", true, true},
    {"b[ ab]+x", false, true},   {"[0-9][ax]", true, true}, {"x[~ ]+a", true, true},
    {"[Aa]b+", false, true},     {"[\n]+b", true, true},
};

TEST_F(ScanTest, SameAsLineByLineOnGeneratedFiles) {
  std::mt19937 random(20261222);
  for (int file = 0; file < 60; ++file) {
    WriteFile("GEN.TXT", GeneratedFile(random));
    for (const Search& search : kSearches) {
      SCOPED_TRACE("file " + std::to_string(file) + ", search '" + search.text + "'");
      SetSearch(search.text, search.foldCase, search.regex);
      std::string expected = Scan("GEN.TXT", kMaxReadBlock, kScanByLines);
      ExpectFastScans("GEN.TXT", expected);
    }
  }
}

// Every read of the file failing in turn: the hit or the message comes at the same point.
TEST_F(ScanTest, SameAsLineByLineWithEachReadFailing) {
  std::mt19937 random(4);
  for (int file = 0; file < 12; ++file) {
    WriteFile("GEN.TXT", GeneratedFile(random));
    for (const Search& search : kSearches) {
      SetSearch(search.text, search.foldCase, search.regex);
      for (uint16_t blockSize : {21, 27, 84, 2069}) {
        SCOPED_TRACE("file " + std::to_string(file) + ", search '" + search.text +
                     "', block size " + std::to_string(blockSize));
        DosTestReset();
        (void)Scan("GEN.TXT", blockSize, kScanByLines);
        uint32_t reads = DosTestCalls(kCallRead);
        for (uint32_t nth = 1; nth <= reads; nth += 1 + reads / 8) {
          DosTestReset();
          DosTestFailCall(kCallRead, nth, kDosReadFault);
          std::string expected = Scan("GEN.TXT", blockSize, kScanByLines);
          DosTestReset();
          DosTestFailCall(kCallRead, nth, kDosReadFault);
          EXPECT_EQ(Scan("GEN.TXT", blockSize, kScanFast), expected) << "read " << nth;
          EXPECT_EQ(scanCloses_, 1u);
        }
      }
    }
  }
}

}  // namespace
