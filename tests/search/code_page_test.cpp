// The DOS code page (DOS_CODEPAGE) through the built plseek and plhost, in a UTF-8 locale: the
// search text typed in UTF-8 finds the line in a file written in the code page, the report
// shows the code page's text in UTF-8 on standard output and keeps the code page's bytes in a
// /F file, host names with national letters become DOS names of one byte a character, and
// plhost maps them back. The expectations are written in UTF-8 and converted into the code
// page with iconv where a file holds the code page's bytes.
#include <iconv.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "fixture.h"

namespace {

const std::string kBanner = "Pelorin Text Search Utility 0.2\r\n";

// Sets DOS_CODEPAGE (null: unset) and a UTF-8 locale for the programs a test runs, and unsets
// both at its end.
struct CodePageSetting {
  explicit CodePageSetting(const char* codePage) { Set(codePage); }
  ~CodePageSetting() {
    unsetenv("DOS_CODEPAGE");
    unsetenv("LC_ALL");
  }
  void Set(const char* codePage) {
    if (codePage == nullptr) {
      unsetenv("DOS_CODEPAGE");
    } else {
      setenv("DOS_CODEPAGE", codePage, 1);
    }
    setenv("LC_ALL", "C.UTF-8", 1);
  }
};

// UTF-8 text in code page `codePage` (such as "CP852"), as the host's converter gives it.
std::string ToCodePage(const std::string& text, const char* codePage) {
  iconv_t cd = iconv_open(codePage, "UTF-8");
  EXPECT_NE(cd, reinterpret_cast<iconv_t>(-1)) << codePage;
  std::string out(text.size(), '\0');
  char* in = const_cast<char*>(text.data());
  size_t left = text.size();
  char* to = out.data();
  size_t room = out.size();
  EXPECT_NE(iconv(cd, &in, &left, &to, &room), size_t(-1)) << text;
  iconv_close(cd);
  out.resize(out.size() - room);
  return out;
}

// Characters of UTF-8 text.
size_t Characters(const std::string& text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The text followed by blanks up to `width` characters.
std::string Padded(const std::string& text, size_t width) {
  return text + std::string(width - Characters(text), ' ');
}

RunResult Plseek(const TempTree& tree, const std::vector<std::string>& args) {
  return RunProgram(PLSEEK_PROGRAM, tree.Path(""), args);
}

// The Polish line, and a line of code page 437's own letters, in files of both encodings.
TEST(CodePage, TypedTextFindsTheLineOfTheCodePageFile) {
  struct Row {
    const char* setting;
    const char* iconvName;
    std::string line;
    std::string typed;     // the search text as typed
    std::string shown;     // the report's second line: folded a to z only
    int column;            // of the hit in the code-page file, in characters
    int utf8Column;        // of the hit in the UTF-8 file without a code page, in bytes
  };
  const Row rows[] = {
      {"852", "CP852", "Zażółć gęślą jaźń", "gęślą", "GęśLą", 8, 12},
      {"437", "CP437", "Ça coûte trop, süß", "coûte", "COûTE", 4, 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.setting);
    TempTree tree;
    std::string text = "first line\r\n" + row.line + "\r\n";
    tree.File("CP.TXT", ToCodePage(text, row.iconvName));
    tree.File("UTF.TXT", text);
    CodePageSetting setting(row.setting);

    RunResult run = Plseek(tree, {"*.TXT", "/D", "/E" + row.typed});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, kBanner + CrLf({row.shown, "CP.TXT(2," + std::to_string(row.column) +
                                                      "): MATCH FOUND"}));
    EXPECT_EQ(run.err, "");

    // A report file holds the code page's bytes, as the program wrote them.
    run = Plseek(tree, {"*.TXT", "/D", "/FREPORT.OUT", "/E" + row.typed});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(ReadFile(tree.Path("REPORT.OUT")),
              ToCodePage(kBanner + CrLf({row.shown, "CP.TXT(2," + std::to_string(row.column) +
                                                        "): MATCH FOUND"}),
                         row.iconvName));

    // Without the setting the typed bytes are UTF-8, as before: only the UTF-8 file matches.
    // (plseek.exe under Wine gets them in the ANSI code page, so it is not run beside.)
    setting.Set(nullptr);
    run = RunProgramAlone(PLSEEK_PROGRAM, tree.Path(""), {"*.TXT", "/D", "/E" + row.typed});
    EXPECT_EQ(run.out, kBanner + CrLf({row.shown, "UTF.TXT(2," + std::to_string(row.utf8Column) +
                                                      "): MATCH FOUND"}));
  }
}

// Host names with national letters, in code page 852: plain ones, one too long, ones with a
// character outside the code page (two of them seen alike), twins that differ only in a
// national letter, and a directory given with /P and a name typed with national letters.
TEST(CodePage, NationalNamesInEveryLayoutAndBackThroughPlhost) {
  struct Name {
    std::string host;
    std::string dos;  // in UTF-8
  };
  // In the order of the DOS names' bytes in code page 852.
  const Name names[] = {
      {"abc.txt", "ABC.TXT"},
      {"bardzo_długa_nazwa.txt", "BARDZO_D.TXT"},
      {"x€.txt", "X_.TXT"},
      {"x™.txt", "X_~1.TXT"},
      {"日本.txt", "__.TXT"},
      {"źdźbło.txt", "źDźBłO.TXT"},
      {"Żółw.txt", "ŻółW.TXT"},
      {"żółw.txt", "żółW.TXT"},
  };
  TempTree tree;
  for (const Name& n : names) tree.File(n.host, "x\r\n");
  tree.Dir("źródło");
  tree.File("źródło/łza.txt", "x\r\n");
  tree.StampDirectories();
  CodePageSetting setting("852");
  std::string header = "\r\n" + DosForm(tree.root) + "\\\r\n";

  RunResult compiler = Plseek(tree, {"*.TXT", "/D", "/Ex"});
  std::vector<std::string> lines = {"X"};
  for (const Name& n : names) lines.push_back(n.dos + "(1,1): MATCH FOUND");
  EXPECT_EQ(compiler.out, kBanner + CrLf(lines));
  EXPECT_EQ(compiler.exitCode, 0);

  RunResult normal = Plseek(tree, {"*.TXT", "/Ex"});
  std::string expected = kBanner + "X\r\n" + header;
  for (const Name& n : names) {
    expected += std::string(9, ' ') + Padded(n.dos, 13) + "         3   3-05-89  4:07p  Line 1\r\n";
  }
  EXPECT_EQ(normal.out, expected);

  RunResult wide = Plseek(tree, {"*.TXT", "/W", "/Ex"});
  expected = kBanner + "X\r\n\r\n" + header;
  for (const Name& n : names) expected += "   " + Padded(n.dos, 13);
  EXPECT_EQ(wide.out, expected);

  // A directory given with /P and a name typed with national letters (folded a to z only).
  RunResult typed = Plseek(tree, {"łza.txt", "/Pźródło", "/D", "/Ex"});
  EXPECT_EQ(typed.out, kBanner + CrLf({"X", "źRóDłO\\łZA.TXT(1,1): MATCH FOUND"}));

  // plhost, with the same setting, maps every name back to its host file.
  std::string piped = compiler.out + typed.out.substr(kBanner.size() + 3);
  RunResult mapped = RunProgramWithInput(PLHOST_PROGRAM, tree.Path(""), {}, piped);
  expected.clear();
  for (const Name& n : names) expected += n.host + ":1:1: MATCH FOUND\n";
  expected += "źródło/łza.txt:1:1: MATCH FOUND\n";
  EXPECT_EQ(mapped.out, expected);
  EXPECT_EQ(mapped.err, "");
  EXPECT_EQ(mapped.exitCode, 0);

  // Without the setting plhost takes the UTF-8 bytes as DOS text: the aliases name nothing.
  setting.Set(nullptr);
  mapped = RunProgramWithInput(PLHOST_PROGRAM, tree.Path(""), {}, compiler.out);
  EXPECT_EQ(mapped.exitCode, 1);
  EXPECT_NE(mapped.err.find("plhost: line 7: __.TXT: no such file or directory\n"),
            std::string::npos)
      << mapped.err;
}

// Each refusal is one line on standard error and exit code 1, with nothing else written.
TEST(CodePage, RefusalsAtTheStart) {
  struct Row {
    const char* program;
    const char* setting;
    std::vector<std::string> args;
    std::string err;
  };
  const Row rows[] = {
      {PLSEEK_PROGRAM, "852", {"*.TXT", "/E€"}, "plseek: \"€\" (U+20AC) is not in code page 852\n"},
      {PLSEEK_PROGRAM, "437", {"*.TXT", "/Egęślą"},
       "plseek: \"ę\" (U+0119) is not in code page 437\n"},
      {PLSEEK_PROGRAM, "852", {"\xFF.TXT"},
       "plseek: byte FFh (no character of UTF-8) is not in code page 852\n"},
      {PLSEEK_PROGRAM, "abc", {"*.TXT", "/Ex"}, "plseek: DOS_CODEPAGE=abc: not a code page number\n"},
      {PLSEEK_PROGRAM, "852x", {}, "plseek: DOS_CODEPAGE=852x: not a code page number\n"},
      {PLSEEK_PROGRAM, "999", {"*.TXT", "/Ex"},
       "plseek: DOS_CODEPAGE=999: the host cannot convert code page 999 to and from UTF-8\n"},
      {PLSEEK_PROGRAM, "932", {"*.TXT", "/Ex"},
       "plseek: DOS_CODEPAGE=932: code page 932 does not hold one character a byte over ASCII\n"},
      {PLHOST_PROGRAM, "999", {},
       "plhost: DOS_CODEPAGE=999: the host cannot convert code page 999 to and from UTF-8\n"},
  };
  TempTree tree;
  tree.File("A.TXT", "x\r\n");
  for (const Row& row : rows) {
    SCOPED_TRACE(std::string(row.setting) + " " + row.err);
    CodePageSetting setting(row.setting);
    RunResult run = RunProgram(row.program, tree.Path(""), row.args);
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, row.err);
  }
}

}  // namespace
