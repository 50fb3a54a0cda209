/*
 * Runs scans on a drive C that stands for a fresh temporary directory and hands each report back
 * as a string. SetUp puts the global settings and stores in a known state, SetSearch fills them
 * for one search, and Scan reads them, so a test writes its file and sets its search first. The
 * fast scan and the reference share these globals and one read block, which leaves the scan itself
 * as the difference between two reports.
 */
#include "tests/scan/scan_fixture.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "dos/dos_test.h"
#include "pattern/pattern.h"
#include "search/scan_wide.h"
#include "search/search.h"
#include "tests/temp_dir.h"

const uint16_t kBlockSizes[] = {21, 22, 23, 27, 84, 2067, 2069, 4116, kMaxReadBlock};
const int kBlockSizeCount = sizeof(kBlockSizes) / sizeof(kBlockSizes[0]);

namespace {

// Holds the largest block size, so smaller ones use only its front; aligned because SetUp has
// gReadBlock treat it as a BufferedFile.
alignas(16) uint8_t gBlockStore[kMaxReadBlock];  // the read block of every scan

}  // namespace

std::vector<bool> WideLoopSettings() {
  if (ProcessorHasAvx2()) return {true, false};
  return {false};
}

void ScanTest::SetUp() {
  gScanAvx2 = ProcessorHasAvx2();
  root_ = MakeTempDirectory("scan-");
  ASSERT_FALSE(root_.empty());
  DosTestSetDriveRoot(root_.c_str());
  DosTestReset();

  gOptions = SearchOptions{};
  gOptions.displayMode = kDisplayCompiler;
  gRegexMode = false;
  gUsesOperators = false;
  gSearchText[0] = 0;
  gLine.capacity = kLineCapacity;
  gProgram = PatternProgram{};
  gProgram.capacity = kProgramStorage;
  gReadBlock = reinterpret_cast<BufferedFile*>(gBlockStore);
}

void ScanTest::TearDown() {
  // ExpectFastScans leaves the last setting it tried, which is false.
  gScanAvx2 = ProcessorHasAvx2();
  DosTestSetDriveRoot(nullptr);
  DosTestReset();
  std::filesystem::remove_all(root_);
}

void ScanTest::WriteFile(const std::string& name, const std::string& bytes) {
  std::ofstream out(root_ + "/" + name, std::ios::binary);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good());
}

void ScanTest::SetSearch(const std::string& text, bool foldCase, bool regex) {
  ASSERT_LE(text.size(), kMaxSearchText);
  gOptions.foldCase = foldCase;
  gSearchText[0] = static_cast<uint8_t>(text.size());
  memcpy(gSearchText + 1, text.data(), text.size());
  // Folding comes before compiling, so the pattern is built from the folded text.
  if (foldCase) UpcaseString(gSearchText);
  gRegexMode = regex;
  gProgram = PatternProgram{};
  // The assignment above overwrites the capacity too, so it is set again before compiling.
  gProgram.capacity = kProgramStorage;
  gUsesOperators = false;
  if (regex) {
    ASSERT_TRUE(CompilePattern(gSearchText, gProgram, gUsesOperators)) << text;
    if (!gUsesOperators) gRegexMode = false;
  }
  PrepareScan();
}

std::string ScanTest::Scan(const std::string& name, uint16_t blockSize, ScanWay way) {
  gReadBlockSize = blockSize;
  std::string report = "C:\\SCAN.OUT";
  DosTextCreate(report.c_str());
  // A length byte, the text and room for a closing zero: GEN.TXT becomes C:\GEN.TXT, so path[0] is
  // 10, the text fills 1 to 10 and the zero goes to 11.
  uint8_t path[1 + kMaxPath + 1] = {};
  std::string dosName = "C:\\" + name;
  path[0] = static_cast<uint8_t>(dosName.size());
  memcpy(path + 1, dosName.data(), dosName.size());
  bool headerShown = false;
  uint32_t closesBefore = DosTestCalls(kCallClose);
  if (way == kScanFast) {
    ScanFile(path, headerShown);
  } else {
    ScanFileByLines(path, headerShown);
  }
  // Taken before DosTextClose, so that closing the report does not count as a close by the scan.
  scanCloses_ = DosTestCalls(kCallClose) - closesBefore;
  DosTextClose();
  std::string text;
  {
    // Closed before the removal, which a host may refuse while the file is open.
    std::ifstream in(root_ + "/SCAN.OUT", std::ios::binary);
    text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  std::filesystem::remove(root_ + "/SCAN.OUT");
  return text;
}

void ScanTest::ExpectFastScans(const std::string& name, const std::string& expected) {
  for (bool avx2 : WideLoopSettings()) {
    gScanAvx2 = avx2;
    SCOPED_TRACE(avx2 ? "AVX2" : "SSE2");
    for (int i = 0; i < kBlockSizeCount; ++i) {
      SCOPED_TRACE("block size " + std::to_string(kBlockSizes[i]));
      EXPECT_EQ(Scan(name, kBlockSizes[i], kScanFast), expected);
    }
  }
}

std::string ScanTest::Hit(const std::string& name, uint32_t line, uint16_t column) {
  return "C:\\" + name + "(" + std::to_string(line) + "," + std::to_string(column) +
         "): MATCH FOUND\r\n";
}
