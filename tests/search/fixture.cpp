// Temporary trees and captured child processes for the plseek tests.
#include "fixture.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

// Makes a unique temporary directory and returns its path.
std::string MakeTempDir(const char* prefix) {
  std::string pattern = (fs::temp_directory_path() / prefix).string() + "XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back(0);
  if (mkdtemp(name.data()) == nullptr) ADD_FAILURE() << "mkdtemp failed";
  return name.data();
}

// Sets the access and modification times of a path without following a final link.
void SetStamp(const std::string& path, time_t stamp) {
  struct timespec times[2] = {{stamp, 0}, {stamp, 0}};
  if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
    ADD_FAILURE() << "utimensat failed for " << path;
  }
}

}  // namespace

time_t UtcTime(int year, int month, int day, int hour, int minute) {
  struct tm parts = {};
  parts.tm_year = year - 1900;
  parts.tm_mon = month - 1;
  parts.tm_mday = day;
  parts.tm_hour = hour;
  parts.tm_min = minute;
  return timegm(&parts);
}

time_t DefaultStamp() { return UtcTime(1989, 3, 5, 16, 7); }

// "pl" and six random letters or digits: a name that is its own DOS name, so that the trees'
// DOS paths are their host paths upper-cased.
TempTree::TempTree() : root(MakeTempDir("pl")) {}

TempTree::~TempTree() {
  std::error_code ignored;
  // Entries made read-only by a test must not stop the clean-up.
  for (auto& entry : fs::recursive_directory_iterator(root, ignored)) {
    fs::permissions(entry.path(), fs::perms::owner_all, fs::perm_options::add, ignored);
  }
  fs::remove_all(root, ignored);
}

std::string TempTree::Path(const std::string& relative) const {
  return relative.empty() ? root : root + "/" + relative;
}

void TempTree::File(const std::string& relative, const std::string& bytes) {
  File(relative, bytes, DefaultStamp());
}

void TempTree::File(const std::string& relative, const std::string& bytes, time_t stamp) {
  std::string path = Path(relative);
  std::ofstream(path, std::ios::binary) << bytes;
  SetStamp(path, stamp);
}

void TempTree::SparseFile(const std::string& relative, off_t size) {
  std::string path = Path(relative);
  std::ofstream(path, std::ios::binary).close();
  if (truncate(path.c_str(), size) != 0) ADD_FAILURE() << "truncate failed for " << path;
  SetStamp(path, DefaultStamp());
}

void TempTree::Dir(const std::string& relative) { fs::create_directory(Path(relative)); }

void TempTree::StampDirectories() const {
  for (auto& entry : fs::recursive_directory_iterator(root)) {
    if (entry.is_directory() && !entry.is_symlink()) SetStamp(entry.path(), DefaultStamp());
  }
  SetStamp(root, DefaultStamp());
}

std::string DosForm(const std::string& hostPath) {
  // Only host names that are DOS names keep their names, upper-cased.
  for (size_t start = 1; start < hostPath.size();) {
    size_t end = hostPath.find('/', start);
    if (end == std::string::npos) end = hostPath.size();
    std::string part = hostPath.substr(start, end - start);
    size_t dot = part.find('.');
    bool plain = !part.empty() && part.find_first_of(" \"*+,/:;<=>?[\\]|") == std::string::npos &&
                 (dot == std::string::npos ? part.size() <= 8
                                           : dot >= 1 && dot <= 8 && part.size() - dot - 1 >= 1 &&
                                                 part.size() - dot - 1 <= 3 &&
                                                 part.find('.', dot + 1) == std::string::npos);
    if (!plain) ADD_FAILURE() << "the temporary directory's path holds a name DOS cannot: " << part;
    start = end + 1;
  }
  std::string dos = "C:";
  for (char c : hostPath) {
    dos += c == '/' ? '\\' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return dos;
}

Capture::Capture() {
  std::string dir = MakeTempDir("plseek-out-");
  outPath = dir + "/out";
  errPath = dir + "/err";
}

Capture::~Capture() {
  std::error_code ignored;
  fs::remove_all(fs::path(outPath).parent_path(), ignored);
}

void EnterChild(const std::string& cwd, const Capture& capture) {
  if (chdir(cwd.c_str()) != 0) _exit(120);
  setenv("TZ", "UTC", 1);
  tzset();
  int out = open(capture.outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  int err = open(capture.errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (out < 0 || err < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0) _exit(121);
  close(out);
  close(err);
}

RunResult WaitForChild(pid_t pid, const Capture& capture) {
  int status = 0;
  RunResult result = {-1, "", ""};
  if (pid < 0 || waitpid(pid, &status, 0) != pid) {
    ADD_FAILURE() << "the child could not be started or waited for";
    return result;
  }
  if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
  result.out = ReadFile(capture.outPath);
  result.err = ReadFile(capture.errPath);
  return result;
}

namespace {

// Runs a program in `cwd`, its standard input read from `inputPath` unless that is null.
// `ioThreads`, unless null, is the child's DOS_IO_THREADS.
RunResult Exec(const std::string& program, const std::string& cwd,
               const std::vector<std::string>& args, const char* inputPath,
               const Capture& capture, const char* ioThreads = nullptr) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    if (inputPath != nullptr) {
      int in = open(inputPath, O_RDONLY);
      if (in < 0 || dup2(in, 0) < 0) _exit(123);
      close(in);
    }
    EnterChild(cwd, capture);
    if (ioThreads != nullptr) setenv("DOS_IO_THREADS", ioThreads, 1);
    execv(program.c_str(), argv.data());
    _exit(122);
  }
  return WaitForChild(pid, capture);
}

// True when the arguments name a report file (/F), which a second run would replace.
bool NamesReportFile(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') && (arg[1] | 0x20) == 'f') return true;
  }
  return false;
}

// True when no entry below `dir` is a link, FIFO, socket or device or has a name with a
// character that no Windows name holds: the tree reads the same under Wine.
bool WineReadsTheSame(const std::string& dir) {
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(dir, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    fs::file_status status = it->symlink_status(error);
    if (!fs::is_regular_file(status) && !fs::is_directory(status)) return false;
    for (unsigned char c : it->path().filename().string()) {
      if (c < 32 || std::strchr("\\:*?\"<>|", c) != nullptr) return false;
    }
  }
  return !error;
}

// The answer to a request for help names the manual as each system's package ships it.
std::string WithWindowsManual(std::string text) {
  const std::string linux = "\r\nsee plseek(1)\r\n";
  size_t at = text.find(linux);
  if (at != std::string::npos) text.replace(at, linux.size(), "\r\nsee plseek.txt\r\n");
  return text;
}

// Runs plseek.exe under Wine beside the Linux run `linux` of plseek, where it can run the
// same, and expects what the Linux run gave, but for the name of the manual in the answer to a
// request for help. Arguments that name drive C name Wine's root drive instead.
void CompareWithWine(const std::string& cwd, const std::vector<std::string>& args,
                     const RunResult& linux) {
  std::vector<std::string> mapped = args;
  for (std::string& arg : mapped) {
    bool text = arg.size() >= 2 && arg[0] == '/' && (arg[1] | 0x20) == 'e';
    for (size_t at = arg.find("C:"); !text && at != std::string::npos; at = arg.find("C:", at + 2)) {
      arg[at] = kWineRootDrive;
    }
  }
  // The Windows build converts a code page through the ANSI code page that Wine gives it, not
  // through the locale of the Linux run.
  const char* codePage = std::getenv("DOS_CODEPAGE");
  if (codePage != nullptr && codePage[0] != 0) return;
  if (NamesReportFile(args) || !WineReadsTheSame(cwd)) return;
  RunResult wine = RunUnderWine(cwd, mapped);
  EXPECT_EQ(wine.exitCode, linux.exitCode) << "plseek.exe under Wine";
  EXPECT_EQ(wine.out, WithWindowsManual(OnDrive(linux.out, kWineRootDrive)))
      << "plseek.exe under Wine";
  EXPECT_EQ(wine.err, OnDrive(linux.err, kWineRootDrive)) << "plseek.exe under Wine";
}

// Runs plseek again with no I/O workers and with 1, 2 and 8 of them, and expects what the
// first run (with the workers the machine gives) wrote, byte for byte: the workers only
// prepare what the program takes in its own order.
void CompareWithWorkers(const std::string& program, const std::string& cwd,
                        const std::vector<std::string>& args, const RunResult& first) {
  if (NamesReportFile(args)) return;
  for (const char* workers : {"0", "1", "2", "8"}) {
    Capture capture;
    RunResult again = Exec(program, cwd, args, nullptr, capture, workers);
    EXPECT_EQ(again.exitCode, first.exitCode) << "DOS_IO_THREADS=" << workers;
    EXPECT_EQ(again.out, first.out) << "DOS_IO_THREADS=" << workers;
    EXPECT_EQ(again.err, first.err) << "DOS_IO_THREADS=" << workers;
  }
}

}  // namespace

std::string OnDrive(std::string text, char drive) {
  for (size_t at = text.find("C:"); at != std::string::npos; at = text.find("C:", at + 2)) {
    if (at == 0 || text[at - 1] == '\n' || text[at - 1] == ' ' || text[at - 1] == '\b') {
      text[at] = drive;
    }
  }
  return text;
}

bool WindowsBuildThere() { return fs::exists(WINDOWS_PLSEEK) && fs::exists(WINDOWS_WINE_RUN); }

RunResult RunUnderWine(const std::string& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> all = {WINDOWS_PLSEEK};
  all.insert(all.end(), args.begin(), args.end());
  // A Wine client that meets its server as the server shuts down says "wine client error"
  // and ends before the program ran; now and then one ends so with exit code 1 and not a word.
  // Neither run says anything of plseek.exe, which never ends with 1 without a line (the
  // usage, or the line of what was refused), so it is made again.
  RunResult result = {-1, "", ""};
  for (int attempt = 0; attempt < 3; ++attempt) {
    Capture capture;
    result = Exec(WINDOWS_WINE_RUN, cwd, all, nullptr, capture);
    bool silent = result.exitCode == 1 && result.out.empty() && result.err.empty();
    if (result.err.rfind("wine client error", 0) != 0 && !silent) break;
  }
  return result;
}

RunResult RunProgramAlone(const std::string& program, const std::string& cwd,
                          const std::vector<std::string>& args) {
  Capture capture;
  return Exec(program, cwd, args, nullptr, capture);
}

RunResult RunProgram(const std::string& program, const std::string& cwd,
                     const std::vector<std::string>& args) {
  RunResult linux = RunProgramAlone(program, cwd, args);
  if (fs::path(program).filename() == "plseek") CompareWithWorkers(program, cwd, args, linux);
  if (fs::path(program).filename() == "plseek" && WindowsBuildThere()) {
    CompareWithWine(cwd, args, linux);
  }
  return linux;
}

RunResult RunProgramWithInput(const std::string& program, const std::string& cwd,
                              const std::vector<std::string>& args, const std::string& input) {
  Capture capture;
  std::string inPath = fs::path(capture.outPath).parent_path().string() + "/in";
  std::ofstream(inPath, std::ios::binary) << input;
  return Exec(program, cwd, args, inPath.c_str(), capture);
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string CrLf(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += line + "\r\n";
  return text;
}
