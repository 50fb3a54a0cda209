// Host names richer than DOS names, through the built plseek: case twins, long names, names
// DOS cannot hold, names longer than the walk's paths, and forward slashes. Each file holds
// its own host name, so a report line shows which file was really read.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"
#include "tests/naming_examples.h"

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

RunResult Plseek(const TempTree& tree, const std::vector<std::string>& args) {
  return RunProgram(PLSEEK_PROGRAM, tree.Path(""), args);
}

TEST(Names, NamingExamplesThroughThePlseekReport) {
  TempTree tree;
  const auto& rows = kNamingExamples;

  for (const auto& [host, dos] : rows) tree.File(host, std::string("=") + host + "=\r\n");
  for (const auto& [host, dos] : rows) {
    SCOPED_TRACE(host);
    // Only the file of that host name holds its text, and the report shows its DOS name.
    std::string text = std::string("=") + host + "=";
    RunResult run = Plseek(tree, {"*.*", "/D", "/C", "/E" + text});
    EXPECT_EQ(run.out, kBanner + CrLf({text, "Error opening .", "Error opening ..",
                                       std::string(dos) + "(1,1): MATCH FOUND"}));
  }
}

TEST(Names, CaseTwinsAreEachSearchedOnceWithTheirOwnSize) {
  TempTree tree;
  tree.File("NOTE.TXT", "needle in upper\r\n");
  tree.File("note.txt", "x\r\nneedle in the lower twin\r\n");
  RunResult run = Plseek(tree, {"*.TXT", "/Eneedle"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"NEEDLE", "", DosForm(tree.root) + "\\",
                                     "         NOTE.TXT             17   3-05-89  4:07p  Line 1",
                                     "         NOTE~1.TXT           29   3-05-89  4:07p  Line 2"}));
}

TEST(Names, TypedLongNamesMatchTheirDosNames) {
  TempTree tree;
  tree.Dir("x86_64-linux-gnu");
  tree.File("x86_64-linux-gnu/gthr-posix.h", "posix threads\r\n");
  tree.File("x86_64-linux-gnu/gthr-single.h", "single threads\r\n");
  tree.File("stl_algo.h", "algo threads\r\n");
  tree.File("stl_algobase.h", "base threads\r\n");
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      // The mask cut from a typed long name is its DOS name's mask.
      {{"x86_64-linux-gnu/gthr-posix.h", "/D", "/Ethreads"},
       CrLf({"THREADS", "X86_64-L\\GTHR-POS.H(1,7): MATCH FOUND"})},
      {{"stl_algo.h", "/D", "/Ethreads"}, CrLf({"THREADS", "STL_ALGO.H(1,6): MATCH FOUND"})},
      {{"stl_al~1.h", "/D", "/Ethreads"}, CrLf({"THREADS", "STL_AL~1.H(1,6): MATCH FOUND"})},
      // /P by host name: walked and shown by DOS names.
      {{"*.h", "/Px86_64-linux-gnu", "/D", "/Ethreads"},
       CrLf({"THREADS", "X86_64-L\\GTHR-POS.H(1,7): MATCH FOUND",
             "X86_64-L\\GTHR-SIN.H(1,8): MATCH FOUND"})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    RunResult run = Plseek(tree, row.args);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + row.out);
  }
  RunResult normal = Plseek(tree, {"x86_64-linux-gnu\\*.h", "/Ethreads"});
  EXPECT_EQ(normal.out,
            kBanner + CrLf({"THREADS", "", DosForm(tree.root) + "\\X86_64-L\\",
                            "         GTHR-POS.H           15   3-05-89  4:07p  Line 1",
                            "         GTHR-SIN.H           16   3-05-89  4:07p  Line 1"}));
}

TEST(Names, NamesLongerThanThePathsOpenTheirOwnFile) {
  TempTree tree;
  std::string base(200, 'n');
  tree.File(base, "short one\r\n");
  tree.File(base + std::string(10, 'm'), "long one\r\n");
  RunResult run = Plseek(tree, {"*.*", "/D", "/Eone"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"ONE", "Error opening .", "Error opening ..",
                                     "NNNNNNNN(1,7): MATCH FOUND", "NNNNNN~1(1,6): MATCH FOUND"}));
}

TEST(Names, ForwardSlashesAreBackslashes) {
  TempTree tree;
  tree.Dir("sub1");
  tree.File("sub1/c.txt", "write sub\r\n");
  tree.File("c.txt", "top only\r\n");
  RunResult run = Plseek(tree, {"sub1/c.txt", "/Ewrite"});
  EXPECT_EQ(run.out, kBanner + CrLf({"WRITE", "", DosForm(tree.root) + "\\SUB1\\",
                                     "         C.TXT                11   3-05-89  4:07p  Line 1"}));
  RunResult start = Plseek(tree, {"*.txt", "/P" + tree.root + "/sub1", "/D", "/Ewrite"});
  EXPECT_EQ(start.out,
            kBanner + CrLf({"WRITE", DosForm(tree.root).substr(2) + "\\SUB1\\C.TXT(1,1): MATCH FOUND"}));
  // A leading slash alone is a switch character: such a filespec names nothing.
  RunResult lone = Plseek(tree, {"/c.txt", "/D", "/Ewrite"});
  EXPECT_EQ(lone.out, kBanner + CrLf({"WRITE"}));
  RunResult report = Plseek(tree, {"*.txt", "/S", "/D", "/Fsub1/out.rpt", "/Ewrite"});
  EXPECT_EQ(report.out, "");
  RunResult check = Plseek(tree, {"sub1\\out.rpt", "/D", "/Ewrite"});
  EXPECT_EQ(check.out, kBanner + CrLf({"WRITE", "SUB1\\OUT.RPT(2,1): MATCH FOUND"}));
}

}  // namespace
