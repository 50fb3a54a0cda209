// plseek run inside a forked child of the test, linked with the test build of the platform
// layer: listing mode with drive C pointed at a fixture tree (it walks the whole drive), and
// host calls that fail or meet Ctrl-Break on demand.
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dos/dos.h"
#include "dos/dos_test.h"
#include "fixture.h"
#include "search/search.h"

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

// A host call of the child that fails, or that finds Ctrl-Break pressed.
struct Fault {
  DosCall call;   // the service
  uint32_t nth;   // its nth call from the start of the run; 0: no fault
  uint16_t code;  // DOS error code it fails with; 0: Ctrl-Break instead
};

// Runs plseek with drive C's root at the tree's root, in the tree's directory `cwd`, with at
// most one planned fault, and returns what it wrote and its exit code.
RunResult RunInChild(const TempTree& tree, const std::string& cwd,
                     const std::vector<std::string>& args, Fault fault = {kCallOpen, 0, 0}) {
  Capture capture;
  std::vector<std::string> argStore = {"plseek"};
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& arg : argStore) argv.push_back(arg.data());
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    EnterChild(tree.Path(cwd), capture);
    DosTestSetDriveRoot(tree.root.c_str());
    DosTestReset();
    if (fault.nth != 0 && fault.code != 0) DosTestFailCall(fault.call, fault.nth, fault.code);
    if (fault.nth != 0 && fault.code == 0) DosTestBreakAt(fault.call, fault.nth);
    DosStart(static_cast<int>(argStore.size()), argv.data());
    PlseekRun();
  }
  return WaitForChild(pid, capture);
}

// The normal entry line of a name of the default stamp, without a line number.
std::string Listed(const std::string& name, const std::string& size) {
  return "         " + name + std::string(13 - name.size(), ' ') +
         std::string(10 - size.size(), ' ') + size + "   3-05-89  4:07p ";
}

TEST(Listing, WalksTheWholeDriveFromItsRoot) {
  TempTree tree;
  tree.File("TOP.TXT", "12345");
  tree.File("OTHER.DOC", "x");
  tree.Dir("SUB");
  tree.File("SUB/IN.TXT", "");
  tree.Dir("SUB/DEEP");
  tree.File("SUB/DEEP/LOW.TXT", "abc");
  tree.StampDirectories();
  // Started in SUB, a filespec without a directory still lists from the drive's root.
  RunResult run = RunInChild(tree, "SUB", {"*.TXT"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"", "", "C:\\SUB\\DEEP\\", Listed("LOW.TXT", "3"), "",
                                     "C:\\SUB\\", Listed("IN.TXT", "0"), "", "C:\\",
                                     Listed("TOP.TXT", "5")}));

  // In the compiler layout every entry is at line 0, column 0, its path from the root.
  run = RunInChild(tree, "SUB", {"*.TXT", "/D"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"", "\\SUB\\DEEP\\LOW.TXT(0,0): MATCH FOUND",
                                     "\\SUB\\IN.TXT(0,0): MATCH FOUND",
                                     "\\TOP.TXT(0,0): MATCH FOUND"}));
}

TEST(Listing, SizesBeyondTheSignedRangeFillTheField) {
  TempTree tree;
  // The layer caps sizes at 4294967295.
  tree.SparseFile("BIG.DAT", 3000000000LL);
  tree.SparseFile("HUGE.DAT", 5000000000LL);
  RunResult run = RunInChild(tree, "", {"*.DAT"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"", "", "C:\\", Listed("BIG.DAT", "3000000000"),
                                     Listed("HUGE.DAT", "4294967295")}));
}

TEST(Listing, DotEntriesShowTheDirectoryAndItsParent) {
  TempTree tree;
  tree.Dir("SUB");
  tree.File("SUB/F.TXT", "ab");
  tree.StampDirectories();
  RunResult run = RunInChild(tree, "", {"*.*"});
  EXPECT_EQ(run.exitCode, 0);
  // "\SUB\." is SUB itself, listed under the root's header; "\SUB\.." is the root, whose
  // name is empty. The root itself has no "." and "..".
  std::vector<std::string> lines = {"", "", "C:\\", Listed("SUB", "0"), Listed("", "0"),
                                    Listed("F.TXT", "2"), "", "C:\\", Listed("SUB", "0")};
  EXPECT_EQ(run.out, kBanner + CrLf(lines));
}

TEST(Listing, StaysInForceForLaterSpecifications) {
  TempTree tree;
  tree.File("A.TXT", "a");
  tree.Dir("SUB");
  tree.File("SUB/B.DOC", "bb");
  tree.Dir("SUB/DEEP");
  tree.File("SUB/DEEP/C.DOC", "ccc");
  tree.StampDirectories();
  RunResult run = RunInChild(tree, "", {"A.TXT", "sub\\*.DOC", "/D"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"", "\\A.TXT(0,0): MATCH FOUND",
                                     "SUB\\DEEP\\C.DOC(0,0): MATCH FOUND",
                                     "SUB\\B.DOC(0,0): MATCH FOUND"}));
}

TEST(Listing, FirstArgumentIsAlwaysAFileSpecification) {
  TempTree tree;
  tree.File("A.TXT", "foo\r\n");
  tree.File("_S.TXT", "foo\r\n");
  for (const char* first : {"/S", "/Efoo", "/D"}) {
    SCOPED_TRACE(first);
    RunResult run = RunInChild(tree, "", {first});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + CrLf({""}));
  }
}

// The name after /F is no switch: one that starts with a slash names a file at the drive's
// root, as one that starts with a backslash does.
TEST(ReportFile, ALeadingSlashIsTheRoot) {
  for (const char* option : {"/F/zz.txt", "/F\\zz.txt"}) {
    SCOPED_TRACE(option);
    TempTree tree;
    tree.Dir("sub");
    tree.File("sub/a.txt", "foo\r\n");
    RunResult run = RunInChild(tree, "sub", {"*.txt", option, "/D", "/Efoo"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out + run.err, "");
    EXPECT_EQ(ReadFile(tree.Path("ZZ.TXT")), kBanner + CrLf({"FOO", "A.TXT(1,1): MATCH FOUND"}));
  }
}

TEST(Faults, OpenAndReadErrorsAreReportedAndTheWalkGoesOn) {
  TempTree tree;
  tree.File("A.TXT", "foo\r\n");
  tree.File("B.TXT", "foo\r\n");
  RunResult run = RunInChild(tree, "", {"*.TXT", "/D", "/Efoo"}, {kCallOpen, 1, kDosAccessDenied});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO", "Error opening A.TXT", "B.TXT(1,1): MATCH FOUND"}));

  run = RunInChild(tree, "", {"*.TXT", "/D", "/Efoo"}, {kCallRead, 1, kDosReadFault});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out,
            kBanner + CrLf({"FOO", "File IO error reading A.TXT", "B.TXT(1,1): MATCH FOUND"}));
  // A close that fails is of no consequence.
  run = RunInChild(tree, "", {"*.TXT", "/D", "/Efoo"}, {kCallClose, 1, kDosInvalidHandle});
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO", "A.TXT(1,1): MATCH FOUND", "B.TXT(1,1): MATCH FOUND"}));
}

TEST(Faults, CtrlBreakEndsWith255AfterFlushingTheReport) {
  TempTree tree;
  tree.File("A.TXT", "foo\r\n");
  tree.File("B.TXT", "foo\r\n");
  RunResult run = RunInChild(tree, "", {"*.TXT", "/Fout.lst", "/D", "/Efoo"}, {kCallOpen, 2, 0});
  EXPECT_EQ(run.exitCode, 255);
  EXPECT_EQ(ReadFile(tree.Path("OUT.LST")), kBanner + CrLf({"FOO", "A.TXT(1,1): MATCH FOUND"}));
}

}  // namespace
