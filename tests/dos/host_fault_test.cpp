// The fault loop: every host call of a kind, one at a time, fails or does half its work in a
// plseek /S run over a small tree and in a charload run, and the outcome is held against the
// clean run.
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>
#include <vector>

#include "tests/dos/fixture.h"

namespace {

struct Outcome {
  int exitCode;
  std::string out;     // standard output
  std::string report;  // the /F file, when there is one
};

// Runs `args` in `dir` with HOST_FAULT set to `fault` ("" for none); gives the outcome and the
// number of calls of the fault's kind.
Outcome RunFaulty(const TempTree& tree, std::vector<std::string> args, const std::string& fault,
                  unsigned long* calls) {
  std::string outPath = tree.Path(".out");
  std::string countPath = tree.Path(".count");
  unlink(tree.Path("REPORT.TXT").c_str());
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(tree.Root().c_str()) != 0) _exit(126);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    close(out);
    setenv("HOST_FAULT", fault.c_str(), 1);
    setenv("HOST_FAULT_COUNT", countPath.c_str(), 1);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o = {WIFEXITED(status) ? WEXITSTATUS(status) : -1, tree.Read(".out"),
               tree.Exists("REPORT.TXT") ? tree.Read("REPORT.TXT") : ""};
  if (calls != nullptr) *calls = std::stoul("0" + tree.Read(".count"));
  return o;
}

std::set<std::string> Lines(const std::string& text) {
  std::set<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
    lines.insert(text.substr(start, at - start));
    start = at + 2;
  }
  return lines;
}

class HostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    tree.Dir("sub");
    tree.Dir("sub/deep");
    tree.File("a.txt", "no\r\nfoo here\r\n");
    tree.File("b.txt", "nothing\r\n");
    tree.File("sub/c.txt", std::string(40000, 'x') + "\r\nfoo\r\n");
    tree.File("sub/deep/d.txt", "FOO\r\n");
  }
  TempTree tree;
};

const std::vector<std::vector<std::string>> kCommands = {
    {PLSEEK_FAULTY, "*.txt", "/S", "/Efoo"},
    {PLSEEK_FAULTY, "*.txt", "/S", "/D", "/Efoo"},
    {PLSEEK_FAULTY, "*.txt", "/S", "/Freport.txt", "/Efoo"},
};

// Loops over every call of the given kinds with EINTR and, for transfers, half the work.
void ExpectTransientFaultsChangeNothing(const TempTree& tree,
                                        std::initializer_list<const char*> kinds) {
  for (const auto& command : kCommands) {
    for (const char* kind : kinds) {
      unsigned long calls = 0;
      Outcome clean = RunFaulty(tree, command, std::string(kind) + " 0 0", &calls);
      ASSERT_EQ(clean.exitCode, 0);
      ASSERT_GT(calls, 0u) << kind;
      for (unsigned long n = 1; n <= calls; ++n) {
        for (int e : {EINTR, 0}) {
          if (e == 0 && std::string(kind) == "open") continue;
          std::string fault = std::string(kind) + " " + std::to_string(n) + " " + std::to_string(e);
          SCOPED_TRACE(fault + " in " + command[command.size() - 2]);
          Outcome o = RunFaulty(tree, command, fault, nullptr);
          EXPECT_EQ(o.exitCode, clean.exitCode);
          EXPECT_EQ(o.out, clean.out);
          EXPECT_EQ(o.report, clean.report);
        }
      }
    }
  }
}

TEST_F(HostFaults, TransientTransfersChangeNothing) {
  ExpectTransientFaultsChangeNothing(tree, {"read", "write"});
}

// Still fails while the open of a directory listing gives up on EINTR.
TEST_F(HostFaults, InterruptedOpensChangeNothing) {
  ExpectTransientFaultsChangeNothing(tree, {"open"});
}

// Still fails: under a failed open or read of a directory the tree's root gets another DOS name
// in the directory header (DOSTEST.XYZ8 for DOSTEST.XYZ), and an interrupted directory open
// skips the directory.
TEST_F(HostFaults, HardFaultsGiveErrorLinesAndTheCleanExitCode) {
  for (const auto& command : kCommands) {
    struct { const char* kind; int error; } faults[] = {
        {"open", EIO}, {"open", EACCES}, {"read", EIO}, {"write", ENOSPC}, {"write", EIO}};
    for (const auto& f : faults) {
      unsigned long calls = 0;
      Outcome clean = RunFaulty(tree, command, std::string(f.kind) + " 0 0", &calls);
      std::set<std::string> cleanLines = Lines(clean.out + clean.report);
      for (unsigned long n = 1; n <= calls; ++n) {
        std::string fault = std::string(f.kind) + " " + std::to_string(n) + " " +
                            std::to_string(f.error);
        SCOPED_TRACE(fault + " in " + command[command.size() - 2]);
        Outcome o = RunFaulty(tree, command, fault, nullptr);
        EXPECT_EQ(o.exitCode, clean.exitCode);
        for (const std::string& line : Lines(o.out + o.report)) {
          bool known = cleanLines.count(line) > 0 || line.rfind("Error opening ", 0) == 0 ||
                       line.rfind("File IO error reading ", 0) == 0;
          EXPECT_TRUE(known) << line;
        }
        // After a failed write the report is a prefix of the clean one's bytes.
        if (std::string(f.kind) == "write") {
          const std::string& got = o.report.empty() ? o.out : o.report;
          const std::string& want = o.report.empty() ? clean.out : clean.report;
          EXPECT_EQ(want.compare(0, got.size(), got), 0);
        }
      }
    }
  }
}

// charload against a regular file standing in for the port.
TEST_F(HostFaults, CharloadClosesLikeItWrites) {
  struct { const char* fault; int exitCode; } cases[] = {
      {"close 1 5", 160},    // EIO
      {"close 1 28", 159},   // ENOSPC
      {"close 1 32", 160},   // EPIPE
      {"close 1 16", 152},   // EBUSY
      {"close 1 22", 162},   // anything else
      {"close 1 4", 0},      // EINTR: closed all the same, not repeated
      {"write 7 4", 0},      // transient
      {"write 7 0", 0},
      {"write 7 5", 160},
      {"open 1 13", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    std::ofstream(HOST_FAULT_PRINTER, std::ios::trunc).close();
    Outcome o = RunFaulty(tree, {CHARLOAD_FAULTY}, c.fault, nullptr);
    EXPECT_EQ(o.exitCode, c.exitCode);
    if (c.exitCode == 0) {
      EXPECT_EQ(o.out, "");
    } else {
      char line[64];
      std::snprintf(line, sizeof line, "Runtime error %03d at ", c.exitCode);
      EXPECT_EQ(o.out.rfind(line, 0), 0u) << o.out;
      EXPECT_EQ(o.out.find("\r\n"), o.out.size() - 2);
    }
  }
}

}  // namespace
