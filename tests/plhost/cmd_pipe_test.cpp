// plhost.exe end to end, as a Windows user runs it: plseek.exe's compiler layout piped into
// plhost.exe by cmd.exe, both found on the PATH, on a small tree in a temporary directory; and
// the three programs' help, which names the text pages of the zip. Run by the Windows build's
// tests (under Wine), from the build directory that holds the programs.
#include <process.h>
#include <stdio.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// What a pipeline wrote to standard output, and its exit code (that of its last program).
struct PipeResult {
  std::string out;
  int exitCode;
};

// Runs a command line through cmd.exe in `cwd`, its output read in binary mode.
PipeResult RunCmd(const fs::path& cwd, const std::string& command) {
  PipeResult result{"", -1};
  fs::path before = fs::current_path();
  fs::current_path(cwd);
  FILE* pipe = _popen(command.c_str(), "rb");
  if (pipe != nullptr) {
    char buffer[512];
    size_t got;
    while ((got = fread(buffer, 1, sizeof buffer, pipe)) > 0) result.out.append(buffer, got);
    result.exitCode = _pclose(pipe);
  }
  fs::current_path(before);
  return result;
}

void WriteFile(const fs::path& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

class CmdPipe : public ::testing::Test {
 protected:
  // The tree: two hits at the top, one in a subdirectory under a long name, one file without.
  void SetUp() override {
    std::string programs = fs::current_path().string();
    std::string path = "PATH=" + programs + ";" + (getenv("PATH") ? getenv("PATH") : "");
    ASSERT_EQ(_putenv(path.c_str()), 0);
    root = fs::temp_directory_path() / ("plhost_cmd_" + std::to_string(_getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "old" / "Long Directory");
    WriteFile(root / "labels.c", "int main(void)\r\n{\r\n  f = fopen(name, \"r\");\r\n");
    WriteFile(root / "old" / "labels.c", "/* old */\r\n    FOPEN here\r\n");
    WriteFile(root / "old" / "Long Directory" / "printer code.c", "fopen\r\n");
    WriteFile(root / "old" / "none.c", "nothing\r\n");
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path root;
};

// Relative paths stay relative, with backslashes, from the tree's root and from below it; an
// absolute path (with the drive, or from the drive's root) stays absolute.
TEST_F(CmdPipe, RelativePathsStayRelativeWithBackslashes) {
  std::string absolute = root.string();
  std::string fromRoot = absolute.substr(2);  // "\...": the same directory without its drive
  const struct {
    const char* cwd;        // directory of the pipeline, below the tree's root
    std::string filespec;   // plseek's filespec, searched with its subdirectories
    std::string expected;   // plhost's output
  } cases[] = {
      {"", "*.c",
       "old\\Long Directory\\printer code.c:1:1: MATCH FOUND\n"
       "old\\labels.c:2:5: MATCH FOUND\n"
       "labels.c:3:7: MATCH FOUND\n"},
      {"old\\Long Directory", "*.c", "printer code.c:1:1: MATCH FOUND\n"},
      // Up and down again: the paths climb no further than they must.
      {"old\\Long Directory", "..\\*.c",
       "printer code.c:1:1: MATCH FOUND\n"
       "..\\labels.c:2:5: MATCH FOUND\n"},
      {"old\\Long Directory", "..\\..\\la*.c",
       "..\\labels.c:2:5: MATCH FOUND\n"
       "..\\..\\labels.c:3:7: MATCH FOUND\n"},
      {"old", absolute + "\\la*.c",
       absolute + "\\old\\labels.c:2:5: MATCH FOUND\n" +
       absolute + "\\labels.c:3:7: MATCH FOUND\n"},
      {"old", fromRoot + "\\old\\la*.c", absolute + "\\old\\labels.c:2:5: MATCH FOUND\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cwd) + ": " + c.filespec);
    // cmd.exe passes arguments on as they are written, wildcards too: no quotes.
    PipeResult run =
        RunCmd(root / c.cwd, "plseek.exe " + c.filespec + " /S /D /Efopen | plhost.exe");
    EXPECT_EQ(run.out, c.expected);
    EXPECT_EQ(run.exitCode, 0);
  }
}

// Each program's help names its manual as the zip holds it, a text page beside the program.
TEST_F(CmdPipe, HelpNamesTheTextPages) {
  const struct {
    const char* command;
    const char* end;  // how the output ends
    int exitCode;
  } cases[] = {
      {"plseek.exe --help", "/W = wide display\r\nsee plseek.txt\r\n", 0},
      {"charload.exe /?",
       "charload: loads the Polish letters into the printer on LPT1; see charload.txt\r\n", 0},
      {"plhost.exe -h 2>&1", "usage: plseek ... /D | plhost; see plhost.txt\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    PipeResult run = RunCmd(root, c.command);
    std::string end = c.end;
    EXPECT_EQ(run.out.substr(run.out.size() < end.size() ? 0 : run.out.size() - end.size()), end);
    EXPECT_EQ(run.exitCode, c.exitCode);
  }
}

}  // namespace
