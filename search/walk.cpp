// The file walk: for one directory, the subdirectories first (with recurse), then every entry
// that matches the file mask, handed to the scan or, in listing mode, to the report. A tree
// is thus reported in post-order. The walk itself writes no error message: a directory that
// cannot be searched simply yields no entries.
#include <cstdint>
#include <cstring>

#include "dos/dos.h"
#include "search/search.h"

namespace {

constexpr uint8_t kProgressWidth = 60;   // characters of the path the progress line shows
constexpr uint8_t kProgressStore = 80;   // characters of the progress buffer
constexpr uint8_t kBackspace = 8;        // moves the cursor back over the progress line
constexpr char kAllEntries[] = "*.*";    // mask of the subdirectory pass
constexpr uint8_t kAllEntriesLength = sizeof kAllEntries - 1;

// The current path: the directory followed by the entry's name, with room for the 0 byte
// that the scan puts behind it.
uint8_t gCurrentPath[1 + kMaxPath + 1];

// The progress buffer: a length byte and 80 characters.
uint8_t gProgress[1 + kProgressStore];

// Whether a directory of `length` characters can be searched: both of its search patterns
// (the directory with "*.*" and with the file mask) fit the 79 characters DOS takes.
bool DirectoryFits(uint16_t length) {
  uint16_t mask = gFileMask[0] > kAllEntriesLength ? gFileMask[0] : kAllEntriesLength;
  return length + mask <= kMaxSearchPattern;
}

// Writes the directory followed by the mask as an ASCIIZ search pattern into `out`
// (1 + kMaxSearchPattern bytes); the caller has checked that it fits.
void BuildPattern(const uint8_t* directory, const uint8_t* mask, uint8_t maskLength,
                  char* out) {
  std::memcpy(out, directory + 1, directory[0]);
  std::memcpy(out + directory[0], mask, maskLength);
  out[directory[0] + maskLength] = 0;
}

// Whether a counted entry name is "." or "..".
bool IsDotEntry(const uint8_t* name) {
  return (name[0] == 1 && name[1] == '.') || (name[0] == 2 && name[1] == '.' && name[2] == '.');
}

// Writes the first 60 characters of the path, padded with blanks, to the standard error
// handle, then 60 backspaces, so that the next line written overwrites it.
void WriteProgress(const uint8_t* path) {
  std::memset(gProgress + 1, ' ', kProgressStore);
  std::memcpy(gProgress + 1, path + 1, path[0] < kProgressWidth ? path[0] : kProgressWidth);
  gProgress[0] = kProgressWidth;
  WriteToErrorHandle(gProgress);
  std::memset(gProgress + 1, kBackspace, kProgressStore);
  WriteToErrorHandle(gProgress);
}

// Walks every subdirectory of `directory` (normalised) that is neither hidden nor system, in
// the order the directory search lists them.
void WalkSubdirectories(const uint8_t* directory) {
  char pattern[1 + kMaxSearchPattern];
  BuildPattern(directory, reinterpret_cast<const uint8_t*>(kAllEntries), kAllEntriesLength,
               pattern);
  DosSearchRec entry;
  uint8_t inner[1 + kMaxPath];
  for (uint16_t rc = DosFindFirst(pattern, kDosAttrDirectory, &entry); rc == kDosOk;
       rc = DosFindNext(&entry)) {
    if ((entry.attr & kDosAttrDirectory) == 0 || IsDotEntry(entry.name)) continue;
    // The inner walk adds the backslash; a directory too long to search is left out.
    if (!DirectoryFits(directory[0] + entry.name[0] + 1)) continue;
    std::memcpy(inner, directory, 1 + directory[0]);
    AppendBytes(inner, kMaxPath, entry.name + 1, entry.name[0]);
    WalkDirectory(inner);
  }
}

}  // namespace

// Writes the characters of a counted string to the standard error handle with one write.
void WriteToErrorHandle(const uint8_t* str) {
  uint16_t written = 0;
  (void)DosWrite(kDosStdErr, str + 1, str[0], &written);
}

// Cuts the directory at 200 characters, folds a to z to upper case and ends it with a
// backslash unless it is empty or already ends in a colon or backslash.
void NormalizeDirectory(const uint8_t* in, uint8_t* out) {
  uint8_t length = in[0] < kMaxPath ? in[0] : kMaxPath;
  for (uint8_t i = 1; i <= length; ++i) out[i] = UpcaseByte(in[i]);
  out[0] = length;
  if (length == 0 || out[length] == ':' || out[length] == '\\') return;
  if (length == kMaxPath) out[0] = --length;  // keep room for the backslash
  AppendBytes(out, kMaxPath, "\\", 1);
}

// Walks one directory: its subdirectories first when recurse is set, then every entry that
// matches gFileMask, each handed to ScanFile, or to ReportEntry in listing mode. A directory
// whose search pattern would pass 79 characters is not searched.
void WalkDirectory(const uint8_t* directory) {
  uint8_t dir[1 + kMaxPath];
  NormalizeDirectory(directory, dir);
  bool headerShown = false;
  if (!DirectoryFits(dir[0])) return;

  if (gOptions.recurse) WalkSubdirectories(dir);

  char pattern[1 + kMaxSearchPattern];
  BuildPattern(dir, gFileMask + 1, gFileMask[0], pattern);
  for (uint16_t rc = DosFindFirst(pattern, kDosAttrAny, &gFileEntry); rc == kDosOk;
       rc = DosFindNext(&gFileEntry)) {
    std::memcpy(gCurrentPath, dir, 1 + dir[0]);
    AppendBytes(gCurrentPath, kMaxPath, gFileEntry.name + 1, gFileEntry.name[0]);
    if (gOptions.showProgress) WriteProgress(gCurrentPath);
    if (gOptions.searchContents) {
      ScanFile(gCurrentPath, headerShown);
    } else {
      ReportEntry(gCurrentPath, 0, 0, headerShown);
    }
  }
}
