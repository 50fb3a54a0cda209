// The command tail: the host's arguments joined with blanks and split at every run of
// characters 0 to 32, as DOS hands a program its command line. It is split once at start-up
// into a table, so that reading any argument costs no rescan. With a code page (DOS_CODEPAGE)
// the arguments are first converted into it.
#include <cstdlib>
#include <cstring>

#include "dos/code_page.h"
#include "dos/dos_internal.h"

namespace {

// Longest argument that DosGetArg delivers.
constexpr uint32_t kMaxArgument = 255;

// One argument of the tail: where it stands in the host's strings.
struct TailArg {
  const char* start;  // first byte
  uint32_t length;    // bytes
};

TailArg* gArgs = nullptr;  // the table, made once by TailSetUp
uint32_t gArgCount = 0;    // arguments in the table
bool gArgsLost = false;    // there were arguments, but no room for their table

// The program's name, as ProgramName gives it.
constexpr uint16_t kProgramNameMax = 64;
char gProgramName[kProgramNameMax + 1] = "program";

// Keeps the last component of the name the program was started by (either separator), without
// an ".exe" in any case.
void KeepProgramName(const char* started) {
  if (started == nullptr || started[0] == 0) return;
  const char* last = started;
  for (const char* p = started; *p != 0; ++p) {
    if (*p == '/' || *p == '\\') last = p + 1;
  }
  size_t length = std::strlen(last);
  if (length > 4 && DosCompareFolded(last + length - 4, 4, ".exe", 4) == 0) length -= 4;
  if (length == 0) return;
  if (length > kProgramNameMax) length = kProgramNameMax;
  std::memcpy(gProgramName, last, length);
  gProgramName[length] = 0;
}

// Splits the tail; gives the number of arguments and, when `table` is not null, writes each
// argument into it.
uint32_t SplitTail(int argc, char** argv, TailArg* table) {
  uint32_t count = 0;
  for (int a = 1; a < argc; ++a) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(argv[a]);
    while (*p != 0) {
      while (*p != 0 && *p <= 32) ++p;
      if (*p == 0) break;
      const unsigned char* s = p;
      while (*p > 32) ++p;
      if (table != nullptr) table[count] = {reinterpret_cast<const char*>(s), uint32_t(p - s)};
      ++count;
    }
  }
  return count;
}

}  // namespace

const char* ProgramName() { return gProgramName; }

void TailSetUp(int argc, char** argv) {
  if (argc > 0) KeepProgramName(argv[0]);
  CodePageSetUp(std::getenv("DOS_CODEPAGE"));
  CodePageConvertArguments(argc, argv);
  std::free(gArgs);  // a second start (in tests) replaces the table
  uint32_t count = SplitTail(argc, argv, nullptr);
  gArgs = count == 0 ? nullptr : static_cast<TailArg*>(std::malloc(count * sizeof(TailArg)));
  gArgsLost = count > 0 && gArgs == nullptr;
  if (gArgsLost) count = 0;  // no room for the table: an empty command line, which says so
  gArgCount = count;
  if (count == 0) return;
  SplitTail(argc, argv, gArgs);
}

bool DosArgsLost() {
  DosCheckBreak();
  return gArgsLost;
}

uint32_t DosArgCount() {
  DosCheckBreak();
  return gArgCount;
}

void DosGetArg(uint32_t index, uint8_t* out) {
  DosCheckBreak();
  out[0] = 0;
  if (index == 0 || index > gArgCount) return;
  const TailArg& arg = gArgs[index - 1];
  uint32_t length = arg.length > kMaxArgument ? kMaxArgument : arg.length;
  std::memcpy(out + 1, arg.start, length);
  out[0] = uint8_t(length);
}
