// The README's pictures of the letters must be exactly what charload_glyphs draws from the
// table that the printer receives, so that picture and bytes cannot drift apart.
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>

namespace {

// The fenced block inside the README's glyph section, without its fence lines; "" if absent.
std::string ReadmePicture(const std::string& readme) {
  const std::string begin = "<!-- glyphs:begin -->";
  const std::string end = "<!-- glyphs:end -->";
  size_t from = readme.find(begin);
  size_t to = readme.find(end);
  if (from == std::string::npos || to == std::string::npos || to < from) return "";
  std::string section = readme.substr(from, to - from);
  size_t open = section.find("\n```text\n");
  if (open == std::string::npos) return "";
  open += 9;
  size_t close = section.find("\n```\n", open - 1);
  if (close == std::string::npos) return "";
  return section.substr(open, close + 1 - open);
}

TEST(GlyphPictures, ReadmeShowsWhatTheTableDraws) {
  std::ifstream in(README_PATH, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << README_PATH;
  std::string readme((std::istreambuf_iterator<char>(in)), {});
  std::string picture = ReadmePicture(readme);
  ASSERT_NE(picture, "") << "no ```text block between the README's glyph markers";

  std::FILE* tool = popen(CHARLOAD_GLYPHS_PROGRAM, "r");
  ASSERT_NE(tool, nullptr);
  std::string drawn;
  char buffer[512];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, tool)) > 0) drawn.append(buffer, got);
  ASSERT_EQ(pclose(tool), 0);

  // 3 bands of a label line and 8 dot rows, with an empty line between bands.
  EXPECT_EQ(std::count(drawn.begin(), drawn.end(), '\n'), 3 * 9 + 2);
  EXPECT_EQ(picture, drawn) << "regenerate the block with charload_glyphs";
}

}  // namespace
