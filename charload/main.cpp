// charload: prepares the printer on "lpt1" for the eighteen Polish letters. Prints nothing
// unless a step fails or the only argument asks for help.
#include "charload/charload.h"

#include "dos/dos.h"

int main(int argc, char** argv) {
  DosStart(argc, argv);
  DosExit(CharloadMain());
}
