// plseek with drive C at a directory of the tests' choice: PLSEEK_DRIVE_ROOT names the host
// directory that stands for the root of C:, so that listing mode, which walks the whole
// drive, walks a fixture tree. Otherwise the program as installed.
#include <cstdlib>

#include "dos/dos.h"
#include "dos/dos_test.h"
#include "search/search.h"

int main(int argc, char** argv) {
  DosStart(argc, argv);
  const char* root = std::getenv("PLSEEK_DRIVE_ROOT");
  if (root != nullptr && root[0] != 0) DosTestSetDriveRoot(root);
  PlseekRun();
}
