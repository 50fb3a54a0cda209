// The scan of one file: opens it into the one read block, reads it line by line into the one
// line buffer, folds each line when the search ignores case, and reports the first matching
// line. Nothing is allocated; the block, the line buffer and the compiled pattern are the
// run's long-lived stores.
#include <cstdint>

#include "buffile/buffile.h"
#include "dos/dos.h"
#include "pattern/pattern.h"
#include "search/search.h"

namespace {

constexpr uint8_t kReadModeExisting = 0;  // bfOpen mode: open an existing file for reading

// Writes `message` (a plain text of `length` bytes), the path and a line end to the report.
void ReportFileError(const char* message, uint16_t length, const uint8_t* path) {
  DosTextWrite(message, length);
  DosTextWriteStr(path);
  DosTextWriteLn();
}

}  // namespace

// Searches one file for the search text and hands its first matching line to ReportEntry.
// A file that cannot be opened gives "Error opening " with the path, a failed read gives
// "File IO error reading " with the path; the file is closed in every case after it was
// opened. Line numbers are counted in 32 bits.
void ScanFile(uint8_t* path, bool& headerShown) {
  uint32_t lineNumber = 0;
  path[path[0] + 1] = 0;

  BfResult result = bfOpen(path, kReadModeExisting, gReadBlock, gReadBlockSize);
  if (result != kBfOk) {
    ReportFileError("Error opening ", 14, path);
    return;
  }
  while (result == kBfOk) {
    result = bfReadLine(gReadBlock, gLine.bytes, &gLine.length, gLine.capacity);
    if (result == kBfOk) {
      ++lineNumber;
      uint16_t column = 1;
      if (gOptions.foldCase) UpcaseLine(gLine);
      uint16_t matchColumn =
          gRegexMode ? SearchLine(gLine, gProgram, gUsesOperators, column, gMatchMemo)
                     : LiteralScan(gSearchText + 1, gSearchText[0], gLine.bytes, 1, gLine.length);
      if (matchColumn != 0) {
        ReportEntry(path, static_cast<int32_t>(lineNumber), matchColumn, headerShown);
        result = kBfEndOfFile;
      }
    } else if (result != kBfEndOfFile) {
      ReportFileError("File IO error reading ", 22, path);
    }
  }
  (void)bfClose(gReadBlock);
}
