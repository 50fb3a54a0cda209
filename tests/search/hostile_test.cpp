// plseek end to end in trees and outputs that work against it: a directory swapped for a
// link while the walk runs, report outputs that cannot be written, Ctrl-C at the report's
// end, files whose listed size is wrong, and directories that can be entered but not listed.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Another process swaps `sub` for a link to a directory outside the tree, and back, as fast
// as it can, while plseek walks the tree again and again: no report line may come from the
// outside directory, whose file has the same name as one inside but holds the search text.
TEST(Hostile, DirectorySwappedForALinkIsNeverEntered) {
  TempTree tree;
  TempTree outside;
  tree.Dir("a");
  tree.Dir("a/sub");
  for (int i = 0; i < 200; ++i) tree.File("a/sub/f" + std::to_string(i) + ".txt", "plain\r\n");
  tree.File("a/sub/secret.txt", "plain\r\n");
  outside.File("secret.txt", "zqoutside\r\n");
  outside.Dir("deeper");
  outside.File("deeper/secret.txt", "zqoutside\r\n");
  std::string sub = tree.Path("a/sub");
  std::string real = tree.Path("a/sub.real");
  pid_t swapper = fork();
  if (swapper == 0) {
    for (;;) {
      if (rename(sub.c_str(), real.c_str()) != 0) continue;
      if (symlink(outside.root.c_str(), sub.c_str()) == 0) unlink(sub.c_str());
      rename(real.c_str(), sub.c_str());
    }
  }
  ASSERT_GT(swapper, 0);
  int runs = 0;
  int errors = 0;
  for (; runs < 200; ++runs) {
    RunResult run = RunProgramAlone(PLSEEK_PROGRAM, tree.root, {"*.*", "/S", "/D", "/Ezqoutside"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("MATCH FOUND"), std::string::npos) << run.out;
    errors += run.out.find("Error opening") != std::string::npos;
    if (::testing::Test::HasFailure()) break;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  if (access(sub.c_str(), F_OK) != 0) rename(real.c_str(), sub.c_str());
  std::printf("%d runs, %d with an error line\n", runs, errors);
}

}  // namespace
