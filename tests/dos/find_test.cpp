// Directory search: the wildcard rule, attribute selection, order, attributes, sizes, dates,
// and search states that are stale or damaged.
#include <fcntl.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>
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
  ASSERT_EQ(chdir("sub"), 0);
  EXPECT_EQ(Names(ListAll("*.*", kDosAttrAny)), ". ..");
  EXPECT_EQ(Names(ListAll("..\\*.*", kDosAttrAny)), "F.TXT SUB");
  EXPECT_EQ(Names(ListAll("C:*.*", kDosAttrAny)), ". ..");  // C: alone is the current directory
}

struct AttrCase {
  const char* name;
  uint8_t attr;
};

TEST_F(Find, Attributes) {
  tree.File("plain.txt", "12345");
  tree.File(".hidden", "x");
  tree.File("locked.txt", "abc");
  tree.Mode("locked.txt", 0444);
  tree.Dir("dir");
  tree.Dir(".git");
  tree.Fifo("pipe");
  tree.Link("dir", "dirlink");
  tree.Link("plain.txt", "filelink");
  tree.Link("nowhere", "broken");
  const AttrCase expected[] = {
      {"BROKEN", kDosAttrSystem},
      {"DIR", kDosAttrDirectory},
      {"DIRLINK", kDosAttrDirectory | kDosAttrSystem},
      {"FILELINK", kDosAttrArchive},
      {"GIT", kDosAttrDirectory | kDosAttrHidden},  // .git: the hidden bit from the host name
      {"HIDDEN", kDosAttrArchive | kDosAttrHidden},
      {"LOCKED.TXT", kDosAttrArchive | kDosAttrReadOnly},
      {"PIPE", kDosAttrSystem},
      {"PLAIN.TXT", kDosAttrArchive},
  };
  std::vector<Listed> got = ListAll("*.*", kDosAttrAny);
  ASSERT_EQ(got.size(), std::size(expected));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(expected[i].name);
    EXPECT_EQ(got[i].name, expected[i].name);
    EXPECT_EQ(got[i].attr, expected[i].attr);
  }
  EXPECT_EQ(got[3].size, 5u);  // a link to a file has the file's size
  EXPECT_EQ(got[1].size, 0u);  // directories have none
}

TEST_F(Find, AttributeSelection) {
  tree.File("plain");
  tree.File("ro");
  tree.Mode("ro", 0444);
  tree.File(".hid");
  tree.Dir("dir");
  tree.Dir(".hdir");
  tree.Fifo("fifo");
  tree.Link("dir", "dlink");
  struct {
    uint8_t selection;
    const char* names;
  } cases[] = {
      {0, "PLAIN RO"},
      {kDosAttrReadOnly | kDosAttrArchive, "PLAIN RO"},
      {kDosAttrHidden, "HID PLAIN RO"},
      {kDosAttrSystem, "FIFO PLAIN RO"},
      {kDosAttrDirectory, "DIR PLAIN RO"},
      {kDosAttrDirectory | kDosAttrHidden, "DIR HDIR HID PLAIN RO"},
      {kDosAttrDirectory | kDosAttrSystem, "DIR DLINK FIFO PLAIN RO"},
      {kDosAttrAny, "DIR DLINK FIFO HDIR HID PLAIN RO"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(int(c.selection));
    EXPECT_EQ(Names(ListAll("*.*", c.selection)), c.names);
  }
  // The dot entries are plain directories: selection 16 returns them, 0 does not.
  tree.Dir("dir/inner");
  EXPECT_EQ(Names(ListAll("dir\\*.*", kDosAttrDirectory)), ". .. INNER");
  EXPECT_EQ(Names(ListAll("dir\\*.*", 0)), "");
}

TEST_F(Find, DatesAreLocalTimeAndClamped) {
  tree.File("old");
  tree.File("y1989");
  tree.File("future");
  ASSERT_TRUE(tree.Stamp("old", 86400));          // 1970-01-02
  ASSERT_TRUE(tree.Stamp("y1989", 605117250));    // 1989-03-05 16:07:30 UTC
  bool farFuture = tree.Stamp("future", 7258118400);  // 2200-01-01
  std::vector<Listed> got = ListAll("*", 0);
  ASSERT_EQ(Names(got), "FUTURE OLD Y1989");
  EXPECT_EQ(got[1].date, (1 << 5) | 1);
  EXPECT_EQ(got[1].time, 0);
  EXPECT_EQ(got[2].date, (9 << 9) | (3 << 5) | 5);
  EXPECT_EQ(got[2].time, (16 << 11) | (7 << 5) | 15);
  if (farFuture) {
    EXPECT_EQ(got[0].date, (127 << 9) | (12 << 5) | 31);
    EXPECT_EQ(got[0].time, (23 << 11) | (59 << 5) | 29);
  }
  // Another zone moves the same moment: 1989-03-05 17:07 in Central Europe.
  setenv("TZ", "CET-1", 1);
  tzset();
  got = ListAll("Y1989", 0);
  setenv("TZ", "UTC", 1);
  tzset();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].time, (17 << 11) | (7 << 5) | 15);
}

TEST_F(Find, SizeIsCappedAt32Bits) {
  tree.File("big");
  tree.File("small", "abc");
  ASSERT_EQ(truncate(tree.Path("big").c_str(), 5000000000LL), 0);  // sparse
  std::vector<Listed> got = ListAll("*", 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size, 4294967295u);
  EXPECT_EQ(got[1].size, 3u);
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
  for (int i = 0; i < 4; ++i) tree.File("f" + std::to_string(i));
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

// A directory left unchanged for a while is read once for the walk's two passes: the second
// search uses the first one's listing and stats only what that one could not deliver. Any
// change to the directory, or a file made through the layer, makes the next search read it
// again.
TEST_F(Find, UnchangedDirectoryIsReadOnceForBothPasses) {
  tree.Dir("sub");
  tree.Dir("sub/inner");
  tree.File("sub/a.txt", "a");
  tree.File("sub/b.dat", "bb");
  tree.File("sub/.h.txt", "hidden");
  auto age = [&]() {  // the directory's time an hour back, as in a tree made long ago
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path("sub").c_str(), times, 0), 0);
  };
  age();
  DosTestReset();
  EXPECT_EQ(Names(ListAll("SUB\\*.*", kDosAttrDirectory)), ". .. A.TXT B.DAT INNER");
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 2u);  // the root, for the name SUB, and SUB
  EXPECT_EQ(DosTestHostCalls(kHostNameStat), 3u);
  std::vector<Listed> files = ListAll("SUB\\*.TXT", kDosAttrAny);
  EXPECT_EQ(Names(files), "A.TXT H.TXT");
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 2u);  // not read again
  EXPECT_EQ(DosTestHostCalls(kHostNameStat), 4u);       // only the hidden one was new
  ASSERT_EQ(files.size(), 2u);
  EXPECT_EQ(files[1].attr, kDosAttrArchive | kDosAttrHidden);
  EXPECT_EQ(files[1].size, 6u);
  // A change on disk moves the directory's time: read again, and the new file is there.
  tree.File("sub/c.txt", "c");
  EXPECT_EQ(Names(ListAll("SUB\\*.TXT", kDosAttrAny)), "A.TXT C.TXT H.TXT");
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 3u);
  // Changed just now, so not used again: its time might not show a change made within the
  // same tick.
  EXPECT_EQ(Names(ListAll("SUB\\*.TXT", kDosAttrAny)), "A.TXT C.TXT H.TXT");
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 4u);
  // A file made through the layer is seen even when the directory's time does not show it.
  age();
  EXPECT_EQ(Names(ListAll("SUB\\*.TXT", kDosAttrAny)), "A.TXT C.TXT H.TXT");
  uint16_t h;
  ASSERT_EQ(DosCreate("SUB\\D.TXT", 0, &h), kDosOk);
  ASSERT_EQ(DosClose(h), kDosOk);
  age();
  EXPECT_EQ(Names(ListAll("SUB\\*.TXT", kDosAttrAny)), "A.TXT C.TXT D.TXT H.TXT");
  // A directory put in the old one's place, with the same time, is another directory.
  ASSERT_EQ(rename(tree.Path("sub").c_str(), tree.Path("old").c_str()), 0);
  tree.Dir("sub");
  tree.File("sub/e.txt", "e");
  age();
  EXPECT_EQ(Names(ListAll("SUB\\*.TXT", kDosAttrAny)), "E.TXT");
}

TEST(FindHost, PseudoFileSystemRootsAreSystem) {
  DosTestSetDriveRoot(nullptr);
  std::vector<Listed> got = ListAll("C:\\*.*", kDosAttrAny);
  bool sawProc = false;
  for (const Listed& e : got) {
    if (e.name == "PROC") {
      sawProc = true;
      EXPECT_TRUE(e.attr & kDosAttrSystem);
    }
    if (e.name == "TMP") {
      EXPECT_FALSE(e.attr & kDosAttrSystem);
    }
  }
  if (!sawProc) GTEST_SKIP() << "no /proc on this host";
  // A walk's subdirectory pass (selection 16) never sees them.
  for (const Listed& e : ListAll("C:\\*.*", kDosAttrDirectory)) {
    EXPECT_NE(e.name, "PROC");
    EXPECT_NE(e.name, "SYS");
  }
  // /dev: a devtmpfs (its statfs type equals tmpfs), told apart by the mount table.
  std::ifstream mounts("/proc/self/mountinfo");
  std::string line;
  bool devtmpfs = false;
  while (std::getline(mounts, line)) {
    if (line.find(" /dev ") != std::string::npos && line.find(" - devtmpfs ") != std::string::npos) devtmpfs = true;
  }
  if (devtmpfs) {
    for (const Listed& e : got) {
      if (e.name == "DEV") {
        EXPECT_TRUE(e.attr & kDosAttrSystem);
      }
    }
  }
}

}  // namespace
