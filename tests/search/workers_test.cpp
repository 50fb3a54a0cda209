// The I/O workers of the platform layer change nothing plseek writes: random trees with what
// a host has and DOS has not (case twins, long names, FIFOs, links, unreadable entries, deep
// paths, files larger than one read) searched with random command lines, each run by the
// fixture once with the machine's workers and again with DOS_IO_THREADS at 0, 1, 2 and 8,
// which must all write the same bytes and end alike (see RunProgram). Report files, which
// those reruns leave out, are compared here.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

// Builds a random tree below `tree`'s root: a few levels of directories, each with files of
// random sizes, names and contents, and now and then a case twin, a FIFO, a link or an entry
// without permissions, whose paths go to `locked`.
void RandomTree(TempTree& tree, std::mt19937& random, std::vector<std::string>* locked) {
  const char* const kStems[] = {"a", "note", "Readme", "x1", "data.bin", "long name with blanks",
                                "averyveryverylongfilename", "m.txt", "b.c", "Z"};
  const char* const kExtensions[] = {"", ".txt", ".TXT", ".c", ".verylong", "."};
  std::vector<std::string> dirs = {""};
  auto pick = [&](uint32_t n) { return uint32_t(random() % n); };
  int count = 2 + int(pick(5));
  for (int d = 0; d < count; ++d) {
    std::string parent = dirs[pick(uint32_t(dirs.size()))];
    std::string dir = parent + (parent.empty() ? "" : "/") + "d" + std::to_string(d);
    tree.Dir(dir);
    dirs.push_back(dir);
  }
  // A deep branch, deeper than the walk's paths hold.
  std::string deep = "deep";
  tree.Dir(deep);
  for (int level = 0; level < 30 + int(pick(40)); ++level) {
    deep += "/level" + std::to_string(level);
    tree.Dir(deep);
  }
  tree.File(deep + "/bottom.txt", "needle at the bottom\r\n");
  for (const std::string& dir : dirs) {
    std::string prefix = dir.empty() ? "" : dir + "/";
    int files = 3 + int(pick(60));
    for (int f = 0; f < files; ++f) {
      std::string name = std::string(kStems[pick(10)]) + std::to_string(f) + kExtensions[pick(6)];
      std::string text;
      uint32_t lines = pick(4) == 0 ? 2000 + pick(5000) : pick(30);
      for (uint32_t l = 0; l < lines; ++l) {
        text += pick(40) == 0 ? "a needle here" : "plain words";
        text += pick(5) == 0 ? "\n" : "\r\n";
      }
      tree.File(prefix + name, text);
      switch (pick(12)) {
        case 0: tree.File(prefix + "CASE" + std::to_string(f), "Needle upper\r\n"); break;
        case 1: tree.File(prefix + "case" + std::to_string(f), "needle lower\r\n"); break;
        case 2: mkfifo(tree.Path(prefix + "fifo" + std::to_string(f)).c_str(), 0644); break;
        case 3: (void)!symlink(name.c_str(), tree.Path(prefix + "link" + std::to_string(f)).c_str()); break;
        case 4: locked->push_back(tree.Path(prefix + name)); break;
        default: break;
      }
    }
  }
  if (pick(2) == 0 && dirs.size() > 1) locked->push_back(tree.Path(dirs[1]));
  for (const std::string& path : *locked) chmod(path.c_str(), 0);
}

// Gives the locked entries their permissions back, so that the tree can be removed.
void Unlock(const std::vector<std::string>& locked) {
  for (const std::string& path : locked) chmod(path.c_str(), 0755);
}

// A random command line of plseek over such a tree.
std::vector<std::string> RandomCommand(std::mt19937& random) {
  const char* const kMasks[] = {"*.*", "*.TXT", "N*.*", "?.*", "*", "D0\\*.*"};
  const char* const kTexts[] = {"/Eneedle", "/ENEEDLE", "/Ezzz", "/Eplain", "/Rne+dle"};
  std::vector<std::string> args = {kMasks[random() % 6]};
  if (random() % 4 != 0) args.push_back("/S");
  switch (random() % 5) {
    case 0: args.push_back("/D"); break;
    case 1: args.push_back("/C"); break;
    case 2: args.push_back("/X"); break;
    default: break;
  }
  std::string text = kTexts[random() % 5];
  if (text[1] == 'R') {
    args.push_back("/R");
    text = "/E" + text.substr(2);
  }
  args.push_back(text);
  return args;
}

std::string Joined(const std::vector<std::string>& args) {
  std::string all;
  for (const std::string& a : args) all += " " + a;
  return all;
}

TEST(Workers, RandomTreesAndCommandsGiveTheSameBytes) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    std::mt19937 random(seed);
    TempTree tree;
    std::vector<std::string> locked;
    RandomTree(tree, random, &locked);
    for (int c = 0; c < 6; ++c) {
      std::vector<std::string> args = RandomCommand(random);
      SCOPED_TRACE("seed " + std::to_string(seed) + ":" + Joined(args));
      RunResult run = RunProgram(PLSEEK_PROGRAM, tree.Path(""), args);
      EXPECT_NE(run.exitCode, -1);
    }
    Unlock(locked);
  }
}

// The report file of /F, written with and without workers, holds the same bytes.
TEST(Workers, ReportFilesAreTheSame) {
  std::mt19937 random(99);
  TempTree tree;
  std::vector<std::string> locked;
  RandomTree(tree, random, &locked);
  TempTree out;
  std::string report = out.Path("REPORT.TXT");  // the name a DOS program creates
  std::string first;
  for (const char* workers : {"", "0", "1", "2", "8"}) {
    SCOPED_TRACE(std::string("DOS_IO_THREADS=") + workers);
    if (*workers != 0) setenv("DOS_IO_THREADS", workers, 1);
    RunResult run = RunProgramAlone(PLSEEK_PROGRAM, tree.Path(""),
                                    {"*.*", "/S", "/F" + DosForm(report), "/Eneedle"});
    unsetenv("DOS_IO_THREADS");
    EXPECT_EQ(run.exitCode, 0);
    std::string bytes = ReadFile(report);
    if (*workers == 0) {
      first = bytes;
      EXPECT_NE(first.find("NEEDLE"), std::string::npos);
    }
    EXPECT_EQ(bytes, first);
  }
  Unlock(locked);
}

}  // namespace
