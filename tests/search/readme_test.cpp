// The README's plseek session must be exactly what tools/readme_session.sh prints when it runs
// the session's commands on its sample tree, so that a change to the program or to the sample
// shows up here instead of as a stale README.
#include <string>

#include <gtest/gtest.h>

#include "tests/readme.h"

namespace {

TEST(Readme, SessionShowsWhatTheScriptPrints) {
  std::string readme = ReadReadme(README_PATH);
  ASSERT_NE(readme, "") << "cannot read " << README_PATH;
  std::string shown = FencedBlocks(MarkedSection(readme, "session"), "console");
  ASSERT_NE(shown, "") << "no ```console blocks between the README's session markers";

  int exitCode;
  std::string printed = CommandOutput(std::string("bash '") + SESSION_SCRIPT +
                                          "' --private-tmp '" + PLSEEK_BUILD_DIR + "' 2>&1",
                                      &exitCode);
  if (exitCode == 77) GTEST_SKIP() << printed;
  ASSERT_EQ(exitCode, 0) << printed;
  EXPECT_EQ(shown, printed) << "run tools/readme_session.sh --private-tmp and copy its output "
                               "into the README's console blocks";
}

}  // namespace
