// Defines the host path of the printer device; DOS_LPT1_PATH comes from the build.
#include "dos/dos_lpt1.h"

#include <cstdlib>

#ifndef DOS_LPT1_PATH
#error "DOS_LPT1_PATH must name the printer's host path"
#endif

const char kLpt1HostPath[] = DOS_LPT1_PATH;

// Read at every open, so that a program sees the variable as its environment holds it then.
const char* Lpt1HostPath() {
  const char* path = std::getenv(kLpt1Environment);
  return path != nullptr && path[0] != '\0' ? path : kLpt1HostPath;
}
