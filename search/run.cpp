// The main block of plseek: reads the command line into the settings, builds the search text
// (compiling it when it is a pattern), writes the banner and the search-text line, sets up the
// read block, and walks every filespec in turn. Every exit goes through DosExit,
// which flushes and closes the report output.
#include <cstdint>
#include <cstring>

#include "dos/dos.h"
#include "pattern/pattern.h"
#include "search/search.h"

namespace {

constexpr uint8_t kMaxArgument = 255;    // DosGetArg cuts every argument here
constexpr uint8_t kMaxReportName = 128;  // the /F file name is cut here
constexpr uint8_t kExitDone = 0;         // a complete run
constexpr uint8_t kExitUsage = 1;        // usage text, command-line error, no read block

constexpr char kBanner[] = "Pelorin Text Search Utility 0.2";
constexpr char kInvalidParameter[] = "Invalid parameter.";
constexpr char kInvalidSearchString[] = "Invalid search string.";
constexpr char kNoMemory[] = "Not enough memory.";
constexpr char kAnyExtension[] = ".*";
constexpr char kDriveRoot[] = "\\";

constexpr const char* kUsage[] = {
    "usage:  PLSEEK [filenames] [/C /R /S /D /F /W] [/Esearch string]",
    "           /C = make search case sensitive",
    "           /R = use regular expressions",
    "           /Ppath = starting path",
    "           /S = search subdirectories",
    "           /D = display in \"compiler\" mode",
    "           /Ffilename = write results to file",
    "           /W = wide display",
};

// The state of reading the command line.
struct CommandLine {
  uint16_t argCount;       // number of arguments
  uint16_t argIndex;       // the argument under examination
  uint16_t fileSpecCount;  // leading arguments that are filespecs
  bool optionSeen;         // a recognised option has been read
  bool parseDone;          // the reading has ended
};

// Writes a plain text and a line end to the report output.
void WriteLine(const char* text) {
  DosTextWrite(text, static_cast<uint16_t>(std::strlen(text)));
  DosTextWriteLn();
}

// Writes a message line and ends the program with `code`.
[[noreturn]] void Fail(const char* message, uint8_t code) {
  WriteLine(message);
  DosExit(code);
}

// Whether the folded argument is exactly the two-character form.
bool IsWhole(const uint8_t* folded, const char* form) {
  return folded[0] == 2 && folded[1] == form[0] && folded[2] == form[1];
}

// Whether the folded argument begins with the two-character form.
bool StartsWith(const uint8_t* folded, const char* form) {
  return folded[0] >= 2 && folded[1] == form[0] && folded[2] == form[1];
}

// Switches the report output to the file named by the argument from its third character on,
// cut at 128 characters and upper-cased.
void SwitchReport(const uint8_t* folded) {
  char name[kMaxReportName + 1];
  uint16_t length = folded[0] - 2;
  if (length > kMaxReportName) length = kMaxReportName;
  std::memcpy(name, folded + 3, length);
  name[length] = 0;
  DosTextCreate(name);
}

// Builds the search text from the /E argument (held in gSearchText as typed) and every later
// argument, one blank between them, folds it unless /C was given and compiles it with /R.
// Ends the program when the pattern does not compile.
void TakeSearchText(CommandLine& cmd) {
  cmd.parseDone = true;
  ++cmd.argIndex;
  uint8_t length = gSearchText[0] - 2;
  std::memmove(gSearchText + 1, gSearchText + 3, length);
  gSearchText[0] = length;
  uint8_t argument[1 + kMaxArgument];
  for (; cmd.argIndex <= cmd.argCount; ++cmd.argIndex) {
    DosGetArg(cmd.argIndex, argument);
    AppendBytes(gSearchText, kMaxSearchText, " ", 1);
    AppendBytes(gSearchText, kMaxSearchText, argument + 1, argument[0]);
  }
  if (gOptions.foldCase) UpcaseString(gSearchText);
  if (!gRegexMode) return;
  if (!CompilePattern(gSearchText, gProgram, gUsesOperators)) {
    Fail(kInvalidSearchString, kExitUsage);
  }
  if (!gUsesOperators) gRegexMode = false;
}

// Examines the argument at cmd.argIndex (already in gSearchText, as typed) and applies the
// option it names, or counts it as a filespec, or ends the reading at the end of
// the arguments. Ends the program on a non-option argument after an option.
void ExamineArgument(CommandLine& cmd) {
  uint8_t folded[1 + kMaxArgument];
  std::memcpy(folded, gSearchText, 1 + gSearchText[0]);
  UpcaseString(folded);

  bool option = true;
  if (IsWhole(folded, "/C")) {
    gOptions.foldCase = false;
  } else if (IsWhole(folded, "/R")) {
    gRegexMode = true;
  } else if (StartsWith(folded, "/S")) {
    gOptions.recurse = true;
  } else if (StartsWith(folded, "/P")) {
    gOptions.startPath[0] = 0;
    AppendBytes(gOptions.startPath, kMaxStartPath, gSearchText + 3, gSearchText[0] - 2);
  } else if (IsWhole(folded, "/D")) {
    gOptions.displayMode = kDisplayCompiler;
  } else if (IsWhole(folded, "/X")) {
    gOptions.showProgress = true;
  } else if (IsWhole(folded, "/W")) {
    gOptions.displayMode = kDisplayWide;
  } else if (StartsWith(folded, "/F")) {
    SwitchReport(folded);
  } else if (StartsWith(folded, "/E")) {
    TakeSearchText(cmd);
  } else {
    option = false;
  }
  if (option) {
    cmd.optionSeen = true;
  } else if (cmd.argIndex > cmd.argCount) {
    cmd.parseDone = true;
    gSearchText[0] = 0;
  } else if (!cmd.optionSeen) {
    ++cmd.fileSpecCount;
  } else {
    Fail(kInvalidParameter, kExitUsage);
  }
}

// Sets up the one read block of the run: the largest block the heap can supply, at most
// 32000 bytes. Ends the program when not even the smallest block can be had.
void AllocateReadBlock() {
  uint32_t available = DosMaxAvail();
  gReadBlockSize = available > kMaxReadBlock ? kMaxReadBlock : static_cast<uint16_t>(available);
  void* block = gReadBlockSize >= kBfMinBlockSize ? DosAllocate(gReadBlockSize) : nullptr;
  if (block == nullptr) Fail(kNoMemory, kExitUsage);
  gReadBlock = static_cast<BufferedFile*>(block);
}

// Splits filespec `index` into its directory and gFileMask and walks it; the first
// filespec without directory, start path and search text switches to listing mode.
void WalkSpecification(uint16_t index) {
  uint8_t arg[1 + kMaxArgument];
  uint8_t directory[1 + kMaxPath] = {};
  uint8_t name[1 + kDosSplitNameMax];
  uint8_t extension[1 + kDosSplitExtMax];
  DosGetArg(index, arg);
  DosSplitPath(arg, directory, name, extension);
  if (extension[0] == 0) {
    AppendBytes(extension, kDosSplitExtMax, kAnyExtension, sizeof kAnyExtension - 1);
  }
  gFileMask[0] = 0;
  AppendBytes(gFileMask, kMaxFileMask, name + 1, name[0]);
  AppendBytes(gFileMask, kMaxFileMask, extension + 1, extension[0]);

  if (directory[0] == 0) {
    std::memcpy(directory, gOptions.startPath, 1 + gOptions.startPath[0]);
  }
  if (directory[0] == 0 && gSearchText[0] == 0) {
    gOptions.recurse = true;
    gOptions.searchContents = false;
    AppendBytes(directory, kMaxPath, kDriveRoot, sizeof kDriveRoot - 1);
  }
  WalkDirectory(directory);
}

}  // namespace

// The run of plseek: command line, banner (and usage when there are no arguments), read
// block, search-text line, then one walk per filespec. Ends with exit code 0 after
// a complete run and 1 after the usage text or a command-line error.
void PlseekRun() {
  gRegexMode = false;
  gSearchText[0] = 0;
  gLine.capacity = kLineCapacity;
  gProgram.capacity = kProgramStorage;

  CommandLine cmd = {DosArgCount(), 1, 1, false, false};
  while (!cmd.parseDone) {
    ++cmd.argIndex;
    DosGetArg(cmd.argIndex, gSearchText);
    ExamineArgument(cmd);
  }

  WriteLine(kBanner);
  if (cmd.argCount == 0) {
    for (const char* line : kUsage) WriteLine(line);
    DosExit(kExitUsage);
  }
  AllocateReadBlock();
  PrepareScan();
  DosTextWriteStr(gSearchText);
  DosTextWriteLn();

  for (uint16_t index = 1; index <= cmd.fileSpecCount; ++index) WalkSpecification(index);
  DosExit(kExitDone);
}
