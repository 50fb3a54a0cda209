// Directory search on the POSIX host: attributes from modes, links, FIFOs and pseudo file
// systems, sizes beyond 32 bits, dates in the local time zone, and the reuse of a listing for
// the walk's second pass.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <fstream>

#include "dos/dos_internal.h"
#include "tests/dos/fixture.h"
#include "tests/dos/posix_tree.h"

namespace {

class FindPosix : public DosTree {};

struct AttrCase {
  const char* name;
  uint8_t attr;
};

TEST_F(FindPosix, Attributes) {
  tree.File("plain.txt", "12345");
  tree.File(".hidden", "x");
  tree.File("locked.txt", "abc");
  tree.Mode("locked.txt", 0444);
  tree.Dir("dir");
  tree.Dir(".git");
  MakeFifo(tree, "pipe");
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

TEST_F(FindPosix, AttributeSelection) {
  tree.File("plain");
  tree.File("ro");
  tree.Mode("ro", 0444);
  tree.File(".hid");
  tree.Dir("dir");
  tree.Dir(".hdir");
  MakeFifo(tree, "fifo");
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

TEST_F(FindPosix, DatesAreLocalTimeAndClamped) {
  setenv("TZ", "UTC", 1);  // as CTest runs it, also when run by hand
  tzset();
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

TEST_F(FindPosix, SizeIsCappedAt32Bits) {
  tree.File("big");
  tree.File("small", "abc");
  ASSERT_EQ(truncate(tree.Path("big").c_str(), 5000000000LL), 0);  // sparse
  std::vector<Listed> got = ListAll("*", 0);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].size, 4294967295u);
  EXPECT_EQ(got[1].size, 3u);
}

// A directory left unchanged for a while is read once for the walk's two passes: the second
// search uses the first one's listing and stats only what that one could not deliver. Any
// change to the directory, or a file made through the layer, makes the next search read it
// again.
TEST_F(FindPosix, UnchangedDirectoryIsReadOnceForBothPasses) {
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
