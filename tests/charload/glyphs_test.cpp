// The README's pictures of the letters must be exactly what charload_glyphs draws from the
// table that the printer receives, so that picture and bytes cannot drift apart.
#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "tests/readme.h"

namespace {

TEST(GlyphPictures, ReadmeShowsWhatTheTableDraws) {
  std::string readme = ReadReadme(README_PATH);
  ASSERT_NE(readme, "") << "cannot read " << README_PATH;
  std::string picture = FencedBlocks(MarkedSection(readme, "glyphs"), "text");
  ASSERT_NE(picture, "") << "no ```text block between the README's glyph markers";

  int exitCode;
  std::string drawn = CommandOutput(CHARLOAD_GLYPHS_PROGRAM, &exitCode);
  ASSERT_EQ(exitCode, 0);

  // 3 bands of a label line and 8 dot rows, with an empty line between bands.
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 3 * 9 + 2);
  EXPECT_EQ(picture, drawn) << "regenerate the block with charload_glyphs";
}

}  // namespace
