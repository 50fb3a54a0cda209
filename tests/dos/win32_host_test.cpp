// The Win32 host of the platform layer: the system's drive letters and current directories,
// names outside the ANSI code page, attributes and times from the file system, errors as DOS
// codes, long paths, the binary report stream and the devices.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>

#include "dos/dos_internal.h"
#include "dos/dos_lpt1.h"
#include "tests/dos/fixture.h"

namespace {

namespace fs = std::filesystem;

class Win32Host : public DosTree {
 protected:
  // Creates a file through the system under a UTF-16 name, with these bytes.
  void WideFile(const std::wstring& relative, const std::string& bytes) {
    std::wstring path = fs::path(tree.Root()).wstring() + L"\\" + relative;
    HANDLE h = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    ASSERT_TRUE(WriteFile(h, bytes.data(), DWORD(bytes.size()), &written, nullptr));
    CloseHandle(h);
  }

  std::wstring Wide(const std::string& relative) {
    return fs::path(tree.Path(relative)).make_preferred().wstring();
  }
};

// A drive letter that the system does not have, or 0.
char MissingDrive() {
  DWORD drives = GetLogicalDrives();
  for (char letter = 'Q'; letter >= 'D'; --letter) {
    if (!((drives >> (letter - 'A')) & 1)) return letter;
  }
  return 0;
}

TEST_F(Win32Host, DrivesAreTheSystemsOwn) {
  DosTestSetDriveRoot(nullptr);  // the real drives
  tree.Dir("sub");
  fs::current_path(tree.Path("sub"));
  wchar_t cwd[MAX_PATH];
  ASSERT_GT(GetCurrentDirectoryW(MAX_PATH, cwd), 2u);
  char letter = char(towupper(cwd[0]));
  EXPECT_EQ(DosGetCurrentDrive(), uint8_t(letter - 'A'));
  char out[300];
  ASSERT_EQ(DosGetCurrentDirectory(0, out, sizeof out), kDosOk);
  EXPECT_EQ(DosGetCurrentDirectory(uint8_t(letter - 'A' + 1), out + 150, 150), kDosOk);
  EXPECT_STREQ(out, out + 150);  // the current drive by its number
  std::string shown = std::string(1, letter) + ":\\" + out;
  // Every drive of the system answers; one that is not there gives 15.
  DWORD drives = GetLogicalDrives();
  for (int d = 0; d < 26; ++d) {
    if ((drives >> d) & 1) {
      EXPECT_EQ(DosGetCurrentDirectory(uint8_t(d + 1), out, sizeof out), kDosOk);
    }
  }
  char missing = MissingDrive();
  ASSERT_NE(missing, 0);
  EXPECT_EQ(DosGetCurrentDirectory(uint8_t(missing - 'A' + 1), out, sizeof out), kDosInvalidDrive);
  std::string pattern = std::string(1, missing) + ":\\*.*";
  uint16_t end = 0;
  ListAll(pattern.c_str(), kDosAttrAny, &end);
  EXPECT_EQ(end, kDosInvalidDrive);
  uint16_t h;
  EXPECT_EQ(DosOpen((std::string(1, missing) + ":X.TXT").c_str(), kDosOpenRead, &h), kDosInvalidDrive);
  // The current directory in DOS names, on its drive, opens what the relative name opens.
  tree.File("sub/f.txt", "full");
  EXPECT_EQ(ReadThroughDos((shown + "\\F.TXT").c_str()), "full");
  EXPECT_EQ(ReadThroughDos("f.txt"), "full");
}

// A name that fits the ANSI code page keeps its bytes in it; one that does not gets an alias,
// and that alias opens it.
TEST_F(Win32Host, NamesOutsideTheAnsiCodePageGetAnAlias) {
  WideFile(L"\u017c\u00f3\u0142w.txt", "turtle");  // żółw.txt: ż and ł are not in 1252
  WideFile(L"caf\u00e9", "coffee");
  WideFile(L"\u4e2d.txt", "middle");
  char acute = 0;  // é in the ANSI code page, if it has it
  BOOL usedDefault = FALSE;
  bool fits = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, L"\u00e9", 1, &acute, 1, nullptr,
                                  &usedDefault) == 1 && !usedDefault;
  std::map<std::string, std::string> contents;
  for (const Listed& e : ListAll("*.*", kDosAttrAny)) {
    EXPECT_TRUE(DosIsPlainName(e.name.c_str(), uint16_t(e.name.size()))) << e.name;
    contents[e.name] = ReadThroughDos(e.name.c_str());
  }
  ASSERT_EQ(contents.size(), 3u);
  // é is in the code page: the name is plain, and DOS folds only a to z.
  if (fits) {
    EXPECT_EQ(contents[std::string("CAF") + acute], "coffee");
  }
  int seen = 0;
  for (const auto& [name, content] : contents) {
    seen += content == "turtle" || content == "middle" || content == "coffee";
    if (content == "turtle") {
      EXPECT_EQ(name.substr(name.size() - 4), ".TXT");
    }
  }
  EXPECT_EQ(seen, 3);
}

TEST_F(Win32Host, AttributesAndTimesComeFromTheFileSystem) {
  tree.File("plain.txt", "12345");
  tree.File("hidden.txt");
  tree.File("system.txt");
  tree.File("locked.txt");
  tree.Dir("dir");
  ASSERT_TRUE(SetFileAttributesW(Wide("hidden.txt").c_str(), FILE_ATTRIBUTE_HIDDEN));
  ASSERT_TRUE(SetFileAttributesW(Wide("system.txt").c_str(), FILE_ATTRIBUTE_SYSTEM));
  ASSERT_TRUE(SetFileAttributesW(Wide("locked.txt").c_str(), FILE_ATTRIBUTE_READONLY));
  // 1989-03-05 16:07:30 UTC, the time zone being UTC.
  SYSTEMTIME st = {1989, 3, 0, 5, 16, 7, 30, 0};
  FILETIME ft;
  ASSERT_TRUE(SystemTimeToFileTime(&st, &ft));
  HANDLE h = CreateFileW(Wide("plain.txt").c_str(), FILE_WRITE_ATTRIBUTES, 0, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(h, INVALID_HANDLE_VALUE);
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &ft));
  CloseHandle(h);
  std::map<std::string, Listed> got;
  for (const Listed& e : ListAll("*.*", kDosAttrAny)) got[e.name] = e;
  ASSERT_EQ(got.size(), 5u);
  const uint8_t kKinds = kDosAttrReadOnly | kDosAttrHidden | kDosAttrSystem | kDosAttrDirectory;
  EXPECT_EQ(got["DIR"].attr & kKinds, kDosAttrDirectory);
  EXPECT_EQ(got["HIDDEN.TXT"].attr & kKinds, kDosAttrHidden);
  EXPECT_EQ(got["SYSTEM.TXT"].attr & kKinds, kDosAttrSystem);
  EXPECT_EQ(got["LOCKED.TXT"].attr & kKinds, kDosAttrReadOnly);
  EXPECT_EQ(got["PLAIN.TXT"].attr & kKinds, 0);
  EXPECT_EQ(got["PLAIN.TXT"].size, 5u);
  EXPECT_EQ(got["PLAIN.TXT"].date, (9 << 9) | (3 << 5) | 5);
  EXPECT_EQ(got["PLAIN.TXT"].time, (16 << 11) | (7 << 5) | 15);
  // The selection of a walk's passes: hidden and system entries only when asked for.
  EXPECT_EQ(Names(ListAll("*.*", 0)), "LOCKED.TXT PLAIN.TXT");
  EXPECT_EQ(Names(ListAll("*.*", kDosAttrDirectory)), "DIR LOCKED.TXT PLAIN.TXT");
  SetFileAttributesW(Wide("locked.txt").c_str(), FILE_ATTRIBUTE_NORMAL);  // for the clean-up
}

// A link to a directory is a system directory, which no walk descends into.
TEST_F(Win32Host, DirectoryLinksAreSystem) {
  tree.Dir("real");
  // Wine reports success without making the link.
  if (!CreateSymbolicLinkW(Wide("link").c_str(), Wide("real").c_str(),
                           SYMBOLIC_LINK_FLAG_DIRECTORY) || !tree.Exists("link")) {
    GTEST_SKIP() << "no symbolic links here (error " << GetLastError() << ")";
  }
  std::map<std::string, uint8_t> attrs;
  for (const Listed& e : ListAll("*.*", kDosAttrAny)) attrs[e.name] = e.attr;
  EXPECT_EQ(attrs["REAL"] & (kDosAttrDirectory | kDosAttrSystem), kDosAttrDirectory);
  EXPECT_EQ(attrs["LINK"] & (kDosAttrDirectory | kDosAttrSystem),
            kDosAttrDirectory | kDosAttrSystem);
  EXPECT_EQ(Names(ListAll("*.*", kDosAttrDirectory)), "REAL");
}

TEST_F(Win32Host, ErrorsAreDosCodes) {
  tree.Dir("dir");
  tree.File("busy.txt", "x");
  uint16_t h;
  EXPECT_EQ(DosOpen("missing.txt", kDosOpenRead, &h), kDosFileNotFound);
  EXPECT_EQ(DosOpen("nodir\\x.txt", kDosOpenRead, &h), kDosPathNotFound);
  EXPECT_EQ(DosOpen("dir", kDosOpenRead, &h), kDosAccessDenied);
  EXPECT_EQ(DosCreate("nodir\\x.txt", 0, &h), kDosPathNotFound);
  // A file that another program holds without sharing.
  HANDLE held = CreateFileW(Wide("busy.txt").c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, 0,
                            nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(DosOpen("busy.txt", kDosOpenRead, &h), kDosAccessDenied);
  CloseHandle(held);
  EXPECT_EQ(DosClose(900), kDosInvalidHandle);
  ASSERT_EQ(DosOpen("busy.txt", kDosOpenRead, &h), kDosOk);
  uint16_t n;
  EXPECT_EQ(DosWrite(h, "y", 1, &n), kDosAccessDenied);  // opened for reading
  EXPECT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(DosClose(h), kDosInvalidHandle);
}

// Paths beyond the 260 characters of Windows' old limit open as any other.
TEST_F(Win32Host, LongPathsOpen) {
  std::string dir;
  std::string dos;
  for (int level = 0; level < 12; ++level) {
    if (level > 0) dir += '/';
    dir += "a-rather-long-directory-name-";
    dir += char('a' + level);
    tree.Dir(dir);
    dos += "A-RATHER\\";
  }
  ASSERT_GT(tree.Path(dir).size(), 300u);
  tree.File(dir + "/deep.txt", "deep");
  EXPECT_EQ(ReadThroughDos((dos + "DEEP.TXT").c_str()), "deep");
  EXPECT_EQ(CreateThroughDos((dos + "NEW.TXT").c_str(), "new"), kDosOk);
  EXPECT_EQ(tree.Read(dir + "/NEW.TXT"), "new");
}

// The report stream writes its bytes as they are: CR LF stays CR LF.
TEST_F(Win32Host, ReportStreamIsBinary) {
  DosTextCreate("REPORT.TXT");
  DosTextWrite("a\nb", 3);
  DosTextWriteLn();
  DosTextClose();
  EXPECT_EQ(tree.Read("REPORT.TXT"), "a\nb\r\n");
}

TEST_F(Win32Host, DevicesOpenTheirWindowsDevices) {
  uint16_t h;
  uint16_t n;
  ASSERT_EQ(DosCreate("NUL", 0, &h), kDosOk);
  EXPECT_EQ(DosWrite(h, "gone", 4, &n), kDosOk);
  EXPECT_EQ(n, 4u);
  EXPECT_EQ(DosClose(h), kDosOk);
  EXPECT_FALSE(tree.Exists("NUL"));
  // The printer: a file that stands in for it is written from its start, a path that is not
  // there is a printer that is not ready.
  tree.File("printer", "old contents");
  _putenv_s(kLpt1Environment, tree.Path("printer").c_str());
  ASSERT_EQ(DosCreate("LPT1", 0, &h), kDosOk);
  EXPECT_EQ(DosWrite(h, "\x1b@", 2, &n), kDosOk);
  EXPECT_EQ(DosClose(h), kDosOk);
  EXPECT_EQ(tree.Read("printer"), "\x1b@");
  _putenv_s(kLpt1Environment, tree.Path("no-printer").c_str());
  EXPECT_EQ(DosCreate("PRN.DAT", 0, &h), kDosDeviceNotReady);
  EXPECT_FALSE(tree.Exists("no-printer"));
  _putenv_s(kLpt1Environment, "");
}

}  // namespace
