// The naming rule: every host entry gets one DOS name, unique in its directory, and that name
// opens that entry; lookups by DOS name and by host name; the current directory and canonical
// paths in DOS names.
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <vector>

#include "dos/dos_internal.h"
#include "tests/dos/fixture.h"
#include "tests/naming_examples.h"

namespace {

class Naming : public DosTree {};

TEST_F(Naming, ExamplesInOneDirectory) {
  // The shared examples, and names that plseek's own report would not show alone.
  std::vector<std::pair<const char*, const char*>> rows(std::begin(kNamingExamples),
                                                        std::end(kNamingExamples));
  rows.insert(rows.end(), {{"a+b,c;d=e[f]", "A_B_C_D_"}, {"...", "_"}, {"trail.", "TRAIL"}});

  for (const auto& [host, dos] : rows) tree.File(host, host);
  std::map<std::string, std::string> listed;  // DOS name -> host name its file holds
  for (const Listed& e : ListAll("*.*", kDosAttrAny)) {
    listed[e.name] = ReadThroughDos(e.name.c_str());
  }
  EXPECT_EQ(listed.size(), rows.size());
  for (const auto& [host, dos] : rows) {
    SCOPED_TRACE(host);
    EXPECT_EQ(listed[dos], host);
  }
}

TEST_F(Naming, HostNamesOpenWhenTheyAreNoDosName) {
  tree.Dir("x86_64-linux-gnu");
  tree.File("x86_64-linux-gnu/gthr-posix.h", "posix");
  tree.File("Makefile.in.old", "old");
  tree.File("README", "upper");
  tree.File("readme", "lower");
  const std::pair<const char*, const char*> rows[] = {
      {"x86_64-linux-gnu\\gthr-posix.h", "posix"},  // long host names, any case
      {"X86_64-LINUX-GNU\\GTHR-POSIX.H", "posix"},
      {"X86_64-L\\GTHR-POS.H", "posix"},            // the DOS names
      {"makefile.in.old", "old"},
      {"readme", "upper"},  // a DOS name opens its own entry: README keeps the name
      {"README~1", "lower"},
      {"x86_64-linux-gnu/gthr-posix.h", "<error 2>"},  // a slash separates nothing
  };
  for (const auto& [name, content] : rows) {
    SCOPED_TRACE(name);
    EXPECT_EQ(ReadThroughDos(name), content);
  }
  // A name that names nothing: the create makes it upper-cased.
  EXPECT_EQ(CreateThroughDos("x86_64-linux-gnu\\New-File.txt", "n"), kDosOk);
  EXPECT_EQ(tree.Read("x86_64-linux-gnu/NEW-FILE.TXT"), "n");
  uint16_t h;
  EXPECT_EQ(DosCreate("a/b.txt", 0, &h), kDosPathNotFound);
}

TEST_F(Naming, CurrentDirectoryAndCanonicalPathsInDosNames) {
  tree.Dir("usr");
  tree.Dir("usr/include");
  tree.Dir("usr/include/x86_64-linux-gnu");
  tree.Dir("usr/include/x86_64-linux-gnu/bits");
  tree.File("usr/include/x86_64-linux-gnu/bits/types.h");
  std::filesystem::current_path(tree.Path("usr/include/x86_64-linux-gnu/bits"));
  char out[256];
  ASSERT_EQ(DosGetCurrentDirectory(0, out, sizeof out), kDosOk);
  EXPECT_STREQ(out, "USR\\INCLUDE\\X86_64-L\\BITS");
  std::filesystem::current_path(tree.Root());
  const std::pair<const char*, const char*> rows[] = {
      {"usr\\include\\x86_64-linux-gnu\\bits\\", "USR\\INCLUDE\\X86_64-L\\BITS\\"},
      {"C:\\usr\\include\\x86_64-linux-gnu\\", "C:\\USR\\INCLUDE\\X86_64-L\\"},
      {"usr\\.\\include\\..\\include\\x86_64-linux-gnu", "USR\\.\\INCLUDE\\..\\INCLUDE\\X86_64-L"},
      {"usr\\missing-dir\\x86_64-linux-gnu", "USR\\MISSING-DIR\\X86_64-LINUX-GNU"},
      {"d:\\usr", "D:\\USR"},
  };
  for (const auto& [in, expected] : rows) {
    SCOPED_TRACE(in);
    ASSERT_EQ(DosCanonicalPath(in, out, sizeof out), kDosOk);
    EXPECT_STREQ(out, expected);
  }
  ASSERT_EQ(DosHostPath("USR\\INCLUDE\\X86_64-L\\BITS\\TYPES.H", out, sizeof out), kDosOk);
  EXPECT_TRUE(std::filesystem::equivalent(out, tree.Path("usr/include/x86_64-linux-gnu/bits/types.h")))
      << out;
  EXPECT_EQ(DosHostPath("USR\\NONE.H", out, sizeof out), kDosFileNotFound);
}

// Random directories full of case twins, long and colliding names, characters DOS cannot
// hold, device names and leading full stops: every delivered name is unique, opens the entry
// it came from (each host file exactly once; every file holds its own host name), a plain
// name without a twin comes through upper-cased, and masks select by DOS name.
TEST_F(Naming, RandomTreesKeepEveryEntryReachable) {
  std::mt19937 rng(20261223);
  const char* pieces[] = {"a", "A", "b", "note", "NOTE", "Note", ".", ".", "nul", "con", "prn",
                          "lpt1", "x", " ", "+", "[", "~", "~1", "_", "long", "name", "txt",
                          "TXT", "h", "\xc5\xbc", "12345678", "-"};
  const char* masks[] = {"*.*", "*", "*.TXT", "NOTE*.*", "?.*", "*~*.*", "A*.H", "????????.???"};
  for (int round = 0; round < 25; ++round) {
    SCOPED_TRACE(round);
    std::string dir = "r";
    dir += std::to_string(round);
    tree.Dir(dir);
    std::set<std::string> hostNames;
    int count = 1 + int(rng() % 60);
    for (int i = 0; i < count; ++i) {
      std::string name;
      int parts = 1 + int(rng() % 5);
      for (int p = 0; p < parts; ++p) name += pieces[rng() % std::size(pieces)];
      if (name == "." || name == ".." || name.find_first_not_of('.') == std::string::npos) continue;
      if (hostNames.insert(name).second) tree.File(dir + "/" + name, name);
    }
    std::string pattern = dir + "\\*.*";
    std::vector<Listed> all = ListAll(pattern.c_str(), kDosAttrAny);
    std::set<std::string> dosNames;
    std::set<std::string> reached;
    for (const Listed& e : all) {
      if (e.name == "." || e.name == "..") continue;
      SCOPED_TRACE(e.name);
      EXPECT_TRUE(dosNames.insert(e.name).second) << "delivered twice";
      EXPECT_LE(e.name.size(), 12u);
      EXPECT_TRUE(DosIsPlainName(e.name.c_str(), uint16_t(e.name.size())));
      std::string host = ReadThroughDos((dir + "\\" + e.name).c_str());
      ASSERT_TRUE(hostNames.count(host)) << "opens no entry of the listing: " << host;
      EXPECT_TRUE(reached.insert(host).second) << "opens an entry another name opens";
      std::string upper = host;
      for (char& c : upper) c = char(DosFoldByte(uint8_t(c)));
      int twins = 0;
      for (const std::string& other : hostNames) {
        twins += DosCompareFolded(other.c_str(), uint16_t(other.size()), host.c_str(),
                                  uint16_t(host.size())) == 0;
      }
      if (DosIsPlainName(host.c_str(), uint16_t(host.size())) && twins == 1) {
        EXPECT_EQ(e.name, upper) << "a valid DOS name must come through unchanged";
      }
    }
    EXPECT_EQ(reached.size(), hostNames.size()) << "some host entry has no name";
    for (const char* mask : masks) {
      SCOPED_TRACE(mask);
      DosMask parsed;
      DosParseMask(mask, uint16_t(strlen(mask)), &parsed);
      std::string expected;
      for (const std::string& name : dosNames) {
        if (DosMatchMask(&parsed, name.c_str(), uint16_t(name.size()))) {
          expected += (expected.empty() ? "" : " ") + name;
        }
      }
      std::string got;
      for (const Listed& e : ListAll((dir + "\\" + mask).c_str(), kDosAttrAny)) {
        if (e.name != "." && e.name != "..") got += (got.empty() ? "" : " ") + e.name;
      }
      EXPECT_EQ(got, expected);
    }
  }
}

}  // namespace
