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

TEST(Progress, SixtyCharactersThenSixtyBackspaces) {
  TempTree tree;
  std::string longDir;
  std::string longPath;
  for (int level = 0; level < 6; ++level) {
    longDir += level == 0 ? "DDDDDDDD" : "/DDDDDDDD";
    longPath += "DDDDDDDD\\";
    tree.Dir(longDir);
  }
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
