// The test build: counters, planned faults, short writes, and a planned Ctrl-Break that ends
// the program with 255 after flushing the report.
#include <sys/wait.h>

#include "tests/dos/fixture.h"

namespace {

// Plans faults, short writes and a break through the DosTest calls, then makes ordinary service
// calls and checks their results, the counters and the files left on disk. The tests that end the
// program do so in a death test's child process, and the parent then reads the report from the
// tree both share.
class Hooks : public DosTree {};

TEST_F(Hooks, CountsEveryServiceCall) {
  tree.File("f", "abc");
  uint16_t h, n;
  char b[8];
  ASSERT_EQ(DosOpen("F", kDosOpenRead, &h), kDosOk);
  ASSERT_EQ(DosRead(h, b, 8, &n), kDosOk);
  ASSERT_EQ(DosRead(h, b, 8, &n), kDosOk);
  ASSERT_EQ(DosSeek(h, kDosSeekStart, 0, nullptr), kDosOk);
  ASSERT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(DosOpen("missing", kDosOpenRead, &h), kDosFileNotFound);  // failures count too
  // With one file in the tree this makes one FindFirst, which delivers it, and one FindNext, which
  // reports the end.
  ListAll("*", 0);
  EXPECT_EQ(DosTestCalls(kCallOpen), 2u);
  EXPECT_EQ(DosTestCalls(kCallRead), 2u);
  EXPECT_EQ(DosTestCalls(kCallSeek), 1u);
  EXPECT_EQ(DosTestCalls(kCallClose), 1u);
  EXPECT_EQ(DosTestCalls(kCallFindFirst), 1u);
  EXPECT_EQ(DosTestCalls(kCallFindNext), 1u);
  EXPECT_EQ(DosTestCalls(kCallCreate), 0u);
  DosTestReset();
  EXPECT_EQ(DosTestCalls(kCallOpen), 0u);
}

TEST_F(Hooks, TheNthCallFailsAndTheOthersWork) {
  tree.File("f", "0123456789");
  uint16_t h, n;
  char b[4];
  ASSERT_EQ(DosOpen("F", kDosOpenRead, &h), kDosOk);
  DosTestFailCall(kCallRead, 2, kDosReadFault);
  EXPECT_EQ(DosRead(h, b, 4, &n), kDosOk);
  EXPECT_EQ(n, 4);
  EXPECT_EQ(DosRead(h, b, 4, &n), kDosReadFault);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(DosRead(h, b, 4, &n), kDosOk);  // the failed call did not reach the host
  EXPECT_EQ(std::string(b, n), "4567");
  ASSERT_EQ(DosClose(h), kDosOk);
  // Counting starts when the fault is planned: the successful open above is not included, so 1
  // means the next open.
  DosTestFailCall(kCallOpen, 1, kDosTooManyOpenFiles);
  EXPECT_EQ(DosOpen("F", kDosOpenRead, &h), kDosTooManyOpenFiles);
  DosTestFailCall(kCallFindNext, 1, kDosNoMoreFiles);
  tree.File("g");
  EXPECT_EQ(Names(ListAll("*", 0)), "F");
  DosTestFailCall(kCallCreate, 1, kDosOutOfPaper);
  EXPECT_EQ(DosCreate("LPT1", 0, &h), kDosOutOfPaper);
}

TEST_F(Hooks, ShortWriteReportsSuccessWithTheShortCount) {
  uint16_t h, n;
  ASSERT_EQ(DosCreate("w", 0, &h), kDosOk);
  DosTestShortWrite(2, 3);
  EXPECT_EQ(DosWrite(h, "abcdef", 6, &n), kDosOk);
  EXPECT_EQ(n, 6);
  EXPECT_EQ(DosWrite(h, "ghijkl", 6, &n), kDosOk);
  EXPECT_EQ(n, 3);
  EXPECT_EQ(DosWrite(h, "mn", 2, &n), kDosOk);
  EXPECT_EQ(n, 2);
  ASSERT_EQ(DosClose(h), kDosOk);
  // The short write keeps ghi and loses jkl, and the next write goes on right after it. The host
  // file is named W although the create was given w.
  EXPECT_EQ(tree.Read("W"), "abcdefghimn");
}

// Runs in the death test's child: the second read finds Ctrl-Break pressed.
void ReadUntilBreak() {
  DosTextCreate("report.txt");
  DosTextWrite("before", 6);
  DosTextWriteLn();
  DosTestBreakAt(kCallRead, 2);
  uint16_t h;
  uint16_t n;
  char b[1];
  // The exit codes 1 and 2 differ from the expected 255, so a failed setup cannot pass for the
  // break.
  if (DosOpen("F", kDosOpenRead, &h) != kDosOk) exit(1);
  if (DosRead(h, b, 1, &n) != kDosOk) exit(2);
  // This text gets no line end before the break, so it must be missing from the report.
  DosTextWrite("between", 7);
  (void)DosRead(h, b, 1, &n);  // does not return
  DosTextWrite("after", 5);
  DosExit(0);
}

TEST_F(Hooks, BreakEndsWith255AndFlushesTheReport) {
  tree.File("f", "x");
  EXPECT_EXIT(ReadUntilBreak(), ::testing::ExitedWithCode(255), "");
  EXPECT_EQ(tree.Read("REPORT.TXT"), "before\r\n");  // whole lines only
}

TEST_F(Hooks, ExitFlushesAndClosesTheReport) {
  EXPECT_EXIT(
      {
        DosTextCreate("report.txt");
        DosTextWrite("done", 4);
        DosTextWriteLn();
        DosExit(7);
      },
      ::testing::ExitedWithCode(7), "");
  EXPECT_EQ(tree.Read("REPORT.TXT"), "done\r\n");
}

}  // namespace
