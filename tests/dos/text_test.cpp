// The report stream: buffered, CR LF line ends, created through the DOS name lookup, silent
// after a failure; and the drive's current directory under a test root.
#include <poll.h>
#include <termios.h>

#include "tests/dos/fixture.h"
#include "tests/dos/posix_tree.h"

namespace {

class Report : public DosTree {};

const uint8_t kHello[] = {5, 'h', 'e', 'l', 'l', 'o'};

TEST_F(Report, WritesLinesWithCrLfAndTruncatesAMatch) {
  tree.File("OUT.TXT", "old contents that are longer than the new ones");
  DosTextCreate("out.txt");
  DosTextWriteStr(kHello);
  DosTextWriteLn();
  DosTextWrite("x", 1);
  DosTextWriteLn();
  EXPECT_EQ(tree.Read("OUT.TXT"), "");  // buffered: nothing yet
  DosTextClose();
  EXPECT_EQ(tree.Read("OUT.TXT"), "hello\r\nx\r\n");
  EXPECT_FALSE(tree.Exists("out.txt"));
  DosTextCreate("New.Rpt");  // a new name is made upper-cased
  DosTextWrite("n", 1);
  DosTextClose();
  EXPECT_EQ(tree.Read("NEW.RPT"), "n");
}

TEST_F(Report, LargeOutputArrivesWholeAndInOrder) {
  DosTextCreate("big.txt");
  std::string expected;
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i);
    DosTextWrite(line.data(), uint16_t(line.size()));
    DosTextWriteLn();
    expected += line + "\r\n";
  }
  std::string block(20000, 'b');  // larger than the buffer in one write
  DosTextWrite(block.data(), uint16_t(block.size()));
  expected += block;
  DosTextFlush();
  EXPECT_EQ(tree.Read("BIG.TXT"), expected);
  DosTextClose();
  EXPECT_EQ(tree.Read("BIG.TXT"), expected);
}

TEST_F(Report, SwitchingClosesThePreviousFile) {
  DosTextCreate("first.txt");
  DosTextWrite("1", 1);
  DosTextCreate("second.txt");
  EXPECT_EQ(tree.Read("FIRST.TXT"), "1");  // flushed at the switch
  DosTextWrite("2", 1);
  DosTextClose();
  EXPECT_EQ(tree.Read("SECOND.TXT"), "2");
  DosTextWrite("lost", 4);  // after the close nothing is written anywhere
  DosTextFlush();
  EXPECT_EQ(tree.Read("SECOND.TXT"), "2");
}

// A report that cannot be created or written ends the program at once with exit code 2 and
// one line on standard error that names the target as given and the host's reason; what was
// written before stays.
TEST_F(Report, FailedCreateOrWriteEndsTheProgram) {
  EXPECT_EXIT(DosTextCreate("nodir\\out.txt"), ::testing::ExitedWithCode(2),
              "^[^\n]*: cannot write the report to nodir.out.txt: No such file or directory\n$");
  EXPECT_FALSE(tree.Exists("nodir"));
  tree.Link("/dev/full", "full");
  EXPECT_EXIT(
      {
        DosTextCreate("full");
        DosTextWrite("a", 1);
        DosTextWriteLn();  // a memory device: written at the flush, and refused
        DosTextFlush();
      },
      ::testing::ExitedWithCode(2),
      "^[^\n]*: cannot write the report to full: No space left on device\n$");
  EXPECT_EXIT(
      {
        DosTextCreate("kept.txt");
        DosTextWrite("line\r\n", 6);
        DosTextFlush();
        DosTextCreate("kept.txt\\under");
      },
      ::testing::ExitedWithCode(2), "under: Not a directory\n$");
  EXPECT_EQ(tree.Read("KEPT.TXT"), "line\r\n");
}

// A character device gets every line as it ends, in one host write, however many pieces
// made it; a partial line waits for its end or for the close.
TEST_F(Report, CharacterDeviceGetsEachLineAtItsEnd) {
  // A pseudo terminal is a character device that the test can read back at once.
  int master = posix_openpt(O_RDWR | O_NOCTTY);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pty";
  struct termios raw;
  ASSERT_EQ(tcgetattr(master, &raw), 0);
  cfmakeraw(&raw);  // the bytes as written, without the terminal's CR before LF
  ASSERT_EQ(tcsetattr(master, TCSANOW, &raw), 0);
  tree.Link(ptsname(master), "tty");
  DosTextCreate("TTY");
  DosTestReset();
  auto arrived = [&]() {
    std::string text;
    char got[64];
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 100) > 0) {
      ssize_t n = read(master, got, sizeof got);
      if (n <= 0) break;
      text.append(got, size_t(n));
    }
    return text;
  };
  DosTextWrite("ab", 2);
  DosTextWrite("c", 1);
  EXPECT_EQ(arrived(), "");
  EXPECT_EQ(DosTestHostCalls(kHostReportWrite), 0u);
  DosTextWriteLn();
  EXPECT_EQ(arrived(), "abc\r\n");
  EXPECT_EQ(DosTestHostCalls(kHostReportWrite), 1u);
  DosTextWrite("d\r\ne\r\nf", 7);  // two lines in one piece: one write, the partial one waits
  EXPECT_EQ(arrived(), "d\r\ne\r\n");
  EXPECT_EQ(DosTestHostCalls(kHostReportWrite), 2u);
  DosTextClose();
  EXPECT_EQ(arrived(), "f");
  close(master);
  EXPECT_TRUE(tree.Exists("tty"));  // the device was opened, nothing was created
}

TEST_F(Report, CurrentDirectoryIsRelativeToTheDriveRoot) {
  char out[256];
  ASSERT_EQ(DosGetCurrentDirectory(0, out, sizeof out), kDosOk);
  EXPECT_STREQ(out, "");  // the root
  tree.Dir("Sub");
  tree.Dir("Sub/Deeper");
  ASSERT_EQ(chdir("Sub/Deeper"), 0);
  ASSERT_EQ(DosGetCurrentDirectory(kDosDriveC + 1, out, sizeof out), kDosOk);
  EXPECT_STREQ(out, "SUB\\DEEPER");  // each component as its DOS name
  ASSERT_EQ(chdir("/"), 0);  // outside the root: the root itself
  ASSERT_EQ(DosGetCurrentDirectory(0, out, sizeof out), kDosOk);
  EXPECT_STREQ(out, "");
}

}  // namespace
