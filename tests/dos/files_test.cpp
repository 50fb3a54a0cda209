// File handles: case-insensitive names, create and truncate, devices, the errors as DOS codes,
// seeks, and what an open of a listed entry costs on the host.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <map>

#include "tests/dos/fixture.h"
#include "tests/dos/posix_tree.h"

namespace {

class Files : public DosTree {};

TEST_F(Files, ReadWriteSeekRoundTrip) {
  ASSERT_EQ(CreateThroughDos("data.bin", "0123456789"), kDosOk);
  uint16_t h;
  ASSERT_EQ(DosOpen("DATA.BIN", kDosOpenReadWrite, &h), kDosOk);
  uint32_t pos = 99;
  struct {
    uint8_t method;
    uint32_t offset;
    uint32_t expected;
  } seeks[] = {{kDosSeekStart, 4, 4}, {kDosSeekCurrent, 2, 6}, {kDosSeekCurrent, uint32_t(-3), 3},
               {kDosSeekEnd, 0, 10}, {kDosSeekEnd, uint32_t(-1), 9}};
  for (const auto& s : seeks) {
    ASSERT_EQ(DosSeek(h, s.method, s.offset, &pos), kDosOk);
    EXPECT_EQ(pos, s.expected);
  }
  char c = 0;
  uint16_t got = 0;
  ASSERT_EQ(DosRead(h, &c, 1, &got), kDosOk);
  EXPECT_EQ(got, 1);
  EXPECT_EQ(c, '9');
  ASSERT_EQ(DosRead(h, &c, 1, &got), kDosOk);
  EXPECT_EQ(got, 0);  // end of file is no error
  ASSERT_EQ(DosSeek(h, kDosSeekStart, 2, nullptr), kDosOk);
  uint16_t written = 0;
  ASSERT_EQ(DosWrite(h, "AB", 2, &written), kDosOk);
  EXPECT_EQ(written, 2);
  EXPECT_EQ(DosWrite(h, "", 0, &written), kDosOk);  // writes nothing, cuts nothing
  EXPECT_EQ(DosSeek(h, kDosSeekCurrent, uint32_t(-100), &pos), kDosGeneralFailure);
  ASSERT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(tree.Read("DATA.BIN"), "01AB456789");  // made upper-cased
}

TEST_F(Files, NamesAreLookedUpWithoutRegardToCase) {
  tree.Dir("Docs");
  tree.Dir("Docs/Deep");
  tree.File("Docs/ReadMe.txt", "readme");
  tree.File("Docs/Deep/x.Y", "deep");
  struct {
    const char* name;
    const char* content;
  } cases[] = {
      {"docs\\readme.txt", "readme"},
      {"DOCS\\README.TXT", "readme"},
      {"C:DOCS\\README.TXT", "readme"},
      {"c:\\docs\\deep\\X.y", "deep"},
      {"\\DOCS\\.\\DEEP\\..\\README.TXT", "readme"},
      {"DOCS\\\\DEEP\\X.Y", "deep"},
      {"..\\..\\DOCS\\README.TXT", "readme"},  // ".." stops at the root of C
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ReadThroughDos(c.name), c.content);
  }
  ASSERT_EQ(chdir("Docs/Deep"), 0);
  EXPECT_EQ(ReadThroughDos("..\\README.TXT"), "readme");
  EXPECT_EQ(ReadThroughDos("X.Y"), "deep");
}

// Case twins: the one in upper case keeps the DOS name, the others are reached by their
// aliases, in byte order of the host names; a DOS name always opens its own entry.
TEST_F(Files, CaseTwinsOpenByTheirOwnDosNames) {
  tree.File("Name.txt", "Name");
  tree.File("NAME.TXT", "NAME");
  tree.File("name.txt", "name");
  for (int listed = 0; listed < 2; ++listed) {
    SCOPED_TRACE(listed ? "after a listing" : "before any listing");
    if (listed) {
      ASSERT_EQ(Names(ListAll("*.*", kDosAttrAny)), "NAME.TXT NAME~1.TXT NAME~2.TXT");
    }
    EXPECT_EQ(ReadThroughDos("name.txt"), "NAME");
    EXPECT_EQ(ReadThroughDos("nAmE.tXt"), "NAME");
    EXPECT_EQ(ReadThroughDos("NAME~1.TXT"), "Name");
    EXPECT_EQ(ReadThroughDos("name~2.txt"), "name");
  }
}

TEST_F(Files, CreateTruncatesAMatchOrMakesTheNameUpperCased) {
  tree.File("OUT.TXT", "old and long contents");
  ASSERT_EQ(CreateThroughDos("out.txt", "new"), kDosOk);
  EXPECT_EQ(tree.Read("OUT.TXT"), "new");
  EXPECT_FALSE(tree.Exists("out.txt"));
  ASSERT_EQ(CreateThroughDos("New.Txt", "n"), kDosOk);  // a new name is made upper-cased
  EXPECT_EQ(tree.Read("NEW.TXT"), "n");
  EXPECT_FALSE(tree.Exists("New.Txt"));
  EXPECT_EQ(ReadThroughDos("NEW.TXT"), "n");  // found although the listing did not have it
  tree.Dir("Sub");
  ASSERT_EQ(CreateThroughDos("SUB\\Inner.dat", "i"), kDosOk);
  EXPECT_EQ(tree.Read("Sub/INNER.DAT"), "i");
  uint16_t h;
  ASSERT_EQ(DosCreate("ro.txt", kDosAttrReadOnly, &h), kDosOk);  // the handle still writes
  uint16_t written;
  EXPECT_EQ(DosWrite(h, "r", 1, &written), kDosOk);
  ASSERT_EQ(DosClose(h), kDosOk);
  struct stat st;
  ASSERT_EQ(stat(tree.Path("RO.TXT").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0222, 0u);
}

TEST_F(Files, DeviceNames) {
  tree.Dir("sub");
  for (const char* name : {"NUL", "nul", "Nul.txt", "sub\\NUL.DAT", "C:\\SUB\\nul"}) {
    SCOPED_TRACE(name);
    uint16_t h;
    ASSERT_EQ(DosCreate(name, 0, &h), kDosOk);
    uint16_t written = 0;
    EXPECT_EQ(DosWrite(h, "discarded", 9, &written), kDosOk);
    EXPECT_EQ(written, 9);
    EXPECT_EQ(DosClose(h), kDosOk);
    EXPECT_EQ(DosOpen(name, kDosOpenRead, &h), kDosAccessDenied);  // a device is not a file
  }
  EXPECT_FALSE(tree.Exists("NUL"));
  EXPECT_FALSE(tree.Exists("nul"));
  EXPECT_FALSE(tree.Exists("Nul.txt"));
  EXPECT_FALSE(tree.Exists("sub/NUL.DAT"));
  // Names that merely begin like a device are files.
  for (const char* name : {"NULL", "CONS.TXT", "LPT", "LPT2", "PRNX"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CreateThroughDos(name, "f"), kDosOk);
    EXPECT_TRUE(tree.Exists(name));
  }
}

TEST_F(Files, ErrorsAreDosCodes) {
  tree.Dir("dir");
  tree.File("file.txt", "x");
  MakeFifo(tree, "pipe");
  tree.Link("/dev/null", "devlink");
  uint16_t h = 0;
  struct {
    const char* name;
    uint8_t mode;
    uint16_t code;
  } opens[] = {
      {"missing.txt", kDosOpenRead, kDosFileNotFound},
      {"nodir\\file.txt", kDosOpenRead, kDosPathNotFound},
      {"file.txt\\x", kDosOpenRead, kDosPathNotFound},
      {"D:\\FILE.TXT", kDosOpenRead, kDosInvalidDrive},
      {"d:file.txt", kDosOpenRead, kDosInvalidDrive},
      {"dir", kDosOpenRead, kDosAccessDenied},
      {"dir", kDosOpenWrite, kDosAccessDenied},
      {"dir\\", kDosOpenRead, kDosAccessDenied},
      {"..", kDosOpenRead, kDosAccessDenied},
      {"pipe", kDosOpenRead, kDosAccessDenied},   // no writer: must not block
      {"pipe", kDosOpenWrite, kDosAccessDenied},  // no reader: must not block
      {"devlink", kDosOpenRead, kDosAccessDenied},
      {"file.txt", 3, kDosInvalidAccessCode},
  };
  for (const auto& o : opens) {
    SCOPED_TRACE(o.name);
    EXPECT_EQ(DosOpen(o.name, o.mode, &h), o.code);
  }
  EXPECT_EQ(DosCreate("nodir\\new.txt", 0, &h), kDosPathNotFound);
  EXPECT_EQ(DosCreate("dir", 0, &h), kDosAccessDenied);
  EXPECT_EQ(DosCreate("E:new.txt", 0, &h), kDosInvalidDrive);
  char buffer[4];
  uint16_t n;
  EXPECT_EQ(DosRead(900, buffer, 4, &n), kDosInvalidHandle);
  EXPECT_EQ(DosRead(60000, buffer, 4, &n), kDosInvalidHandle);
  EXPECT_EQ(DosWrite(900, buffer, 4, &n), kDosInvalidHandle);
  EXPECT_EQ(DosClose(900), kDosInvalidHandle);
  EXPECT_EQ(DosSeek(900, kDosSeekStart, 0, nullptr), kDosInvalidHandle);
  ASSERT_EQ(DosOpen("file.txt", kDosOpenRead, &h), kDosOk);
  EXPECT_EQ(DosWrite(h, "y", 1, &n), kDosAccessDenied);  // opened for reading only
  ASSERT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(DosClose(h), kDosInvalidHandle);
}

TEST_F(Files, OpeningAListedEntryCostsOneHostOpen) {
  tree.Dir("sub");
  const char* names[] = {"alpha.txt", "Beta.TXT", "GAMMA.txt", "delta", "e.e"};
  for (const char* n : names) tree.File(std::string("sub/") + n, n);
  std::vector<Listed> listed = ListAll("SUB\\*.*", 0);
  ASSERT_EQ(listed.size(), 5u);
  DosTestReset();
  for (const Listed& e : listed) {
    std::string path = "SUB\\" + e.name;
    EXPECT_NE(ReadThroughDos(path.c_str()).rfind("<error", 0), 0u) << path;
  }
  EXPECT_EQ(DosTestHostCalls(kHostOpenFile), 5u);
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 0u);
  EXPECT_EQ(DosTestHostCalls(kHostNameCheck), 0u);
  EXPECT_EQ(DosTestHostCalls(kHostFileCheck), 5u);  // every open is checked, listed or not
  // An absolute path through the listed root costs no more.
  ASSERT_FALSE(ListAll("C:\\*.*", kDosAttrDirectory).empty());
  DosTestReset();
  EXPECT_EQ(ReadThroughDos("C:\\SUB\\GAMMA.TXT"), "GAMMA.txt");
  EXPECT_EQ(DosTestHostCalls(kHostOpenFile), 1u);
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 0u);
  EXPECT_EQ(DosTestHostCalls(kHostFileCheck), 1u);
  // A name the listing does not describe (created since, so the directory is read again
  // without stats) is checked after its open.
  tree.File("sub/zeta", "zeta");
  DosTestReset();
  EXPECT_EQ(ReadThroughDos("SUB\\ZETA"), "zeta");
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 1u);
  EXPECT_EQ(DosTestHostCalls(kHostFileCheck), 1u);
}

// What the listing shows to be a directory, or a link to one, and "." or ".." at a path's end
// are refused without a host open.
TEST_F(Files, ListedDirectoryIsRefusedWithoutAnOpen) {
  tree.Dir("sub");
  tree.Dir("sub/inner.txt");
  tree.Link("inner.txt", "sub/link.txt");
  tree.File("sub/plain.txt", "p");
  ASSERT_EQ(Names(ListAll("SUB\\*.TXT", kDosAttrAny)), "INNER.TXT LINK.TXT PLAIN.TXT");
  DosTestReset();
  uint16_t h;
  struct {
    const char* name;
    uint16_t code;
  } cases[] = {
      {"SUB\\INNER.TXT", kDosAccessDenied}, {"SUB\\LINK.TXT", kDosAccessDenied},
      {"SUB\\.", kDosAccessDenied},         {"SUB\\..", kDosAccessDenied},
      {".", kDosAccessDenied},               {"C:..", kDosAccessDenied},
      {"NOPE\\.", kDosPathNotFound},  // the path must still lead somewhere
  };
  for (const auto& c : cases) EXPECT_EQ(DosOpen(c.name, kDosOpenRead, &h), c.code) << c.name;
  EXPECT_EQ(DosTestHostCalls(kHostOpenFile), 0u);
  EXPECT_EQ(ReadThroughDos("SUB\\PLAIN.TXT"), "p");
}

// An entry listed as a regular file may have been replaced before its open: a directory or a
// FIFO in its place is refused at the open, without waiting, and so is a link, which is never
// followed in place of a file listed as a regular one; a link when listed is followed.
TEST_F(Files, ListedFileReplacedBeforeItsOpen) {
  tree.Dir("sub");
  MakeFifo(tree, "pipe");
  const char* names[] = {"dir", "fifo", "busy", "link", "kept"};
  for (const char* n : names) tree.File(std::string("sub/") + n, "text");
  tree.Link("kept", "sub/klink");  // a link when listed: always checked
  ASSERT_EQ(ListAll("SUB\\*.*", kDosAttrAny).size(), 8u);
  for (const char* n : {"dir", "fifo", "busy", "link"}) {
    ASSERT_EQ(unlink(tree.Path(std::string("sub/") + n).c_str()), 0) << n;
  }
  tree.Dir("sub/dir");
  MakeFifo(tree, "sub/fifo");
  MakeFifo(tree, "sub/busy");
  tree.Link("../pipe", "sub/link");
  int writer = open(tree.Path("sub/busy").c_str(), O_RDWR | O_NONBLOCK);  // a writer, no data
  ASSERT_GE(writer, 0);
  struct {
    const char* name;
    uint16_t openCode;
    uint16_t readCode;  // of the first read, when the open succeeds
    uint16_t got;       // bytes it reads
  } cases[] = {
      {"SUB\\DIR", kDosAccessDenied, kDosOk, 0},   // no regular file: refused at the open
      {"SUB\\FIFO", kDosAccessDenied, kDosOk, 0},
      {"SUB\\BUSY", kDosAccessDenied, kDosOk, 0},  // a writer, but no waiting either
      {"SUB\\LINK", kDosAccessDenied, kDosOk, 0},
      {"SUB\\KLINK", kDosOk, kDosOk, 4},
  };
  DosTestReset();
  alarm(20);  // a read that hangs ends the test program instead of holding it
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    uint16_t h;
    ASSERT_EQ(DosOpen(c.name, kDosOpenRead, &h), c.openCode);
    if (c.openCode != kDosOk) continue;
    char buffer[8];
    uint16_t got = 99;
    EXPECT_EQ(DosRead(h, buffer, sizeof buffer, &got), c.readCode);
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(DosClose(h), kDosOk);
  }
  alarm(0);
  close(writer);
  EXPECT_EQ(DosTestHostCalls(kHostFileCheck), 4u);  // every open that succeeded
  EXPECT_EQ(DosTestHostCalls(kHostReadDirectory), 0u);
}

// The layer keeps listings and the last directory a name led to; what happens on disk since
// must still decide what an open finds.
TEST_F(Files, KeptLookupsFollowChangesOnDisk) {
  tree.Dir("sub");
  tree.Dir("sub/deep");
  tree.File("sub/a.txt", "a");
  tree.File("sub/deep/d.txt", "sub deep");
  ASSERT_EQ(ListAll("SUB\\*.*", kDosAttrAny).size(), 4u);
  EXPECT_EQ(ReadThroughDos("SUB\\A.TXT"), "a");
  tree.File("sub/b.txt", "created after the listing");
  EXPECT_EQ(ReadThroughDos("SUB\\B.TXT"), "created after the listing");
  ASSERT_EQ(unlink(tree.Path("sub/a.txt").c_str()), 0);
  EXPECT_EQ(ReadThroughDos("SUB\\A.TXT"), "<error 2>");
  ASSERT_EQ(rename(tree.Path("sub").c_str(), tree.Path("moved").c_str()), 0);
  // A listed file is opened in the directory its listing read: while that listing is kept,
  // it is the directory renamed since, never one that another name put at the old path.
  ASSERT_EQ(mkdir(tree.Path("sub").c_str(), 0755), 0);
  tree.File("sub/b.txt", "put at the old path");
  EXPECT_EQ(ReadThroughDos("SUB\\B.TXT"), "created after the listing");
  ASSERT_EQ(unlink(tree.Path("sub/b.txt").c_str()), 0);
  ASSERT_EQ(rmdir(tree.Path("sub").c_str()), 0);
  EXPECT_EQ(ReadThroughDos("MOVED\\B.TXT"), "created after the listing");
  // The same directory text means another directory once the working directory or the root
  // of C has changed.
  tree.Dir("deep");
  tree.File("deep/d.txt", "top deep");
  EXPECT_EQ(ReadThroughDos("DEEP\\D.TXT"), "top deep");  // the directory read again
  EXPECT_EQ(ReadThroughDos("DEEP\\D.TXT"), "top deep");  // from the kept listing
  ASSERT_EQ(chdir("moved"), 0);
  EXPECT_EQ(ReadThroughDos("DEEP\\D.TXT"), "sub deep");
  EXPECT_EQ(ReadThroughDos("\\DEEP\\D.TXT"), "top deep");
  DosTestSetDriveRoot(tree.Path("moved").c_str());
  EXPECT_EQ(ReadThroughDos("\\DEEP\\D.TXT"), "sub deep");
}

// A file opened for reading is read to the size it had at the open, as DOS's file table knows
// it: the read that would only report the end never reaches the host, and bytes appended
// since are not read. A file opened for writing too reads what its own writes added.
TEST_F(Files, ReadsStopAtTheSizeOfTheOpen) {
  tree.File("grow.txt", "abc");
  uint16_t h;
  ASSERT_EQ(DosOpen("GROW.TXT", kDosOpenRead, &h), kDosOk);
  tree.File("grow.txt", "abcdefgh");  // rewritten in place, longer
  DosTestReset();
  char buffer[16];
  uint16_t got = 0;
  ASSERT_EQ(DosRead(h, buffer, sizeof buffer, &got), kDosOk);
  EXPECT_EQ(std::string(buffer, got), "abc");
  ASSERT_EQ(DosRead(h, buffer, sizeof buffer, &got), kDosOk);
  EXPECT_EQ(got, 0);
  EXPECT_EQ(DosTestHostCalls(kHostReadFile), 1u);
  // A seek back reads again up to the same size.
  ASSERT_EQ(DosSeek(h, kDosSeekStart, 1, nullptr), kDosOk);
  ASSERT_EQ(DosRead(h, buffer, sizeof buffer, &got), kDosOk);
  EXPECT_EQ(std::string(buffer, got), "bc");
  ASSERT_EQ(DosClose(h), kDosOk);
  // A file that shrank since its open ends where the host says.
  ASSERT_EQ(DosOpen("GROW.TXT", kDosOpenRead, &h), kDosOk);
  ASSERT_EQ(truncate(tree.Path("grow.txt").c_str(), 2), 0);
  ASSERT_EQ(DosRead(h, buffer, sizeof buffer, &got), kDosOk);
  EXPECT_EQ(std::string(buffer, got), "ab");
  ASSERT_EQ(DosClose(h), kDosOk);
  ASSERT_EQ(DosOpen("GROW.TXT", kDosOpenReadWrite, &h), kDosOk);
  uint16_t n = 0;
  ASSERT_EQ(DosSeek(h, kDosSeekEnd, 0, nullptr), kDosOk);
  ASSERT_EQ(DosWrite(h, "XYZ", 3, &n), kDosOk);
  ASSERT_EQ(DosSeek(h, kDosSeekStart, 0, nullptr), kDosOk);
  ASSERT_EQ(DosRead(h, buffer, sizeof buffer, &got), kDosOk);
  EXPECT_EQ(std::string(buffer, got), "abXYZ");
  ASSERT_EQ(DosClose(h), kDosOk);
}

// The descriptors the process holds, with the host paths they lead to, but for those of
// directories, which the kept listings hold.
std::vector<std::string> OpenPaths() {
  std::vector<std::string> paths;
  for (int fd = 0; fd < 1024; ++fd) {
    char link[64];
    char target[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    ssize_t n = readlink(link, target, sizeof target);
    struct stat st;
    if (n > 0 && !(fstat(fd, &st) == 0 && S_ISDIR(st.st_mode))) {
      paths.emplace_back(target, size_t(n));
    }
  }
  return paths;
}

// A program that opens each file a search delivers, as a walk does, has the files described
// by opening them ahead: past the first deliveries no file costs a stat of its name, and
// the open that comes for one takes its descriptor. Whatever the program opens or leaves,
// and whatever changes on disk during the search, every open reads the file its entry names
// with the size the search gave, nothing is delivered twice, and nothing stays open once
// the search is over. A program that leaves what it finds unopened soon has the files
// stat'ed as a listing does, and nothing opened ahead.
TEST_F(Files, FilesASearchDeliversAreOpenedAheadForAProgramThatOpensThem) {
  tree.Dir("sub");
  constexpr int kFiles = 100;
  auto content = [](int i) { return "file " + std::to_string(i) + std::string(size_t(i), '+'); };
  auto hostName = [](int i) {
    char name[16];
    std::snprintf(name, sizeof name, "f%03d.txt", i);
    return std::string(name);
  };
  for (int i = 0; i < kFiles; ++i) tree.File("sub/" + hostName(i), content(i));
  size_t heldBefore = OpenPaths().size();
  struct {
    const char* what;
    int openEvery;       // opens every n-th delivery, 0 for none
    bool changeOnDisk;   // files go and are replaced while the search runs
    uint32_t maxStats;   // stats of names at most
    uint32_t maxAhead;   // opens ahead at most
  } cases[] = {
      {"leaves all, nothing seen yet", 0, false, kFiles, 0},
      {"opens all, after leaving", 1, false, kFiles, kFiles},
      {"opens all, again", 1, false, 2, kFiles},
      {"opens every third", 3, false, kFiles, kFiles},
      {"opens all while the tree changes", 1, true, kFiles, 2 * kFiles},
      {"leaves all, after opening", 0, false, kFiles, kFiles},  // the window, once
      {"leaves all, again", 0, false, kFiles, 0},
  };
  DosTestDropKept();  // forgets what earlier tests had the layer see
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (int i = 0; i < kFiles; ++i) tree.File("sub/" + hostName(i), content(i));
    DosTestReset();
    DosSearchRec rec;
    std::vector<bool> seen(kFiles, false);
    int delivered = 0;
    for (uint16_t rc = DosFindFirst("SUB\\*.TXT", 0, &rec); rc == kDosOk; rc = DosFindNext(&rec)) {
      std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
      int i = std::atoi(name.c_str() + 1);
      ASSERT_TRUE(i >= 0 && i < kFiles && !seen[size_t(i)]) << name;
      seen[size_t(i)] = true;
      if (c.changeOnDisk && delivered == 0) {
        // After the listing: one file goes within the first window, one beyond it, and one
        // beyond it becomes a FIFO.
        ASSERT_EQ(unlink(tree.Path("sub/" + hostName(5)).c_str()), 0);
        ASSERT_EQ(unlink(tree.Path("sub/" + hostName(60)).c_str()), 0);
        ASSERT_EQ(unlink(tree.Path("sub/" + hostName(80)).c_str()), 0);
        MakeFifo(tree, "sub/" + hostName(80));
      }
      ++delivered;
      if (c.openEvery == 0 || delivered % c.openEvery != 0) continue;
      std::string text = ReadThroughDos(("SUB\\" + name).c_str());
      if (c.changeOnDisk && i == 5) {
        // Gone after its delivery: read as listed when it was opened ahead, else not found.
        EXPECT_TRUE(text == content(i) || text == "<error 2>") << text;
        continue;
      }
      EXPECT_EQ(text, content(i));
      EXPECT_EQ(rec.size, content(i).size()) << name;
    }
    // The file gone within the first window is delivered when it was opened ahead before.
    EXPECT_EQ(delivered, c.changeOnDisk ? kFiles - 3 + int(seen[5]) : kFiles);
    if (c.changeOnDisk) {
      EXPECT_FALSE(seen[60]);
      EXPECT_FALSE(seen[80]);
    }
    EXPECT_LE(DosTestHostCalls(kHostNameStat), c.maxStats);
    EXPECT_LE(DosTestHostCalls(kHostOpenAhead), c.maxAhead);
    EXPECT_EQ(OpenPaths().size(), heldBefore);
    if (c.changeOnDisk) unlink(tree.Path("sub/" + hostName(80)).c_str());
  }
}

// A walk reads each directory twice: a search for its subdirectories, whose files it leaves
// unopened (walking each subdirectory as it comes), then a search of its files, each of which
// it opens. Once the layer has seen that, the window follows the walk: the files that the
// second search will deliver are opened ahead, as far as the window reaches, and describe what
// the first search delivers; the second one's opens then cost no host open and no stat, each
// file reads as it is, and nothing stays open after the walk. A directory's files come after
// those of its subdirectories.
TEST_F(Files, AWalksFirstSearchOpensAheadForItsSecond) {
  struct {
    const char* dir;
    int files;
  } dirs[] = {{"leaf", 40}, {"tree", 40}, {"big", 400}, {"other", 40}, {"other/inner", 5}};
  for (const auto& d : dirs) {
    tree.Dir(d.dir);
    for (int i = 0; i < d.files; ++i) {
      std::string dos = d.dir;
      std::replace(dos.begin(), dos.end(), '/', '\\');
      tree.File(std::string(d.dir) + "/f" + std::to_string(i) + ".txt", dos + std::to_string(i));
    }
    tree.File(std::string(d.dir) + "/a.dat", "not searched, and listed first");
  }
  for (const char* dir : {"tree/inner", "other/inner", "leaf", "tree", "big", "other"}) {
    tree.Dir(dir);
    // Made long ago, as a tree to search is: the two searches share one listing.
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(dir).c_str(), times, 0), 0);
  }
  size_t heldBefore = OpenPaths().size();
  DosTestDropKept();
  // A tree in memory whatever the page cache says, so that the counts below are those of one.
  DosTestSetWarm();
  // The walk of one directory: its subdirectories first, each walked in turn, then its files.
  std::function<int(const std::string&)> walkOne = [&](const std::string& dir) {
    DosSearchRec rec;
    for (uint16_t rc = DosFindFirst((dir + "\\*.*").c_str(), kDosAttrDirectory, &rec);
         rc == kDosOk; rc = DosFindNext(&rec)) {
      std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
      if ((rec.attr & kDosAttrDirectory) && name != "." && name != "..") walkOne(dir + "\\" + name);
    }
    int files = 0;
    for (uint16_t rc = DosFindFirst((dir + "\\*.TXT").c_str(), 0, &rec); rc == kDosOk;
         rc = DosFindNext(&rec)) {
      std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
      std::string expected = dir + name.substr(1, name.find('.') - 1);
      for (char& ch : expected) ch = char(tolower(uint8_t(ch)));
      EXPECT_EQ(ReadThroughDos((dir + "\\" + name).c_str()), expected) << name;
      EXPECT_EQ(rec.size, expected.size()) << name;
      ++files;
    }
    return files;
  };
  struct Counts {
    uint32_t ahead;  // opens ahead
    uint32_t opens;  // host opens of files
    uint32_t stats;  // stats of names
  };
  auto walk = [&](const std::string& dir, int count) {
    SCOPED_TRACE(dir);
    DosTestReset();
    EXPECT_EQ(walkOne(dir), count);
    EXPECT_EQ(OpenPaths().size(), heldBefore);
    return Counts{DosTestHostCalls(kHostOpenAhead), DosTestHostCalls(kHostOpenFile),
                  DosTestHostCalls(kHostNameStat)};
  };
  // What the layer sees of the walk's searches in its first directories.
  walk("TREE", 40);
  walk("TREE", 40);
  Counts leaf = walk("LEAF", 40);
  EXPECT_EQ(leaf.ahead, 40u);  // the .TXT files only
  EXPECT_EQ(leaf.opens, 0u);
  EXPECT_EQ(leaf.stats, 1u);  // A.DAT
  // Past the window of 384 files, the first search stats the others; they are opened ahead as
  // the window moves on, before the second search comes to them.
  Counts big = walk("BIG", 400);
  EXPECT_EQ(big.ahead, 400u);
  EXPECT_EQ(big.opens, 0u);
  EXPECT_EQ(big.stats, 1u + 400u - 384u);
  // With a subdirectory: its 5 files come first, then the directory's own 40.
  Counts beside = walk("OTHER", 40);
  EXPECT_EQ(beside.ahead, 5u + 40u);
  EXPECT_EQ(beside.opens, 0u);
  DosTestSetCold(false);
}

// With few descriptors left to the process, files opened ahead give theirs up to the opens the
// program asks for: a walk over a directory of many files still reads every one, and so does
// an open of another file between its two searches.
TEST_F(Files, FilesOpenedAheadGiveWayWhenDescriptorsRunShort) {
  constexpr int kFiles = 120;
  constexpr int kDirs = 3;  // the first two show the layer what a walk does
  tree.File("note.txt", "elsewhere");
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = "sub" + std::to_string(d);
    tree.Dir(dir);
    for (int i = 0; i < kFiles; ++i) tree.File(dir + "/f" + std::to_string(i) + ".txt", std::to_string(i));
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(dir).c_str(), times, 0), 0);
  }
  DosTestDropKept();
  int lowestFree = dup(0);
  ASSERT_GE(lowestFree, 0);
  close(lowestFree);
  struct rlimit before;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit few = before;
  // New descriptors go below: 40 are left, of which the layer borrows what the program's own
  // leave, and gives them back when an open of the program's finds none.
  few.rlim_cur = rlim_t(lowestFree + 40);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &few), 0);
  int read = 0;
  for (int d = 0; d < kDirs; ++d) {
    std::string dir = "SUB" + std::to_string(d) + "\\";
    DosSearchRec rec;
    for (uint16_t rc = DosFindFirst((dir + "*.*").c_str(), kDosAttrDirectory, &rec); rc == kDosOk;
         rc = DosFindNext(&rec)) {
    }
    EXPECT_EQ(ReadThroughDos("NOTE.TXT"), "elsewhere");
    for (uint16_t rc = DosFindFirst((dir + "*.TXT").c_str(), 0, &rec); rc == kDosOk;
         rc = DosFindNext(&rec)) {
      std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
      read += ReadThroughDos((dir + name).c_str()) == name.substr(1, name.find('.') - 1);
    }
  }
  uint32_t ahead = DosTestHostCalls(kHostOpenAhead);
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &before), 0);
  EXPECT_EQ(read, kDirs * kFiles);
  EXPECT_GT(ahead, 0u);  // the last directory's files were opened ahead until none were left
}

// On a tree that has to come from the disk, the opens of a search's files also open the next
// files the search will deliver and hand them over: every file reads as it is, most opens
// need no host open of their own, only files the search delivers are opened ahead, and
// nothing is held once the layer drops what it keeps.
TEST_F(Files, ReadingAheadHandsOverTheSearchsNextFiles) {
  tree.Dir("sub");
  tree.Dir("sub/inner.txt");
  tree.File("sub/.hidden.txt", "hidden");
  tree.File("sub/other.dat", "other");
  for (int i = 0; i < 60; ++i) {
    char name[32];
    std::snprintf(name, sizeof name, "sub/f%02d.txt", i);
    tree.File(name, std::string(name) + " text");
  }
  size_t before = OpenPaths().size();
  DosTestSetCold(true);
  DosTestReset();
  DosSearchRec rec;
  int files = 0;
  for (uint16_t rc = DosFindFirst("SUB\\*.TXT", kDosAttrDirectory, &rec); rc == kDosOk;
       rc = DosFindNext(&rec)) {
    std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
    if (rec.attr & kDosAttrDirectory) continue;
    std::string expected = "sub/" + std::string(name.begin(), name.end());
    for (char& c : expected) c = char(tolower(uint8_t(c)));
    EXPECT_EQ(ReadThroughDos(("SUB\\" + name).c_str()), expected + " text");
    ++files;
    for (const std::string& p : OpenPaths()) {  // opened ahead: only what the search delivers
      EXPECT_EQ(p.find("hidden"), std::string::npos);
      EXPECT_EQ(p.find("other.dat"), std::string::npos);
      EXPECT_EQ(p.find("inner.txt"), std::string::npos);
    }
  }
  EXPECT_EQ(files, 60);
  EXPECT_LT(DosTestHostCalls(kHostOpenFile), 10u);
  DosTestDropKept();
  EXPECT_EQ(OpenPaths().size(), before);
  DosTestSetCold(false);
}

// What a walk over one directory meets, in order, a line for each delivery: its name and
// description, and what its open, its reads (of 7 bytes, then of 30000), a seek back and a
// close give; a seek back for every fifth name. At the 10th delivery `change` runs, as another process changing the tree would.
std::string WalkAndRead(const char* pattern, const std::function<void()>& change) {
  std::ostringstream seen;
  DosSearchRec rec;
  uint16_t rc = DosFindFirst(pattern, kDosAttrAny, &rec);
  for (int n = 0; rc == kDosOk; rc = DosFindNext(&rec), ++n) {
    if (n == 10) change();
    std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
    seen << name << " " << int(rec.attr) << " " << rec.size << " " << rec.date << ":";
    uint16_t h;
    uint16_t code = DosOpen(name.c_str(), kDosOpenRead, &h);
    seen << " open " << code;
    if (code != kDosOk) {
      seen << "\n";
      continue;
    }
    static char buffer[30000];
    for (uint16_t count : {uint16_t(7), uint16_t(30000), uint16_t(30000)}) {
      uint16_t got = 0;
      code = DosRead(h, buffer, count, &got);
      seen << " read " << code << " " << std::string(buffer, got);
    }
    if (name[2] == '0' || name[2] == '5') {  // F00, F05, F10 and so on
      uint32_t pos = 0;
      uint16_t got = 0;
      seen << " seek " << DosSeek(h, kDosSeekStart, 3, &pos) << " " << pos;
      code = DosRead(h, buffer, 10, &got);
      seen << " read " << code << " " << std::string(buffer, got);
    }
    seen << " close " << DosClose(h) << "\n";
  }
  seen << "end " << rc << "\n";
  return seen.str();
}

// The layer's I/O workers open, describe and first read what a search delivers, ahead of the
// program: the program meets the same entries, bytes and codes as without them, and once the
// workers stop no descriptor is left. A file removed after the listing reads as listed (it
// may have been opened ahead, with or without workers) or is not found; a link put in place of
// a listed file is never followed.
TEST_F(Files, WorkersGiveWhatTheProgramWouldMeetAlone) {
  auto make = [&](int i) {
    char name[32];
    std::snprintf(name, sizeof name, "f%02d.txt", i);
    size_t size = i % 4 == 0 ? 0 : i % 4 == 1 ? 20 : i % 4 == 2 ? 9000 : 50000;
    unlink(tree.Path(name).c_str());
    tree.File(name, std::string(name) + std::string(size, char('a' + i % 26)));
  };
  for (int i = 0; i < 90; ++i) make(i);
  tree.Dir("sub.txt");
  auto change = [&] {
    unlink(tree.Path("f50.txt").c_str());
    unlink(tree.Path("f61.txt").c_str());
    tree.Link("f01.txt", "f61.txt");
  };
  size_t before = OpenPaths().size();
  std::vector<std::string> alone;
  for (uint16_t workers : {0, 1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    make(50);
    make(61);
    DosTestDropKept();
    DosTestSetIoThreads(workers);
    std::istringstream walk(WalkAndRead("*.TXT", change));
    std::vector<std::string> kept;
    for (std::string line; std::getline(walk, line);) {
      // Lines are cut to 80 bytes, the file's name and the start of its contents.
      if (line.rfind("F50.TXT", 0) == 0) {
        EXPECT_TRUE(line.find("f50.txt read 0 yyyy") != std::string::npos ||
                    line.find("open 2") != std::string::npos) << line.substr(0, 80);
      } else if (line.rfind("F61.TXT", 0) == 0) {
        // Read as listed (opened before the change), refused, or, when nothing was opened
        // before the change, as the program alone reads an entry that is a link when it comes
        // to it: the file the link names.
        EXPECT_TRUE(line.find("f61.txt read 0 jjjj") != std::string::npos ||
                    line.find("f01.txt read 0 bbbb") != std::string::npos ||
                    line.find("open 0") == std::string::npos) << line.substr(0, 80);
      } else {
        kept.push_back(line);
      }
    }
    if (workers == 0) {
      alone = kept;
      EXPECT_EQ(kept.size(), 90u);  // 88 files, SUB.TXT and the end
    }
    ASSERT_EQ(kept.size(), alone.size());
    for (size_t i = 0; i < kept.size(); ++i) {
      EXPECT_TRUE(kept[i] == alone[i]) << kept[i].substr(0, 80) << " | " << alone[i].substr(0, 80);
    }
    DosTestSetIoThreads(0);
    EXPECT_EQ(OpenPaths().size(), before);
  }
}

// Walks the tree as a program's walk does: each directory's search for subdirectories first,
// walking each one as it is delivered, then its search of files, whose deliveries go to
// `onFile` with the directory's DOS path.
void WalkFiles(const std::string& dir, const char* mask,
               const std::function<void(const std::string&, const DosSearchRec&)>& onFile) {
  DosSearchRec rec;
  for (uint16_t rc = DosFindFirst((dir + "*.*").c_str(), kDosAttrDirectory, &rec); rc == kDosOk;
       rc = DosFindNext(&rec)) {
    std::string name(reinterpret_cast<char*>(rec.name + 1), rec.name[0]);
    if ((rec.attr & kDosAttrDirectory) && name != "." && name != "..") {
      WalkFiles(dir + name + "\\", mask, onFile);
    }
  }
  for (uint16_t rc = DosFindFirst((dir + mask).c_str(), 0, &rec); rc == kDosOk;
       rc = DosFindNext(&rec)) {
    onFile(dir, rec);
  }
}

// The window follows a walk's future across branches of a deep tree, listing ahead directories
// the program has not come to: whatever the number of workers, the program meets the same
// entries and bytes, with files larger than what is read ahead of one file, files of size 0,
// files it skips (every fifth is left unopened), a search and an open elsewhere in the middle
// of the walk (calls that leave the window's projection), and a file rewritten while it waits
// in the window, which reads as it was or as it is, whole. Nothing stays open afterwards.
TEST_F(Files, TheWindowFollowsTheWalkAcrossBranches) {
  const std::vector<std::string> dirs = {"a", "a/b", "a/b/c", "a/b/c/d", "a/b/c/d/e", "a/x",
                                         "a/x/y", "m", "m/n", "z"};
  auto contentOf = [](const std::string& path, size_t size) {
    std::string text = path + ":";
    while (text.size() < size) text += char('a' + text.size() % 23);
    text.resize(size);
    return text;
  };
  std::map<std::string, std::string> files;
  for (size_t d = 0; d < dirs.size(); ++d) {
    tree.Dir(dirs[d]);
    for (int i = 0; i < 7; ++i) {
      std::string path = dirs[d] + "/f" + std::to_string(i) + ".txt";
      // Of size 0, small, of some blocks, and past a MiB (more than one file's read ahead).
      size_t size = i == 0 ? 0 : i == 3 && d % 3 == 0 ? (3u << 20) + 17 : i * 1500u;
      files[path] = contentOf(path, size);
      tree.File(path, files[path]);
    }
  }
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(*it).c_str(), times, 0), 0);
  }
  const std::string rewritten = "m/n/f5.txt";
  size_t heldBefore = OpenPaths().size();
  std::vector<std::string> alone;
  for (uint16_t workers : {0, 1, 4}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    tree.File(rewritten, files[rewritten]);
    DosTestDropKept();
    DosTestSetWarm();
    DosTestSetIoThreads(workers);
    std::vector<std::string> seen;
    int delivered = 0;
    auto onFile = [&](const std::string& dir, const DosSearchRec& rec) {
      std::string name(reinterpret_cast<const char*>(rec.name + 1), rec.name[0]);
      std::string line = dir + name + " " + std::to_string(rec.size);
      if (++delivered % 5 == 0) {
        seen.push_back(line + " left");
        return;
      }
      if (delivered == 12) {
        // Elsewhere, out of the walk's order: a search of another directory and an open.
        EXPECT_EQ(Names(ListAll("Z\\*.TXT", 0)),
                  "F0.TXT F1.TXT F2.TXT F3.TXT F4.TXT F5.TXT F6.TXT");
        EXPECT_EQ(ReadThroughDos("A\\X\\Y\\F2.TXT"), files["a/x/y/f2.txt"]);
      }
      std::string host = dir + name;
      for (char& c : host) c = c == '\\' ? '/' : char(tolower(uint8_t(c)));
      if (host == "m/n/f1.txt") {
        // A later file of the same directory, in the window by now, is rewritten.
        tree.File(rewritten, "rewritten since");
      }
      uint16_t h;
      ASSERT_EQ(DosOpen((dir + name).c_str(), kDosOpenRead, &h), kDosOk) << host;
      std::string text;
      static char piece[2048];
      uint16_t got = 0;
      while (DosRead(h, piece, sizeof piece, &got) == kDosOk && got > 0) text.append(piece, got);
      EXPECT_EQ(DosClose(h), kDosOk);
      if (host == rewritten) {
        EXPECT_TRUE(text == files[rewritten] || text == "rewritten since") << text.substr(0, 40);
        return;
      }
      EXPECT_TRUE(text == files[host]) << host << ": " << text.size() << " bytes";
      seen.push_back(line + " " + std::to_string(text.size()));
    };
    DosTestReset();
    WalkFiles("", "*.TXT", onFile);
    // With workers the window went ahead of the walk, in every directory.
    if (workers > 0) {
      EXPECT_GE(DosTestHostCalls(kHostOpenAhead), 60u);
    }
    if (workers == 0) alone = seen;
    EXPECT_EQ(seen, alone);
    EXPECT_EQ(delivered, int(files.size()));
    DosTestSetIoThreads(0);
    EXPECT_EQ(OpenPaths().size(), heldBefore);
  }
  DosTestSetCold(false);
}

// A directory with more records than a listing read ahead holds (long host names, so that
// the DOS names are aliases) is listed ahead only in part: the window waits for the
// program's own listing of it, so that the files the part lacks are prepared as well, and the
// program opens almost none of them itself.
TEST_F(Files, TheWindowWaitsForTheListingOfADirectoryTooLargeToListAhead) {
  std::map<std::string, std::string> files;
  for (int i = 0; i < 120; ++i) files["a/f" + std::to_string(i) + ".txt"] = "";
  const std::string longName = "a-host-name-long-enough-to-need-an-alias-in-dos-number-";
  for (int i = 0; i < 900; ++i) files["big/" + longName + std::to_string(i) + ".txt"] = "";
  tree.Dir("a");
  tree.Dir("big");
  for (auto& [path, text] : files) {
    text = path + std::string(300, '.');
    tree.File(path, text);
  }
  for (const char* dir : {"a", "big"}) {
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) - 3600, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, tree.Path(dir).c_str(), times, 0), 0);
  }
  DosTestDropKept();
  DosTestSetWarm();
  DosTestSetIoThreads(4);
  DosTestReset();
  size_t read = 0;
  WalkFiles("", "*.TXT", [&](const std::string& dir, const DosSearchRec& rec) {
    std::string name(reinterpret_cast<const char*>(rec.name + 1), rec.name[0]);
    std::string text = ReadThroughDos((dir + name).c_str());
    std::string path = text.substr(0, text.find('.', text.find('/')));  // up to ".txt"
    EXPECT_EQ(text, files[path + ".txt"]) << dir << name;
    ++read;
  });
  EXPECT_EQ(read, files.size());
  EXPECT_LE(DosTestHostCalls(kHostOpenFile), 60u);
  DosTestSetIoThreads(0);
}

TEST_F(Files, PointerQueryFollowsReadsWritesAndSeeks) {
  uint16_t h;
  ASSERT_EQ(DosCreate("p.bin", 0, &h), kDosOk);
  uint32_t pos = 99;
  uint16_t n = 0;
  ASSERT_EQ(DosSeek(h, kDosSeekCurrent, 0, &pos), kDosOk);
  EXPECT_EQ(pos, 0u);
  ASSERT_EQ(DosWrite(h, "0123456789", 10, &n), kDosOk);
  ASSERT_EQ(DosSeek(h, kDosSeekCurrent, 0, &pos), kDosOk);
  EXPECT_EQ(pos, 10u);
  ASSERT_EQ(DosSeek(h, kDosSeekStart, 3, nullptr), kDosOk);
  char buffer[16];
  ASSERT_EQ(DosRead(h, buffer, 4, &n), kDosOk);
  ASSERT_EQ(DosSeek(h, kDosSeekCurrent, 0, &pos), kDosOk);
  EXPECT_EQ(pos, 7u);
  ASSERT_EQ(DosRead(h, buffer, 16, &n), kDosOk);  // a short read at the end
  EXPECT_EQ(n, 3);
  ASSERT_EQ(DosSeek(h, kDosSeekCurrent, 0, &pos), kDosOk);
  EXPECT_EQ(pos, 10u);
  ASSERT_EQ(DosSeek(h, kDosSeekEnd, uint32_t(-4), nullptr), kDosOk);
  ASSERT_EQ(DosSeek(h, kDosSeekCurrent, 0, &pos), kDosOk);
  EXPECT_EQ(pos, 6u);
  EXPECT_EQ(lseek(h, 0, SEEK_CUR), 6);  // the host agrees
  ASSERT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(DosSeek(h, kDosSeekCurrent, 0, &pos), kDosInvalidHandle);  // closed
}

}  // namespace
