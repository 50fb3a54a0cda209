// charload as a user runs it: the test build of the program, whose printer is a path in the
// build tree. Each test makes that path a regular file, a link to /dev/full, a FIFO or nothing,
// runs the program and checks what reached the "printer", standard output and the exit code.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/charload/stream.h"

extern char** environ;

namespace {

const char* const kProgram = CHARLOAD_TESTDEV_PROGRAM;
const char* const kDevice = CHARLOAD_TESTDEV_PATH;

// Bytes the printer has received before the write of column 4 of code 133 (Ó): 10 bytes of
// set-up, 5 letters of 17 bytes, the header and the attribute and columns 1 to 3 of 133.
constexpr uint32_t kBytesBeforeColumn4Of133 = 10 + 5 * 17 + 5 + 4;

// A started program: its process and the reading end of its standard output.
struct Child {
  pid_t pid = -1;  // process id, -1 when it did not start
  int out = -1;    // read end of the pipe on its standard output
};

// Starts the program with `args` and, when `printer` is not null, DOS_LPT1 set to it; SIGINT
// and SIGPIPE at their defaults and nothing blocked, whatever the test runner inherited.
Child Start(const std::vector<std::string>& args = {}, const char* printer = nullptr) {
  Child child;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return child;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(kProgram));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The test's own environment without DOS_LPT1, which would send the bytes elsewhere.
  std::vector<std::string> settings;
  for (char** e = environ; *e != nullptr; ++e) {
    if (std::strncmp(*e, "DOS_LPT1=", 9) != 0) settings.push_back(*e);
  }
  if (printer != nullptr) settings.push_back(std::string("DOS_LPT1=") + printer);
  std::vector<char*> envp;
  for (std::string& setting : settings) envp.push_back(setting.data());
  envp.push_back(nullptr);
  if (posix_spawn(&child.pid, kProgram, &actions, &attr, argv.data(), envp.data()) != 0) {
    child.pid = -1;
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  close(pipeFds[1]);
  child.out = pipeFds[0];
  return child;
}

void SleepMs(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&t, nullptr);
}

// Waits up to `timeoutMs` for the program to end and reads its standard output. Returns its
// exit code; a program killed by a signal gives 1000 + the signal; one that has not ended by
// then is killed and gives -1.
int Finish(Child& child, std::string* out, long timeoutMs = 20000) {
  int status = 0;
  pid_t done = 0;
  for (long waited = 0; (done = waitpid(child.pid, &status, WNOHANG)) == 0; waited += 10) {
    if (waited >= timeoutMs) {
      kill(child.pid, SIGKILL);
      waitpid(child.pid, &status, 0);
      close(child.out);
      return -1;
    }
    SleepMs(10);
  }
  char buffer[256];
  ssize_t got;
  while ((got = read(child.out, buffer, sizeof buffer)) > 0) out->append(buffer, got);
  close(child.out);
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 1000 + WTERMSIG(status);
  return -2;
}

// Whether the process sleeps in a write to a pipe, waiting for room: its wait channel says so,
// or, where the kernel hides wait channels, it sleeps inside the write system call.
bool WaitsInPipeWrite(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  std::string where;
  std::getline(std::ifstream(proc + "/wchan"), where);
  if (where.find("pipe_write") != std::string::npos) return true;
  if (!where.empty() && where != "0") return false;
  std::string stat;
  std::getline(std::ifstream(proc + "/stat"), stat);
  size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'S') {
    return false;
  }
  long number = -1;
  std::ifstream(proc + "/syscall") >> number;
  return number == SYS_write;
}

std::vector<uint8_t> ReadFile(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
}

// Removes whatever the device path is, before and after each test.
class Printer : public ::testing::Test {
 protected:
  void SetUp() override { unlink(kDevice); }
  void TearDown() override { unlink(kDevice); }
};

// A FIFO on the device path with its reading end held by the test: one page of pipe buffer,
// filled with `fill` bytes so that the program's writes stall after `page - fill` bytes.
struct StalledFifo {
  int reader = -1;  // the test's reading end, never read until the test says so
  int page = 0;     // capacity of the pipe buffer
  bool ok = false;  // whether the FIFO was set up
};

StalledFifo MakeFifo(uint32_t roomForProgram) {
  StalledFifo fifo;
  if (mkfifo(kDevice, 0600) != 0) return fifo;
  // Close-on-exec: a reader inherited by the program would keep the FIFO's reading side open.
  fifo.reader = open(kDevice, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fifo.reader < 0) return fifo;
  fifo.page = fcntl(fifo.reader, F_SETPIPE_SZ, 4096);
  if (fifo.page <= 0 || static_cast<uint32_t>(fifo.page) < roomForProgram) return fifo;
  int writer = open(kDevice, O_WRONLY | O_NONBLOCK | O_CLOEXEC);
  if (writer < 0) return fifo;
  std::vector<char> fill(fifo.page - roomForProgram, 'P');
  ssize_t put = fill.empty() ? 0 : write(writer, fill.data(), fill.size());
  close(writer);
  fifo.ok = put == static_cast<ssize_t>(fill.size());
  return fifo;
}

int Pending(int fd) {
  int count = -1;
  if (ioctl(fd, FIONREAD, &count) != 0) return -1;
  return count;
}

TEST_F(Printer, ReadyPrinterReceivesTheWholeSequence) {
  // A regular file standing in for the printer, longer than the sequence: it is truncated.
  {
    std::ofstream old(kDevice, std::ios::binary);
    old << std::string(1000, 'X');
  }
  // Arguments are ignored.
  Child child = Start({"/X", "anything"});
  ASSERT_GT(child.pid, 0);
  std::string out;
  EXPECT_EQ(Finish(child, &out), 0);
  EXPECT_EQ(out, "");
  std::vector<uint8_t> received = ReadFile(kDevice);
  EXPECT_EQ(CheckFullStream(received), "");
  EXPECT_EQ(received.size(), 319u);
}

TEST_F(Printer, HelpAndVersionLeaveThePrinterAlone) {
  const std::string kLine =
      "charload: loads the Polish letters into the printer on LPT1; see charload(1)\r\n";
  for (const char* request : {"/?", "-h", "--help", "--version"}) {
    SCOPED_TRACE(request);
    // Both a printer that would take the bytes and none at all.
    for (bool present : {true, false}) {
      unlink(kDevice);
      if (present) std::ofstream(kDevice, std::ios::binary) << "untouched";
      Child child = Start({request});
      ASSERT_GT(child.pid, 0);
      std::string out;
      EXPECT_EQ(Finish(child, &out), 0);
      EXPECT_EQ(out, kLine);
      struct stat info;
      if (present) {
        std::vector<uint8_t> kept = ReadFile(kDevice);
        EXPECT_EQ(std::string(kept.begin(), kept.end()), "untouched");
      } else {
        EXPECT_NE(lstat(kDevice, &info), 0) << "the printer became a file";
      }
    }
  }
  // Only as the whole command line: with another argument, or in another case, it is one more
  // ignored argument and the run goes to the printer.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--help", "x"}, std::vector<std::string>{"--HELP"}}) {
    SCOPED_TRACE(args[0] + " " + std::to_string(args.size()));
    unlink(kDevice);
    std::ofstream(kDevice, std::ios::binary).close();
    Child child = Start(args);
    ASSERT_GT(child.pid, 0);
    std::string out;
    EXPECT_EQ(Finish(child, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(ReadFile(kDevice).size(), 319u);
  }
}

// DOS_LPT1 names the printer at run time, for a port the build did not expect (a USB adapter
// at /dev/usb/lp0); a path that does not exist is a printer that is not ready.
TEST_F(Printer, EnvironmentNamesThePrinter) {
  const std::string usb = std::string(kDevice) + "-usb";
  unlink(usb.c_str());
  std::ofstream(usb, std::ios::binary).close();
  Child child = Start({}, usb.c_str());
  ASSERT_GT(child.pid, 0);
  std::string out;
  EXPECT_EQ(Finish(child, &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(CheckFullStream(ReadFile(usb.c_str())), "");
  struct stat info;
  EXPECT_NE(lstat(kDevice, &info), 0) << "the build's path was used";

  unlink(usb.c_str());
  child = Start({}, usb.c_str());
  ASSERT_GT(child.pid, 0);
  out.clear();
  EXPECT_EQ(Finish(child, &out), 152);
  EXPECT_EQ(out, ErrorLine(152, 0x0000, 0x003C));
  EXPECT_NE(lstat(usb.c_str(), &info), 0) << "the printer became a file";
  EXPECT_NE(lstat(kDevice, &info), 0) << "the build's path was used";
}

TEST_F(Printer, FaultsEndTheRunWithTheirErrorLine) {
  struct Case {
    const char* what;     // the device's condition
    const char* linkTo;   // target of a symlink on the device path, or null for none at all
    uint16_t error;       // expected error number and exit code
    uint16_t offset;      // expected location offset (segment 0)
  };
  const Case kCases[] = {
      // Out of paper from the start: the open succeeds, the reset fails, nothing more is sent.
      {"out of paper", "/dev/full", 159, 0x0040},
      // No printer at that path: not ready, at the open, and no file appears.
      {"missing", nullptr, 152, 0x003C},
      // A path through something that is not a directory: also no printer there.
      {"dangling link", "no-such-directory/lp0", 152, 0x003C},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    unlink(kDevice);
    if (c.linkTo != nullptr) {
      ASSERT_EQ(symlink(c.linkTo, kDevice), 0) << std::strerror(errno);
    }
    Child child = Start();
    ASSERT_GT(child.pid, 0);
    std::string out;
    EXPECT_EQ(Finish(child, &out), c.error);
    EXPECT_EQ(out, ErrorLine(c.error, 0x0000, c.offset));
    struct stat info;
    if (c.linkTo == nullptr) {
      EXPECT_NE(lstat(kDevice, &info), 0) << "the printer became a file";
    }
  }
}

TEST_F(Printer, ReaderStoppingDuringCode133IsAWriteFault) {
  // The program has room for exactly the bytes before column 4 of code 133, then waits; the
  // reader takes a copy of what arrived and goes away, which fails the waiting write.
  StalledFifo fifo = MakeFifo(kBytesBeforeColumn4Of133);
  ASSERT_TRUE(fifo.ok) << std::strerror(errno);
  Child child = Start();
  ASSERT_GT(child.pid, 0);
  for (int waited = 0; Pending(fifo.reader) < fifo.page && waited < 20000; waited += 10) {
    SleepMs(10);
  }
  ASSERT_EQ(Pending(fifo.reader), fifo.page) << "the program did not fill the FIFO";

  int copy[2];
  ASSERT_EQ(pipe2(copy, O_CLOEXEC), 0);
  ssize_t copied = tee(fifo.reader, copy[1], fifo.page, SPLICE_F_NONBLOCK);
  ASSERT_EQ(copied, fifo.page) << std::strerror(errno);
  close(copy[1]);
  close(fifo.reader);

  std::string out;
  EXPECT_EQ(Finish(child, &out), 160);
  EXPECT_EQ(out, ErrorLine(160, 0x0085, 0x0004));

  std::vector<uint8_t> arrived(fifo.page);
  ASSERT_EQ(read(copy[0], arrived.data(), arrived.size()), fifo.page);
  close(copy[0]);
  arrived.erase(arrived.begin(), arrived.begin() + (fifo.page - kBytesBeforeColumn4Of133));
  EXPECT_EQ(CheckPrefix(arrived, kBytesBeforeColumn4Of133), "");
}

TEST_F(Printer, CtrlBreakWhileTheWriteWaitsOnAStalledPrinter) {
  // The FIFO is full before the program starts: its first write waits for a reader that never
  // reads. SIGINT must end it at once, with exit code 255 and no message.
  StalledFifo fifo = MakeFifo(0);
  ASSERT_TRUE(fifo.ok) << std::strerror(errno);
  Child child = Start();
  ASSERT_GT(child.pid, 0);
  int waited = 0;
  for (; !WaitsInPipeWrite(child.pid) && waited < 20000; waited += 10) SleepMs(10);
  ASSERT_LT(waited, 20000) << "the program never waited in its write";

  ASSERT_EQ(kill(child.pid, SIGINT), 0);
  std::string out;
  EXPECT_EQ(Finish(child, &out, 5000), 255) << "-1: still waiting 5 s after SIGINT";
  EXPECT_EQ(out, "");
  EXPECT_EQ(Pending(fifo.reader), fifo.page) << "bytes reached the printer after Ctrl-Break";
  close(fifo.reader);
}

}  // namespace
