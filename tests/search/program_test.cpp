// plseek end to end: the command line, exit codes, the walk's order and the entries it takes,
// run through the built program on temporary trees.
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

RunResult Plseek(const TempTree& tree, const std::vector<std::string>& args,
                 const std::string& cwd = "") {
  return RunProgram(PLSEEK_PROGRAM, tree.Path(cwd), args);
}

// A small tree for the command-line cases.
void BuildCommandTree(TempTree& tree) {
  tree.File("A.TXT", "alpha\r\nsay Foo bar\r\nfoo bar again\r\n");
  tree.File("B.DOC", "foo\r\n");
  tree.Dir("SUB");
  tree.File("SUB/C.TXT", "nothing\r\nfoo\r\n");
}

const std::vector<std::string> kUsage = {
    "usage:  PLSEEK [filenames] [/C /R /S /D /F /W] [/Esearch string]",
    "           /C = make search case sensitive",
    "           /R = use regular expressions",
    "           /Ppath = starting path",
    "           /S = search subdirectories",
    "           /D = display in \"compiler\" mode",
    "           /Ffilename = write results to file",
    "           /W = wide display",
};

// No arguments: the usage as an error. A lone request for help: the usage and the name of the
// man page as the answer. A lone --version: the banner alone.
TEST(CommandLine, UsageHelpAndVersion) {
  const std::string manual = "see plseek(1)\r\n";
  const struct {
    std::vector<std::string> args;
    int exitCode;
    bool usage;  // whether the usage lines follow the banner
    bool help;   // whether the name of the man page follows the usage
  } cases[] = {
      {{}, 1, true, false},
      {{"/?"}, 0, true, true},
      {{"-h"}, 0, true, true},
      {{"--help"}, 0, true, true},
      {{"--version"}, 0, false, false},
  };
  TempTree tree;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "(none)" : c.args[0]);
    RunResult run = Plseek(tree, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, kBanner + (c.usage ? CrLf(kUsage) : "") + (c.help ? manual : ""));
    EXPECT_EQ(run.err, "");
  }
}

struct CommandCase {
  std::vector<std::string> args;  // the command line
  int exitCode;                   // expected exit code
  std::vector<std::string> lines; // expected report lines behind the banner; empty: none
  bool banner;                    // whether the banner comes first
};

TEST(CommandLine, OptionsAndSearchText) {
  const CommandCase cases[] = {
      {{"*.TXT", "/D", "/Efoo"}, 0, {"FOO", "A.TXT(2,5): MATCH FOUND"}, true},
      // Options and filespecs in lower case.
      {{"*.txt", "/d", "/efoo"}, 0, {"FOO", "A.TXT(2,5): MATCH FOUND"}, true},
      // The words after /E are joined with one blank, however they were separated.
      {{"*.TXT", "/D", "/Efoo", "bar"}, 0, {"FOO BAR", "A.TXT(2,5): MATCH FOUND"}, true},
      {{"*.TXT", "/D", "/Efoo  \t bar"}, 0, {"FOO BAR", "A.TXT(2,5): MATCH FOUND"}, true},
      // Nothing after /E is an option.
      {{"*.TXT", "/D", "/E/S", "/W"}, 0, {"/S /W"}, true},
      {{"*.TXT", "/C", "/D", "/Efoo", "bar"}, 0, {"foo bar", "A.TXT(3,1): MATCH FOUND"}, true},
      {{"*.TXT", "/D", "/E", "foo"}, 0, {" FOO", "A.TXT(2,4): MATCH FOUND"}, true},
      // An empty search text matches nothing.
      {{"sub\\*.TXT", "/D", "/E"}, 0, {""}, true},
      {{"*.TXT", "/SUB", "/D", "/Efoo"},
       0,
       {"FOO", "SUB\\C.TXT(2,1): MATCH FOUND", "A.TXT(2,5): MATCH FOUND"},
       true},
      // The requests for help and version only count as the whole command line; beside other
      // arguments they are filespecs like any other.
      {{"--help", "/D", "/Efoo"}, 0, {"FOO"}, true},
      {{"*.TXT", "--version", "/D", "/Efoo"}, 0, {"FOO", "A.TXT(2,5): MATCH FOUND"}, true},
      // Before the first option any argument is one more filespec.
      {{"*.TXT", "/DX", "/CR", "/D", "/Efoo"}, 0, {"FOO", "A.TXT(2,5): MATCH FOUND"}, true},
      {{"*.TXT", "/S", "/DX"}, 1, {"Invalid parameter."}, false},
      {{"*.TXT", "/D", "/CR", "/Efoo"}, 1, {"Invalid parameter."}, false},
      {{"*.TXT", "/D", "A.TXT"}, 1, {"Invalid parameter."}, false},
      // Later options override earlier ones.
      {{"*.TXT", "/W", "/D", "/Efoo"}, 0, {"FOO", "A.TXT(2,5): MATCH FOUND"}, true},
      {{"*.TXT", "/Pnowhere", "/Psub", "/D", "/Efoo"},
       0,
       {"FOO", "SUB\\C.TXT(2,1): MATCH FOUND"},
       true},
      // Filespecs are walked in turn.
      {{"*.DOC", "*.TXT", "/D", "/Efoo"},
       0,
       {"FOO", "B.DOC(1,1): MATCH FOUND", "A.TXT(2,5): MATCH FOUND"},
       true},
      {{"A.TXT", "/D", "/Ealpha"}, 0, {"ALPHA", "A.TXT(1,1): MATCH FOUND"}, true},
      // A name without extension matches any extension; a trailing full stop none.
      {{"A", "/D", "/Ealpha"}, 0, {"ALPHA", "A.TXT(1,1): MATCH FOUND"}, true},
      {{"A.", "/D", "/Ealpha"}, 0, {"ALPHA"}, true},
      // A filespec ending in a backslash has the mask ".*": no name part matches it.
      {{"sub\\", "/D", "/Efoo"}, 0, {"FOO"}, true},
      // Patterns: an operator uses the matcher, a plain text the literal scan.
      {{"*.TXT", "/R", "/D", "/Eb[a-z]r"}, 0, {"B[A-Z]R", "A.TXT(2,9): MATCH FOUND"}, true},
      {{"*.TXT", "/R", "/D", "/E%foo"}, 0, {"%FOO", "A.TXT(3,1): MATCH FOUND"}, true},
      {{"*.TXT", "/R", "/D", "/Efoo"}, 0, {"FOO", "A.TXT(2,5): MATCH FOUND"}, true},
      {{"*.TXT", "/R", "/C", "/D", "/EF?o"}, 0, {"F?o", "A.TXT(2,5): MATCH FOUND"}, true},
      {{"sub\\*.TXT", "/R", "/D"}, 0, {""}, true},
      {{"*.TXT", "/R", "/D", "/E[abc"}, 1, {"Invalid search string."}, false},
      {{"*.TXT", "/R", "/D", "/Ea**"}, 1, {"Invalid search string."}, false},
  };
  TempTree tree;
  BuildCommandTree(tree);
  for (const CommandCase& c : cases) {
    std::string line;
    for (const std::string& arg : c.args) line += " " + arg;
    SCOPED_TRACE(line);
    RunResult run = Plseek(tree, c.args);
    EXPECT_EQ(run.exitCode, c.exitCode);
    EXPECT_EQ(run.out, (c.banner ? kBanner : "") + CrLf(c.lines));
  }
}

TEST(CommandLine, ReportFile) {
  TempTree tree;
  BuildCommandTree(tree);

  // Everything goes to the file, the banner included; the name is upper-cased.
  RunResult run = Plseek(tree, {"*.TXT", "/Fout.lst", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(tree.Path("OUT.LST")), kBanner + CrLf({"FOO", "A.TXT(2,5): MATCH FOUND"}));

  // A second /F switches to a new file and leaves the first one created and empty.
  run = Plseek(tree, {"*.TXT", "/Ffirst.lst", "/D", "/Fsecond.lst", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, "");
  struct stat info;
  ASSERT_EQ(stat(tree.Path("FIRST.LST").c_str(), &info), 0);
  EXPECT_EQ(info.st_size, 0);
  EXPECT_EQ(ReadFile(tree.Path("SECOND.LST")),
            kBanner + CrLf({"FOO", "A.TXT(2,5): MATCH FOUND"}));

  // An existing report file is truncated; an error after /F lands in the file.
  run = Plseek(tree, {"*.TXT", "/Fout.lst", "bad"});
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(ReadFile(tree.Path("OUT.LST")), "Invalid parameter.\r\n");

  // The printer as report file: DOS_LPT1 names its host path, which is never created.
  setenv("DOS_LPT1", tree.Path("printer").c_str(), 1);
  run = Plseek(tree, {"*.TXT", "/Fprn", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "plseek: cannot write the report to prn: No such file or directory\n");
  struct stat printer;
  EXPECT_NE(stat(tree.Path("printer").c_str(), &printer), 0) << "the printer became a file";
  tree.File("printer", "");
  run = Plseek(tree, {"*.TXT", "/Fprn", "/D", "/Efoo"});
  unsetenv("DOS_LPT1");
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(ReadFile(tree.Path("printer")), kBanner + CrLf({"FOO", "A.TXT(2,5): MATCH FOUND"}));

  // A report file that cannot be created ends the run with one line on standard error.
  run = Plseek(tree, {"*.TXT", "/Fnowhere\\out.lst", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 2);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err,
            "plseek: cannot write the report to nowhere\\out.lst: No such file or directory\n");
}

TEST(Walk, SubdirectoriesComeFirstInListedOrder) {
  TempTree tree;
  tree.File("a.txt", "foo\r\n");
  tree.Dir("sub2");
  tree.File("sub2/e.txt", "foo\r\n");
  tree.Dir("SUB");
  tree.File("SUB/C.TXT", "foo\r\n");
  tree.Dir("SUB/DEEP");
  tree.File("SUB/DEEP/D.TXT", "x foo\r\n");
  tree.Dir("SUB/EMPTY");
  RunResult run = Plseek(tree, {"*.TXT", "/S", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO", "SUB\\DEEP\\D.TXT(1,3): MATCH FOUND",
                                     "SUB\\C.TXT(1,1): MATCH FOUND",
                                     "SUB2\\E.TXT(1,1): MATCH FOUND", "A.TXT(1,1): MATCH FOUND"}));
}

TEST(Walk, HiddenAndReadOnlyFilesAreSearchedHiddenDirectoriesNotEntered) {
  TempTree tree;
  tree.File(".hid.txt", "foo\r\n");
  tree.File("RO.TXT", "foo\r\n");
  ASSERT_EQ(chmod(tree.Path("RO.TXT").c_str(), 0444), 0);
  tree.Dir(".HIDDIR");
  tree.File(".HIDDIR/F.TXT", "foo\r\n");
  RunResult run = Plseek(tree, {"*.TXT", "/S", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  // .hid.txt is searched under its alias.
  EXPECT_EQ(run.out,
            kBanner + CrLf({"FOO", "HID.TXT(1,1): MATCH FOUND", "RO.TXT(1,1): MATCH FOUND"}));
}

TEST(Walk, DirectoriesMatchedByTheMaskCannotBeOpened) {
  TempTree tree;
  tree.Dir("SUB");
  tree.File("SUB/C.TXT", "foo\r\n");
  tree.Dir("SUB/DEEP");
  // In a subdirectory "." and ".." come first, then the entries sorted by name.
  RunResult run = Plseek(tree, {"sub\\*.*", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO", "Error opening SUB\\.", "Error opening SUB\\..",
                                     "SUB\\C.TXT(1,1): MATCH FOUND", "Error opening SUB\\DEEP"}));
}

TEST(Walk, DirectoryForms) {
  TempTree tree;
  tree.File("A.TXT", "foo\r\n");
  tree.Dir("SUB");
  tree.File("SUB/C.TXT", "foo\r\n");
  std::string root = DosForm(tree.root);
  struct Case {
    std::vector<std::string> args;
    std::string cwd;
    std::string hit;  // the compiler line expected
  } cases[] = {
      {{"C:*.TXT", "/D", "/Efoo"}, "", "C:A.TXT(1,1): MATCH FOUND"},
      {{"..\\*.TXT", "/D", "/Efoo"}, "SUB", "..\\A.TXT(1,1): MATCH FOUND"},
      {{root + "\\sub\\*.TXT", "/D", "/Efoo"}, "", root + "\\SUB\\C.TXT(1,1): MATCH FOUND"},
      {{"*.TXT", "/P" + root, "/D", "/Efoo"}, "SUB", root + "\\A.TXT(1,1): MATCH FOUND"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    RunResult run = Plseek(tree, c.args, c.cwd);
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + CrLf({"FOO", c.hit}));
  }
}

TEST(Walk, NonexistentDirectoryGivesNoEntries) {
  TempTree tree;
  RunResult run = Plseek(tree, {"nowhere\\*.TXT", "/S", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO"}));
}

// The walk enters a directory when its path, ending in a backslash, leaves room for the
// longest DOS name in 200 characters; a deeper one is reported where the walk would have
// gone in, never skipped without a word.
TEST(Walk, DirectoriesTooDeepForThePathsAreReported) {
  TempTree tree;
  // "DDDDDDDD\" is 9 characters: 20 levels make 180 (+ 12 fits), 21 make 189 (+ 12 does not).
  std::string path;
  for (int level = 1; level <= 22; ++level) {
    if (level > 1) path += "/";
    path += "DDDDDDDD";
    tree.Dir(path);
    tree.File(path + "/F" + std::to_string(level) + ".TXT", "foo\r\n");
  }
  for (const char* layout : {"/D", "/W", "/X"}) {
    SCOPED_TRACE(layout);
    RunResult run = Plseek(tree, {"*.TXT", "/S", layout, "/Efoo"});
    EXPECT_EQ(run.exitCode, 0);
    std::string tooDeep;
    for (int i = 0; i < 21; ++i) tooDeep += "DDDDDDDD\\";
    EXPECT_NE(run.out.find("\r\nError opening " + tooDeep + "\r\n"), std::string::npos);
    EXPECT_EQ(run.out.find("F21.TXT"), std::string::npos);
    if (std::string(layout) != "/D") continue;
    std::vector<std::string> lines = {"FOO", "Error opening " + tooDeep};
    for (int level = 20; level >= 1; --level) {
      std::string dir;
      for (int i = 0; i < level; ++i) dir += "DDDDDDDD\\";
      lines.push_back(dir + "F" + std::to_string(level) + ".TXT(1,1): MATCH FOUND");
    }
    EXPECT_EQ(run.out, kBanner + CrLf(lines));
  }
}

TEST(Scan, LineNumbersPassSixteenBits) {
  TempTree tree;
  std::string text;
  for (int i = 1; i < 70000; ++i) text += "x\r\n";
  tree.File("BIG.TXT", text + "foo\r\n");
  RunResult run = Plseek(tree, {"*.TXT", "/D", "/Efoo"});
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.out, kBanner + CrLf({"FOO", "BIG.TXT(70000,1): MATCH FOUND"}));
}

}  // namespace
