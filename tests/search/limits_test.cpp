// plseek under the limits that users and administrators set, end to end through the built
// program: few descriptors, one CPU, little address space, the report file written inside the
// searched tree, and links that someone else planted in it. The I/O workers of the platform
// layer must not change a byte of the report: every run here is held against the run without
// workers and without limits.
#include <fcntl.h>
#include <grp.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <regex>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Exit code of a child whose exec failed: the program did not start.
constexpr int kExecFailed = 125;

// Exit code of a child that could not take on its limits or its user before the exec.
constexpr int kSetupFailed = 124;

// Exit code of the dynamic loader when it cannot map the program's libraries.
constexpr int kLoaderFailed = 127;

// A user that owns nothing of the tests' trees, for the runs without privileges.
constexpr uid_t kUnprivileged = 65534;

// Another user, who owns the links planted in a tree.
constexpr uid_t kOtherUser = 4242;

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

// How a child runs besides its arguments.
struct Limits {
  rlim_t files = 0;              // soft and hard RLIMIT_NOFILE, 0 for the test's own
  rlim_t addressSpace = 0;       // soft and hard RLIMIT_AS in bytes, 0 for none
  bool oneCpu = false;           // bound to one CPU of the test's affinity mask
  const char* ioThreads = "0";   // DOS_IO_THREADS, null for unset
  bool unprivileged = false;     // runs as kUnprivileged
  std::string driveRoot = {};    // PLSEEK_DRIVE_ROOT for plseek_rooted, "" for none
};

// The lowest CPU in the test's own affinity mask.
int FirstCpu() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 0;
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &set)) return cpu;
  }
  return 0;
}

// Runs a program in `cwd` in a forked child that holds only the standard descriptors and the
// given limits when it starts the program.
RunResult RunLimited(const std::string& program, const std::string& cwd,
                     const std::vector<std::string>& args, const Limits& limits) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const std::string& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  int cpu = FirstCpu();
  Capture capture;
  pid_t pid = fork();
  if (pid == 0) {
    EnterChild(cwd, capture);
    if (limits.ioThreads == nullptr) {
      unsetenv("DOS_IO_THREADS");
    } else {
      setenv("DOS_IO_THREADS", limits.ioThreads, 1);
    }
    if (!limits.driveRoot.empty()) setenv("PLSEEK_DRIVE_ROOT", limits.driveRoot.c_str(), 1);
    // Whatever the test process holds open would count against the limit.
    close_range(3, ~0u, 0);
    if (limits.oneCpu) {
      cpu_set_t set;
      CPU_ZERO(&set);
      CPU_SET(cpu, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(kSetupFailed);
    }
    if (limits.unprivileged && (setgroups(0, nullptr) != 0 || setgid(kUnprivileged) != 0 ||
                                setuid(kUnprivileged) != 0)) {
      _exit(kSetupFailed);
    }
    if (limits.files != 0) {
      struct rlimit limit = {limits.files, limits.files};
      if (setrlimit(RLIMIT_NOFILE, &limit) != 0) _exit(kSetupFailed);
    }
    if (limits.addressSpace != 0) {
      struct rlimit limit = {limits.addressSpace, limits.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(kSetupFailed);
    }
    execv(program.c_str(), argv.data());
    _exit(kExecFailed);
  }
  return WaitForChild(pid, capture);
}

// The setting of a run, for failure messages.
std::string Describe(const Limits& limits) {
  std::string text = "DOS_IO_THREADS=";
  text += limits.ioThreads == nullptr ? "(unset)" : limits.ioThreads;
  if (limits.files != 0) text += ", RLIMIT_NOFILE " + std::to_string(limits.files);
  if (limits.addressSpace != 0) {
    text += ", RLIMIT_AS " + std::to_string(limits.addressSpace / 1024) + " KiB";
  }
  if (limits.oneCpu) text += ", one CPU";
  return text;
}

// Occurrences of `part` in `text`.
size_t Count(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// Where two reports part: the first line that differs, or the one that has more lines.
std::string FirstDifference(const std::string& want, const std::string& got) {
  size_t at = 0;
  while (at < want.size() && at < got.size() && want[at] == got[at]) ++at;
  size_t start = want.rfind('\n', at == 0 ? 0 : at - 1);
  start = start == std::string::npos ? 0 : start + 1;
  auto lineAt = [start](const std::string& text) {
    if (start >= text.size()) return std::string("(end of the report)");
    return text.substr(start, text.find('\r', start) - start);
  };
  return "byte " + std::to_string(at) + " of " + std::to_string(want.size()) + ": wanted \"" +
         lineAt(want) + "\", got \"" + lineAt(got) + "\"; " + std::to_string(Count(got, "\n")) +
         " lines against " + std::to_string(Count(want, "\n"));
}

// A tree of many directories and files, as a source tree or a mail store is, but small enough
// that a run takes a fraction of a second: d0..d1/e0..e4 of 60 CR-LF files each, every tenth
// about 10 KB, a branch five levels deep below d1/e4, 160 small directories side by side in
// d1/many, a few files in the root, and "token" in every file. Returns the number of .txt
// files.
int BuildWideTree(TempTree& tree) {
  std::string filler;
  while (filler.size() < 10000) filler += "words that fill the file up to ten kilobytes\r\n";
  int files = 0;
  auto add = [&](const std::string& dir, int i) {
    std::string text = i % 10 == 0 ? filler : std::string();
    for (int line = 0; line < i % 7; ++line) text += "a line without it\r\n";
    text.append(size_t(i % 5), ' ');  // the column of the hit varies
    text += "the token\r\nlast line\r\n";
    char name[16];
    std::snprintf(name, sizeof name, "/f%02d.txt", i);
    tree.File(dir + name, text);
    ++files;
  };
  for (int i = 0; i < 4; ++i) add("", i);
  char dir[32];
  for (int d = 0; d < 2; ++d) {
    std::snprintf(dir, sizeof dir, "d%d", d);
    tree.Dir(dir);
    for (int e = 0; e < 5; ++e) {
      std::snprintf(dir, sizeof dir, "d%d/e%d", d, e);
      tree.Dir(dir);
      for (int i = 0; i < 60; ++i) add(dir, i);
    }
  }
  std::string deep = "d1/e4";
  for (int level = 1; level <= 5; ++level) {
    std::snprintf(dir, sizeof dir, "/n%d", level);
    deep += dir;
    tree.Dir(deep);
    for (int i = 0; i < 3; ++i) add(deep, i + level);
  }
  // More directories than the layer keeps descriptors of, as in a tree of many small ones.
  tree.Dir("d1/many");
  for (int m = 0; m < 160; ++m) {
    std::snprintf(dir, sizeof dir, "d1/many/m%03d", m);
    tree.Dir(dir);
    for (int i = 0; i < 2; ++i) add(dir, i + m);
  }
  tree.File("d0/other.dat", "token, but not a .txt file\r\n");
  tree.StampDirectories();
  return files;
}

// One layout of the report over the wide tree.
struct Layout {
  const char* name;
  bool listing;  // listing mode: plseek_rooted with drive C at the tree
  std::vector<std::string> args;
};

const Layout kLayouts[] = {
    {"Normal", false, {"*.txt", "/S", "/Etoken"}},
    {"Compiler", false, {"*.txt", "/S", "/D", "/Etoken"}},
    {"Wide", false, {"*.txt", "/S", "/W", "/Etoken"}},
    {"Listing", true, {"*.txt"}},
};

RunResult RunLayout(const Layout& layout, const TempTree& tree, Limits limits) {
  if (!layout.listing) return RunLimited(PLSEEK_PROGRAM, tree.root, layout.args, limits);
  limits.driveRoot = tree.root;
  return RunLimited(PLSEEK_ROOTED, tree.root, layout.args, limits);
}

void PrintTo(const Layout& layout, std::ostream* out) { *out << layout.name; }

class DescriptorLimits : public ::testing::TestWithParam<Layout> {};

// Every layout under descriptor limits from 8 to 128 and on one CPU, without workers, with
// one, with eight and with the count the machine gives: the bytes and the exit of the run
// without workers and without limits. The layer's own descriptors (files opened ahead, kept
// directories, listings ahead) are borrowed from what the limit leaves, and given back
// before the program meets the limit; a walk works at 8.
TEST_P(DescriptorLimits, GiveTheReportOfTheRunWithoutLimits) {
  const Layout& layout = GetParam();
  TempTree tree;
  int files = BuildWideTree(tree);
  RunResult reference = RunLayout(layout, tree, {});
  ASSERT_EQ(reference.exitCode, 0);
  ASSERT_EQ(Count(reference.out, ".TXT"), size_t(files)) << reference.out;
  ASSERT_EQ(Count(reference.out, "Error"), 0u) << reference.out;
  std::vector<Limits> settings;
  for (const char* workers : {"0", "1", "8", static_cast<const char*>(nullptr)}) {
    for (rlim_t limit : {8, 16, 32, 64, 128}) {
      settings.push_back({.files = limit, .ioThreads = workers});
    }
    settings.push_back({.oneCpu = true, .ioThreads = workers});
    settings.push_back({.files = 32, .oneCpu = true, .ioThreads = workers});
  }
  for (const Limits& limits : settings) {
    SCOPED_TRACE(Describe(limits));
    RunResult run = RunLayout(layout, tree, limits);
    EXPECT_EQ(run.exitCode, reference.exitCode);
    EXPECT_TRUE(run.out == reference.out) << FirstDifference(reference.out, run.out);
  }
}

INSTANTIATE_TEST_SUITE_P(Layouts, DescriptorLimits, ::testing::ValuesIn(kLayouts),
                         [](const auto& info) { return std::string(info.param.name); });

// True when a run under a small address space did not get as far as the program: its exec
// failed, or the loader could not map the libraries and said so.
bool DidNotStart(const RunResult& run) {
  return run.exitCode == kExecFailed ||
         (run.exitCode == kLoaderFailed && run.out.empty() && !run.err.empty());
}

// The answer of a program that cannot have the memory it needs: the one line, after the
// banner when the command line had been read, and exit code 1.
bool SaysNotEnoughMemory(const RunResult& run) {
  return run.exitCode == 1 &&
         (run.out == "Not enough memory.\r\n" || run.out == kBanner + "Not enough memory.\r\n");
}

// Address spaces from 4,100 KiB up: wherever the program starts, it gives the whole report
// or the one-line memory message with exit code 1, never dies of a signal nor loses a file
// to a false error; where the run without workers is whole, the runs with workers give the
// same bytes (the layer's buffers and thread stacks take only the room that is left).
TEST(AddressSpaceLimits, GiveTheWholeReportOrTheMemoryMessage) {
#ifdef PLSEEK_SANITIZED
  GTEST_SKIP() << "a sanitizer's runtime needs more address space than these limits leave";
#endif
  TempTree tree;
  BuildWideTree(tree);
  const Layout& layout = kLayouts[0];
  RunResult reference = RunLayout(layout, tree, {});
  ASSERT_EQ(reference.exitCode, 0);
  std::vector<rlim_t> kibs;
  for (rlim_t kib = 4100; kib <= 40 * 1024; kib += 512) kibs.push_back(kib);
  for (rlim_t mib : {48, 64, 128, 256, 1024}) kibs.push_back(mib * 1024);
  int whole = 0;
  for (rlim_t kib : kibs) {
    Limits limits = {.addressSpace = kib * 1024};
    SCOPED_TRACE(Describe(limits));
    RunResult alone = RunLayout(layout, tree, limits);
    EXPECT_NE(alone.exitCode, -1) << "ended by a signal";
    if (alone.exitCode == -1) continue;
    if (alone.exitCode == 0) {
      EXPECT_TRUE(alone.out == reference.out) << FirstDifference(reference.out, alone.out);
    } else {
      EXPECT_TRUE(DidNotStart(alone) || SaysNotEnoughMemory(alone))
          << "exit " << alone.exitCode << ": " << alone.out << alone.err;
    }
    if (alone.exitCode != 0 || alone.out != reference.out) continue;
    ++whole;
    for (const char* workers : {"1", "8", static_cast<const char*>(nullptr)}) {
      limits.ioThreads = workers;
      SCOPED_TRACE(Describe(limits));
      RunResult run = RunLayout(layout, tree, limits);
      EXPECT_EQ(run.exitCode, 0);
      EXPECT_TRUE(run.out == reference.out) << FirstDifference(reference.out, run.out);
    }
  }
  EXPECT_GT(whole, 0) << "no limit let the run without workers finish";
}

// The report with the date and time of REPORT.TXT's own entry masked: the run writes that
// file, and its stamp is the moment of the run.
std::string MaskReportStamp(const std::string& report) {
  static const std::regex kStamp("[ 0-9][0-9]-[0-9][0-9]-[0-9][0-9] [ 0-9][0-9]:[0-9][0-9][ap]");
  std::string masked;
  size_t start = 0;
  while (start < report.size()) {
    size_t end = report.find('\n', start);
    end = end == std::string::npos ? report.size() : end + 1;
    std::string line = report.substr(start, end - start);
    if (line.find("REPORT.TXT") != std::string::npos) {
      line = std::regex_replace(line, kStamp, "<stamp>");
    }
    masked += line;
    start = end;
  }
  return masked;
}

// The report file created by the run inside the directory it searches (`*.*` takes it too):
// the same REPORT.TXT in every setting and every time. A file the process writes is
// described and read only at the program's own calls, never ahead by a worker between two
// flushes of the report.
TEST(ReportInTheTree, IsTheSameInEverySetting) {
  TempTree tree;
  // The report's directory holds the files first searched; with /S, the walk writes the hits
  // of two subdirectories before it comes back to the report's own entry.
  for (const char* dir : {"", "sa/", "sb/"}) {
    if (*dir != 0) tree.Dir(std::string(dir, strlen(dir) - 1));
    for (int i = 0; i < 100; ++i) {
      std::string text;
      for (int line = 0; line < i % 9; ++line) text += "some words\r\n";
      char name[16];
      std::snprintf(name, sizeof name, "f%03d.txt", i);
      tree.File(std::string(dir) + name, text + "the needle\r\n");
    }
  }
  tree.StampDirectories();
  struct Command {
    std::vector<std::string> args;
    size_t hits;  // the files and the report
  };
  const Command kCommands[] = {{{"*.*", "/FREPORT.TXT", "/Eneedle"}, 101},
                               {{"*.*", "/S", "/FREPORT.TXT", "/Eneedle"}, 301}};
  std::string report = tree.Path("REPORT.TXT");
  for (const Command& command : kCommands) {
    std::string first;
    for (const char* workers : {"0", "1", "2", "8", static_cast<const char*>(nullptr)}) {
      for (int repeat = 0; repeat < 8; ++repeat) {
        Limits limits = {.ioThreads = workers};
        SCOPED_TRACE(Describe(limits) + ", " + std::to_string(command.args.size()) +
                     " arguments, run " + std::to_string(repeat));
        unlink(report.c_str());
        RunResult run = RunLimited(PLSEEK_PROGRAM, tree.root, command.args, limits);
        EXPECT_EQ(run.exitCode, 0);
        EXPECT_EQ(run.out, "");
        std::string bytes = MaskReportStamp(ReadFile(report));
        if (first.empty()) {
          first = bytes;
          ASSERT_EQ(Count(first, "  Line "), command.hits) << first;
        }
        EXPECT_TRUE(bytes == first) << FirstDifference(first, bytes);
      }
    }
  }
  unlink(report.c_str());
}

// One line of the normal layout: the name, size, date and time of an entry, then what follows
// the time (" Line n" for a hit, nothing in listing mode).
std::string EntryLine(const std::string& name, size_t size, time_t stamp,
                      const std::string& after) {
  struct tm t = {};
  gmtime_r(&stamp, &t);
  int hour = t.tm_hour > 12 ? t.tm_hour - 12 : t.tm_hour;  // 0:15a, 12:00p, 1:00p
  char line[128];
  std::snprintf(line, sizeof line, "         %-13s%10zu  %2d-%02d-%02d %2d:%02d%c %s", name.c_str(),
                size, t.tm_mon + 1, t.tm_mday, t.tm_year % 100, hour, t.tm_min,
                t.tm_hour < 12 ? 'a' : 'p', after.c_str());
  return line;
}

// The lines of a report that name `name`, without their CR LF.
std::vector<std::string> LinesNaming(const std::string& report, const std::string& name) {
  std::vector<std::string> lines;
  size_t start = 0;
  for (size_t at = report.find("\r\n"); at != std::string::npos;
       at = report.find("\r\n", start)) {
    std::string line = report.substr(start, at - start);
    if (line.find(name) != std::string::npos) lines.push_back(line);
    start = at + 2;
  }
  return lines;
}

// Who owns a link planted in the tree.
enum class Owner { kRoot, kOther, kRunner };

// A tree with links planted in sub/ beside a plain file: one of root and one of the user who
// runs plseek to real.dat, which anyone may read, and one of another user to a file outside
// the tree that only root may read. Every link carries a stamp of its own.
struct LinkTree {
  explicit LinkTree(uid_t runner) {
    outside.File("secret.dat", "one\r\ntwo\r\nneedle of the secret\r\n");
    chmod(outside.root.c_str(), 0755);
    chmod(outside.Path("secret.dat").c_str(), 0600);
    chmod(tree.root.c_str(), 0755);
    tree.Dir("sub");
    tree.File("sub/plain.txt", "plain\r\nneedle\r\n");
    tree.File("sub/real.dat", "no\r\nneedle here\r\n");
    Plant("root.txt", "real.dat", 0);
    Plant("other.txt", outside.Path("secret.dat"), kOtherUser);
    Plant("own.txt", "real.dat", runner);
    tree.StampDirectories();
  }

  // A link at sub/`name` to `target`, owned by `owner`, with the link's own stamp.
  void Plant(const std::string& name, const std::string& target, uid_t owner) {
    std::string path = tree.Path("sub/" + name);
    if (symlink(target.c_str(), path.c_str()) != 0) ADD_FAILURE() << "symlink " << path;
    if (lchown(path.c_str(), owner, owner) != 0) ADD_FAILURE() << "lchown " << path;
    struct timespec times[2] = {{kLinkStamp, 0}, {kLinkStamp, 0}};
    if (utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      ADD_FAILURE() << "utimensat " << path;
    }
  }

  static inline const time_t kLinkStamp = UtcTime(1991, 7, 14, 9, 30);
  TempTree tree;
  TempTree outside;
};

// True when kUnprivileged may read and enter (or run) the path: the directories above it let
// other users through. A build tree or a temporary directory of mode 700 does not.
bool ReachableByOthers(const std::string& path) {
  pid_t pid = fork();
  if (pid == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(kUnprivileged) != 0 || setuid(kUnprivileged) != 0) {
      _exit(1);
    }
    _exit(access(path.c_str(), R_OK | X_OK) == 0 ? 0 : 1);
  }
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
         WEXITSTATUS(status) == 0;
}

// What a run as `runner` shows of each link: a link of root or of the runner is followed in a
// walk, and shows its target's size and date; a link of anyone else is shown by itself (the
// length of its target text as its size, its own stamp) and cannot be opened, with one error
// line. A link typed by name is followed whoever owns it, and opens where the runner may read
// its target.
void ExpectLinksShownByTheRule(bool unprivileged) {
  uid_t runner = unprivileged ? kUnprivileged : geteuid();
  LinkTree links(runner);
  const TempTree& tree = links.tree;
  if (unprivileged && !ReachableByOthers(tree.Path("sub"))) {
    GTEST_SKIP() << "the temporary directory is closed to other users";
  }
  if (unprivileged && (!ReachableByOthers(PLSEEK_PROGRAM) || !ReachableByOthers(PLSEEK_ROOTED))) {
    GTEST_SKIP() << "the built programs are closed to other users";
  }
  const std::string secret = links.outside.Path("secret.dat");
  const size_t realSize = std::string("no\r\nneedle here\r\n").size();
  const size_t secretSize = std::string("one\r\ntwo\r\nneedle of the secret\r\n").size();
  struct {
    const char* name;   // the link's DOS name
    Owner owner;
    size_t linkSize;    // the length of its target text
    size_t targetSize;
    const char* hitLine;  // " Line n" of its target's hit
  } rows[] = {
      {"ROOT.TXT", Owner::kRoot, 8, realSize, " Line 2"},
      {"OTHER.TXT", Owner::kOther, secret.size(), secretSize, " Line 3"},
      {"OWN.TXT", Owner::kRunner, 8, realSize, " Line 2"},
  };
  Limits limits = {.unprivileged = unprivileged};
  RunResult walk = RunLimited(PLSEEK_PROGRAM, tree.root, {"*.txt", "/S", "/Eneedle"}, limits);
  RunResult compiler =
      RunLimited(PLSEEK_PROGRAM, tree.root, {"*.txt", "/S", "/D", "/Eneedle"}, limits);
  Limits rooted = limits;
  rooted.driveRoot = tree.root;
  RunResult listing = RunLimited(PLSEEK_ROOTED, tree.root, {"*.txt"}, rooted);
  for (const RunResult* run : {&walk, &compiler, &listing}) {
    EXPECT_EQ(run->exitCode, 0) << run->err;
  }
  EXPECT_EQ(LinesNaming(walk.out, "PLAIN.TXT"),
            std::vector<std::string>{EntryLine("PLAIN.TXT", 15, DefaultStamp(), " Line 2")});
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.name) + (unprivileged ? " as an unprivileged user" : ""));
    bool followed = row.owner != Owner::kOther;
    std::string dosPath = std::string("SUB\\") + row.name;
    std::vector<std::string> walked = {
        followed ? EntryLine(row.name, row.targetSize, DefaultStamp(), row.hitLine)
                 : "Error opening " + dosPath};
    EXPECT_EQ(LinesNaming(walk.out, row.name), walked) << walk.out;
    std::vector<std::string> compiled = {followed ? dosPath + "(2,1): MATCH FOUND"
                                                  : "Error opening " + dosPath};
    EXPECT_EQ(LinesNaming(compiler.out, row.name), compiled) << compiler.out;
    std::vector<std::string> listed = {
        followed ? EntryLine(row.name, row.targetSize, DefaultStamp(), "")
                 : EntryLine(row.name, row.linkSize, LinkTree::kLinkStamp, "")};
    EXPECT_EQ(LinesNaming(listing.out, row.name), listed) << listing.out;

    // Typed by name in its own directory: followed as the user asked for that file.
    std::string typedName = row.name;
    for (char& c : typedName) c = char(std::tolower(static_cast<unsigned char>(c)));
    RunResult typed = RunLimited(PLSEEK_PROGRAM, tree.Path("sub"), {typedName, "/Eneedle"}, limits);
    EXPECT_EQ(typed.exitCode, 0);
    bool readable = !(unprivileged && row.owner == Owner::kOther);
    std::vector<std::string> shown = {
        readable ? EntryLine(row.name, row.targetSize, DefaultStamp(), row.hitLine)
                 : "Error opening " + std::string(row.name)};
    EXPECT_EQ(LinesNaming(typed.out, row.name), shown) << typed.out;
  }
}

TEST(LinksInTheTree, AreFollowedOnlyWhenTheirOwnerIsTrusted) {
  if (geteuid() != 0) GTEST_SKIP() << "planting links of other users takes root";
  ExpectLinksShownByTheRule(false);
}

TEST(LinksInTheTree, AreFollowedOnlyWhenTheirOwnerIsTrustedForAnUnprivilegedUser) {
  if (geteuid() != 0) GTEST_SKIP() << "running as another user takes root";
  ExpectLinksShownByTheRule(true);
}

}  // namespace
