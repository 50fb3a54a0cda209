// The file walk: for one directory, the subdirectories first (with recurse), then every entry
// that matches the file mask, handed to the scan or, in listing mode, to the report. A tree
// is thus reported in post-order. A directory that is not there yields no entries; one whose
// listing fails (unreadable, a read fault) yields what its other pass delivers and is
// reported once with "Error opening " and its path, and one too deep for the walk's paths is
// reported the same way where the walk would have gone in, so that nothing is left out
// without a word.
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
constexpr char kStartDirectory[] = ".\\"; // the error line's name for the empty directory

// The current path: the directory followed by the entry's name, with room for the 0 byte
// that the scan puts behind it.
uint8_t gCurrentPath[1 + kMaxPath + 1];

// The progress buffer: a length byte and 80 characters.
uint8_t gProgress[1 + kProgressStore];

// Longest name an entry of a directory can have: a DOS name, 8.3.
constexpr uint8_t kLongestEntryName = 12;

// Room for a search pattern: a directory that fits and the longest mask.
constexpr uint16_t kPatternRoom = kMaxPath + kMaxFileMask + 1;

// Whether a directory whose path (ending in a backslash) has `length` characters can be
// walked: every path built in it, the directory and an entry's name, fits in kMaxPath, so
// that none is ever cut.
bool DirectoryFits(uint16_t length) { return length + kLongestEntryName <= kMaxPath; }

// Writes the directory followed by the mask as an ASCIIZ search pattern into `out`
// (kPatternRoom bytes); the caller has checked that the directory fits.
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

// Whether a directory search ended because the directory could not be listed, rather than at
// its last entry, for want of a match, or because there is no such directory or drive.
bool ListingFailed(uint16_t rc) {
  return rc != kDosNoMoreFiles && rc != kDosFileNotFound && rc != kDosPathNotFound &&
         rc != kDosInvalidDrive;
}

// Reports a directory (normalised) whose search ended with `rc` when its listing failed,
// once per walk level: `reported` is that level's note of it.
void ReportListingEnd(uint16_t rc, const uint8_t* directory, bool& reported) {
  if (!ListingFailed(rc) || reported) return;
  reported = true;
  uint8_t shown[1 + kMaxPath];
  std::memcpy(shown, directory, 1 + directory[0]);
  if (shown[0] == 0) AppendBytes(shown, kMaxPath, kStartDirectory, sizeof kStartDirectory - 1);
  ReportFileError(kErrorOpening, shown);
}

// Walks every subdirectory of `directory` (normalised) that is neither hidden nor system, in
// the order the directory search lists them. One too deep to walk is reported instead.
// Returns the code that ended the directory search.
uint16_t WalkSubdirectories(const uint8_t* directory) {
  char pattern[kPatternRoom];
  BuildPattern(directory, reinterpret_cast<const uint8_t*>(kAllEntries), kAllEntriesLength,
               pattern);
  DosSearchRec entry;
  uint8_t inner[1 + kMaxPath];
  uint16_t rc = DosFindFirst(pattern, kDosAttrDirectory, &entry);
  for (; rc == kDosOk; rc = DosFindNext(&entry)) {
    if ((entry.attr & kDosAttrDirectory) == 0 || IsDotEntry(entry.name)) continue;
    std::memcpy(inner, directory, 1 + directory[0]);
    AppendBytes(inner, kMaxPath, entry.name + 1, entry.name[0]);
    // The inner walk adds the backslash.
    if (DirectoryFits(inner[0] + 1)) {
      WalkDirectory(inner);
    } else {
      AppendBytes(inner, kMaxPath, "\\", 1);
      ReportFileError(kErrorOpening, inner);
    }
  }
  return rc;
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
// too deep for the walk's paths is reported with "Error opening " instead, and so is, once,
// a directory whose listing fails in either pass.
void WalkDirectory(const uint8_t* directory) {
  uint8_t dir[1 + kMaxPath];
  NormalizeDirectory(directory, dir);
  bool headerShown = false;
  if (!DirectoryFits(dir[0])) {
    ReportFileError(kErrorOpening, dir);
    return;
  }

  bool listingReported = false;
  if (gOptions.recurse) ReportListingEnd(WalkSubdirectories(dir), dir, listingReported);

  char pattern[kPatternRoom];
  BuildPattern(dir, gFileMask + 1, gFileMask[0], pattern);
  uint16_t rc = DosFindFirst(pattern, kDosAttrAny, &gFileEntry);
  for (; rc == kDosOk; rc = DosFindNext(&gFileEntry)) {
    std::memcpy(gCurrentPath, dir, 1 + dir[0]);
    AppendBytes(gCurrentPath, kMaxPath, gFileEntry.name + 1, gFileEntry.name[0]);
    if (gOptions.showProgress) WriteProgress(gCurrentPath);
    if (gOptions.searchContents) {
      ScanFile(gCurrentPath, headerShown);
    } else {
      ReportEntry(gCurrentPath, 0, 0, headerShown);
    }
  }
  ReportListingEnd(rc, dir, listingReported);
}
