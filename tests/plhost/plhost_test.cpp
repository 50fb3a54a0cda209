// plhost end to end: the built plseek's compiler layout piped through the built plhost on
// temporary trees whose names DOS cannot hold as they are (case twins, long names, blanks,
// deep directories), the lines of other forms, and vim reading the result.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace fs = std::filesystem;
using namespace std::string_literals;

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2";
const std::string kNeedle = "needle";

RunResult Plhost(const std::string& cwd, const std::string& input) {
  return RunProgramWithInput(PLHOST_PROGRAM, cwd, {}, input);
}

// Splits text into its lines, each ended by LF; a line end of another kind stays in the line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Where the fixture put the search text: the 1-based line and column of its first occurrence.
struct Hit {
  int line;
  int column;
};

// Writes a file whose first "needle" stands at `line`, `column`, after lines that hold other
// spellings of it (the search is case sensitive), with a second needle further down.
void NeedleFile(TempTree& tree, std::map<std::string, Hit>& hits, const std::string& relative,
                int line, int column) {
  std::string bytes;
  for (int i = 1; i < line; ++i) bytes += (i % 2 ? "Needle " : "nee dle ") + relative + "\r\n";
  bytes += std::string(column - 1, '.') + kNeedle + " (" + relative + ")\r\n";
  bytes += "again needle\r\n";
  tree.File(relative, bytes);
  hits[relative] = {line, column};
}

// A tree with case twins, long names, blanks and deep directories; `hits` receives every file
// that holds the needle, by its host path relative to the root.
void BuildNameTree(TempTree& tree, std::map<std::string, Hit>& hits) {
  NeedleFile(tree, hits, "NOTE.TXT", 1, 1);
  NeedleFile(tree, hits, "Note.txt", 2, 5);
  NeedleFile(tree, hits, "note.txt", 3, 9);
  NeedleFile(tree, hits, "stl_algobase.txt", 4, 2);
  NeedleFile(tree, hits, "stl_algorithm.txt", 5, 3);
  NeedleFile(tree, hits, std::string(210, 'n') + ".txt", 1, 7);
  NeedleFile(tree, hits, std::string(200, 'n') + ".txt", 2, 1);
  tree.Dir("dir with blanks");
  NeedleFile(tree, hits, "dir with blanks/my file.txt", 6, 11);
  NeedleFile(tree, hits, "dir with blanks/ lead and trail .txt", 1, 3);
  tree.Dir("dir with blanks/Twin");
  tree.Dir("dir with blanks/twin");
  NeedleFile(tree, hits, "dir with blanks/Twin/a.txt", 2, 2);
  NeedleFile(tree, hits, "dir with blanks/twin/a.txt", 3, 3);
  tree.Dir("x86_64-linux-gnu");
  NeedleFile(tree, hits, "x86_64-linux-gnu/gthr-posix.txt", 1, 4);
  tree.File("x86_64-linux-gnu/no hit.txt", "Needle\r\n");
  // Deep enough that the deepest levels lie beyond plseek's 200-character paths.
  std::string dir = "deep";
  tree.Dir(dir);
  for (int level = 1; level <= 25; ++level) {
    dir += "/Level" + std::to_string(100 + level).substr(1);
    tree.Dir(dir);
    NeedleFile(tree, hits, dir + "/hit.txt", level, level);
  }
}

// Parses "path:line:col: MATCH FOUND"; false when the line has not that form.
bool ParseHostLine(const std::string& line, std::string* path, Hit* hit) {
  const std::string tail = ": MATCH FOUND";
  if (line.size() <= tail.size() || line.compare(line.size() - tail.size(), tail.size(), tail) != 0) {
    return false;
  }
  std::string head = line.substr(0, line.size() - tail.size());
  size_t second = head.rfind(':');
  if (second == std::string::npos || second == 0) return false;
  size_t first = head.rfind(':', second - 1);
  if (first == std::string::npos || first == 0) return false;
  *path = head.substr(0, first);
  hit->line = std::atoi(head.substr(first + 1, second - first - 1).c_str());
  hit->column = std::atoi(head.substr(second + 1).c_str());
  return true;
}

// Line `number` (1-based) of a file with CR LF line ends, or "" when it has fewer lines.
std::string FileLine(const std::string& hostPath, int number) {
  std::string bytes = ReadFile(hostPath);
  size_t start = 0;
  for (int i = 1; i < number && start != std::string::npos; ++i) {
    start = bytes.find("\r\n", start);
    if (start != std::string::npos) start += 2;
  }
  if (start == std::string::npos) return "";
  return bytes.substr(start, bytes.find("\r\n", start) - start);
}

// The host directories of plhost's "host-path: error opening" lines.
std::set<std::string> OpenErrors(const std::string& err) {
  std::set<std::string> dirs;
  const std::string tail = ": error opening";
  for (const std::string& line : Lines(err)) {
    if (line.size() > tail.size() && line.compare(line.size() - tail.size(), tail.size(), tail) == 0) {
      dirs.insert(line.substr(0, line.size() - tail.size()));
    }
  }
  return dirs;
}

// A way to run plseek on the name tree and where its paths are seen from.
struct TreeRun {
  std::string cwd;                // directory of both programs, relative to the root
  std::vector<std::string> args;  // plseek's arguments, before /C /D /E
  std::string prefix;             // what plhost's paths carry before the path from the root
  std::string below;              // for a path without the prefix: the current directory
  std::string label;              // for the trace
};

TEST(HostPaths, EveryHitNamesItsFileAtItsLineAndColumn) {
  TempTree tree;
  std::map<std::string, Hit> hits;
  BuildNameTree(tree, hits);
  std::string root = fs::canonical(tree.root).string();
  const TreeRun runs[] = {
      {"", {"*.txt", "/S"}, "", "", "relative"},
      {"", {"*.txt", "/S", "/P" + root}, root + "/", "", "absolute"},
      {"", {"C:" + root + "/*.txt", "/S"}, root + "/", "", "absolute with drive"},
      {"dir with blanks", {"*.txt", "/S", "/P.."}, "../", "dir with blanks/", "from a subdirectory"},
  };
  for (const TreeRun& run : runs) {
    SCOPED_TRACE(run.label);
    std::vector<std::string> args = run.args;
    args.insert(args.end(), {"/C", "/D", "/E" + kNeedle});
    RunResult seek = RunProgram(PLSEEK_PROGRAM, tree.Path(run.cwd), args);
    ASSERT_EQ(seek.exitCode, 0);
    RunResult host = Plhost(tree.Path(run.cwd), seek.out);
    EXPECT_EQ(host.exitCode, 0) << host.err;
    EXPECT_EQ(host.out.find('\r'), std::string::npos);

    // Directories too deep for plseek's paths are the only ones it could not open, and
    // plhost names each by its host path.
    std::set<std::string> skipped = OpenErrors(host.err);
    EXPECT_EQ(Lines(host.err).size(), skipped.size()) << host.err;
    ASSERT_FALSE(skipped.empty()) << "the fixture is not deep enough";
    for (const std::string& dir : skipped) {
      EXPECT_TRUE(fs::is_directory(dir[0] == '/' ? dir : tree.Path(run.cwd) + "/" + dir)) << dir;
      EXPECT_NE(dir.find("deep/Level"), std::string::npos) << dir;
    }

    std::set<std::string> seen;
    for (const std::string& line : Lines(host.out)) {
      SCOPED_TRACE(line);
      std::string path;
      Hit hit;
      ASSERT_TRUE(ParseHostLine(line, &path, &hit));
      std::string opened = path[0] == '/' ? path : tree.Path(run.cwd) + "/" + path;
      ASSERT_TRUE(fs::is_regular_file(opened));
      EXPECT_EQ(FileLine(opened, hit.line).substr(hit.column - 1, kNeedle.size()), kNeedle);
      std::string fromRoot;
      if (path.compare(0, run.prefix.size(), run.prefix) == 0) {
        fromRoot = path.substr(run.prefix.size());
      } else {
        ASSERT_FALSE(run.below.empty());
        fromRoot = run.below + path;
      }
      auto expected = hits.find(fromRoot);
      ASSERT_NE(expected, hits.end()) << fromRoot;
      EXPECT_EQ(hit.line, expected->second.line);
      EXPECT_EQ(hit.column, expected->second.column);
      EXPECT_TRUE(seen.insert(fromRoot).second) << "reported twice";
    }
    // Every needle of the fixture is reported, except below the directories plseek could not
    // open; the deep ones reached still make most of the levels.
    int deepReached = 0;
    for (const auto& [relative, hit] : hits) {
      bool below = false;
      for (const std::string& dir : skipped) {
        std::string fromRoot = dir.substr(dir.find("deep/"));
        below = below || relative.compare(0, fromRoot.size() + 1, fromRoot + "/") == 0;
      }
      EXPECT_EQ(seen.count(relative), below ? 0u : 1u) << relative;
      if (seen.count(relative) && relative.compare(0, 5, "deep/") == 0) ++deepReached;
    }
    EXPECT_GE(deepReached, 15);
  }
}

// Lines of each form on plhost's input, in a tree of known names.
struct InputCase {
  const char* label;
  std::string input;  // plhost's standard input
  std::string out;    // expected standard output
  std::string err;    // expected standard error
  int exitCode;
};

TEST(HostPaths, LinesOfEachForm) {
  TempTree tree;
  tree.File("NOTE.TXT", "x\r\n");
  tree.File("note.txt", "x\r\n");
  tree.Dir("sub dir");
  tree.File("sub dir/Deep Name.txt", "x\r\n");
  std::string root = fs::canonical(tree.root).string();
  std::string dosRoot = DosForm(root);
  std::string banner = kBanner + "\r\n";
  std::string path200(200, 'Q');
  std::string longest = path200 + "(2147483647,65535): MATCH FOUND";  // the longest hit line
  ASSERT_EQ(longest.size(), 231u);
  const InputCase cases[] = {
      {"a report", banner + "NOTE\r\nNOTE~1.TXT(12,3): MATCH FOUND\r\nSUB_DIR\\DEEP_NAM.TXT(1,1): MATCH FOUND\r\n",
       "note.txt:12:3: MATCH FOUND\nsub dir/Deep Name.txt:1:1: MATCH FOUND\n", "", 0},
      {"absolute paths stay absolute", dosRoot + "\\NOTE.TXT(1,1): MATCH FOUND\r\n" +
           dosRoot.substr(2) + "\\SUB_DIR\\DEEP_NAM.TXT(0,0): MATCH FOUND\r\n",
       root + "/NOTE.TXT:1:1: MATCH FOUND\n" + root + "/sub dir/Deep Name.txt:0:0: MATCH FOUND\n", "", 0},
      {"a search text of the hit form is dropped, and so is every banner",
       banner + "NOTE.TXT(1,1): MATCH FOUND\r\nNOTE.TXT(2,2): MATCH FOUND\r\n" + banner +
           std::string(255, 'S') + "\r\nNOTE.TXT(3,3): MATCH FOUND\r\n",
       "NOTE.TXT:2:2: MATCH FOUND\nNOTE.TXT:3:3: MATCH FOUND\n", "", 0},
      {"LF line ends, and a last line without one",
       "NOTE.TXT(1,2): MATCH FOUND\nNOTE~1.TXT(3,4): MATCH FOUND",
       "NOTE.TXT:1:2: MATCH FOUND\nnote.txt:3:4: MATCH FOUND\n", "", 0},
      {"file errors go to standard error",
       banner + "X\r\nError opening .\r\nError opening SUB_DIR\\.\r\nError opening SUB_DIR\\..\r\n"
           "File IO error reading NOTE~1.TXT\r\nError opening " + dosRoot + "\\SUB_DIR\r\n",
       "", ".: error opening\nsub dir: error opening\n.: error opening\nnote.txt: read error\n" +
           root + "/sub dir: error opening\n", 0},
      {"a path that names nothing keeps its DOS form",
       "GONE.TXT(4,5): MATCH FOUND\r\nNOTE.TXT(1,1): MATCH FOUND\r\nError opening GONE\\.\r\n"
       "D:\\NOTE.TXT(1,1): MATCH FOUND\r\n",
       "GONE.TXT:4:5: MATCH FOUND\nNOTE.TXT:1:1: MATCH FOUND\nD:\\NOTE.TXT:1:1: MATCH FOUND\n",
       "plhost: line 1: GONE.TXT: no such file or directory\nGONE\\.: error opening\n"
       "plhost: line 3: GONE\\.: no such file or directory\n"
       "plhost: line 4: D:\\NOTE.TXT: no such drive\n", 1},
      {"the longest line is read, one byte more is not, nor a path over 200 characters",
       longest + "\r\nQ" + longest + "\r\n" + path200 + "Q(1,1): MATCH FOUND\r\n" +
           "NOTE.TXT(1,1): MATCH FOUND\r\n",
       path200 + ":2147483647:65535: MATCH FOUND\nNOTE.TXT:1:1: MATCH FOUND\n",
       "plhost: line 1: " + path200 + ": no such file or directory\n"
       "plhost: line 2: longer than a line of plseek's compiler layout: Q" + longest + "\n"
       "plhost: line 3: not a line of plseek's compiler layout: " + path200 +
           "Q(1,1): MATCH FOUND\n", 1},
      {"a very long line is cut in the message and skipped whole",
       std::string(5000, 'L') + "\r\nNOTE.TXT(1,1): MATCH FOUND\r\n", "NOTE.TXT:1:1: MATCH FOUND\n",
       "plhost: line 1: longer than a line of plseek's compiler layout: " + std::string(255, 'L') +
           "...\n", 1},
      {"a search-text line over 255 bytes",
       banner + std::string(256, 'S') + "\r\n", "",
       "plhost: line 2: longer than a search-text line: " + std::string(255, 'S') + "...\n", 1},
      {"NUL bytes and control bytes are shown in caret form",
       "NOTE.TXT(1,1): MATCH\0FOUND\r\nA\rB\r\n\x7f\r\n"s, "",
       "plhost: line 1: holds a NUL byte: NOTE.TXT(1,1): MATCH^@FOUND\n"
       "plhost: line 2: not a line of plseek's compiler layout: A^MB\n"
       "plhost: line 3: not a line of plseek's compiler layout: ^?\n", 1},
      {"other forms",
       banner + "X\r\n\r\nNOTE.TXT(1): MATCH FOUND\r\nNOTE.TXT(a,1): MATCH FOUND\r\n"
           "NOTE.TXT(1,65536): MATCH FOUND\r\nNOTE.TXT(2147483648,1): MATCH FOUND\r\n"
           "(1,1): MATCH FOUND\r\nNOTE.TXT(1,1): MATCH FOUND \r\nError opening \r\n"
           "         NOTE.TXT              3   3-05-89  4:07p  Line 1\r\n"
           "NOTE.TXT(1,-1): MATCH FOUND\r\nNOTE.TXT(1,1): MATCH FOUND\r\n",
       "NOTE.TXT:1:1: MATCH FOUND\n",
       "plhost: line 3: not a line of plseek's compiler layout: \n"
       "plhost: line 4: not a line of plseek's compiler layout: NOTE.TXT(1): MATCH FOUND\n"
       "plhost: line 5: not a line of plseek's compiler layout: NOTE.TXT(a,1): MATCH FOUND\n"
       "plhost: line 6: not a line of plseek's compiler layout: NOTE.TXT(1,65536): MATCH FOUND\n"
       "plhost: line 7: not a line of plseek's compiler layout: NOTE.TXT(2147483648,1): MATCH FOUND\n"
       "plhost: line 8: not a line of plseek's compiler layout: (1,1): MATCH FOUND\n"
       "plhost: line 9: not a line of plseek's compiler layout: NOTE.TXT(1,1): MATCH FOUND \n"
       "plhost: line 10: not a line of plseek's compiler layout: Error opening \n"
       "plhost: line 11: not a line of plseek's compiler layout:          NOTE.TXT              3   3-05-89  4:07p  Line 1\n"
       "plhost: line 12: not a line of plseek's compiler layout: NOTE.TXT(1,-1): MATCH FOUND\n", 1},
      {"empty input", "", "", "", 0},
  };
  for (const InputCase& c : cases) {
    SCOPED_TRACE(c.label);
    RunResult run = Plhost(tree.root, c.input);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

TEST(HostPaths, HostNamesThatWouldBreakTheLineKeepTheirDosForm) {
  TempTree tree;
  tree.File("two\nlines.txt", "needle\r\n");
  tree.File("plain.txt", "needle\r\n");
  RunResult seek = RunProgram(PLSEEK_PROGRAM, tree.root, {"*.txt", "/D", "/Eneedle"});
  std::vector<std::string> report = Lines(seek.out);
  ASSERT_EQ(report.size(), 4u) << seek.out;
  std::string alias = report[3].substr(0, report[3].find('('));
  RunResult host = Plhost(tree.root, seek.out);
  EXPECT_EQ(host.exitCode, 1);
  EXPECT_EQ(host.out, "plain.txt:1:1: MATCH FOUND\n" + alias + ":1:1: MATCH FOUND\n");
  EXPECT_EQ(host.err,
            "plhost: line 4: " + alias + ": its host path holds a control character\n");
}

TEST(HostPaths, ArgumentsAreRefused) {
  TempTree tree;
  RunResult run = RunProgramWithInput(PLHOST_PROGRAM, tree.root, {"NOTE.TXT"}, "");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "usage: plseek ... /D | plhost; see plhost(1)\n");
}

// The first directory on PATH that holds an executable `name`, or "".
std::string FindOnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path == nullptr ? "" : path);
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (!dir.empty() && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TEST(HostPaths, VimReadsEveryLineAsAValidEntry) {
  std::string vim = FindOnPath("vim");
  if (vim.empty()) GTEST_SKIP() << "vim is not installed: the quickfix check is skipped";
  TempTree tree;
  std::map<std::string, Hit> hits;
  BuildNameTree(tree, hits);
  std::string root = fs::canonical(tree.root).string();
  RunResult seek = RunProgram(PLSEEK_PROGRAM, tree.root, {"*.txt", "/S", "/C", "/D", "/E" + kNeedle});
  RunResult host = Plhost(tree.root, seek.out);
  ASSERT_EQ(host.exitCode, 0);
  std::vector<std::string> lines = Lines(host.out);
  ASSERT_GT(lines.size(), 20u);

  Capture files;
  std::string dir = fs::path(files.outPath).parent_path().string();
  std::string list = dir + "/hits";
  std::string entries = dir + "/entries";
  std::ofstream(list, std::ios::binary) << host.out;
  // The compiled-in errorformat; each entry as valid|full buffer path|line|column.
  RunResult run = RunProgram(
      vim, tree.root,
      {"-es", "-u", "NONE", "-i", "NONE", "-N", "-c", "cgetfile " + list, "-c",
       "call writefile(map(getqflist(), {_, e -> e.valid . '|' . "
       "fnamemodify(bufname(e.bufnr), ':p') . '|' . e.lnum . '|' . e.col}), '" + entries + "')",
       "-c", "qa!"});
  EXPECT_EQ(run.exitCode, 0) << run.out << run.err;
  std::vector<std::string> got = Lines(ReadFile(entries));
  ASSERT_EQ(got.size(), lines.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string path;
    Hit hit;
    ASSERT_TRUE(ParseHostLine(lines[i], &path, &hit));
    const Hit& expected = hits.at(path);
    EXPECT_EQ(got[i], "1|" + root + "/" + path + "|" + std::to_string(expected.line) + "|" +
                          std::to_string(expected.column));
  }
}

}  // namespace
