// The program-wide settings and the long-lived stores of a plseek run, defined in one place.
// They are filled by the command line and set up once before the first file is read; nothing
// here is allocated per file or per line.
#include <cstdint>
#include <cstring>

#include "search/search.h"

SearchOptions gOptions;
bool gRegexMode = false;
uint8_t gSearchText[1 + kMaxSearchText + 1] = {};
uint8_t gFileMask[1 + kMaxFileMask] = {};

BufferedFile* gReadBlock = nullptr;
uint16_t gReadBlockSize = 0;
LineBuffer gLine = {};
PatternProgram gProgram = {};
bool gUsesOperators = false;
MatchMemo gMatchMemo = {};

DosSearchRec gFileEntry = {};

// Appends as many of the bytes as the string's maximum leaves room for.
void AppendBytes(uint8_t* str, uint8_t maxLength, const void* bytes, uint16_t count) {
  uint16_t room = str[0] < maxLength ? maxLength - str[0] : 0;
  uint16_t taken = count < room ? count : room;
  if (taken == 0) return;
  std::memcpy(str + 1 + str[0], bytes, taken);
  str[0] = static_cast<uint8_t>(str[0] + taken);
}
