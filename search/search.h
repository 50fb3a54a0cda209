// The plseek driver: program-wide settings, command line and run, the file walk, the scan of
// one file and the report of each hit or listed entry.
//
// Settings are filled by the command line and read afterwards; the long-lived stores (the read
// block, the one line buffer, the one compiled pattern and its matcher store) are set up once
// before the first file is read. Nothing is allocated per file or per line.
#pragma once

#include <cstdint>

#include "buffile/buffile.h"
#include "dos/dos.h"
#include "pattern/pattern.h"

// Limits of the counted strings (one length byte, then the characters).
constexpr uint8_t kMaxPath = 200;         // every path the walk, scan and report build
constexpr uint8_t kMaxStartPath = 60;     // the /P directory
constexpr uint8_t kMaxSearchText = 255;   // the search text
constexpr uint8_t kMaxReportLine = 80;    // one line of the report
constexpr uint8_t kMaxFileMask = 12;      // name and extension of a filespec
constexpr uint16_t kMaxReadBlock = 32000; // the read block never grows beyond this

// Report layouts.
enum DisplayMode : uint8_t {
  kDisplayNormal = 0,
  kDisplayCompiler = 1,
  kDisplayWide = 2,
};

// The program-wide settings, filled by the command line.
struct SearchOptions {
  bool foldCase = true;                     // fold search text and lines to upper case
  bool recurse = false;                     // descend into subdirectories
  bool searchContents = true;               // search each file; false lists entries only
  uint8_t displayMode = kDisplayNormal;     // report layout
  uint8_t wideColumn = 0;                   // position on the current row of the wide layout
  bool showProgress = false;                // progress line on the standard error handle
  uint8_t startPath[1 + kMaxStartPath] = {};  // directory for filespecs that name none
};

extern SearchOptions gOptions;
extern bool gRegexMode;                           // search with the matcher, not the literal scan
extern uint8_t gSearchText[1 + kMaxSearchText + 1];  // counted; room for a 0 byte behind
extern uint8_t gFileMask[1 + kMaxFileMask];       // counted: the current filespec's mask

// The long-lived stores of a run.
extern BufferedFile* gReadBlock;   // the one read block
extern uint16_t gReadBlockSize;    // its size in bytes
extern LineBuffer gLine;           // the one line buffer
extern PatternProgram gProgram;    // the one compiled pattern
extern bool gUsesOperators;        // beside gProgram: whether the pattern uses any operator
extern MatchMemo gMatchMemo;       // the matcher's store for gProgram

// The directory-entry record of the walk's file pass; the report reads the entry's size and
// time stamp from it.
extern DosSearchRec gFileEntry;

// The run: reads the command line (through the platform layer), searches or lists, and ends
// the program with its exit code. Never returns.
[[noreturn]] void PlseekRun();

// Walks one directory (a counted string, copied): subdirectories first with `recurse`, then
// every entry matching gFileMask goes to ScanFile, or to ReportEntry in listing mode.
void WalkDirectory(const uint8_t* directory);

// Cuts `in` at kMaxPath, folds it to upper case and appends a backslash unless it is empty or
// ends in a colon or backslash. `out` has room for 1 + kMaxPath.
void NormalizeDirectory(const uint8_t* in, uint8_t* out);

// Writes a counted string to the standard error handle with one write; the result is ignored.
void WriteToErrorHandle(const uint8_t* str);

// Works out how ScanFile looks for the search text or the pattern in this run, from the
// settings, the search text, the compiled pattern and the line buffer's capacity. Called once,
// after the command line is read and before the first file is scanned, and again whenever
// any of these change.
void PrepareScan();

// Searches one file for the search text and reports its first matching line, as reading the
// file line by line through bfReadLine and searching every line would: a file that cannot be
// opened gives "Error opening " with the path, a failed read "File IO error reading " with the
// path; a file that was opened is closed in every case. Line numbers are counted in 32 bits.
// `path` is a counted string with room for a 0 byte behind its last character
// (1 + kMaxPath + 1). Needs the plan of PrepareScan.
void ScanFile(uint8_t* path, bool& headerShown);

// The messages of a file or directory that cannot be searched.
constexpr char kErrorOpening[] = "Error opening ";
constexpr char kErrorReading[] = "File IO error reading ";

// Writes `message`, the counted path and a line end to the report.
void ReportFileError(const char* message, const uint8_t* path);

// Reads the forward slashes of a counted path typed on the command line as backslashes, as
// Linux users type paths, unless `firstMayBeSwitch` and the only slash is the first
// character: that is a switch character on DOS, and such a path names nothing. The name that
// follows an option (/F) has no switch character at its start.
void ReadSlashes(uint8_t* path, bool firstMayBeSwitch);

// Writes one entry of the report in the chosen layout. `lineNumber` and `column` are 0 in
// listing mode.
void ReportEntry(const uint8_t* path, int32_t lineNumber, uint16_t column, bool& headerShown);

// Appends `count` bytes to the counted string `str`, whose most characters are `maxLength`;
// the bytes that do not fit are dropped.
void AppendBytes(uint8_t* str, uint8_t maxLength, const void* bytes, uint16_t count);

// Replaces every blank of a counted string by the digit 0.
void ZeroFill(uint8_t* str);

// Longest full path the report builds: the drive, a backslash, the drive's current directory
// (at most kMaxPath characters as the report asks for it), a backslash and the walk's path.
constexpr uint16_t kMaxFullPath = 3 + kMaxPath + 1 + kMaxPath;

// A full path, too long for a counted string: the header of a deep directory shows the whole
// of it, since a path cut short can name another directory.
struct FullPath {
  uint16_t length;              // characters in text
  uint8_t text[kMaxFullPath];   // the path, without a terminator
};

// Expands a counted path to a full path from the drive's root, upper case, "." and ".."
// resolved, ending in a backslash when only the drive is left. Never cut.
void ExpandFullPath(const uint8_t* path, FullPath& out);
