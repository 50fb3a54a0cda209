// The reference the fast scan is compared with: the scan done the plain way, the file read line
// by line through the buffered layer and every line searched, with the run's settings and
// stores as the fixture left them.
#include <cstring>

#include "buffile/buffile.h"
#include "dos/dos.h"
#include "pattern/pattern.h"
#include "search/search.h"
#include "tests/scan/scan_fixture.h"

namespace {

// Writes one message line of the scan: the text, the path and a line end.
void WriteMessage(const char* text, const uint8_t* path) {
  DosTextWrite(text, static_cast<uint16_t>(strlen(text)));
  DosTextWriteStr(path);
  DosTextWriteLn();
}

}  // namespace

void ScanFileByLines(uint8_t* path, bool& headerShown) {
  path[path[0] + 1] = 0;
  if (bfOpen(path, 0, gReadBlock, gReadBlockSize) != kBfOk) {
    WriteMessage("Error opening ", path);
    return;
  }
  uint32_t lineNumber = 0;
  BfResult result = kBfOk;
  while (result == kBfOk) {
    result = bfReadLine(gReadBlock, gLine.bytes, &gLine.length, gLine.capacity);
    if (result == kBfOk) {
      ++lineNumber;
      if (gOptions.foldCase) UpcaseLine(gLine);
      uint16_t column = 1;
      uint16_t found =
          gRegexMode ? SearchLine(gLine, gProgram, gUsesOperators, column, gMatchMemo)
                     : LiteralScan(gSearchText + 1, gSearchText[0], gLine.bytes, 1, gLine.length);
      if (found != 0) {
        ReportEntry(path, static_cast<int32_t>(lineNumber), found, headerShown);
        result = kBfEndOfFile;
      }
    } else if (result != kBfEndOfFile) {
      WriteMessage("File IO error reading ", path);
    }
  }
  (void)bfClose(gReadBlock);
}
