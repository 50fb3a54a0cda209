// Directory search: the wildcard rule, order, errors, and search states that are stale or
// damaged, on any host. The attributes, sizes and dates of the POSIX host's entries are in
// find_posix_test.cpp.
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>

#include "dos/dos_internal.h"
#include "tests/dos/fixture.h"

namespace {

struct MaskCase {
  const char* mask;
  const char* name;  // host name
  bool matches;
};

// The 8.3 rule as the walk relies on it: parts matched apart, '?' also matches the end of its
// part, '*' the rest of it (anything after it ignored), the last full stop starts the extension.
const MaskCase kMaskCases[] = {
    {"*.*", "README.TXT", true},       {"*.*", "README", true},
    {"*.*", ".", true},                {"*.*", "..", true},
    {"*.", ".", true},                 {"*.", "..", true},
    {"*.", "README", true},            {"*.", "README.TXT", false},
    {"*", "README", true},             {"*", "README.TXT", false},
    {"*.TXT", "readme.txt", true},     {"*.txt", "README.TXT", true},
    {"*.TXT", "README.TX", false},     {"README.TX?", "README.TX", true},
    {"README.TX?", "README.TXT", true}, {"README.?", "README", true},
    {"READ????.*", "READ.ME", true},   {"READ????.*", "READMEXX.1", true},
    {"?", "AB", false},                {"??", "A", true},
    {"A?C", "A", false},               {"A*Z.TXT", "ABC.TXT", true},
    {"*Z.TXT", "ABC.TXT", true},       {"R*.T*X", "README.TXT", true},
    {"ARCHIVE.TAR.GZ", "archive.tar.gz", false},  // mask cut at 8.3: ARCHIVE.TAR
    {"*.GZ", "archive.tar.gz", true},  {"*.TAR", "archive.tar.gz", false},
    {"*.*", ".bashrc", true},          {"*", ".bashrc", false},
    {"*.BASHRC", ".bashrc", false},    // extension mask cut at 3 characters
    {"*.BAS", ".bashrc", false},       {"*.BAS", "X.BAS", true},
    {"LONGFILE.TXT", "longfilename.txt", false},
    {"LONGFI*.TXT", "longfilename.txt", true},
    {"????????.TXT", "LONGFILENAME.TXT", false},
    {"ABC", "abc", true},              {"ABC", "ABCD", false},
    {"", "X", false},
};

TEST(Wildcard, Table) {
  for (const MaskCase& c : kMaskCases) {
    SCOPED_TRACE(std::string(c.mask) + " vs " + c.name);
    DosMask mask;
    DosParseMask(c.mask, uint16_t(strlen(c.mask)), &mask);
    EXPECT_EQ(DosMatchMask(&mask, c.name, uint16_t(strlen(c.name))), c.matches);
  }
}

class Find : public DosTree {};

// The same table through real searches: each name alone in a directory of its own.
TEST_F(Find, WildcardTableOnDisk) {
  int n = 0;
  for (const MaskCase& c : kMaskCases) {
    // Names that are no DOS names are delivered as aliases, which the naming tests cover.
    if (!DosIsPlainName(c.name, uint16_t(strlen(c.name)))) continue;
    char dirName[16];
    snprintf(dirName, sizeof dirName, "d%d", n++);
    std::string dir = dirName;
    tree.Dir(dir);
    tree.File(dir + "/" + c.name);
    SCOPED_TRACE(std::string(c.mask) + " vs " + c.name);
    std::string pattern = dir + "\\" + c.mask;
    std::vector<Listed> got = ListAll(pattern.c_str(), kDosAttrAny);
    // The one file of the directory.
    bool found = false;
    for (const Listed& e : got) {
      if (e.name != "." && e.name != "..") found = true;
    }
    EXPECT_EQ(found, c.matches);
  }
}

TEST_F(Find, OrderIsByDosNameWithDotsFirst) {
  tree.Dir("sub");
  for (const char* name : {"b.txt", "_x", "A.TXT", "a.txt", "Zeta", "alpha", "a"}) tree.File(std::string("sub/") + name);
  // Byte order of the DOS names: '_' (5Fh) sorts after the letters, which a lower-case fold
  // would get wrong; the case twin of A.TXT has an alias, and '~' sorts after the letters.
  EXPECT_EQ(Names(ListAll("SUB\\*.*", kDosAttrAny)), ". .. A A.TXT ALPHA A~1.TXT B.TXT ZETA _X");
}

// A directory whose records take several reads from the host is listed whole and in order.
TEST_F(Find, LargeDirectoryIsListedWhole) {
  tree.Dir("big");
  constexpr int kFiles = 3000;  // about 40 bytes of records each: several 32 KB reads
  for (int i = 0; i < kFiles; ++i) {
    char name[40];
    snprintf(name, sizeof name, "big/entry_%05d_of_a_long_name", (i * 7919) % kFiles);
    tree.File(name, name + 4);
  }
  std::vector<Listed> got = ListAll("BIG\\*.*", 0);
  ASSERT_EQ(got.size(), size_t(kFiles));
  // A thousand long names share their first 8 characters: the first in byte order keeps them,
  // the others take the aliases in turn, with ever shorter prefixes; the aliases of all
  // three thousand share the prefix ENTRY_ and so take the numbers one after another.
  std::map<std::string, std::string> hostOf;  // DOS name -> the host name that its file holds
  for (size_t i = 0; i < got.size(); ++i) {
    if (i > 0) {
      ASSERT_LT(got[i - 1].name, got[i].name);  // sorted, so also unique
    }
    hostOf[got[i].name] = ReadThroughDos(("BIG\\" + got[i].name).c_str());
  }
  const std::pair<const char*, int> samples[] = {
      {"ENTRY_00", 0},     {"ENTRY_~1", 1},     {"ENTRY_~9", 9},     {"ENTRY~10", 10},
      {"ENTRY~99", 99},    {"ENTR~100", 100},   {"ENTR~999", 999},   {"ENTRY_01", 1000},
      {"ENT~1000", 1001},  {"ENTRY_02", 2000},  {"ENT~1999", 2001},  {"ENT~2997", 2999}};
  for (const auto& [dos, number] : samples) {
    char name[40];
    snprintf(name, sizeof name, "entry_%05d_of_a_long_name", number);
    EXPECT_EQ(hostOf[dos], name) << dos;
  }
}

TEST_F(Find, DriveRootHasNoDotEntries) {
  tree.File("f.txt");
  EXPECT_EQ(Names(ListAll("C:\\*.*", kDosAttrAny)), "F.TXT");
  EXPECT_EQ(Names(ListAll("\\..\\..\\*.*", kDosAttrAny)), "F.TXT");  // ".." stops at the root
  tree.Dir("sub");
  std::filesystem::current_path(tree.Path("sub"));
  EXPECT_EQ(Names(ListAll("*.*", kDosAttrAny)), ". ..");
  EXPECT_EQ(Names(ListAll("..\\*.*", kDosAttrAny)), "F.TXT SUB");
  EXPECT_EQ(Names(ListAll("C:*.*", kDosAttrAny)), ". ..");  // C: alone is the current directory
}

TEST_F(Find, Errors) {
  tree.File("file.txt");
  uint16_t end = 0;
  EXPECT_TRUE(ListAll("*.XYZ", kDosAttrAny, &end).empty());
  EXPECT_EQ(end, kDosNoMoreFiles);
  ListAll("missing\\*.*", kDosAttrAny, &end);
  EXPECT_EQ(end, kDosPathNotFound);
  ListAll("file.txt\\*.*", kDosAttrAny, &end);
  EXPECT_EQ(end, kDosPathNotFound);
  ListAll("D:\\*.*", kDosAttrAny, &end);
  EXPECT_EQ(end, kDosInvalidDrive);
  ListAll("a:*.*", kDosAttrAny, &end);
  EXPECT_EQ(end, kDosInvalidDrive);
  EXPECT_EQ(Names(ListAll("FILE.TXT", kDosAttrAny, &end)), "FILE.TXT");
  EXPECT_EQ(end, kDosNoMoreFiles);
}

TEST_F(Find, NestedSearchesKeepTheirPlace) {
  // One search per level stays open while the deeper ones run, as a walk does.
  tree.Dir("a");
  tree.Dir("b");
  tree.Dir("a/x");
  tree.File("a/x/f1");
  tree.File("a/x/f2");
  tree.File("b/g");
  std::string seen;
  DosSearchRec top;
  for (uint16_t c = DosFindFirst("*.*", kDosAttrDirectory, &top); c == kDosOk; c = DosFindNext(&top)) {
    std::string dir(reinterpret_cast<char*>(top.name + 1), top.name[0]);
    seen += dir + "(";
    DosSearchRec mid;
    for (uint16_t d = DosFindFirst((dir + "\\*.*").c_str(), kDosAttrAny, &mid); d == kDosOk; d = DosFindNext(&mid)) {
      std::string name(reinterpret_cast<char*>(mid.name + 1), mid.name[0]);
      seen += name + " ";
      if (name == "X") {
        std::string inner = Names(ListAll((dir + "\\X\\F*").c_str(), 0));
        seen.append("[").append(inner).append("] ");
      }
    }
    seen += ")";
  }
  EXPECT_EQ(seen, "A(. .. X [F1 F2] )B(. .. G )");
}

TEST_F(Find, StaleOrDamagedRecordsEndTheSearch) {
  for (int i = 0; i < 4; ++i) {
    std::string name = "f";
    tree.File(name += std::to_string(i));
  }
  DosSearchRec rec;
  ASSERT_EQ(DosFindFirst("*", 0, &rec), kDosOk);
  DosSearchRec damaged = rec;
  damaged.reserved[5] ^= 0x40;  // the entry index
  EXPECT_EQ(DosFindNext(&damaged), kDosNoMoreFiles);
  DosSearchRec zeroed;
  memset(&zeroed, 0, sizeof zeroed);
  EXPECT_EQ(DosFindNext(&zeroed), kDosNoMoreFiles);
  DosSearchRec garbage;
  memset(&garbage, 0xFF, sizeof garbage);
  EXPECT_EQ(DosFindNext(&garbage), kDosNoMoreFiles);
  // The original is still good.
  ASSERT_EQ(DosFindNext(&rec), kDosOk);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(rec.name + 1), rec.name[0]), "F1");
  // A finished search stays finished.
  DosSearchRec done = rec;
  while (DosFindNext(&done) == kDosOk) {
  }
  EXPECT_EQ(DosFindNext(&done), kDosNoMoreFiles);
  // Many newer searches push the listing out: the old record then fails cleanly.
  for (int i = 0; i < 300; ++i) {
    char dir[16];
    char pattern[24];
    snprintf(dir, sizeof dir, "n%d", i);
    snprintf(pattern, sizeof pattern, "n%d\\*.*", i);
    tree.Dir(dir);
    DosSearchRec other;
    ASSERT_EQ(DosFindFirst(pattern, kDosAttrAny, &other), kDosOk);
  }
  EXPECT_EQ(DosFindNext(&rec), kDosNoMoreFiles);
}

TEST_F(Find, ListingReflectsChangesOnTheNextSearch) {
  tree.File("one");
  EXPECT_EQ(Names(ListAll("*", 0)), "ONE");
  tree.File("two");
  EXPECT_EQ(Names(ListAll("*", 0)), "ONE TWO");
  uint16_t h;
  ASSERT_EQ(DosCreate("three", 0, &h), kDosOk);
  ASSERT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(Names(ListAll("*", 0)), "ONE THREE TWO");
}

// A search describes only what it can deliver; the other names still serve lookups, and the
// next search of the directory describes them.
TEST_F(Find, NarrowSearchKeepsTheOtherNamesForLookups) {
  tree.Dir("sub");
  tree.Dir("sub/inner");
  tree.File("sub/a.txt", "a");
  tree.File("sub/b.dat", "bb");
  tree.File("sub/.c.txt", "c");
  EXPECT_EQ(Names(ListAll("SUB\\*.TXT", 0)), "A.TXT");
  DosTestReset();
  EXPECT_EQ(ReadThroughDos("SUB\\B.DAT"), "bb");
  EXPECT_EQ(ReadThroughDos("SUB\\.C.TXT"), "c");
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 0u);
  EXPECT_EQ(DosTestHostCalls(kHostNameCheck), 0u);
  EXPECT_EQ(DosTestHostCalls(kHostFileCheck), 2u);  // not described: checked after the open
  std::vector<Listed> got = ListAll("SUB\\*.*", kDosAttrAny);
  ASSERT_EQ(Names(got), ". .. A.TXT B.DAT C.TXT INNER");
  EXPECT_EQ(got[4].attr, kDosAttrArchive | kDosAttrHidden);
  EXPECT_EQ(got[3].size, 2u);
  EXPECT_EQ(got[5].attr, kDosAttrDirectory);
}

}  // namespace
