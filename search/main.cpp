// plseek: a text search for DOS-style text trees. Hands the command line to the platform
// layer and runs the search; the run ends the program with its exit code.
#include "dos/dos.h"
#include "search/search.h"

int main(int argc, char** argv) {
  DosStart(argc, argv);
  PlseekRun();
}
