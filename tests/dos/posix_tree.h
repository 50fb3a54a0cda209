// What only a POSIX host can put into a test tree (FIFOs), and the POSIX calls that the tests
// of the POSIX host make on their trees.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "tests/dos/fixture.h"

// Makes a FIFO in the tree.
inline void MakeFifo(const TempTree& tree, const std::string& relative) {
  if (mkfifo(tree.Path(relative).c_str(), 0644) != 0) ADD_FAILURE() << "mkfifo " << relative;
}
