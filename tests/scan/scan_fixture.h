// The scan's test fixture: drive C pointed at a temporary directory, the run's settings and
// stores set up as the command line would leave them, a scan whose report goes to a temporary
// file that is read back, and the line-by-line reference scan.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gtest/gtest.h"

// Which of the two scans to run.
enum ScanWay : uint8_t {
  kScanFast = 0,     // ScanFile
  kScanByLines = 1,  // ScanFileByLines, the reference
};

// The reference scan: reads the file line by line through bfReadLine and searches every line,
// with the same messages and report as ScanFile must give.
void ScanFileByLines(uint8_t* path, bool& headerShown);

// The settings of gScanAvx2 that the fast scan can run with here: AVX2 where the processor has
// it, and SSE2 alone always.
std::vector<bool> WideLoopSettings();

// Block sizes every expectation runs through: one-byte buffers up to the largest block, so
// that lines, line ends and candidates fall across refills in every way.
extern const uint16_t kBlockSizes[];
extern const int kBlockSizeCount;

class ScanTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a file of exactly these bytes under the drive's root (name in upper case).
  void WriteFile(const std::string& name, const std::string& bytes);

  // Sets the search: the text (folded first when `foldCase`), and with `regex` the compiled
  // pattern, as the command line does: a pattern without operators is searched literally.
  // Then makes the scan's plan for it.
  void SetSearch(const std::string& text, bool foldCase, bool regex);

  // Scans C:\<name> with the read block of `blockSize` bytes and returns the report.
  std::string Scan(const std::string& name, uint16_t blockSize, ScanWay way);

  // Scans C:\<name> with every block size of kBlockSizes and every setting of
  // WideLoopSettings, and expects `expected` as the report of each.
  void ExpectFastScans(const std::string& name, const std::string& expected);

  // The report line of a hit in the compiler layout.
  static std::string Hit(const std::string& name, uint32_t line, uint16_t column);

  std::string root_;           // host directory of drive C
  uint32_t scanCloses_ = 0;    // handles the last scan closed (the report's own not counted)
};
