// charload: prepares the printer on "lpt1" for the eighteen Polish letters. Reads no command
// line and prints nothing unless a step fails.
#include "charload/charload.h"

#include "dos/dos.h"

int main(int argc, char** argv) {
  DosStart(argc, argv);
  DosExit(CharloadMain());
}
