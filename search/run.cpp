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

// Spellings that, as the whole command line, ask for the usage text or only the banner. They
// are the first things people type, and would otherwise be taken as filespecs: "/?" with no
// directory would list every entry of the whole drive.
constexpr const char* kHelpRequests[] = {"/?", "-h", "--help"};
constexpr char kVersionRequest[] = "--version";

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

// The line after the usage in the answer to a request for help: where the manual is, as the
// package of this system ships it (a man page, or a text page beside the program).
constexpr char kManualLine[] = "see " PLSEEK_MANUAL;

// The state of reading the command line.
struct CommandLine {
  uint32_t argCount;       // number of arguments
  uint32_t argIndex;       // the argument under examination
  uint32_t fileSpecCount;  // leading arguments that are filespecs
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

// Switches the report output to the file named by the argument (as typed) from its third
// character on, cut at 128 characters. The layer names a new file in upper case and finds an
// existing one in any case, so the name's case changes only how an error line shows it.
void SwitchReport(const uint8_t* typed) {
  uint8_t name[1 + kMaxReportName + 1];
  name[0] = 0;
  AppendBytes(name, kMaxReportName, typed + 3, typed[0] - 2);
  ReadSlashes(name, false);  // after /F a first slash is no switch character
  name[1 + name[0]] = 0;
  DosTextCreate(reinterpret_cast<const char*>(name + 1));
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
    ReadSlashes(gOptions.startPath, true);
  } else if (IsWhole(folded, "/D")) {
    gOptions.displayMode = kDisplayCompiler;
  } else if (IsWhole(folded, "/X")) {
    gOptions.showProgress = true;
  } else if (IsWhole(folded, "/W")) {
    gOptions.displayMode = kDisplayWide;
  } else if (StartsWith(folded, "/F")) {
    SwitchReport(gSearchText);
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

// Whether the counted string `arg` is exactly the text `request`.
bool IsRequest(const uint8_t* arg, const char* request) {
  size_t length = std::strlen(request);
  return arg[0] == length && std::memcmp(arg + 1, request, length) == 0;
}

// Writes the banner line and the usage text.
void WriteUsage() {
  WriteLine(kBanner);
  for (const char* line : kUsage) WriteLine(line);
}

// Answers a command line that is a single request for help (banner, usage and the manual's
// name) or for the version (banner), with exit code 0. Returns when the command line is
// anything else.
void AnswerRequest(uint16_t argCount) {
  if (argCount != 1) return;
  uint8_t arg[1 + kMaxArgument];
  DosGetArg(1, arg);
  for (const char* request : kHelpRequests) {
    if (IsRequest(arg, request)) {
      WriteUsage();
      WriteLine(kManualLine);
      DosExit(kExitDone);
    }
  }
  if (IsRequest(arg, kVersionRequest)) {
    WriteLine(kBanner);
    DosExit(kExitDone);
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
void WalkSpecification(uint32_t index) {
  uint8_t arg[1 + kMaxArgument];
  uint8_t directory[1 + kMaxPath] = {};
  uint8_t name[1 + kDosSplitNameMax];
  uint8_t extension[1 + kDosSplitExtMax];
  DosGetArg(index, arg);
  ReadSlashes(arg, true);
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
  // Directories typed by their host names are walked, and shown, by their DOS names.
  char typed[1 + kMaxPath];
  char canonical[1 + kMaxPath];
  std::memcpy(typed, directory + 1, directory[0]);
  typed[directory[0]] = 0;
  (void)DosCanonicalPath(typed, canonical, sizeof canonical);
  directory[0] = 0;
  AppendBytes(directory, kMaxPath, canonical, static_cast<uint16_t>(std::strlen(canonical)));
  WalkDirectory(directory);
}

}  // namespace

void ReadSlashes(uint8_t* path, bool firstMayBeSwitch) {
  uint16_t slashes = 0;
  for (uint16_t i = 1; i <= path[0]; ++i) slashes += path[i] == '/';
  if (slashes == 0 || (firstMayBeSwitch && slashes == 1 && path[1] == '/')) return;
  for (uint16_t i = 1; i <= path[0]; ++i) {
    if (path[i] == '/') path[i] = '\\';
  }
}

// The run of plseek: command line, banner (and usage when there are no arguments), read
// block, search-text line, then one walk per filespec. Ends with exit code 0 after
// a complete run and 1 after the usage text or a command-line error. A lone "/?", "-h" or
// "--help" shows the banner and the usage, a lone "--version" the banner, both with code 0.
void PlseekRun() {
  gRegexMode = false;
  gSearchText[0] = 0;
  gLine.capacity = kLineCapacity;
  gProgram.capacity = kProgramStorage;

  if (DosArgsLost()) Fail(kNoMemory, kExitUsage);  // never the usage text for it
  CommandLine cmd = {DosArgCount(), 1, 1, false, false};
  AnswerRequest(cmd.argCount);
  while (!cmd.parseDone) {
    ++cmd.argIndex;
    DosGetArg(cmd.argIndex, gSearchText);
    ExamineArgument(cmd);
  }

  if (cmd.argCount == 0) {
    WriteUsage();
    DosExit(kExitUsage);
  }
  WriteLine(kBanner);
  AllocateReadBlock();
  PrepareScan();
  DosTextWriteStr(gSearchText);
  DosTextWriteLn();

  for (uint32_t index = 1; index <= cmd.fileSpecCount; ++index) WalkSpecification(index);
  DosExit(kExitDone);
}
