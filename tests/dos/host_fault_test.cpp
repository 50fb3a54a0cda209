// The fault loop: every host call of a kind, one at a time, fails or does half its work in a
// plseek /S run over a small tree and in a charload run, and the outcome is held against the
// clean run.
#include <linux/lp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <fstream>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/charload/stream.h"
#include "tests/dos/fixture.h"
#include "tests/dos/posix_tree.h"

namespace {

// Seconds a run may take before it counts as hung: the alarm then ends it.
constexpr unsigned kRunSeconds = 20;

// The soft RLIMIT_NOFILE of a run whose descriptors the seam moves to 1024 and above.
constexpr rlim_t kHighFdRoom = 4096;

// How a run is set up besides its arguments and its fault.
struct RunSetup {
  bool port = false;            // the printer shows as a parallel port (HOST_FAULT_PORT)
  int closedFd = -1;            // a standard descriptor closed at the start, -1 for none
  long fileSizeLimit = -1;      // RLIMIT_FSIZE of the run in bytes, -1 for none
  bool cold = false;            // the tree shows as not in memory (HOST_COLD)
  bool marked = false;          // reads that ask not to wait stop short once (HOST_MARKED)
  bool slowClose = false;       // the workers' closes land late (HOST_SLOW_CLOSE)
  const char* ioThreads = "0";  // DOS_IO_THREADS: the host-call loops run without workers
  std::string brokenEntry = "";  // HOST_FAULT_PATH, "" for none
  std::string breakAt = {};     // HOST_BREAK_AT: Ctrl-C at the nth call of a kind
  int highFd = 0;               // HOST_HIGH_FD: held descriptors from which new ones go high
  std::string swap = {};        // HOST_SWAP: an entry replaced by a link before its open
  std::string zeroSize = {};    // HOST_ZERO_SIZE: an entry whose size stats show as 0
};

struct Outcome {
  int exitCode;         // -1 when a signal ended it (a crash, or the alarm of a hang)
  std::string out;      // standard output
  std::string err;      // standard error
  std::string report;   // the /F file, when there is one
  std::string printer;  // what reached the printer path
  unsigned long calls;  // host calls of the fault's kind
  int portFlags;        // the shown port's driver flags at the exit
  int fdsLeft;          // descriptors open at the exit besides the standard three
  int threadsLeft;      // I/O workers running at the exit
  int movedHigh;        // descriptors that HOST_HIGH_FD moved to 1024 or above
};

// Runs `args` in the tree with HOST_FAULT set to `fault` ("" for none). LPT1 is the tree's
// file ".printer", emptied before the run.
Outcome RunFaulty(const TempTree& tree, std::vector<std::string> args, const std::string& fault,
                  const RunSetup& setup = {}) {
  std::string outPath = tree.Path(".out");
  std::string errPath = tree.Path(".err");
  std::string countPath = tree.Path(".count");
  std::string printerPath = tree.Path(".printer");
  unlink(tree.Path("REPORT.TXT").c_str());
  unlink(countPath.c_str());
  std::ofstream(printerPath, std::ios::trunc).close();
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(tree.Root().c_str()) != 0) _exit(126);
    int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (setup.closedFd >= 0) close(setup.closedFd);
    setenv("HOST_FAULT", fault.c_str(), 1);
    setenv("HOST_FAULT_COUNT", countPath.c_str(), 1);
    setenv("DOS_LPT1", printerPath.c_str(), 1);
    if (setup.port) setenv("HOST_FAULT_PORT", printerPath.c_str(), 1);
    if (setup.cold) setenv("HOST_COLD", "1", 1);
    if (setup.marked) setenv("HOST_MARKED", "1", 1);
    if (setup.slowClose) setenv("HOST_SLOW_CLOSE", "1", 1);
    setenv("DOS_IO_THREADS", setup.ioThreads, 1);
    if (!setup.brokenEntry.empty()) setenv("HOST_FAULT_PATH", setup.brokenEntry.c_str(), 1);
    if (!setup.swap.empty()) setenv("HOST_SWAP", setup.swap.c_str(), 1);
    if (!setup.zeroSize.empty()) setenv("HOST_ZERO_SIZE", setup.zeroSize.c_str(), 1);
    if (!setup.breakAt.empty()) setenv("HOST_BREAK_AT", setup.breakAt.c_str(), 1);
    if (setup.highFd > 0) {
      // Room above 1024 for the descriptors that the seam moves there.
      struct rlimit files = {};
      getrlimit(RLIMIT_NOFILE, &files);
      files.rlim_cur = files.rlim_max < kHighFdRoom ? files.rlim_max : kHighFdRoom;
      setrlimit(RLIMIT_NOFILE, &files);
      setenv("HOST_HIGH_FD", std::to_string(setup.highFd).c_str(), 1);
    }
    if (setup.fileSizeLimit >= 0) {
      struct rlimit limit = {rlim_t(setup.fileSizeLimit), rlim_t(setup.fileSizeLimit)};
      setrlimit(RLIMIT_FSIZE, &limit);
      signal(SIGXFSZ, SIG_IGN);  // a write past the limit fails with EFBIG instead
    }
    alarm(kRunSeconds);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  Outcome o = {WIFEXITED(status) ? WEXITSTATUS(status) : -1,
               tree.Read(".out"),
               tree.Read(".err"),
               tree.Exists("REPORT.TXT") ? tree.Read("REPORT.TXT") : "",
               tree.Read(".printer"),
               0,
               -1,
               -1,
               -1,
               0};
  std::istringstream(tree.Read(".count")) >> o.calls >> o.portFlags >> o.fdsLeft >>
      o.threadsLeft >> o.movedHigh;
  return o;
}

std::string Fault(const char* kind, unsigned long n, int error) {
  return std::string(kind) + " " + std::to_string(n) + " " + std::to_string(error);
}

// The lines of a report, in order, without their CR LF.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = text.find("\r\n"); at != std::string::npos; at = text.find("\r\n", start)) {
    lines.push_back(text.substr(start, at - start));
    start = at + 2;
  }
  return lines;
}

// The path an "Error opening " or "File IO error reading " line names, "" for another line.
std::string ErrorPath(const std::string& line) {
  for (const char* message : {"Error opening ", "File IO error reading "}) {
    std::string m = message;
    if (line.rfind(m, 0) == 0) return line.substr(m.size());
  }
  return "";
}

// The report's target as the error line of a report that cannot be written names it.
std::string ReportTarget(const std::vector<std::string>& command) {
  for (const std::string& a : command) {
    if (a.rfind("/F", 0) == 0) return a.substr(2);
  }
  return "standard output";
}

// The error line of a report that cannot be written, for the host error `error`.
std::string ReportLostLine(const std::vector<std::string>& command, int error) {
  return "plseek_faulty: cannot write the report to " + ReportTarget(command) + ": " +
         std::strerror(error) + "\n";
}

// The bytes of a file as the charload stream helpers take them.
std::vector<uint8_t> Bytes(const std::string& text) { return {text.begin(), text.end()}; }

// A tree of text files with "foo" in all but one, walked by plseek /S in each layout. `paths`
// holds every file and directory of the tree as the walk names them ("SUB\C.TXT", "SUB\"; the
// starting directory is ".\"): an error line may name only these.
class HostFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    Dir("sub");
    Dir("sub/deep");
    paths.insert("REPORT.TXT");  // the /F file, made before the walk meets it
    File("a.txt", "no\r\nfoo here\r\n");
    File("b.txt", "nothing\r\n");
    File("sub/c.txt", std::string(40000, 'x') + "\r\nfoo\r\n");
    File("sub/deep/d.txt", "FOO\r\n");
  }

  // Adds a directory or a file of 8.3 lower-case names and notes its path.
  void Dir(const std::string& relative) {
    tree.Dir(relative);
    paths.insert(DosPath(relative) + "\\");
  }
  void File(const std::string& relative, const std::string& content) {
    tree.File(relative, content);
    paths.insert(DosPath(relative));
  }
  static std::string DosPath(std::string relative) {
    for (char& c : relative) c = c == '/' ? '\\' : char(toupper(uint8_t(c)));
    return relative;
  }

  // Every line of the faulty report (and of standard output) is a line of the clean one or
  // an error line that names a path of the tree. With `lossExplained`, a hit of the clean
  // compiler layout that is missing has an error line for its file or for one of its
  // directories: nothing is left out without a word.
  void ExpectKnownLines(const Outcome& clean, const Outcome& o, bool lossExplained) const {
    std::vector<std::string> cleanLines = Lines(clean.out + clean.report);
    std::vector<std::string> lines = Lines(o.out + o.report);
    std::set<std::string> known(cleanLines.begin(), cleanLines.end());
    std::set<std::string> got(lines.begin(), lines.end());
    std::vector<std::string> errorPaths;
    for (const std::string& line : lines) {
      std::string path = ErrorPath(line);
      if (!path.empty()) {
        EXPECT_EQ(paths.count(path), 1u) << "names no path of the tree: " << line;
        errorPaths.push_back(path);
      } else {
        EXPECT_EQ(known.count(line), 1u) << "not a line of the clean report: " << line;
      }
    }
    if (!lossExplained) return;
    for (const std::string& line : cleanLines) {
      if (got.count(line) > 0 || line.find("): MATCH FOUND") == std::string::npos) continue;
      std::string file = line.substr(0, line.rfind('('));
      bool explained = false;
      for (const std::string& p : errorPaths) {
        explained |= p == file || p == ".\\" || (p.back() == '\\' && file.rfind(p, 0) == 0);
      }
      EXPECT_TRUE(explained) << "left out without an error line: " << line;
    }
  }

  // Hard faults of every kind at every call: the run ends with the clean exit code, and every
  // line is a clean line or an error line naming a file or directory of the tree; what a fault
  // costs is said (a failed directory listing gives "Error opening" and the directory). A
  // write fault leaves a prefix of the clean report.
  void ExpectHardFaultsSaid(const std::vector<std::vector<std::string>>& commands,
                            const RunSetup& setup = {}) const;

  TempTree tree;
  std::set<std::string> paths = {".\\"};
};

const std::vector<std::string> kNormal = {PLSEEK_FAULTY, "*.txt", "/S", "/Efoo"};
const std::vector<std::string> kCompiler = {PLSEEK_FAULTY, "*.txt", "/S", "/D", "/Efoo"};
const std::vector<std::string> kReportFile = {PLSEEK_FAULTY, "*.txt", "/S", "/Freport.txt",
                                              "/Efoo"};
const std::vector<std::vector<std::string>> kCommands = {kNormal, kCompiler, kReportFile};

// The option that tells the layouts apart, for failure messages.
const std::string& Layout(const std::vector<std::string>& command) {
  return command[command.size() - 2];
}

bool IsCompiler(const std::vector<std::string>& command) { return Layout(command) == "/D"; }

// Loops over every call of the given kinds with EINTR and, for transfers, half the work.
void ExpectTransientFaultsChangeNothing(const TempTree& tree,
                                        std::initializer_list<const char*> kinds,
                                        const RunSetup& setup = {}) {
  for (const auto& command : kCommands) {
    for (const char* kind : kinds) {
      Outcome clean = RunFaulty(tree, command, Fault(kind, 0, 0), setup);
      ASSERT_EQ(clean.exitCode, 0);
      ASSERT_GT(clean.calls, 0u) << kind;
      bool transfer = std::string(kind) == "read" || std::string(kind) == "write";
      for (unsigned long n = 1; n <= clean.calls; ++n) {
        for (int e : {EINTR, 0}) {
          if (e == 0 && !transfer) continue;
          SCOPED_TRACE(Fault(kind, n, e) + " in " + Layout(command));
          Outcome o = RunFaulty(tree, command, Fault(kind, n, e), setup);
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

// Interrupted opens of files, of the report file and of directory listings are repeated, and
// so are interrupted reads of a directory's records.
TEST_F(HostFaults, InterruptedOpensAndDirectoryReadsChangeNothing) {
  ExpectTransientFaultsChangeNothing(tree, {"open", "readdir"});
}

void HostFaults::ExpectHardFaultsSaid(const std::vector<std::vector<std::string>>& commands,
                                      const RunSetup& setup) const {
  struct {
    const char* kind;
    int error;
    bool lossExplained;  // false where a fault may rightly cost a line without a word
  } faults[] = {
      {"open", EIO, true},      {"open", EACCES, true},   {"read", EIO, true},
      {"write", ENOSPC, false},  // the report itself is cut
      {"write", EIO, false},    {"stat", EIO, true},      {"stat", EACCES, true},
      {"stat", EINTR, true},
      {"stat", ENOENT, false},  // an entry gone since its directory was read is no loss
      {"readdir", EIO, true},   {"readdir", EACCES, true},
  };
  for (const auto& command : commands) {
    for (const auto& f : faults) {
      Outcome clean = RunFaulty(tree, command, Fault(f.kind, 0, 0), setup);
      ASSERT_EQ(clean.exitCode, 0);
      for (unsigned long n = 1; n <= clean.calls; ++n) {
        SCOPED_TRACE(Fault(f.kind, n, f.error) + " in " + Layout(command));
        Outcome o = RunFaulty(tree, command, Fault(f.kind, n, f.error), setup);
        // A fault of the report's own create or writes ends the run with its one line.
        if (o.exitCode == 2 || std::string(f.kind) == "write") {
          EXPECT_EQ(o.exitCode, 2);
          EXPECT_EQ(o.err, ReportLostLine(command, f.error));
        } else {
          EXPECT_EQ(o.exitCode, clean.exitCode);
        }
        ExpectKnownLines(clean, o, f.lossExplained && IsCompiler(command) && o.exitCode != 2);
        if (std::string(f.kind) == "write") {
          const std::string& got = o.report.empty() ? o.out : o.report;
          const std::string& want = o.report.empty() ? clean.out : clean.report;
          EXPECT_EQ(want.compare(0, got.size(), got), 0);
        }
      }
    }
  }}

TEST_F(HostFaults, HardFaultsGiveErrorLinesAndTheCleanExitCode) { ExpectHardFaultsSaid(kCommands); }

// The same in a tree left unchanged for an hour, where the walk's second pass over each
// directory uses the listing of the first: that path costs fewer stats, and its faults are
// held to the same rule.
TEST_F(HostFaults, HardFaultsInATreeLeftUnchanged) {
  unsigned long freshStats = RunFaulty(tree, kCompiler, Fault("stat", 0, 0)).calls;
  for (const char* dir : {".", "sub", "sub/deep"}) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(dir).c_str(), times, 0), 0) << dir;
  }
  unsigned long agedStats = RunFaulty(tree, kCompiler, Fault("stat", 0, 0)).calls;
  EXPECT_LT(agedStats, freshStats);  // the second passes stat nothing again
  ExpectHardFaultsSaid({kCompiler});
}

// On a tree that has to come from the disk the layer opens the next files of a listing ahead
// and hands them to the opens that come for them: the reports are those of a tree in memory,
// and faults at every call are held to the same rules. A first read that a page marked for
// the kernel's own reading ahead stops short is no sign of the disk.
TEST_F(HostFaults, ReadingAheadChangesNothing) {
  std::string big;
  while (big.size() < 20000) big += "a line of text to fill the file\r\n";
  File("sub/big.txt", big + "foo at the end\r\n");
  RunSetup cold;
  cold.cold = true;
  RunSetup marked;
  marked.marked = true;
  for (const auto& command : kCommands) {
    SCOPED_TRACE(Layout(command));
    Outcome warm = RunFaulty(tree, command, Fault("advise", 0, 0));
    Outcome o = RunFaulty(tree, command, Fault("advise", 0, 0), cold);
    Outcome stopped = RunFaulty(tree, command, Fault("advise", 0, 0), marked);
    EXPECT_EQ(warm.calls, 0u);  // in memory: nothing read ahead
    EXPECT_EQ(stopped.calls, 0u);
    EXPECT_EQ(stopped.out, warm.out);
    EXPECT_EQ(stopped.report, warm.report);
    EXPECT_GT(o.calls, 0u);
    EXPECT_EQ(o.exitCode, warm.exitCode);
    EXPECT_EQ(o.out, warm.out);
    EXPECT_EQ(o.report, warm.report);
  }
  ExpectTransientFaultsChangeNothing(tree, {"open", "read"}, cold);
  ExpectHardFaultsSaid({kCompiler}, cold);
}

// A directory whose records take several reads (long names fill the buffer): a fault at any
// of them, the ones after the first batch included, either changes nothing (EINTR) or gives
// the directory's error line; no hit goes missing without one.
TEST_F(HostFaults, DirectoryReadFaultsMidListingAreReported) {
  Dir("wide");
  File("wide/first.txt", "foo\r\n");
  for (int i = 0; i < 400; ++i) tree.File("wide/" + std::string(200, 'n') + std::to_string(i));
  File("wide/last.txt", "foo\r\n");
  for (const auto& command : kCommands) {
    Outcome clean = RunFaulty(tree, command, Fault("readdir", 0, 0));
    ASSERT_EQ(clean.exitCode, 0);
    ASSERT_NE((clean.out + clean.report).find("LAST.TXT"), std::string::npos);
    for (unsigned long n = 1; n <= clean.calls; ++n) {
      for (int e : {EINTR, EIO}) {
        SCOPED_TRACE(Fault("readdir", n, e) + " in " + Layout(command));
        Outcome o = RunFaulty(tree, command, Fault("readdir", n, e));
        // The report file's create reads the directory it goes in.
        if (o.exitCode == 2) {
          EXPECT_EQ(o.err, ReportLostLine(command, e));
        } else {
          EXPECT_EQ(o.exitCode, clean.exitCode);
        }
        if (e == EINTR) {
          EXPECT_EQ(o.out, clean.out);
          EXPECT_EQ(o.report, clean.report);
        } else {
          ExpectKnownLines(clean, o, IsCompiler(command));
        }
      }
    }
  }
}

// An entry replaced by a link to a directory outside the tree between its listing and its
// open: a subdirectory is not entered and a file is not read through the link; the walk says
// so with "Error opening" and goes on, and nothing of the outside directory is reported.
TEST_F(HostFaults, EntryReplacedByALinkAfterItsListingIsNotFollowed) {
  TempTree outside;
  outside.File("secret.txt", "foo outside\r\n");
  outside.File("c.txt", "foo\r\nfoo outside\r\n");
  struct {
    std::string swap;
    const char* errorLine;
  } cases[] = {
      {"sub " + outside.Root(), "Error opening SUB\\"},
      {"c.txt " + outside.Path("c.txt"), "Error opening SUB\\C.TXT"},
      {"deep " + outside.Root(), "Error opening SUB\\DEEP\\"},
  };
  Outcome clean = RunFaulty(tree, kCompiler, "");
  ASSERT_EQ(clean.exitCode, 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.swap);
    Outcome o = RunFaulty(tree, kCompiler, "", {.swap = c.swap});
    EXPECT_EQ(o.exitCode, 0);
    std::vector<std::string> lines = Lines(o.out);
    EXPECT_NE(std::find(lines.begin(), lines.end(), c.errorLine), lines.end()) << o.out;
    EXPECT_EQ(o.out.find("SECRET"), std::string::npos) << o.out;
    EXPECT_EQ(o.out.find("C.TXT(1,1)"), std::string::npos) << o.out;  // outside's c.txt
    ExpectKnownLines(clean, o, true);
    // The tree is put back for the next case.
    for (const char* entry : {"sub", "sub/c.txt", "sub/deep"}) {
      std::string real = tree.Path(std::string(entry) + ".real");
      if (access(real.c_str(), F_OK) != 0) continue;
      ASSERT_EQ(unlink(tree.Path(entry).c_str()), 0);
      ASSERT_EQ(rename(real.c_str(), tree.Path(entry).c_str()), 0);
    }
  }
}

// A file of 40 KB whose size the host shows as 0, as procfs does for files that hold text: it
// is read to its end, in every layout and also when the tree has to come from the disk, and
// its read faults are reported; the size column shows 0.
TEST_F(HostFaults, FileListedWithSizeZeroIsReadToItsEnd) {
  for (bool cold : {false, true}) {
    RunSetup zero;
    zero.zeroSize = "c.txt";
    zero.cold = cold;
    for (const auto& command : kCommands) {
      SCOPED_TRACE(Layout(command) + (cold ? " cold" : ""));
      Outcome clean = RunFaulty(tree, command, Fault("read", 0, 0));
      Outcome o = RunFaulty(tree, command, Fault("read", 0, 0), zero);
      EXPECT_EQ(o.exitCode, 0);
      if (IsCompiler(command)) {
        EXPECT_EQ(o.out, clean.out);
        EXPECT_NE(o.out.find("SUB\\C.TXT(21,1): MATCH FOUND"), std::string::npos) << o.out;
      } else {
        std::string report = command == kNormal ? o.out : o.report;
        EXPECT_NE(report.find("C.TXT                 0  "), std::string::npos) << report;
        EXPECT_NE(report.find("  Line 21\r\n"), std::string::npos) << report;
      }
    }
  }
  RunSetup zero;
  zero.zeroSize = "c.txt";
  Outcome clean = RunFaulty(tree, kCompiler, Fault("read", 0, 0), zero);
  for (unsigned long n = 1; n <= clean.calls; ++n) {
    SCOPED_TRACE(Fault("read", n, EIO));
    Outcome o = RunFaulty(tree, kCompiler, Fault("read", n, EIO), zero);
    EXPECT_EQ(o.exitCode, 0);
    ExpectKnownLines(clean, o, true);
  }
}

// A report of several buffers, on standard output and in a /F file: a write that fails
// (a full disk, a fault) ends the run there with exit code 2 and one line on standard error
// that names the target and the reason. What reached the report is a prefix of the clean
// report in whole lines, and no write is tried after the failed one but the error line's. A
// reader that has gone (EPIPE) ends the run as quietly, with exit code 0.
TEST_F(HostFaults, FailedReportWriteEndsTheReport) {
  Dir("many");
  for (int i = 0; i < 300; ++i) File("many/f" + std::to_string(i) + ".txt", "foo\r\n");
  for (const auto& command : kCommands) {
    Outcome clean = RunFaulty(tree, command, Fault("write", 0, 0));
    ASSERT_EQ(clean.exitCode, 0);
    ASSERT_GE(clean.calls, 3u) << "the report should take several writes";
    const std::string& cleanReport = clean.report.empty() ? clean.out : clean.report;
    for (unsigned long n = 1; n <= clean.calls; ++n) {
      for (int e : {ENOSPC, EIO, EPIPE}) {
        SCOPED_TRACE(Fault("write", n, e) + " in " + Layout(command));
        Outcome o = RunFaulty(tree, command, Fault("write", n, e));
        EXPECT_EQ(o.exitCode, e == EPIPE ? 0 : 2);
        EXPECT_EQ(o.err, e == EPIPE ? "" : ReportLostLine(command, e));
        EXPECT_EQ(o.calls, e == EPIPE ? n : n + 1) << "writes tried after the failed one";
        const std::string& got = o.report.empty() ? o.out : o.report;
        EXPECT_LT(got.size(), cleanReport.size());
        EXPECT_EQ(cleanReport.compare(0, got.size(), got), 0) << "not a prefix";
        if (!got.empty()) {
          EXPECT_EQ(got.substr(got.size() - 2), "\r\n") << "a cut line";
        }
      }
    }
  }
}

// plseek with /X and /F while standard error is closed at the start: the report file does
// not receive the progress line, also when reads fail. (With standard output closed instead,
// nothing of plseek's is written to it under /F, so the report cannot take a stray line
// there.)
TEST_F(HostFaults, ClosedStandardErrorKeepsTheReportFileClean) {
  const std::vector<std::string> command = {PLSEEK_FAULTY, "*.txt", "/S", "/X", "/Freport.txt",
                                            "/Efoo"};
  Outcome clean = RunFaulty(tree, command, Fault("read", 0, 0));
  ASSERT_EQ(clean.exitCode, 0);
  ASSERT_NE(clean.err, "");  // the progress line went to standard error
  for (unsigned long n = 0; n <= clean.calls; ++n) {
    SCOPED_TRACE(Fault("read", n, EIO));
    Outcome kept = RunFaulty(tree, command, Fault("read", n, EIO));
    Outcome closed = RunFaulty(tree, command, Fault("read", n, EIO), {.closedFd = 2});
    EXPECT_EQ(closed.exitCode, 0);
    EXPECT_EQ(closed.report, kept.report);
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
    Outcome o = RunFaulty(tree, {CHARLOAD_FAULTY}, c.fault);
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

// The printer a parallel port: the open reads the driver's flags, sets abort on error, and the
// close puts the flags back. A failed or refused ioctl (a device that does not take them), or
// a failed stat of the device, is no error: the whole sequence arrives, nothing is said, and
// the flags are as they were, unless the failed call was one of the two that put them back.
// plseek's report to PRN takes the same path.
TEST_F(HostFaults, PortCallsThatFailAreNoError) {
  ASSERT_EQ(RunFaulty(tree, {CHARLOAD_FAULTY}, "", {.port = true}).portFlags, LP_CAREFUL);
  struct {
    std::vector<std::string> command;
    std::vector<const char*> kinds;  // plseek's stats are the walk's too, looped over above
  } runs[] = {{{CHARLOAD_FAULTY}, {"ioctl", "stat"}},
              {{PLSEEK_FAULTY, "*.txt", "/S", "/FPRN", "/Efoo"}, {"ioctl"}}};
  for (const auto& [command, kinds] : runs) {
    for (const char* kind : kinds) {
      Outcome clean = RunFaulty(tree, command, Fault(kind, 0, 0), {.port = true});
      ASSERT_EQ(clean.exitCode, 0);
      ASSERT_EQ(clean.out, "");
      if (command.size() == 1) {
        ASSERT_EQ(CheckFullStream(Bytes(clean.printer)), "");
      }
      if (std::string(kind) == "ioctl") {
        ASSERT_EQ(clean.calls, 5u);  // the flags read, two set, the same two put back
      }
      for (unsigned long n = 1; n <= clean.calls; ++n) {
        for (int e : {EIO, EINVAL, ENOTTY, EINTR}) {
          SCOPED_TRACE(Fault(kind, n, e) + " in " + command[0]);
          Outcome o = RunFaulty(tree, command, Fault(kind, n, e), {.port = true});
          EXPECT_EQ(o.exitCode, 0);
          EXPECT_EQ(o.out, "");
          EXPECT_EQ(o.printer, clean.printer);
          bool restoreFailed = std::string(kind) == "ioctl" && n > clean.calls - 2;
          if (!restoreFailed) {
            EXPECT_EQ(o.portFlags, LP_CAREFUL);
          }
        }
      }
    }
  }
}

// A failed write to the port at any step: exactly one error line with that step's number and
// location, nothing sent after it, and the port's flags put back as the system's close at the
// exit would. EIO at every one of the 238 writes; the other faults, whose number does not
// depend on the step, at the first, the last and two between.
TEST_F(HostFaults, CharloadFailsAtEveryWriteWithOneErrorLine) {
  const std::vector<ExpectedGroup>& groups = ExpectedGroups();
  struct { int error; uint16_t code; bool everyStep; } faults[] = {
      {EIO, 160, true}, {ENOSPC, 159, false}, {EBUSY, 152, false}};
  const std::set<unsigned long> sample = {1, 4, 120, groups.size()};
  for (const auto& f : faults) {
    for (unsigned long n = 1; n <= groups.size(); ++n) {
      if (!f.everyStep && sample.count(n) == 0) continue;
      SCOPED_TRACE(Fault("write", n, f.error));
      const ExpectedGroup& g = groups[n - 1];
      Outcome o = RunFaulty(tree, {CHARLOAD_FAULTY}, Fault("write", n, f.error), {.port = true});
      EXPECT_EQ(o.exitCode, f.code);
      EXPECT_EQ(o.out, ErrorLine(f.code, g.segment, g.offset));
      EXPECT_EQ(CheckPrefix(Bytes(o.printer), g.start), "");
      EXPECT_EQ(o.portFlags, LP_CAREFUL);
    }
  }
}

// charload started with standard output closed, and the port failing: the error line does
// not reach the printer, which holds exactly what was sent before the failure, and the exit
// code is the step's error number. Through the fault build at several steps, and through the
// built program with a file size limit that stops the printer file at 100 bytes, before the
// attribute byte of code 133.
TEST_F(HostFaults, ClosedStandardOutputKeepsTheErrorLineOffThePrinter) {
  const std::vector<ExpectedGroup>& groups = ExpectedGroups();
  for (unsigned long n : {1ul, 7ul, 100ul, 238ul}) {
    SCOPED_TRACE(Fault("write", n, EIO));
    Outcome o = RunFaulty(tree, {CHARLOAD_FAULTY}, Fault("write", n, EIO), {.closedFd = 1});
    EXPECT_EQ(o.exitCode, 160);
    EXPECT_EQ(CheckPrefix(Bytes(o.printer), groups[n - 1].start), "");
  }
  Outcome o = RunFaulty(tree, {CHARLOAD_PROGRAM}, "", {.closedFd = 1, .fileSizeLimit = 100});
  EXPECT_EQ(o.exitCode, 162);  // EFBIG: a device failure
  EXPECT_EQ(CheckPrefix(Bytes(o.printer), 100), "");
  Outcome shown = RunFaulty(tree, {CHARLOAD_PROGRAM}, "", {.fileSizeLimit = 100});
  EXPECT_EQ(shown.out, ErrorLine(162, 0x0085, 0x0000));
}

}  // namespace

// One entry of the tree broken for good, in turn: every open of it, every read of it, or every
// read of its directory records fails. The workers open, describe and read ahead of the walk,
// and the program must meet each failure at the call where it meets it without them: the
// report, the error lines and the exit are those of the run without workers, and the exit
// leaves no descriptor open and no worker running.
TEST_F(HostFaults, BrokenEntryGivesTheSameReportWithWorkers) {
  Dir("many");
  for (int i = 0; i < 40; ++i) {
    File("many/m" + std::to_string(i) + ".txt", i % 3 == 0 ? "foo\r\n" : "bar\r\n");
  }
  std::vector<std::string> entries = {"a.txt", "b.txt", "c.txt", "d.txt", "m7.txt",
                                      "m39.txt", "sub", "deep", "many", "report.txt"};
  struct {
    const char* kind;
    int error;
  } breaks[] = {{"open", EIO}, {"open", EACCES}, {"read", EIO}, {"readdir", EIO}};
  for (const auto& command : kCommands) {
    for (const std::string& entry : entries) {
      for (const auto& b : breaks) {
        // On a tree in memory, and on one on disk, where the workers leave the reads to the
        // program and prepare the files of small directories too.
        for (bool cold : {false, true}) {
          RunSetup setup;
          setup.cold = cold;
          setup.brokenEntry = std::string(b.kind) + " " + entry + " " + std::to_string(b.error);
          Outcome alone = RunFaulty(tree, command, "", setup);
          for (const char* workers : {"1", "2", "8"}) {
            SCOPED_TRACE(setup.brokenEntry + " in " + Layout(command) + " with " + workers +
                         " workers" + (cold ? ", on disk" : ""));
            setup.ioThreads = workers;
            Outcome o = RunFaulty(tree, command, "", setup);
            EXPECT_EQ(o.exitCode, alone.exitCode);
            EXPECT_EQ(o.out, alone.out);
            EXPECT_EQ(o.err, alone.err);
            EXPECT_EQ(o.report, alone.report);
            EXPECT_EQ(o.fdsLeft, 0);
            EXPECT_EQ(o.threadsLeft, 0);
          }
        }
      }
    }
  }
}

// Directories without subdirectories side by side, whose files the workers prepare before the
// walk lists them: the same report as without workers, also when one of them, or one of its
// files, is put aside for a link to a directory outside the tree or an entry is broken for
// good; nothing of the outside is read, and nothing is left open.
TEST_F(HostFaults, DirectoriesListedAheadKeepEveryRule) {
  TempTree outside;
  outside.File("secret.txt", "foo outside\r\n");
  for (int d = 0; d < 8; ++d) {
    std::string dir = "kids/k" + std::to_string(d);
    Dir(dir);
    for (int f = 0; f < 12; ++f) {
      File(dir + "/k" + std::to_string(d) + "f" + std::to_string(f) + ".txt",
           f % 4 == d % 4 ? "foo\r\n" : "bar\r\n");
    }
  }
  struct {
    std::string swap;
    std::string broken;
  } cases[] = {
      {"", ""},
      {"k5 " + outside.Root(), ""},
      {"k6f1.txt " + outside.Path("secret.txt"), ""},
      {"", "readdir k4 5"},
      {"", "open k3 13"},
      {"", "read k2f2.txt 5"},
  };
  // The entries a swap put aside come back before the next run.
  auto PutBack = [this] {
    for (const char* entry : {"kids/k5", "kids/k6/k6f1.txt"}) {
      std::string real = tree.Path(std::string(entry) + ".real");
      if (access(real.c_str(), F_OK) != 0) continue;
      ASSERT_EQ(unlink(tree.Path(entry).c_str()), 0);
      ASSERT_EQ(rename(real.c_str(), tree.Path(entry).c_str()), 0);
    }
  };
  for (const auto& command : {kNormal, kCompiler}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.swap + c.broken + " in " + Layout(command));
      RunSetup setup;
      setup.swap = c.swap;
      setup.brokenEntry = c.broken;
      Outcome alone = RunFaulty(tree, command, "", setup);
      for (const char* workers : {"2", "8"}) {
        SCOPED_TRACE(std::string("with ") + workers + " workers");
        setup.ioThreads = workers;
        PutBack();
        Outcome o = RunFaulty(tree, command, "", setup);
        EXPECT_EQ(o.exitCode, alone.exitCode);
        EXPECT_EQ(o.out, alone.out);
        EXPECT_EQ(o.err, alone.err);
        EXPECT_EQ(o.out.find("outside"), std::string::npos);
        EXPECT_EQ(o.fdsLeft, 0);
        EXPECT_EQ(o.threadsLeft, 0);
      }
      PutBack();
    }
  }
}

// Ctrl-C while the workers prepare files: the seam sends it at a worker's nth open or read,
// so that it comes while they are busy on any machine. Every run ends with 255 after whole
// lines of the clean report, the workers joined and every descriptor closed.
TEST_F(HostFaults, CtrlCWithWorkersEndsWith255AfterWholeLines) {
  for (char d = '0'; d < '6'; ++d) {
    std::string dir = {'w', d};
    Dir(dir);
    for (int i = 0; i < 150; ++i) {
      std::string text(size_t(i) * 97 % 20000, 'x');
      text.append("\r\nfoo\r\n");
      tree.File(dir + "/f" + std::to_string(i) + ".txt", text);
    }
  }
  for (const auto& command : {kNormal, kReportFile}) {
    Outcome clean = RunFaulty(tree, command, "");
    ASSERT_EQ(clean.exitCode, 0);
    const std::string& whole = clean.report.empty() ? clean.out : clean.report;
    for (const char* kind : {"open", "read"}) {
      for (unsigned long n : {1ul, 2ul, 3ul, 5ul, 8ul, 13ul, 21ul, 34ul, 55ul, 89ul}) {
        RunSetup setup;
        setup.ioThreads = "8";
        setup.breakAt = std::string(kind) + " " + std::to_string(n);
        SCOPED_TRACE("Ctrl-C at the " + setup.breakAt + " in " + Layout(command));
        Outcome o = RunFaulty(tree, command, "", setup);
        EXPECT_EQ(o.exitCode, 255);
        const std::string& report = o.report.empty() ? o.out : o.report;
        EXPECT_LT(report.size(), whole.size());
        EXPECT_EQ(whole.compare(0, report.size(), report), 0) << "not a prefix";
        EXPECT_TRUE(report.empty() || report.compare(report.size() - 2, 2, "\r\n") == 0);
        EXPECT_EQ(o.fdsLeft, 0);
        EXPECT_EQ(o.threadsLeft, 0);
      }
    }
  }
}

// A process whose descriptor table is crowded below 1024: while it holds k descriptors or
// more, each new one comes back at 1024 or above, a number the DOS handles cannot take. The
// layer gives back what it has borrowed and makes the call once more, so that the program
// meets such a number only where it would without workers: for k from 3 to 8, with 0, 1 and 8
// workers, on a tree in memory and on disk, the report of the clean run, and nothing left open.
// So also where the workers' closes land late: what the layer gives back is closed before the
// call is made once more.
TEST_F(HostFaults, HighDescriptorNumbersGiveTheCleanReport) {
  struct rlimit files = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  if (files.rlim_max < kHighFdRoom) GTEST_SKIP() << "no room for descriptors above 1024";
  Dir("many");
  for (int i = 0; i < 60; ++i) {
    File("many/m" + std::to_string(i) + ".txt", i % 3 == 0 ? "foo\r\n" : "bar\r\n");
  }
  Dir("kids");
  for (int d = 0; d < 6; ++d) {
    std::string dir = "kids/k" + std::to_string(d);
    Dir(dir);
    for (int f = 0; f < 8; ++f) File(dir + "/f" + std::to_string(f) + ".txt", "x\r\nfoo\r\n");
  }
  int moved = 0;
  for (const auto& command : {kNormal, kCompiler}) {
    Outcome clean = RunFaulty(tree, command, "");
    ASSERT_EQ(clean.exitCode, 0);
    for (bool cold : {false, true}) {
      for (int k = 3; k <= 8; ++k) {
        struct {
          const char* workers;
          bool slowClose;
        } runs[] = {{"0", false}, {"1", false}, {"8", false}, {"1", true}, {"8", true}};
        for (const auto& run : runs) {
          SCOPED_TRACE("HOST_HIGH_FD=" + std::to_string(k) + " in " + Layout(command) + " with " +
                       run.workers + (run.slowClose ? " slow" : "") + " workers" +
                       (cold ? ", on disk" : ""));
          RunSetup setup;
          setup.highFd = k;
          setup.ioThreads = run.workers;
          setup.slowClose = run.slowClose;
          setup.cold = cold;
          Outcome o = RunFaulty(tree, command, "", setup);
          EXPECT_EQ(o.exitCode, clean.exitCode);
          EXPECT_EQ(o.out, clean.out);
          EXPECT_EQ(o.err, clean.err);
          EXPECT_EQ(o.fdsLeft, 0);
          EXPECT_EQ(o.threadsLeft, 0);
          moved += o.movedHigh;
        }
      }
    }
  }
  EXPECT_GT(moved, 0) << "no descriptor went above 1024: the seam crowded nothing";
}
