// The layer's behaviour at the edges of the host, through the built programs: closed standard
// descriptors, CON without a terminal, very long argument lists, and Ctrl-Break while the
// report waits on a full pipe.
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/dos/fixture.h"
#include "tests/dos/posix_tree.h"

namespace {

// How a child leaves its standard descriptors before the exec.
enum class Std { kKept, kErrClosed, kOutClosed, kNoTerminal };

struct Outcome {
  int exitCode;     // -1 when it did not exit in time
  std::string out;  // what it wrote to standard output (when that was kept)
  double seconds;   // how long it ran
};

// Runs a program in `dir` with standard output on a file and standard error on another.
Outcome RunIn(const std::string& dir, std::vector<std::string> args, Std std_) {
  std::string outPath = dir + "/.stdout";
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(126);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int null = open("/dev/null", O_WRONLY);
    dup2(out, 1);
    dup2(null, 2);
    close(out);
    close(null);
    if (std_ == Std::kErrClosed) close(2);
    if (std_ == Std::kOutClosed) close(1);
    if (std_ == Std::kNoTerminal) setsid();  // no controlling terminal any more
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  auto start = std::chrono::steady_clock::now();
  int status = 0;
  int code = -1;
  for (int i = 0; i < 6000; ++i) {  // 60 s at most
    if (waitpid(pid, &status, WNOHANG) == pid) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (code == -1) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::ifstream in(outPath, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  unlink(outPath.c_str());
  return {code, s.str(), seconds};
}

const char kBanner[] = "Pelorin Text Search Utility 0.2\r\n";

class Robust : public ::testing::Test {
 protected:
  TempTree tree;
};

TEST_F(Robust, ClosedStandardErrorKeepsTheProgressLineOutOfTheReportFile) {
  tree.File("a.txt", "foo\r\n");
  Outcome open = RunIn(tree.Root(), {PLSEEK_PROGRAM, "*.txt", "/X", "/Freport.txt", "/Efoo"},
                     Std::kKept);
  ASSERT_EQ(open.exitCode, 0);
  std::string expected = tree.Read("REPORT.TXT");
  ASSERT_NE(expected.find("A.TXT"), std::string::npos);
  Outcome closed = RunIn(tree.Root(), {PLSEEK_PROGRAM, "*.txt", "/X", "/Freport.txt", "/Efoo"},
                       Std::kErrClosed);
  EXPECT_EQ(closed.exitCode, 0);
  EXPECT_EQ(tree.Read("REPORT.TXT"), expected);
}

TEST_F(Robust, ConWithoutATerminalIsStandardOutput) {
  tree.File("a.txt", "foo\r\n");
  Outcome r = RunIn(tree.Root(), {PLSEEK_PROGRAM, "a.txt", "/FCON", "/Efoo"}, Std::kNoTerminal);
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out.rfind(kBanner, 0), 0u) << r.out;
  EXPECT_NE(r.out.find("A.TXT"), std::string::npos) << r.out;
}

TEST_F(Robust, HundredThousandArgumentsRunInLinearTime) {
  tree.File("a.txt", "foo\r\n");
  // As filespecs: every one is walked.
  std::vector<std::string> names = {PLSEEK_PROGRAM};
  for (int i = 0; i < 100000; ++i) names.push_back("a.txt");
  names.push_back("/D");
  names.push_back("/Efoo");
  Outcome r = RunIn(tree.Root(), names, Std::kKept);
  ASSERT_EQ(r.exitCode, 0);
  size_t hits = 0;
  for (size_t at = r.out.find("MATCH FOUND"); at != std::string::npos;
       at = r.out.find("MATCH FOUND", at + 1)) {
    ++hits;
  }
  EXPECT_EQ(hits, 100000u);
  EXPECT_LT(r.seconds, 30.0);
  // As words of the search text: the text is cut at 255 characters.
  std::vector<std::string> words = {PLSEEK_PROGRAM, "a.txt", "/Efoo"};
  for (int i = 0; i < 100000; ++i) words.push_back("w");
  r = RunIn(tree.Root(), words, Std::kKept);
  ASSERT_EQ(r.exitCode, 0);
  std::string text = "FOO";
  while (text.size() + 2 <= 255) text += " W";
  EXPECT_EQ(r.out.substr(0, sizeof kBanner - 1 + text.size() + 2),
            kBanner + text + "\r\n");
  EXPECT_LT(r.seconds, 10.0);
}

// Starts the flooding helper with standard output on a pipe that nobody reads, so that its
// report write blocks on the full pipe.
pid_t StartFlood(int* readEnd) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 1);
    close(p[0]);
    close(p[1]);
    execl(DOS_BREAK_HELPER, DOS_BREAK_HELPER, "flood", "-", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(p[1]);
  *readEnd = p[0];
  std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the pipe fills
  return pid;
}

// Exit status of the child within `ms` milliseconds, or -1.
int ExitWithin(pid_t pid, int ms) {
  int status = 0;
  for (int i = 0; i < ms / 10; ++i) {
    if (waitpid(pid, &status, WNOHANG) == pid) {
      return WIFEXITED(status) ? WEXITSTATUS(status) : 1000 + WTERMSIG(status);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return -1;
}

TEST_F(Robust, CtrlBreakOnAFullPipeEndsTheReportWithAWholeLine) {
  int readEnd = -1;
  pid_t pid = StartFlood(&readEnd);
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  std::string got;
  char buffer[65536];
  ssize_t n;
  while ((n = read(readEnd, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
  close(readEnd);
  EXPECT_EQ(ExitWithin(pid, 5000), 255);
  ASSERT_GT(got.size(), 10u);
  EXPECT_EQ(got.size() % 10, 0u);
  EXPECT_EQ(got.substr(got.size() - 10), "line of8\r\n");
}

TEST_F(Robust, SecondCtrlBreakWhileTheLastWriteBlocksEndsAtOnce) {
  int readEnd = -1;
  pid_t pid = StartFlood(&readEnd);
  ASSERT_GT(pid, 0);
  kill(pid, SIGINT);
  EXPECT_EQ(ExitWithin(pid, 300), -1);  // still writing out what it holds
  kill(pid, SIGINT);
  EXPECT_EQ(ExitWithin(pid, 5000), 255);
  close(readEnd);
}

}  // namespace
