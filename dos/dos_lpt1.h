// The host path of the DOS printer device (PRN, LPT1).
//
// The layer declares the name and each program links exactly one library that defines it
// (made by the CMake function add_lpt1_path_library), so that the product and the tests can
// send the printer's bytes to different places without touching the layer's code. At run
// time the environment variable DOS_LPT1 can name another path, for a printer that is not
// where the build expected it (a USB adapter at /dev/usb/lp0, say).
#pragma once

// Host path that PRN and LPT1 open for writing when DOS_LPT1 is not set; it is never created.
extern const char kLpt1HostPath[];

// The environment variable that names the printer's host path at run time.
constexpr char kLpt1Environment[] = "DOS_LPT1";

// The host path that PRN and LPT1 open now: the value of DOS_LPT1 when it is set and not
// empty, else kLpt1HostPath. Like kLpt1HostPath, the path is never created.
const char* Lpt1HostPath();
