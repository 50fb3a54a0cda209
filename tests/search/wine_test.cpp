// plseek.exe, the Windows build, under Wine against the Linux plseek on the same fixture tree
// of odd names (case twins, long names, blanks, names DOS cannot hold, deep directories):
// every layout's report, the progress line and the exit code must be the Linux ones byte for
// byte, but for the drive letter of full paths, since Wine shows the host's root as Z:.
// charload.exe must send the Linux charload's bytes, and both must end alike at Ctrl-Break and
// at a printer that is not there. Skipped, with a message, when the Windows build or its Wine
// runner is not there.
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

namespace fs = std::filesystem;

// The drive that this test maps to the tree for listing mode, which walks a whole drive.
constexpr char kTreeDrive = 'Q';

// The environment variable that points the Linux plseek_rooted's drive C at a directory.
constexpr char kDriveRootVariable[] = "PLSEEK_DRIVE_ROOT";

// One run of both programs: the directory it starts in (relative to the tree) and the
// command line.
struct Case {
  const char* cwd;
  std::vector<std::string> args;
};

void ExpectSame(const RunResult& linux, const RunResult& wine, char drive) {
  EXPECT_EQ(wine.exitCode, linux.exitCode);
  EXPECT_EQ(wine.out, OnDrive(linux.out, drive));
  EXPECT_EQ(wine.err, OnDrive(linux.err, drive));
}

// True when the Windows build is there to compare with; else the test is failed (when
// continuous integration, which builds the Windows side first, asks for the comparison) or
// skipped.
bool ComparisonCanRun() {
  if (WindowsBuildThere() && fs::exists(CHARLOAD_EXE)) return true;
  if (std::getenv("PLSEEK_WINE_REQUIRED") != nullptr) {
    ADD_FAILURE() << "no Windows build at " << WINDOWS_BUILD_DIR;
  }
  return false;
}

constexpr char kNoWindowsBuild[] =
    "no Windows build with Wine (cmake -S . -B build-windows --toolchain "
    "cmake/windows-x86_64.cmake, with wine64 installed, then build it)";

class WineReports : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ComparisonCanRun()) GTEST_SKIP() << kNoWindowsBuild;
    BuildOddTree();
  }

  // Files with the hit at different lines and line ends, time stamps from 1980 to 2100,
  // names of every kind the naming rule knows.
  void BuildOddTree() {
    tree.File("NOTE.TXT", "a printer here\r\n", UtcTime(1980, 1, 1, 0, 0));
    tree.File("Note.txt", "\r\nprinter twice\r\nprinter\r\n", UtcTime(1999, 12, 31, 23, 59));
    tree.File("note.txt", "no\r\nno\r\nPRINTER\r\n", UtcTime(2000, 2, 29, 12, 0));
    tree.File("my notes.txt", "line\nprinter\n", UtcTime(2024, 7, 1, 0, 1));
    tree.File("a very long file name with blanks.text", "x\rprinter\r", UtcTime(2099, 6, 6, 6, 6));
    tree.File("stl_algobase.h", "#define printer 1\r\n");
    tree.File("stl_algorithm.h", "printer\x1a");
    tree.File("stl_algo.h", "none\r\n");
    tree.File("a+b,c;d=e[f]", "printer");
    tree.File(".hidden", "printer");
    tree.File("nul.txt", "printer");
    tree.File("trail.", "printer");
    tree.File("EMPTY.TXT", "");
    tree.File("late.txt", std::string(5000, 'x') + "\r\n" + std::string(300, '\n') + "printer");
    tree.Dir("Long Directory Name");
    tree.File("Long Directory Name/inner file.txt", "printer");
    tree.File("Long Directory Name/INNER.TXT", "none");
    tree.Dir("Twin");
    tree.Dir("TWIN");
    tree.File("Twin/lower.txt", "printer", UtcTime(2001, 9, 9, 1, 46));
    tree.File("TWIN/UPPER.TXT", "printer", UtcTime(2011, 11, 11, 11, 11));
    // Twenty levels: the deepest lie beyond the walk's 200 characters.
    std::string deep = "deep";
    tree.Dir(deep);
    for (int level = 1; level <= 20; ++level) {
      deep += "/level-" + std::string(level < 10 ? "0" : "") + std::to_string(level);
      tree.Dir(deep);
      tree.File(deep + "/at" + std::to_string(level) + ".txt", "printer " + deep);
    }
    tree.StampDirectories();
  }

  // Runs the Linux plseek and plseek.exe under Wine, in the same directory of the tree, and
  // compares what they wrote.
  void CompareSearch(const Case& c) {
    SCOPED_TRACE(std::string(c.cwd) + " " + testing::PrintToString(c.args));
    std::string cwd = tree.Path(c.cwd);
    ExpectSame(RunProgramAlone(PLSEEK_PROGRAM, cwd, c.args), RunUnderWine(cwd, c.args),
               kWineRootDrive);
  }

  TempTree tree;
};

TEST_F(WineReports, EveryLayoutOfASearch) {
  const Case cases[] = {
      {"", {"*.*", "/S", "/Eprinter"}},
      {"", {"*.*", "/S", "/D", "/Eprinter"}},
      {"", {"*.*", "/S", "/W", "/Eprinter"}},
      {"", {"*.TXT", "/S", "/C", "/EPRINTER"}},
      {"", {"*.*", "/S", "/R", "/Ep[a-z]+ter$"}},
      {"", {"NOTE*.*", "/X", "/Eprinter"}},
      {"", {"*.*", "/S", "/Pdeep\\level-01", "/D", "/Eprinter"}},
      {"", {"LONG_DIR\\*.*", "TWIN~1\\*.*", "/Eprinter"}},
      {"Twin", {"*.*", "/Eprinter"}},
      {"deep/level-01/level-02", {"..\\*.*", "/S", "/Eprinter"}},
  };
  for (const Case& c : cases) CompareSearch(c);
}

// /F: the report goes to a file, created in the tree, which each program's run leaves there
// for the comparison and the test then removes.
// The report file lies in the tree it reports on, so a report may list it with the time of its
// run: both runs are made again until they fall within one minute.
TEST_F(WineReports, ReportToAFile) {
  const std::vector<std::string> args = {"*.*", "/S", "/Freport.out", "/Eprinter"};
  RunResult linux;
  RunResult wine;
  std::string linuxReport;
  std::string wineReport;
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::time_t start = std::time(nullptr);
    linux = RunProgramAlone(PLSEEK_PROGRAM, tree.root, args);
    linuxReport = ReadFile(tree.Path("REPORT.OUT"));
    fs::remove(tree.Path("REPORT.OUT"));
    wine = RunUnderWine(tree.root, args);
    wineReport = ReadFile(tree.Path("REPORT.OUT"));
    if (std::time(nullptr) / 60 == start / 60) break;
    fs::remove(tree.Path("REPORT.OUT"));
  }
  EXPECT_FALSE(linuxReport.empty());
  EXPECT_EQ(wineReport, OnDrive(linuxReport, kWineRootDrive));
  ExpectSame(linux, wine, kWineRootDrive);
}

// Listing mode walks the whole current drive: the Linux side is plseek_rooted with drive C at
// the tree, the Windows side plseek.exe on a Wine drive mapped to the tree.
TEST_F(WineReports, ListingModeOverAWholeDrive) {
  fs::path mapping = fs::path(WINE_PREFIX) / "dosdevices" / std::string{char(kTreeDrive + 32), ':'};
  std::error_code ignored;
  fs::remove(mapping, ignored);
  fs::create_directory_symlink(tree.root, mapping);
  // A run that walked some other drive would walk the whole host: the mapping is checked first.
  RunResult probe = RunUnderWine(tree.root, {"NOTE.TXT", "/Eprinter"});
  ASSERT_NE(probe.out.find(std::string{kTreeDrive, ':', '\\'}), std::string::npos) << probe.out;
  const std::vector<std::string> commandLines[] = {{"*.*"}, {"*.TXT", "/W"}, {"NOTE*.*", "/D"},
                                                   {"LEVEL-1?"}};
  for (const auto& args : commandLines) {
    SCOPED_TRACE(testing::PrintToString(args));
    setenv(kDriveRootVariable, tree.root.c_str(), 1);
    RunResult linux = RunProgramAlone(PLSEEK_ROOTED, tree.root, args);
    unsetenv(kDriveRootVariable);
    ExpectSame(linux, RunUnderWine(tree.root, args), kTreeDrive);
  }
  fs::remove(mapping, ignored);
}

// Ctrl-C while plseek.exe waits on a full pipe: the console's handler cancels the waiting
// write, the whole lines held are written out and the exit code is 255, as on Linux.
TEST(WineBreak, CtrlCOnAFullPipeEndsWith255AfterWholeLines) {
  if (!ComparisonCanRun()) GTEST_SKIP() << kNoWindowsBuild;
  TempTree tree;
  for (int i = 0; i < 3000; ++i) {
    std::string name = "f";
    tree.File((name += std::to_string(i)) += ".txt", "printer\r\n");
  }
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(pipeFds[1], 1);
    close(pipeFds[0]);
    close(pipeFds[1]);
    if (chdir(tree.root.c_str()) != 0) _exit(120);
    execl(WINE_RUN, WINE_RUN, PLSEEK_EXE, "*.*", "/Eprinter", static_cast<char*>(nullptr));
    _exit(122);
  }
  close(pipeFds[1]);
  // Waits until the pipe is full, so that the program waits in a write.
  int held = 0;
  for (int i = 0; i < 2000 && held < 60000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(ioctl(pipeFds[0], FIONREAD, &held), 0);
  }
  ASSERT_GE(held, 60000) << "the pipe never filled";
  kill(pid, SIGINT);
  std::string out;
  char buffer[65536];
  for (ssize_t n; (n = read(pipeFds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, size_t(n));
  close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 255);
  EXPECT_EQ(out.rfind("Pelorin Text Search Utility 0.2\r\nPRINTER\r\n", 0), 0u);
  EXPECT_EQ(out.substr(out.size() - 2), "\r\n");
  EXPECT_LT(out.size(), 3000u * 60) << "the run was not stopped";
}

// charload.exe sends the Linux charload's bytes to a file that stands in for the printer, and
// a printer that is not there ends both with the same line and code.
TEST(WineCharload, SameBytesAndTheSameEndWithoutAPrinter) {
  if (!ComparisonCanRun()) GTEST_SKIP() << kNoWindowsBuild;
  TempTree tree;
  tree.File("linux.prn", "");
  tree.File("windows.prn", "");
  setenv("DOS_LPT1", tree.Path("linux.prn").c_str(), 1);
  RunResult linux = RunProgram(CHARLOAD_PROGRAM, tree.root, {});
  setenv("DOS_LPT1", ("Z:" + tree.Path("windows.prn")).c_str(), 1);
  RunResult wine = RunProgram(WINE_RUN, tree.root, {CHARLOAD_EXE});
  EXPECT_EQ(linux.exitCode, 0);
  ExpectSame(linux, wine, kWineRootDrive);
  std::string bytes = ReadFile(tree.Path("linux.prn"));
  EXPECT_GT(bytes.size(), 100u);
  EXPECT_EQ(ReadFile(tree.Path("windows.prn")), bytes);
  setenv("DOS_LPT1", tree.Path("missing").c_str(), 1);
  linux = RunProgram(CHARLOAD_PROGRAM, tree.root, {});
  setenv("DOS_LPT1", ("Z:" + tree.Path("missing")).c_str(), 1);
  wine = RunProgram(WINE_RUN, tree.root, {CHARLOAD_EXE});
  unsetenv("DOS_LPT1");
  EXPECT_EQ(linux.exitCode, 152);
  ExpectSame(linux, wine, kWineRootDrive);
  EXPECT_FALSE(fs::exists(tree.Path("missing")));
}

}  // namespace
