// The printer device (PRN, LPT1) with its host path pointed at a regular file, /dev/full, a
// FIFO and nothing at all; and Ctrl-Break in a real process, also while a write is blocked
// on a printer that takes nothing.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/dos/fixture.h"
#include "tests/dos/posix_tree.h"

namespace {

const char* const kPrinter = DOS_TEST_PRINTER_PATH;

class Printer : public DosTree {
 protected:
  void SetUp() override {
    DosTree::SetUp();
    static char program[] = "dos_printer_tests";
    static char* argv[] = {program, nullptr};
    DosStart(1, argv);  // SIGPIPE made harmless, as in the programs
    unsetenv("DOS_LPT1");  // a printer named by the caller's environment is never used here
    unlink(kPrinter);
  }
  void TearDown() override {
    unsetenv("DOS_LPT1");
    unlink(kPrinter);
    DosTree::TearDown();
  }
  static uint16_t Write(uint16_t h, const std::string& bytes, uint16_t* written) {
    return DosWrite(h, bytes.data(), uint16_t(bytes.size()), written);
  }
};

TEST_F(Printer, RegularFileIsTruncatedAndWritten) {
  { std::ofstream(kPrinter) << "earlier run, longer"; }
  tree.Dir("sub");
  for (const char* name : {"LPT1", "lpt1", "PRN", "prn.txt", "sub\\Lpt1.Prn"}) {
    SCOPED_TRACE(name);
    uint16_t h, n;
    ASSERT_EQ(DosCreate(name, 0, &h), kDosOk);
    EXPECT_EQ(Write(h, "\x1b@bytes", &n), kDosOk);
    EXPECT_EQ(n, 7);
    ASSERT_EQ(DosClose(h), kDosOk);
    std::ifstream in(kPrinter, std::ios::binary);
    std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(got, "\x1b@bytes");
  }
  EXPECT_FALSE(tree.Exists("LPT1"));
  EXPECT_FALSE(tree.Exists("prn.txt"));
}

TEST_F(Printer, MissingPathIsNotReadyAndIsNeverCreated) {
  uint16_t h;
  EXPECT_EQ(DosCreate("LPT1", 0, &h), kDosDeviceNotReady);
  EXPECT_NE(access(kPrinter, F_OK), 0);
  ASSERT_EQ(symlink("/nonexistent/lp0", kPrinter), 0);  // a dangling link: no printer either
  EXPECT_EQ(DosCreate("PRN", 0, &h), kDosDeviceNotReady);
  unlink(kPrinter);
  ASSERT_EQ(mkdir(kPrinter, 0755), 0);
  EXPECT_EQ(DosCreate("PRN", 0, &h), kDosAccessDenied);
  rmdir(kPrinter);
}

// DOS_LPT1, when set and not empty, names the printer instead of the build's path; it is read
// at each open and, like the build's path, never created.
TEST_F(Printer, EnvironmentNamesTheHostPath) {
  const std::string usb = tree.Path("usb-lp0");
  { std::ofstream(usb) << "older bytes"; }
  { std::ofstream(kPrinter) << "build path"; }
  uint16_t h, n;
  setenv("DOS_LPT1", usb.c_str(), 1);
  for (const char* name : {"LPT1", "prn"}) {
    SCOPED_TRACE(name);
    ASSERT_EQ(DosCreate(name, 0, &h), kDosOk);
    EXPECT_EQ(Write(h, name, &n), kDosOk);
    ASSERT_EQ(DosClose(h), kDosOk);
    EXPECT_EQ(tree.Read("usb-lp0"), name);
  }
  std::ifstream build(kPrinter, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(build), {}), "build path");

  setenv("DOS_LPT1", tree.Path("missing").c_str(), 1);
  EXPECT_EQ(DosCreate("LPT1", 0, &h), kDosDeviceNotReady);
  EXPECT_FALSE(tree.Exists("missing"));

  setenv("DOS_LPT1", "", 1);  // empty: the build's path again
  ASSERT_EQ(DosCreate("LPT1", 0, &h), kDosOk);
  EXPECT_EQ(Write(h, "empty", &n), kDosOk);
  ASSERT_EQ(DosClose(h), kDosOk);
  std::ifstream again(kPrinter, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(again), {}), "empty");
}

TEST_F(Printer, FullDeviceIsOutOfPaper) {
  ASSERT_EQ(symlink("/dev/full", kPrinter), 0);
  uint16_t h, n = 99;
  ASSERT_EQ(DosCreate("LPT1", 0, &h), kDosOk);
  EXPECT_EQ(Write(h, "\x1b@", &n), kDosOutOfPaper);
  EXPECT_EQ(n, 0);
  EXPECT_EQ(DosClose(h), kDosOk);
}

TEST_F(Printer, FifoWithoutReaderIsNotReadyAndAClosedReaderIsAWriteFault) {
  ASSERT_EQ(mkfifo(kPrinter, 0644), 0);
  uint16_t h, n;
  EXPECT_EQ(DosCreate("LPT1", 0, &h), kDosDeviceNotReady);  // at once, not hanging
  int reader = open(kPrinter, O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  ASSERT_EQ(DosCreate("LPT1", 0, &h), kDosOk);
  EXPECT_EQ(Write(h, "first", &n), kDosOk);
  char got[16];
  ASSERT_EQ(read(reader, got, sizeof got), 5);
  close(reader);
  EXPECT_EQ(Write(h, "second", &n), kDosDeviceWriteFault);  // EPIPE, and SIGPIPE is harmless
  EXPECT_EQ(DosClose(h), kDosOk);
}

TEST_F(Printer, NoPermissionIsAccessDenied) {
  if (geteuid() == 0) GTEST_SKIP() << "root may open anything";
  { std::ofstream(kPrinter) << ""; }
  chmod(kPrinter, 0444);
  uint16_t h;
  EXPECT_EQ(DosCreate("LPT1", 0, &h), kDosAccessDenied);
}

// Runs the helper with its output on a pipe, waits for its "R" (ready), sends SIGINT and
// returns its exit status, or -1 when it did not end within five seconds.
int InterruptHelper(const char* mode, const std::string& arg) {
  int out[2];
  if (pipe(out) != 0) return -2;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    execl(DOS_BREAK_HELPER, DOS_BREAK_HELPER, mode, arg.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  struct pollfd p = {out[0], POLLIN, 0};
  char ready = 0;
  if (poll(&p, 1, 5000) != 1 || read(out[0], &ready, 1) != 1 || ready != 'R') {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    close(out[0]);
    return -3;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // let it block or loop
  kill(pid, SIGINT);
  int status = 0;
  for (int i = 0; i < 500; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      close(out[0]);
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  close(out[0]);
  return -1;
}

TEST_F(Printer, CtrlBreakEndsWith255AndFlushesTheReportFile) {
  EXPECT_EQ(InterruptHelper("report", tree.Path("report.txt")), 255);
  EXPECT_EQ(tree.Read("REPORT.TXT"), "first line\r\nsecond line\r\n");
}

TEST_F(Printer, CtrlBreakReleasesAWriteBlockedOnAStalledPrinter) {
  ASSERT_EQ(mkfifo(kPrinter, 0644), 0);
  int reader = open(kPrinter, O_RDONLY | O_NONBLOCK);  // a printer that takes nothing
  ASSERT_GE(reader, 0);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(InterruptHelper("printer", tree.Path("report.txt")), 255);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(3));
  close(reader);
  EXPECT_EQ(tree.Read("REPORT.TXT"), "printing\r\n");
}

}  // namespace
