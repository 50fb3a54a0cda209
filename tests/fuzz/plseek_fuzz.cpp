// libFuzzer target: plseek's command line and walk, run in this process on a small fixture tree.
//
// The input is split at every NUL byte into arguments, at most 20 of them (a 20th NUL and what
// follows it are ignored); an argument may hold any other byte, and may be empty. Each input
// is one run of plseek with those arguments, as `plseek ARG...` in the fixture tree's root,
// which is both drive C's root and the run's working directory. The report goes to a memory
// file on descriptor 1, the standard error handle to another; the printer is /dev/null. The run
// ends through DosExit, which the seam of fuzz_layer.cpp brings back here; the layer's state
// and plseek's settings are then put back as at start-up, and any report file the run made is
// removed (or, when it replaced a fixture file, the fixture file is written again), so that
// every run behaves as a fresh process would.
//
// Findings besides the sanitizers' reports: an exit code other than 0 and 1 (255 comes only
// from Ctrl-Break, which no run gets), and those of the seam: an open of a host path outside
// the tree (a report file there is refused before it is made), a handle or descriptor left
// open after the exit, a moved working directory. A crash file reproduces alone:
// `plseek_fuzz crash-...`, with PLSEEK_FUZZ_SHOW=1 to see the run's report.
//
// With PLSEEK_FUZZ_SHOW=1 in the environment each run's exit code, report and standard error
// output are shown on standard error, to see what an input does (run the target on the input's
// file alone).
//
// With PLSEEK_FUZZ_FRESH=1 in the environment every input is also run in a fresh process (a
// child forked from a copy of this process made before the first run), and a difference in
// the exit code, the report, the standard error output or the report files is a finding, and
// so is a fixture tree that is not exactly as it was written after the run: it checks that
// nothing of one run leaks into the next.
#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dos/dos.h"
#include "dos/dos_lpt1.h"
#include "search/search.h"
#include "tests/fuzz/fuzz_layer.h"

namespace {

using namespace std::string_view_literals;

constexpr uint32_t kMaxArguments = 20;  // arguments one input gives at most
constexpr size_t kMaxInput = 4096;      // bytes of an input that are read; the rest is ignored
constexpr size_t kShownOutput = 2000;   // bytes of each output a difference shows

// True when the environment variable is "1".
bool Setting(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && std::strcmp(value, "1") == 0;
}

// --- The fixture tree ------------------------------------------------------------------------

// One entry of the fixture tree as the table gives it: a directory, or a file with its bytes.
struct FixtureEntry {
  const char* path;        // relative to the tree's root, '/' between components
  bool directory;          // a directory; `bytes` is then unused
  std::string_view bytes;  // the file's bytes
};

// A small DOS-style tree: CR-LF text, a file of each line-end form, a subdirectory with an
// older one below it, a case twin, long names and a name with a blank, a hidden file, bytes
// above 127, an empty file. MakeTree adds BIG.LOG, larger than plseek's read block and with a
// line longer than its line buffer, and DEEP, a chain of directories deeper than plseek's
// paths can reach.
const FixtureEntry kFixture[] = {
    {"README.TXT", false,
     "A sample tree for the fuzz target.\r\n"
     "Searches look for words such as printer and fopen.\r\n"
     "The quokkaburg is planted on line 3.\r\n"
     "Screen sizes: 640x480, 800x600 and 1024x768.\r\n"
     "int printer_ready(void);\r\n"},
    {"NOTE.TXT", false, "First note: call the printer.\r\nquokkaburg\r\n"},
    {"Note.txt", false, "Second note, a case twin of the first: QUOKKABURG\r\n"},
    {"gthr-posix.h", false, "typedef unsigned long size_t;\r\n#define GTHR_ACTIVE 1\r\n"},
    {"stl_algobase.h", false, "// find and copy\r\ntemplate <class T> T find(T first);\r\n"},
    {"my file.txt", false, "a name with a blank\r\n\r\nvoid printer_reset(int port);\r\n"},
    {".profile", false, "hidden by its leading dot: quokkaburg\r\n"},
    {"UNIX.TXT", false, "lines that end\nin a lone LF\nquokkaburg 320x200\n"},
    {"MAC.TXT", false, "lines that end\rin a lone CR\rquokkaburg\r"},
    {"CTRLZ.TXT", false, "text before the end mark\r\nquokkaburg\x1a"},
    {"HIGH.BIN", false, "\x80\xff\x00 bytes 1280x1024\r\n\xe9t\xe9 QUOKKABURG\r\n"sv},
    {"EMPTY.DAT", false, ""},
    {"SRC", true, ""},
    {"SRC/LABELS.C", false,
     "#include <stdio.h>\r\n"
     "int main(void) {\r\n"
     "  FILE* prn = fopen(\"PRN\", \"w\");\r\n"
     "  return prn == 0;\r\n"
     "}\r\n"},
    {"SRC/PRINTER.C", false, "int printer_open(void) { return open(\"PRN\"); }\r\n"},
    {"SRC/OLD", true, ""},
    {"SRC/OLD/labels.c", false, "/* the old labels */\r\nFILE* f = fopen(\"LPT1\", \"w\");\r\n"},
    {"x86_64-linux-gnu", true, ""},
    {"x86_64-linux-gnu/bits", true, ""},
    {"x86_64-linux-gnu/bits/types.h", false, "typedef long __ssize_t;\r\ntypedef size_t x;\r\n"},
    {"Program Files", true, ""},
    {"Program Files/app.ini", false, "[printer]\r\nport=LPT1\r\nsize=80x25\r\n"},
};

// Directories of the chain under DEEP: with 12-character names, plseek's 200-character paths
// end within it.
constexpr int kDeepLevels = 16;

// Lines of BIG.LOG before its long line, and the long line's length.
constexpr int kBigLines = 1000;
constexpr size_t kLongLine = 3000;

// The time stamps of the tree: 15 March 1994, 9:41 UTC, and for SRC/OLD/labels.c 2 November
// 1993, 16:20 UTC.
constexpr time_t kStamp = 763724460;
constexpr time_t kOldStamp = 752257200;

// One entry of the tree as it is written.
struct TreeEntry {
  std::string path;   // host path
  bool directory;     // a directory, else a file
  std::string bytes;  // a file's bytes
  time_t stamp;       // modification time
};

// Where the tree lies: a temporary directory, removed with everything in it at the exit.
struct TempDirectory {
  std::string top;   // the temporary directory
  std::string root;  // the fixture tree's root inside it
  pid_t owner;       // the process that made it; its copies leave it alone
  ~TempDirectory();
};

TempDirectory gTemp;
std::vector<TreeEntry> gTree;  // every entry but the root, a directory before what it holds

// Removes a host directory with everything in it.
void RemoveTree(const std::string& path) {
  std::string command = "rm -rf '" + path + "'";
  if (std::system(command.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", path.c_str());
}

TempDirectory::~TempDirectory() {
  if (!top.empty() && getpid() == owner) RemoveTree(top);
}

// The bytes of BIG.LOG.
std::string BigLog() {
  std::string bytes;
  char line[64];
  for (int i = 1; i <= kBigLines; ++i) {
    std::snprintf(line, sizeof line, "line %04d of the log: nothing to see here\r\n", i);
    bytes += line;
  }
  bytes += std::string(kLongLine / 2, 'x') + "quokkaburg" + std::string(kLongLine / 2, 'y');
  bytes += "\r\nthe end: 1920x1080\r\n";
  return bytes;
}

// Fills gTree for the root gTemp.root.
void MakeTree() {
  for (const FixtureEntry& e : kFixture) {
    bool old = std::strcmp(e.path, "SRC/OLD/labels.c") == 0;
    gTree.push_back(
        {gTemp.root + "/" + e.path, e.directory, std::string(e.bytes), old ? kOldStamp : kStamp});
  }
  gTree.push_back({gTemp.root + "/BIG.LOG", false, BigLog(), kStamp});
  std::string deep = gTemp.root + "/DEEP";
  gTree.push_back({deep, true, "", kStamp});
  char name[16];
  for (int level = 1; level <= kDeepLevels; ++level) {
    std::snprintf(name, sizeof name, "/LEVEL%03d.DIR", level);
    deep += name;
    gTree.push_back({deep, true, "", kStamp});
    if (level == kDeepLevels / 2) {
      gTree.push_back({deep + "/HALFWAY.TXT", false, "quokkaburg half way down\r\n", kStamp});
    }
  }
  gTree.push_back({deep + "/BOTTOM.TXT", false, "quokkaburg at the bottom\r\n", kStamp});
}

// Writes a file with exactly these bytes; stops the fuzzer when it cannot.
void WriteFile(const std::string& path, const std::string& bytes) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  bool ok = fd >= 0 && write(fd, bytes.data(), bytes.size()) == ssize_t(bytes.size());
  if (fd >= 0 && close(fd) != 0) ok = false;
  if (!ok) FuzzFinding("cannot write the fixture file %s", path.c_str());
}

// Sets the modification and access time of an entry.
void Stamp(const std::string& path, time_t when) {
  struct timespec times[2] = {{when, 0}, {when, 0}};
  utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// Writes the fixture tree: every directory made, every file written with its bytes and
// stamped, then the directories stamped, innermost first, since writing in them changes
// their stamps.
void WriteFixture() {
  mkdir(gTemp.root.c_str(), 0755);
  for (const TreeEntry& e : gTree) {
    if (e.directory) {
      mkdir(e.path.c_str(), 0755);
    } else {
      WriteFile(e.path, e.bytes);
      Stamp(e.path, e.stamp);
    }
  }
  for (size_t i = gTree.size(); i-- > 0;) {
    if (gTree[i].directory) Stamp(gTree[i].path, gTree[i].stamp);
  }
  Stamp(gTemp.root, kStamp);
}

// Reads a whole file; false when it cannot be read.
bool ReadWhole(const std::string& path, std::string& bytes) {
  bytes.clear();
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buffer[4096];
  ssize_t n;
  while ((n = read(fd, buffer, sizeof buffer)) > 0) bytes.append(buffer, size_t(n));
  close(fd);
  return n == 0;
}

// The file of the tree at that host path, or null.
const TreeEntry* FixtureFile(const std::string& path) {
  for (const TreeEntry& e : gTree) {
    if (!e.directory && e.path == path) return &e;
  }
  return nullptr;
}

// The report files of the last run, each as its path in the tree, a line end and its bytes.
std::string gReportFiles;

// Puts the tree back after a run that created report files, and keeps their contents in
// gReportFiles: a new file is removed, a fixture file that a report replaced is written
// again, and the directory that held it gets its stamp back.
void RestoreFixture() {
  gReportFiles.clear();
  for (uint32_t i = 0; i < FuzzCreatedCount(); ++i) {
    std::string path = FuzzCreatedPath(i);
    std::string bytes;
    ReadWhole(path, bytes);
    gReportFiles += path.substr(gTemp.root.size()) + "\n" + bytes;
  }
  for (uint32_t i = 0; i < FuzzCreatedCount(); ++i) {
    std::string path = FuzzCreatedPath(i);
    const TreeEntry* file = FixtureFile(path);
    if (file != nullptr) {
      WriteFile(path, file->bytes);
      Stamp(path, file->stamp);
    } else {
      unlink(path.c_str());
    }
    Stamp(path.substr(0, path.rfind('/')), kStamp);
  }
}

// Entries of a host directory besides "." and "..", or -1 when it cannot be read.
int EntryCount(const std::string& path) {
  DIR* dir = opendir(path.c_str());
  if (dir == nullptr) return -1;
  int count = 0;
  while (const dirent* e = readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) ++count;
  }
  closedir(dir);
  return count;
}

// Checks that the tree is exactly as WriteFixture made it: every entry of its kind, bytes and
// stamp, and no other entry in any directory. A difference is a finding.
void VerifyFixture() {
  std::string bytes;
  for (const TreeEntry& e : gTree) {
    struct stat st;
    bool same = lstat(e.path.c_str(), &st) == 0 && st.st_mtime == e.stamp &&
                (e.directory ? S_ISDIR(st.st_mode)
                             : S_ISREG(st.st_mode) && ReadWhole(e.path, bytes) && bytes == e.bytes);
    if (!same) FuzzFinding("the fixture entry %s changed", e.path.c_str());
  }
  for (size_t i = 0; i <= gTree.size(); ++i) {
    const std::string& dir = i < gTree.size() ? gTree[i].path : gTemp.root;
    if (i < gTree.size() && !gTree[i].directory) continue;
    int expected = 0;
    for (const TreeEntry& e : gTree) {
      expected += e.path.rfind('/') == dir.size() && e.path.starts_with(dir);
    }
    if (EntryCount(dir) != expected) {
      FuzzFinding("the fixture directory %s holds another entry", dir.c_str());
    }
  }
}

// --- Capture of the outputs ------------------------------------------------------------------

int gErrorFd = -1;  // memory file of the standard error handle

// A memory file, or a finding when the host has none.
int MemoryFile(const char* name) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0) FuzzFinding("no memory file for %s", name);
  return fd;
}

// Empties a memory file for the next run.
void Empty(int fd) {
  if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0) FuzzFinding("cannot empty a capture");
}

// The whole content of a memory file.
std::string Content(int fd) {
  std::string bytes(size_t(lseek(fd, 0, SEEK_END)), '\0');
  if (pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) bytes.clear();
  return bytes;
}

// --- One run -----------------------------------------------------------------------------------

// The arguments of the current run: their bytes, each followed by a 0, and argv.
char gArgumentBytes[kMaxInput + kMaxArguments + 1];
char* gArgv[1 + kMaxArguments + 1];
char gProgramName[] = "plseek";

// Splits the input into the arguments of gArgv; gives argc.
int SplitInput(const uint8_t* data, size_t size) {
  if (size > kMaxInput) size = kMaxInput;
  int argc = 1;
  gArgv[0] = gProgramName;
  gArgv[argc++] = gArgumentBytes;
  size_t out = 0;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] != 0) {
      gArgumentBytes[out++] = char(data[i]);
      continue;
    }
    gArgumentBytes[out++] = 0;
    if (argc == 1 + int(kMaxArguments)) break;
    gArgv[argc++] = gArgumentBytes + out;
  }
  gArgumentBytes[out] = 0;
  gArgv[argc] = nullptr;
  return argc;
}

// Puts plseek's program-wide settings and stores back as a fresh process has them. A new
// program-wide variable of search/ belongs here too; the fresh-process check finds one that
// is missing.
void ResetProgram() {
  gOptions = SearchOptions{};
  gRegexMode = false;
  std::memset(gSearchText, 0, sizeof gSearchText);
  std::memset(gFileMask, 0, sizeof gFileMask);
  gReadBlock = nullptr;
  gReadBlockSize = 0;
  gLine = LineBuffer{};
  gProgram = PatternProgram{};
  gUsesOperators = false;
  gMatchMemo = MatchMemo{};
  gFileEntry = DosSearchRec{};
}

// Runs plseek once on the input, as `main` does; the outputs are left in the captures. Gives
// the exit code.
int RunInput(const uint8_t* data, size_t size) {
  int argc = SplitInput(data, size);
  Empty(kDosStdOut);
  Empty(gErrorFd);
  ResetProgram();
  FuzzRunBegin();
  if (sigsetjmp(gFuzzExit, 0) == 0) {
    FuzzStart(argc, gArgv);
    PlseekRun();
  }
  int code = FuzzRunEnd();
  RestoreFixture();
  return code;
}

// --- The fresh-process check -------------------------------------------------------------------

// What one run left: its exit code and outputs.
struct Outcome {
  int code;           // exit code, or -1 when the fresh process did not end normally
  std::string out;    // the report on standard output
  std::string err;    // the standard error output
  std::string files;  // the report files, as gReportFiles holds them
};

// The server of fresh runs: a copy of this process made before the first run, which forks a
// child for each input.
struct FreshServer {
  bool on;      // PLSEEK_FUZZ_FRESH is set
  int request;  // pipe to the server: input length (4 bytes), then the input
  int reply;    // pipe from the server: code, lengths and bytes of the outputs
};

FreshServer gFresh;
bool gShow = false;  // PLSEEK_FUZZ_SHOW is set

// Reads or writes exactly `count` bytes of a pipe; false at its end or on an error. The
// fuzzer's timer signal breaks off a wait for the pipe, which then goes on.
bool ReadAll(int fd, void* buffer, size_t count) {
  auto* p = static_cast<uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = read(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= size_t(n);
  }
  return true;
}

bool WriteAll(int fd, const void* buffer, size_t count) {
  auto* p = static_cast<const uint8_t*>(buffer);
  while (count > 0) {
    ssize_t n = write(fd, p, count);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    count -= size_t(n);
  }
  return true;
}

// Sends an outcome through a pipe.
bool SendOutcome(int fd, const Outcome& outcome) {
  uint32_t lengths[3] = {uint32_t(outcome.out.size()), uint32_t(outcome.err.size()),
                         uint32_t(outcome.files.size())};
  return WriteAll(fd, &outcome.code, sizeof outcome.code) &&
         WriteAll(fd, lengths, sizeof lengths) &&
         WriteAll(fd, outcome.out.data(), outcome.out.size()) &&
         WriteAll(fd, outcome.err.data(), outcome.err.size()) &&
         WriteAll(fd, outcome.files.data(), outcome.files.size());
}

// Receives an outcome from a pipe.
bool ReceiveOutcome(int fd, Outcome& outcome) {
  uint32_t lengths[3];
  if (!ReadAll(fd, &outcome.code, sizeof outcome.code) || !ReadAll(fd, lengths, sizeof lengths)) {
    return false;
  }
  outcome.out.assign(lengths[0], '\0');
  outcome.err.assign(lengths[1], '\0');
  outcome.files.assign(lengths[2], '\0');
  return ReadAll(fd, outcome.out.data(), lengths[0]) &&
         ReadAll(fd, outcome.err.data(), lengths[1]) &&
         ReadAll(fd, outcome.files.data(), lengths[2]);
}

// The server's loop: each request is run in a child of the server, which has never run
// anything; the child's outcome goes back through a memory file. Ends with the pipe.
[[noreturn]] void ServeFreshRuns(int request, int reply) {
  int result = MemoryFile("plseek-fresh");
  static uint8_t input[kMaxInput];
  for (;;) {
    uint32_t size;
    if (!ReadAll(request, &size, sizeof size) || size > kMaxInput ||
        !ReadAll(request, input, size)) {
      _exit(0);
    }
    Empty(result);
    pid_t child = fork();
    if (child == 0) {
      // Outputs of its own, so that nothing of the server's descriptors is shared.
      int out = MemoryFile("plseek-report");
      int err = MemoryFile("plseek-stderr");
      dup2(out, kDosStdOut);
      dup2(err, gErrorFd);
      close(out);
      close(err);
      Outcome outcome;
      outcome.code = RunInput(input, size);
      outcome.out = Content(kDosStdOut);
      outcome.err = Content(gErrorFd);
      outcome.files = gReportFiles;
      _exit(SendOutcome(result, outcome) ? 0 : 1);
    }
    int status = 0;
    Outcome outcome = {-1, "", "", ""};
    pid_t waited = -1;
    while (child > 0 && (waited = waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    bool ended = waited == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    if (ended) {
      lseek(result, 0, SEEK_SET);
      if (!ReceiveOutcome(result, outcome)) outcome = {-1, "", "", ""};
    }
    if (!SendOutcome(reply, outcome)) _exit(0);
  }
}

// Starts the server of fresh runs when PLSEEK_FUZZ_FRESH asks for it.
void StartFreshServer() {
  if (!Setting("PLSEEK_FUZZ_FRESH")) return;
  int request[2];
  int reply[2];
  if (pipe2(request, O_CLOEXEC) != 0 || pipe2(reply, O_CLOEXEC) != 0) {
    FuzzFinding("no pipes for the fresh runs");
  }
  pid_t server = fork();
  if (server < 0) FuzzFinding("cannot start the server of fresh runs");
  if (server == 0) {
    close(request[1]);
    close(reply[0]);
    ServeFreshRuns(request[0], reply[1]);
  }
  close(request[0]);
  close(reply[1]);
  gFresh = {true, request[1], reply[0]};
}

// Shows bytes with everything outside printable ASCII as \xNN, cut at kShownOutput.
std::string Shown(const std::string& bytes) {
  std::string text;
  char escape[8];
  for (size_t i = 0; i < bytes.size() && i < kShownOutput; ++i) {
    uint8_t b = uint8_t(bytes[i]);
    if (b >= 32 && b < 127 && b != '\\') {
      text += char(b);
    } else {
      std::snprintf(escape, sizeof escape, "\\x%02x", b);
      text += escape;
    }
    if (b == '\n') text += '\n';
  }
  if (bytes.size() > kShownOutput) text += "...";
  return text;
}

// Shows a run's outcome on standard error.
void ShowOutcome(const Outcome& outcome) {
  std::fprintf(stderr, "exit code %d\n--- report:\n%s\n--- standard error:\n%s\n", outcome.code,
               Shown(outcome.out).c_str(), Shown(outcome.err).c_str());
  if (!outcome.files.empty())
    std::fprintf(stderr, "--- report files:\n%s\n", Shown(outcome.files).c_str());
}

// The outcome of the input in a fresh process.
Outcome FreshOutcome(const uint8_t* data, size_t size) {
  uint32_t length = uint32_t(size > kMaxInput ? kMaxInput : size);
  Outcome outcome;
  if (!WriteAll(gFresh.request, &length, sizeof length) ||
      !WriteAll(gFresh.request, data, length) || !ReceiveOutcome(gFresh.reply, outcome)) {
    FuzzFinding("the server of fresh runs is gone");
  }
  return outcome;
}

// Compares the run in this process with the fresh one; a difference is a finding.
void CompareWithFresh(const Outcome& fresh, const Outcome& here) {
  if (fresh.code == here.code && fresh.out == here.out && fresh.err == here.err &&
      fresh.files == here.files) {
    return;
  }
  std::fprintf(stderr, "in a fresh process: ");
  ShowOutcome(fresh);
  std::fprintf(stderr, "in this process: ");
  ShowOutcome(here);
  FuzzFinding("the run differs from the same run in a fresh process");
}

// Room for the fuzzer's arguments with one more.
constexpr int kMaxFuzzerArguments = 256;
char* gFuzzerArgv[kMaxFuzzerArguments + 2];
std::string gArtifactFlag;

// Gives the fuzzer an absolute -artifact_prefix (its working directory) unless it was told
// where crash files go: a run works in the fixture tree, and a crash file written there
// would be lost with the tree.
void AnchorArtifacts(int* argc, char*** argv) {
  if (*argc > kMaxFuzzerArguments) return;
  for (int i = 1; i < *argc; ++i) {
    if (std::strncmp((*argv)[i], "-artifact_prefix=", 17) == 0 ||
        std::strncmp((*argv)[i], "-exact_artifact_path=", 21) == 0) {
      return;
    }
  }
  char cwd[4096];
  if (getcwd(cwd, sizeof cwd) == nullptr) return;
  gArtifactFlag = std::string("-artifact_prefix=") + cwd + "/";
  gFuzzerArgv[0] = (*argv)[0];
  gFuzzerArgv[1] = gArtifactFlag.data();
  for (int i = 1; i < *argc; ++i) gFuzzerArgv[i + 1] = (*argv)[i];
  gFuzzerArgv[*argc + 1] = nullptr;
  *argc += 1;
  *argv = gFuzzerArgv;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  // A closed standard descriptor would be taken by a capture here, and then filled by the
  // first run's DosStart: filled at once, the runs find them as they leave them.
  for (int fd = 0; fd <= 2; ++fd) {
    if (fcntl(fd, F_GETFD) < 0) open("/dev/null", O_RDWR);
  }
  AnchorArtifacts(argc, argv);
  gShow = Setting("PLSEEK_FUZZ_SHOW");
  setenv("TZ", "UTC0", 1);
  tzset();
  unsetenv(kLpt1Environment);  // the printer is the build's: /dev/null
  const char* tmp = std::getenv("TMPDIR");
  std::string top =
      std::string(tmp != nullptr && tmp[0] != 0 ? tmp : "/tmp") + "/plseek-fuzz-XXXXXX";
  if (mkdtemp(top.data()) == nullptr) FuzzFinding("cannot make %s", top.c_str());
  gTemp.top = top;
  gTemp.owner = getpid();
  gTemp.root = top + "/tree";
  MakeTree();
  WriteFixture();
  int out = MemoryFile("plseek-report");
  if (dup2(out, kDosStdOut) != kDosStdOut) FuzzFinding("cannot capture standard output");
  close(out);
  gErrorFd = MemoryFile("plseek-stderr");
  FuzzLayerStart(gTemp.root.c_str(), gErrorFd);
  StartFreshServer();
  FuzzLayerCheck();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Outcome fresh = {0, "", "", ""};
  if (gFresh.on) fresh = FreshOutcome(data, size);
  int code = RunInput(data, size);
  if (code != 0 && code != 1 && code != 2) FuzzFinding("exit code %d", code);
  // Exit code 2 only for a report that cannot be written, with its one line.
  if (code == 2 && Content(gErrorFd).rfind("plseek: cannot write the report to ", 0) != 0) {
    FuzzFinding("exit code 2 without the report's error line");
  }
  if (!gFresh.on && !gShow) return 0;
  Outcome here = {code, Content(kDosStdOut), Content(gErrorFd), gReportFiles};
  if (gShow) ShowOutcome(here);
  if (gFresh.on) {
    CompareWithFresh(fresh, here);
    VerifyFixture();
  }
  return 0;
}
