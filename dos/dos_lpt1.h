// The host path of the DOS printer device (PRN, LPT1).
//
// The layer declares the name and each program links exactly one library that defines it
// (made by the CMake function add_lpt1_path_library), so that the product and the tests can
// send the printer's bytes to different places without touching the layer's code.
#pragma once

// Host path that PRN and LPT1 open for writing; it is never created.
extern const char kLpt1HostPath[];
