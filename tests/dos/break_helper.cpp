// A tiny program for the Ctrl-Break tests: it prepares its report file, says "R" on standard
// output, and then either keeps calling the layer ("report") or writes to the printer until a
// write blocks ("printer"). SIGINT must end it with 255, the report file flushed.
#include <cstring>

#include "dos/dos.h"

int main(int argc, char** argv) {
  DosStart(argc, argv);
  if (argc < 3) DosExit(2);
  const char* mode = argv[1];
  if (strcmp(mode, "flood") == 0) {
    // Ten-byte lines on standard output, each in two writes, for ever: the stream's buffer
    // never ends with a whole line when it fills.
    const uint8_t text[] = {8, 'l', 'i', 'n', 'e', ' ', 'o', 'f', '8'};
    for (;;) {
      DosTextWriteStr(text);
      DosTextWriteLn();
    }
  }
  // The report's name comes as a host path; in DOS form its separators are backslashes.
  char report[1024];
  strncpy(report, argv[2], sizeof report - 1);
  report[sizeof report - 1] = 0;
  for (char* c = report; *c != 0; ++c) {
    if (*c == '/') *c = '\\';
  }
  DosTextCreate(report);
  uint16_t written = 0;
  if (strcmp(mode, "report") == 0) {
    const uint8_t first[] = {10, 'f', 'i', 'r', 's', 't', ' ', 'l', 'i', 'n', 'e'};
    const uint8_t second[] = {11, 's', 'e', 'c', 'o', 'n', 'd', ' ', 'l', 'i', 'n', 'e'};
    DosTextWriteStr(first);
    DosTextWriteLn();
    DosTextWriteStr(second);
    DosTextWriteLn();
    if (DosWrite(kDosStdOut, "R", 1, &written) != kDosOk) DosExit(3);
    for (;;) (void)DosGetCurrentDrive();
  }
  uint16_t printer;
  if (DosCreate("LPT1", 0, &printer) != kDosOk) DosExit(4);
  DosTextWrite("printing", 8);
  DosTextWriteLn();
  if (DosWrite(kDosStdOut, "R", 1, &written) != kDosOk) DosExit(3);
  static char block[16384];
  memset(block, 'x', sizeof block);
  for (;;) {
    if (DosWrite(printer, block, sizeof block, &written) != kDosOk) DosExit(5);
  }
}
