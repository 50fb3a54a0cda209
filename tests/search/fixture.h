// Temporary trees and child processes for the plseek tests: a fixture directory with files of
// known bytes and time stamps, and the run of a child whose standard output and standard
// error are captured, with the time zone fixed to UTC so that time stamps read the same
// everywhere.
#pragma once

#include <sys/types.h>

#include <ctime>
#include <string>
#include <vector>

// Seconds since the epoch of a moment given in UTC.
time_t UtcTime(int year, int month, int day, int hour, int minute);

// The stamp most fixture entries carry: 5 March 1989, 16:07 UTC.
time_t DefaultStamp();

// A temporary directory, removed with everything in it at the end of the test.
struct TempTree {
  TempTree();
  ~TempTree();
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  // Host path of an entry given relative to the root ("" is the root itself).
  std::string Path(const std::string& relative) const;
  // Creates a file with exactly these bytes and the stamp as its modification time.
  void File(const std::string& relative, const std::string& bytes);
  void File(const std::string& relative, const std::string& bytes, time_t stamp);
  // Creates a file of that size that takes no disk space (all zero bytes), default stamp.
  void SparseFile(const std::string& relative, off_t size);
  // Creates a directory (the parents must exist).
  void Dir(const std::string& relative);
  // Gives every directory of the tree, the root included, the default stamp; call it after
  // the last entry was created, since creating an entry changes its directory's time.
  void StampDirectories() const;

  std::string root;  // host path of the root, without a trailing slash
};

// The DOS form in which plseek shows a host path: "C:", backslashes, upper case.
std::string DosForm(const std::string& hostPath);

// What a child left behind.
struct RunResult {
  int exitCode;     // exit code, or -1 when it did not exit normally
  std::string out;  // everything written to its standard output
  std::string err;  // everything written to its standard error
};

// Where a child's standard output and standard error go until they are read back.
struct Capture {
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::string outPath;  // file that receives standard output
  std::string errPath;  // file that receives standard error
};

// In a freshly forked child: changes to `cwd`, sets TZ=UTC and sends standard output and
// standard error to the capture files.
void EnterChild(const std::string& cwd, const Capture& capture);

// Waits for the child and reads back what it wrote.
RunResult WaitForChild(pid_t pid, const Capture& capture);

// Runs a program in `cwd` with these arguments and returns what it wrote and its exit code.
// When the program is plseek, it runs again with DOS_IO_THREADS at 0, 1, 2 and 8 (unless the
// arguments name a report file) and must write the same bytes and end alike each time. When
// the program is plseek and the Windows build is there, plseek.exe runs the same command
// under Wine after it, and must write the same, but for the drive letter of full paths (see
// OnDrive): every end-to-end test of plseek is then one of plseek.exe too. It is left out
// where the two cannot agree: with /F (the second run would replace the report the test
// reads), and in a tree that holds what only Linux has (links, FIFOs, names with characters
// that Windows forbids), and while DOS_CODEPAGE is set.
RunResult RunProgram(const std::string& program, const std::string& cwd,
                     const std::vector<std::string>& args);

// The same, without plseek.exe beside it.
RunResult RunProgramAlone(const std::string& program, const std::string& cwd,
                          const std::vector<std::string>& args);

// The drive letter that Wine gives the host's root.
constexpr char kWineRootDrive = 'Z';

// A Linux report with the drive of its full paths as Wine shows it: every "C:" at the start of
// a line or after a blank or a backspace (the progress line) becomes `drive`.
std::string OnDrive(std::string text, char drive);

// Runs the Windows build's plseek.exe under Wine in `cwd` with these arguments.
RunResult RunUnderWine(const std::string& cwd, const std::vector<std::string>& args);

// True when the Windows build's plseek.exe and its Wine runner are there.
bool WindowsBuildThere();

// The same, with `input` as the program's standard input.
RunResult RunProgramWithInput(const std::string& program, const std::string& cwd,
                              const std::vector<std::string>& args, const std::string& input);

// The whole content of a file.
std::string ReadFile(const std::string& path);

// Lines joined with CR LF after each.
std::string CrLf(const std::vector<std::string>& lines);
