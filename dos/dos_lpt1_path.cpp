// Defines the host path of the printer device; DOS_LPT1_PATH comes from the build.
#include "dos/dos_lpt1.h"

#ifndef DOS_LPT1_PATH
#error "DOS_LPT1_PATH must name the printer's host path"
#endif

const char kLpt1HostPath[] = DOS_LPT1_PATH;
