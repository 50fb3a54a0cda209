// plseek end to end in trees and outputs that work against it: a directory swapped for a
// link while the walk runs, report outputs that cannot be written, Ctrl-C at the report's
// end, files whose listed size is wrong, and directories that can be entered but not listed.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

// The error line of a report that cannot be written to `target`, for that reason.
std::string LostLine(const std::string& target, const std::string& reason) {
  return "plseek: cannot write the report to " + target + ": " + reason + "\n";
}

// Runs plseek in `cwd` with these arguments; `prepare` runs in the child just before the
// program starts (its standard output and error already go to the capture), and `argv0`
// names what is started in its place (a tool that then starts plseek, given first).
RunResult RunPlseek(const std::string& cwd, const std::vector<std::string>& args,
              const std::function<void()>& prepare = {},
              const std::vector<std::string>& before = {}) {
  std::vector<std::string> all = before;
  all.push_back(PLSEEK_PROGRAM);
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  Capture capture;
  pid_t pid = fork();
  if (pid == 0) {
    EnterChild(cwd, capture);
    if (prepare) prepare();  // nothing is allocated after it: it may limit the memory
    execvp(argv[0], argv.data());
    _exit(127);
  }
  return WaitForChild(pid, capture);
}

// A tree whose report in the compiler layout is larger than a pipe holds: 3000 hits.
void BuildManyHits(TempTree& tree) {
  tree.Dir("many");
  for (int i = 0; i < 3000; ++i) tree.File("many/f" + std::to_string(i) + ".txt", "a foo\r\n");
  tree.File("a.txt", "foo\r\n");
  tree.Dir("sub");
}

const std::vector<std::string> kManyHits = {"*.txt", "/S", "/D", "/Efoo"};

// The arguments of kManyHits with a /F option before the search text.
std::vector<std::string> ToReport(const std::string& name) {
  return {"*.txt", "/S", "/D", "/F" + name, "/Efoo"};
}

// Every output target that can fail: the run ends at once with exit code 2 and one line on
// standard error naming the target as given and the host's reason, and what reached the
// report before is a prefix of the whole report; a reader that leaves ends the run quietly
// with exit code 0.
TEST(Hostile, ReportOutputsThatFail) {
  TempTree tree;
  BuildManyHits(tree);
  RunResult whole = RunPlseek(tree.root, kManyHits);
  ASSERT_EQ(whole.exitCode, 0);
  ASSERT_GT(whole.out.size(), 70000u);
  ASSERT_EQ(mkfifo(tree.Path("ff").c_str(), 0600), 0);
  auto toFull = [] {
    int fd = open("/dev/full", O_WRONLY);
    if (fd < 0 || dup2(fd, 1) < 0) _exit(125);
  };
  auto fileLimit = [] {
    struct rlimit limit = {1000, 1000};
    setrlimit(RLIMIT_FSIZE, &limit);
    signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
  };
  struct {
    const char* what;
    std::vector<std::string> args;
    std::function<void()> prepare;
    std::string err;
    const char* reportFile;  // where the report's bytes are read back, "" for none
    size_t kept;             // bytes of the whole report that reached it
  } cases[] = {
      {"FIFO without a reader", ToReport("ff"), {}, LostLine("ff", "No such device or address"),
       "", 0},
      {"/dev/full as standard output", kManyHits, toFull,
       LostLine("standard output", "No space left on device"), "", 0},
      {"/dev/full as /F", ToReport("\\dev\\full"), {},
       LostLine("\\dev\\full", "No space left on device"), "", 0},
      {"a directory", ToReport("sub"), {}, LostLine("sub", "Is a directory"), "", 0},
      {"a path under a file", ToReport("a.txt\\r.txt"), {},
       LostLine("a.txt\\r.txt", "Not a directory"), "", 0},
      {"a missing printer", ToReport("prn"),
       [&] { setenv("DOS_LPT1", tree.Path("no/printer").c_str(), 1); },
       LostLine("prn", "No such file or directory"), "", 0},
      {"a disk that fills", ToReport("out.txt"), fileLimit, LostLine("out.txt", "File too large"),
       "OUT.TXT", 1000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto started = std::chrono::steady_clock::now();
    RunResult run = RunPlseek(tree.root, c.args, c.prepare);
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.err, c.err);
    EXPECT_TRUE(run.out.empty()) << run.out.size() << " bytes on standard output";
    if (c.reportFile[0] != 0) {
      EXPECT_TRUE(ReadFile(tree.Path(c.reportFile)) == whole.out.substr(0, c.kept));
    }
  }
}

// A FIFO as /F with a reader: the report waits for it as on a pipe and all of it arrives;
// a reader that leaves early is a closed pipe, which ends the run quietly. The same for a
// pipe as standard output that its reader closes after the first line.
TEST(Hostile, ReadersThatTakeAllOrLeave) {
  TempTree tree;
  BuildManyHits(tree);
  RunResult whole = RunPlseek(tree.root, kManyHits);
  ASSERT_EQ(whole.exitCode, 0);
  ASSERT_EQ(mkfifo(tree.Path("ff").c_str(), 0600), 0);
  for (size_t takes : {size_t(0), size_t(100)}) {  // 0: all of it
    SCOPED_TRACE(takes);
    std::string got;
    std::thread reader([&] {
      // A reader waiting in its open is a reader for the open of the writer.
      int fd = open(tree.Path("ff").c_str(), O_RDONLY);
      if (fd < 0) return;
      char buffer[4096];
      ssize_t n;
      while ((takes == 0 || got.size() < takes) && (n = read(fd, buffer, sizeof buffer)) != 0) {
        if (n > 0) got.append(buffer, size_t(n));
      }
      close(fd);
    });
    // The reader waits first: plseek opens the FIFO without waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    RunResult run = RunPlseek(tree.root, ToReport("ff"));
    reader.join();
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.err, "");
    if (takes == 0) {
      EXPECT_TRUE(got == whole.out) << got.size() << " of " << whole.out.size() << " bytes";
    } else {
      EXPECT_GE(got.size(), takes);
      EXPECT_EQ(whole.out.compare(0, got.size(), got), 0) << "not a prefix";
    }
  }
  // Standard output to a pipe whose reader takes one line.
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  Capture capture;
  pid_t pid = fork();
  if (pid == 0) {
    EnterChild(tree.root, capture);
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    execl(PLSEEK_PROGRAM, PLSEEK_PROGRAM, "*.txt", "/S", "/D", "/Efoo", nullptr);
    _exit(127);
  }
  close(pipeFds[1]);
  char first[64];
  ASSERT_GT(read(pipeFds[0], first, sizeof first), 0);
  close(pipeFds[0]);
  RunResult run = WaitForChild(pid, capture);
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.err, "");
}

// What starts plseek as the unprivileged user nobody.
const std::vector<std::string> kAsNobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups"};

// True when plseek can be run as nobody here.
bool CanRunAsNobody() {
  RunResult probe = RunPlseek("/", {"--version"}, {}, kAsNobody);
  return probe.exitCode == 0 && probe.out == kBanner;
}

// A directory that nobody may write to, as /F for nobody: the run ends with its one line.
TEST(Hostile, ReportInADirectoryThatCannotBeWritten) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "the user nobody cannot be had";
  TempTree tree;
  ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
  tree.File("a.txt", "foo\r\n");
  RunResult run = RunPlseek(tree.root, ToReport("out.txt"), {}, kAsNobody);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, LostLine("out.txt", "Permission denied"));
  EXPECT_EQ(run.out, "");
}

// Directories that can be entered but not listed (mode 711), as nobody: a path component
// there names the entry of that name, and a file name without wildcards is found by its
// name; a search with wildcards there still gives "Error opening".
TEST(Hostile, DirectoriesThatCanBeEnteredButNotListed) {
  if (!CanRunAsNobody()) GTEST_SKIP() << "the user nobody cannot be had";
  TempTree tree;
  tree.Dir("nor");
  tree.Dir("nor/sub");
  tree.File("nor/a.txt", "token\r\n");
  tree.File("nor/sub/b.txt", "token\r\n");
  ASSERT_EQ(chmod(tree.root.c_str(), 0755), 0);
  ASSERT_EQ(chmod(tree.Path("nor").c_str(), 0711), 0);
  const std::string head = kBanner + "TOKEN\r\n";
  struct {
    const char* cwd;
    std::vector<std::string> args;
    std::string out;
  } cases[] = {
      {"nor", {"sub\\*.txt", "/D", "/Etoken"}, head + "SUB\\B.TXT(1,1): MATCH FOUND\r\n"},
      {"nor", {"SUB\\*.TXT", "/D", "/Etoken"}, head + "SUB\\B.TXT(1,1): MATCH FOUND\r\n"},
      {"nor", {"a.txt", "/D", "/Etoken"}, head + "A.TXT(1,1): MATCH FOUND\r\n"},
      {"nor", {"A.TXT", "/D", "/Etoken"}, head + "A.TXT(1,1): MATCH FOUND\r\n"},
      {"nor", {"none.txt", "/D", "/Etoken"}, head},
      {"nor", {"*.txt", "/D", "/Etoken"}, head + "Error opening .\\\r\n"},
      {"", {"nor\\sub\\*.txt", "/D", "/Etoken"}, head + "NOR\\SUB\\B.TXT(1,1): MATCH FOUND\r\n"},
      {"", {"nor\\a.txt", "/D", "/Etoken"}, head + "NOR\\A.TXT(1,1): MATCH FOUND\r\n"},
      {"", {"a.txt", "/S", "/D", "/Etoken"},
       head + "Error opening NOR\\\r\nNOR\\A.TXT(1,1): MATCH FOUND\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + ": " + c.args[0]);
    RunResult run = RunPlseek(tree.Path(c.cwd), c.args, {}, kAsNobody);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, "");
  }
}

// plhost writes through the same report stream: a full standard output ends it with the
// line, under its own name.
TEST(Hostile, PlhostToAFullOutput) {
  TempTree tree;
  tree.File("a.txt", "foo\r\n");
  Capture capture;
  pid_t pid = fork();
  if (pid == 0) {
    EnterChild(tree.root, capture);
    int in = open(tree.Path("hits").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
    const char hits[] = "Pelorin Text Search Utility 0.2\r\nFOO\r\nA.TXT(1,1): MATCH FOUND\r\n";
    if (in < 0 || write(in, hits, sizeof hits - 1) < 0 || lseek(in, 0, SEEK_SET) != 0) _exit(124);
    int full = open("/dev/full", O_WRONLY);
    if (full < 0 || dup2(in, 0) < 0 || dup2(full, 1) < 0) _exit(125);
    execl(PLHOST_PROGRAM, PLHOST_PROGRAM, nullptr);
    _exit(127);
  }
  RunResult run = WaitForChild(pid, capture);
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.err, "plhost: cannot write the report to standard output: No space left on device\n");
}

// Two presses of Ctrl-C within a moment while the report goes to a disk file: the exit still
// writes it out, and it ends on a whole line after at least the banner.
TEST(Hostile, TwoQuickInterruptsKeepADiskReport) {
  if (access("/usr", R_OK) != 0) GTEST_SKIP() << "no /usr to walk";
  TempTree tree;
  for (int round = 0; round < 5; ++round) {
    SCOPED_TRACE(round);
    Capture capture;
    pid_t pid = fork();
    if (pid == 0) {
      EnterChild(tree.root, capture);
      execl(PLSEEK_PROGRAM, PLSEEK_PROGRAM, "\\usr\\*.*", "/S", "/D", "/Fsig.txt", "/Ezzqqxx",
            nullptr);
      _exit(127);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the walk is under way
    kill(pid, SIGINT);
    kill(pid, SIGINT);
    RunResult run = WaitForChild(pid, capture);
    EXPECT_EQ(run.exitCode, 255);
    std::string report = ReadFile(tree.Path("SIG.TXT"));
    EXPECT_EQ(report.rfind(kBanner + "ZZQQXX\r\n", 0), 0u) << report.substr(0, 200);
    EXPECT_EQ(report.substr(report.size() - 2), "\r\n");
  }
}

// Files whose listed size is 0 but that hold text (procfs) are read to their end, and one
// whose read fails says so.
TEST(Hostile, FilesListedWithSizeZero) {
  if (access("/proc/self/status", R_OK) != 0) GTEST_SKIP() << "no /proc";
  TempTree tree;
  struct {
    const char* file;
    const char* text;
    const char* line;
  } cases[] = {
      {"\\proc\\self\\status", "/Ename:", "\\PROC\\SELF\\STATUS(1,1): MATCH FOUND"},
      {"\\proc\\cpuinfo", "/Eprocessor", "\\PROC\\CPUINFO(1,1): MATCH FOUND"},
      {"\\proc\\self\\mem", "/Eanything", "File IO error reading \\PROC\\SELF\\MEM"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    RunResult run = RunPlseek(tree.root, {c.file, "/D", c.text});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_NE(run.out.find(std::string("\r\n") + c.line + "\r\n"), std::string::npos) << run.out;
  }
}

// A file past 4 GiB (sparse, so that it takes no room) is read to its end.
TEST(Hostile, FilePastFourGigabytesIsReadToItsEnd) {
  TempTree tree;
  const off_t kZeros = 5ll << 30;
  tree.SparseFile("big.bin", kZeros);
  int fd = open(tree.Path("big.bin").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "\r\nneedle\r\n", 10), 10);
  close(fd);
  RunResult run = RunPlseek(tree.root, {"big.bin", "/Eneedle"});
  EXPECT_EQ(run.exitCode, 0);
  // The hit on the last line, and the size column at its cap.
  EXPECT_NE(run.out.find("\r\n         BIG.BIN      4294967295  "), std::string::npos) << run.out;
  EXPECT_NE(run.out.find("  Line 2621442\r\n"), std::string::npos) << run.out;
  EXPECT_EQ(run.out.find("File IO error"), std::string::npos) << run.out;
}

// With too little memory for the table of its arguments, plseek says so in one line and
// exits with 1, never with the usage text. The address space is limited in steps around what
// the program needs to start, with enough arguments that some step leaves it no room for
// their table.
// GCC names its sanitizers with macros, clang with __has_feature.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif
TEST(Hostile, NoMemoryForTheArguments) {
#if defined(SANITIZED_BUILD)
  GTEST_SKIP() << "the sanitizers' shadow memory needs more address space than any step";
#else
  TempTree tree;
  std::vector<std::string> args(20000, "a");
  args.push_back("/Efoo");
  bool said = false;
  bool ran = false;
  for (rlim_t kb = 3000; kb <= 12000 && !ran; kb += 50) {
    RunResult run = RunPlseek(tree.root, args, [kb] {
      struct rlimit limit = {kb * 1024, kb * 1024};
      setrlimit(RLIMIT_AS, &limit);
    });
    if (run.exitCode == 127 || run.exitCode == -1) continue;  // it could not start
    SCOPED_TRACE(kb);
    EXPECT_EQ(run.out.find("usage:"), std::string::npos) << run.out;
    if (run.out == "Not enough memory.\r\n") {
      EXPECT_EQ(run.exitCode, 1);
      said = true;
    } else {
      ran = run.out.rfind(kBanner + "FOO\r\n", 0) == 0;  // the table fitted
    }
  }
  EXPECT_TRUE(said) << "no step left the program without room for its arguments";
#endif
}

// Another process swaps `sub` for a link to a directory outside the tree, and back, as fast
// as it can, while plseek walks the tree again and again: no report line may come from the
// outside directory, whose file has the same name as one inside but holds the search text.
TEST(Hostile, DirectorySwappedForALinkIsNeverEntered) {
  TempTree tree;
  TempTree outside;
  tree.Dir("a");
  tree.Dir("a/sub");
  for (int i = 0; i < 200; ++i) tree.File("a/sub/f" + std::to_string(i) + ".txt", "plain\r\n");
  tree.File("a/sub/secret.txt", "plain\r\n");
  outside.File("secret.txt", "zqoutside\r\n");
  outside.Dir("deeper");
  outside.File("deeper/secret.txt", "zqoutside\r\n");
  std::string sub = tree.Path("a/sub");
  std::string real = tree.Path("a/sub.real");
  pid_t swapper = fork();
  if (swapper == 0) {
    for (;;) {
      if (rename(sub.c_str(), real.c_str()) != 0) continue;
      if (symlink(outside.root.c_str(), sub.c_str()) == 0) unlink(sub.c_str());
      rename(real.c_str(), sub.c_str());
    }
  }
  ASSERT_GT(swapper, 0);
  int runs = 0;
  int errors = 0;
  for (; runs < 200; ++runs) {
    RunResult run = RunProgramAlone(PLSEEK_PROGRAM, tree.root, {"*.*", "/S", "/D", "/Ezqoutside"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out.find("MATCH FOUND"), std::string::npos) << run.out;
    errors += run.out.find("Error opening") != std::string::npos;
    if (::testing::Test::HasFailure()) break;
  }
  kill(swapper, SIGKILL);
  waitpid(swapper, nullptr, 0);
  if (access(sub.c_str(), F_OK) != 0) rename(real.c_str(), sub.c_str());
  std::printf("%d runs, %d with an error line\n", runs, errors);
}

}  // namespace
