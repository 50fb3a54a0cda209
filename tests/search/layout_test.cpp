// plseek end to end: the exact bytes of the three report layouts and of the progress line.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

RunResult Plseek(const TempTree& tree, const std::vector<std::string>& args) {
  return RunProgram(PLSEEK_PROGRAM, tree.root, args);
}

// README.TXT of 734 bytes with its first hit on line 3.
std::string Readme() {
  std::string text = "first line\r\n\r\nthe word is here\r\nword again\r\n";
  return text + std::string(734 - text.size() - 2, '.') + "\r\n";
}

// A tree whose hits carry different time stamps, one directory without any hit.
void BuildStampTree(TempTree& tree) {
  tree.File("README.TXT", Readme());
  tree.File("MIDNIGHT.TXT", "word\r\n", UtcTime(2000, 12, 31, 0, 15));
  tree.File("NOON.TXT", "a word\r\n", UtcTime(1999, 1, 2, 12, 0));
  tree.Dir("SUB");
  tree.File("SUB/late.txt", "x\r\ny\r\nwords\r\n", UtcTime(2024, 10, 9, 12, 59));
  tree.File("SUB/ONE.TXT", "\r\nWORD\r\n", UtcTime(1985, 7, 20, 13, 0));
  tree.Dir("SUB/NONE");
  tree.File("SUB/NONE/X.TXT", "nothing here\r\n");
}

TEST(Layout, Normal) {
  TempTree tree;
  BuildStampTree(tree);
  RunResult run = Plseek(tree, {"*.TXT", "/S", "/Eword"});
  std::string root = DosForm(tree.root);
  EXPECT_EQ(run.exitCode, 0);
  // Columns: 9 blanks, name to column 22, size in 23-32, 2 blanks, month-day-year, blank,
  // hour:minute with a or p, blank, then " Line n".
  EXPECT_EQ(run.out,
            kBanner + CrLf({
                          "WORD",
                          "",
                          root + "\\SUB\\",
                          "         LATE.TXT             13  10-09-24 12:59p  Line 3",
                          "         ONE.TXT               8   7-20-85  1:00p  Line 2",
                          "",
                          root + "\\",
                          "         MIDNIGHT.TXT          6  12-31-00  0:15a  Line 1",
                          "         NOON.TXT              8   1-02-99 12:00p  Line 1",
                          "         README.TXT          734   3-05-89  4:07p  Line 3",
                      }));
}

TEST(Layout, Compiler) {
  TempTree tree;
  BuildStampTree(tree);
  RunResult run = Plseek(tree, {"*.TXT", "/S", "/D", "/Eword"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({
                                   "WORD",
                                   "SUB\\LATE.TXT(3,1): MATCH FOUND",
                                   "SUB\\ONE.TXT(2,1): MATCH FOUND",
                                   "MIDNIGHT.TXT(1,1): MATCH FOUND",
                                   "NOON.TXT(1,3): MATCH FOUND",
                                   "README.TXT(3,5): MATCH FOUND",
                               }));
}

// One cell of the wide layout: 3 blanks and the name, padded to 16.
std::string Cell(const std::string& name) {
  return "   " + name + std::string(13 - name.size(), ' ');
}

TEST(Layout, WideRows) {
  TempTree tree;
  // FIVE fills a row exactly; TWO ends with a partly filled row; the root has one entry.
  tree.Dir("FIVE");
  for (const char* name : {"A", "B", "C", "D", "E"}) {
    tree.File(std::string("FIVE/") + name + ".TXT", "word\r\n");
  }
  tree.Dir("TWO");
  tree.File("TWO/F.TXT", "word\r\n");
  tree.File("TWO/LONGNAME.TXT", "word\r\n");
  tree.File("ROOT.TXT", "word\r\n");
  RunResult run = Plseek(tree, {"*.TXT", "/S", "/W", "/Eword"});
  std::string root = DosForm(tree.root);
  EXPECT_EQ(run.exitCode, 0);
  // The first header has an extra line end; a full row of five gets none before the next
  // header, a partial row gets one; the last row is not ended.
  EXPECT_EQ(run.out, kBanner + "WORD\r\n" + "\r\n\r\n" + root + "\\FIVE\\\r\n" + Cell("A.TXT") +
                         Cell("B.TXT") + Cell("C.TXT") + Cell("D.TXT") + Cell("E.TXT") +
                         "\r\n" + root + "\\TWO\\\r\n" + Cell("F.TXT") + Cell("LONGNAME.TXT") +
                         "\r\n\r\n" + root + "\\\r\n" + Cell("ROOT.TXT"));
}

TEST(Layout, RelativeDirectoryHeaderIsFull) {
  TempTree tree;
  tree.Dir("SUB");
  tree.File("SUB/ONE.TXT", "word\r\n");
  RunResult run = Plseek(tree, {"sub\\.\\..\\sub\\*.TXT", "/Eword"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({
                                   "WORD",
                                   "",
                                   DosForm(tree.root) + "\\SUB\\",
                                   "         ONE.TXT               6   3-05-89  4:07p  Line 1",
                               }));
}

// Makes `levels` nested directories called `name` below `base` ("" is the root) and gives the
// path of the deepest, relative to the root.
std::string NestDirectories(TempTree& tree, std::string base, const std::string& name,
                            int levels) {
  for (int level = 0; level < levels; ++level) {
    base += (base.empty() ? "" : "/") + name;
    tree.Dir(base);
  }
  return base;
}

// A tree in which a directory header cut at 67 characters would name another directory: the
// components in front of CCCC and CCCCD fill the header so that its 67th character is the last
// C, and both directories hold a hit. Returns the full DOS path of the directory that holds
// CCCC and CCCCD, ending in a backslash; empty when the root is too long for such a tree.
std::string BuildDeepTree(TempTree& tree) {
  std::string root = DosForm(tree.root);
  if (root.size() + 2 + 5 > 67) return "";
  size_t left = 67 - 5 - root.size();  // characters of the "\NAME" components in front
  std::string host;
  std::string dos = root + "\\";
  while (left > 0) {
    size_t take = left > 9 ? (left == 10 ? 8 : 9) : left;  // never leave a bare backslash
    std::string name(take - 1, 'A');
    host += (host.empty() ? "" : "/") + name;
    dos += name + "\\";
    tree.Dir(host);
    left -= take;
  }
  tree.Dir(host + "/CCCC");
  tree.File(host + "/CCCC/Y.TXT", "foo\r\n");
  tree.Dir(host + "/CCCCD");
  tree.Dir(host + "/CCCCD/EEEEEEEE");
  tree.Dir(host + "/CCCCD/EEEEEEEE/FFFFFFFF");
  tree.File(host + "/CCCCD/EEEEEEEE/FFFFFFFF/Y.TXT", "a foo\r\n");
  return dos;
}

// The header of a deep directory is its whole path with the backslash, never the 67 characters
// that name the directory beside it; the compiler layout keeps the walk's relative path.
TEST(Layout, DeepHeaderIsWhole) {
  TempTree tree;
  std::string above = BuildDeepTree(tree);
  if (above.empty()) GTEST_SKIP() << "temporary directory too deep: " << tree.root;
  std::string relative = above.substr(DosForm(tree.root).size() + 1);
  ASSERT_EQ((above + "CCCC").size(), 67u);
  const std::string deep = above + "CCCCD\\EEEEEEEE\\FFFFFFFF\\";
  const std::string entry = "         Y.TXT                 ";
  std::string normal = CrLf({"FOO", "", above + "CCCC\\", entry + "5   3-05-89  4:07p  Line 1", "",
                             deep, entry + "7   3-05-89  4:07p  Line 1"});
  std::string wide = "FOO\r\n\r\n\r\n" + above + "CCCC\\\r\n" + Cell("Y.TXT") + "\r\n\r\n" +
                     deep + "\r\n" + Cell("Y.TXT");
  std::string compiler = CrLf({"FOO", relative + "CCCC\\Y.TXT(1,1): MATCH FOUND",
                               relative + "CCCCD\\EEEEEEEE\\FFFFFFFF\\Y.TXT(1,3): MATCH FOUND"});
  struct Case {
    const char* layout;
    std::string expected;
  } cases[] = {{"", normal}, {"/W", wide}, {"/D", compiler}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    std::vector<std::string> args = {"Y.TXT", "/S"};
    if (c.layout[0] != 0) args.push_back(c.layout);
    args.push_back("/Efoo");
    RunResult run = Plseek(tree, args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + c.expected);
  }
}

// A header longer than a counted string holds: a search from a deep current directory into a
// deep subdirectory shows the current directory and the walk's path, whole.
TEST(Layout, HeaderBeyondCountedString) {
  TempTree tree;
  std::string cwd = NestDirectories(tree, "", "DDDDDDDD", 20);
  std::string deep = NestDirectories(tree, cwd, "EEEEEEEE", 18);
  tree.File(deep + "/Y.TXT", "foo\r\n");
  std::string header = DosForm(tree.Path(deep)) + "\\";
  ASSERT_GT(header.size(), 255u);
  RunResult run = RunProgram(PLSEEK_PROGRAM, tree.Path(cwd), {"Y.TXT", "/S", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO", "", header,
                                     "         Y.TXT                 5   3-05-89  4:07p  Line 1"}));
}

TEST(Progress, SixtyCharactersThenSixtyBackspaces) {
  TempTree tree;
  std::string longDir = NestDirectories(tree, "", "DDDDDDDD", 6);
  std::string longPath;
  for (int level = 0; level < 6; ++level) longPath += "DDDDDDDD\\";
  tree.File(longDir + "/LONGNAME.TXT", "word\r\n");
  longPath += "LONGNAME.TXT";  // 66 characters
  tree.File("A.TXT", "none\r\n");
  RunResult run = Plseek(tree, {"*.TXT", "/S", "/X", "/D", "/Eword"});
  EXPECT_EQ(run.exitCode, 0);
  std::string back(60, '\b');
  EXPECT_EQ(run.err, longPath.substr(0, 60) + back + "A.TXT" + std::string(55, ' ') + back);
  EXPECT_EQ(run.out, kBanner + CrLf({"WORD", longPath + "(1,1): MATCH FOUND"}));
}

}  // namespace
