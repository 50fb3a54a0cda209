// The general facilities and the command line.
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "dos/dos.h"
#include "dos/dos_internal.h"

namespace {

// Checks number formatting, date unpacking, path splitting, argument splitting, the heap, and the
// current drive and directory. The first three run tables of inputs against expected values.
// Counted strings are compared by their leading length byte, not by a terminating NUL. The
// command-line and heap tests act on state the layer keeps between calls: a new DosStart replaces
// the argument list, and the allocated blocks are not given back here.
std::string Counted(const uint8_t* s) { return std::string(reinterpret_cast<const char*>(s + 1), s[0]); }

// The width is a minimum: 734 in 10 columns gets seven leading blanks, while 123456 in 2 keeps its
// six digits.
TEST(NumberToText, Table) {
  struct {
    int32_t value;
    uint8_t width;
    const char* text;
  } cases[] = {
      {0, 0, "0"},           {7, 0, "7"},          {734, 10, "       734"},
      {-5, 3, " -5"},        {123456, 2, "123456"}, {-2147483647 - 1, 0, "-2147483648"},
      {2147483647, 12, "  2147483647"}, {5, 2, " 5"}, {89, 4, "  89"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    uint8_t out[1 + 255];
    DosNumberToText(c.value, c.width, out);
    EXPECT_EQ(Counted(out), c.text);
  }
  uint8_t wide[1 + 255];
  DosNumberToText(1, 255, wide);
  // The widest field fills the buffer exactly: 254 blanks, then the digit at index 255, with no
  // room for a terminator.
  EXPECT_EQ(wide[0], 255);
  EXPECT_EQ(wide[255], '1');
}

TEST(UnpackTime, Table) {
  // Years count from 1980 and seconds are stored halved, so 9 gives 1989 and 15 gives 30. Nothing
  // is clamped: all ones give 1980 + 127 = 2107 and month 15.
  struct {
    uint16_t date, time;
    DosDateTime expected;
  } cases[] = {
      {(9 << 9) | (3 << 5) | 5, (16 << 11) | (7 << 5) | 15, {1989, 3, 5, 16, 7, 30}},
      {(1 << 5) | 1, 0, {1980, 1, 1, 0, 0, 0}},
      {0xFFFF, 0xFFFF, {2107, 15, 31, 31, 63, 62}},  // every field at its bit width
      {(20 << 9) | (12 << 5) | 31, (23 << 11) | (59 << 5) | 29, {2000, 12, 31, 23, 59, 58}},
  };
  for (const auto& c : cases) {
    DosDateTime t = DosUnpackTime(c.date, c.time);
    SCOPED_TRACE(c.expected.year);
    EXPECT_EQ(t.year, c.expected.year);
    EXPECT_EQ(t.month, c.expected.month);
    EXPECT_EQ(t.day, c.expected.day);
    EXPECT_EQ(t.hour, c.expected.hour);
    EXPECT_EQ(t.minute, c.expected.minute);
    EXPECT_EQ(t.second, c.expected.second);
  }
}

TEST(SplitPath, Table) {
  // The extension starts at the first full stop after the directory and is cut at 4 characters
  // with it. In the longest path the cut takes the closing backslash too: 3 + 5 * 11 + 9 = 67.
  struct {
    const char* path;
    const char* dir;
    const char* name;
    const char* ext;
  } cases[] = {
      {"C:\\DOCS\\README.TXT", "C:\\DOCS\\", "README", ".TXT"},
      {"FILE", "", "FILE", ""},
      {"*.*", "", "*", ".*"},
      {"C:X.Y", "C:", "X", ".Y"},
      {"LONGFILENAME.TEXT", "", "LONGFILE", ".TEX"},
      {"A.B.C", "", "A", ".B.C"},
      {"DIR.EXT\\NAME", "DIR.EXT\\", "NAME", ""},
      {"SUB\\", "SUB\\", "", ""},
      {"", "", "", ""},
      {"\\.", "\\", "", "."},
      // The directory is cut at 67 characters.
      {"C:\\0123456789\\0123456789\\0123456789\\0123456789\\0123456789\\0123456789\\F.T",
       "C:\\0123456789\\0123456789\\0123456789\\0123456789\\0123456789\\012345678", "F", ".T"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    uint8_t path[1 + 255];
    path[0] = uint8_t(strlen(c.path));
    memcpy(path + 1, c.path, path[0]);
    uint8_t dir[1 + kDosSplitDirMax], name[1 + kDosSplitNameMax], ext[1 + kDosSplitExtMax];
    DosSplitPath(path, dir, name, ext);
    EXPECT_EQ(Counted(dir), c.dir);
    EXPECT_EQ(Counted(name), c.name);
    EXPECT_EQ(Counted(ext), c.ext);
  }
}

TEST(CommandLine, SplitAtRunsOfControlCharactersAndBlanks) {
  char prog[] = "prog";
  char a1[] = "a  b";
  char a2[] = "\tc";
  char a3[] = "";
  // The literal is split because a hex escape takes in the hex digits after it, and e is one.
  char a4[] = "d\x01" "e\x1F";
  char a5[] = "\xC4\xE9z";  // bytes from 128 on are characters
  char a6[] = "/Efoo";
  char* argv[] = {prog, a1, a2, a3, a4, a5, a6, nullptr};
  DosStart(7, argv);
  const char* expected[] = {"a", "b", "c", "d", "e", "\xC4\xE9z", "/Efoo"};
  ASSERT_EQ(DosArgCount(), std::size(expected));
  uint8_t out[256];
  for (uint16_t i = 0; i < std::size(expected); ++i) {
    DosGetArg(uint32_t(i + 1), out);
    EXPECT_EQ(Counted(out), expected[i]);
  }
  // Arguments count from 1. A number outside the list gives an empty string, and 0 does not give
  // the program name.
  DosGetArg(8, out);
  EXPECT_EQ(out[0], 0);
  DosGetArg(0, out);
  EXPECT_EQ(out[0], 0);
  std::string longArg(300, 'x');
  char* argv2[] = {prog, longArg.data(), nullptr};
  DosStart(2, argv2);
  ASSERT_EQ(DosArgCount(), 1);
  DosGetArg(1, out);
  EXPECT_EQ(out[0], 255);  // cut at 255
  char* argv3[] = {prog, nullptr};
  DosStart(1, argv3);
  EXPECT_EQ(DosArgCount(), 0);
}

TEST(Heap, BlocksComeFromAFixedHeap) {
  uint32_t before = DosMaxAvail();
  ASSERT_GE(before, 32000u);
  uint8_t* a = static_cast<uint8_t*>(DosAllocate(32000));
  ASSERT_NE(a, nullptr);
  memset(a, 1, 32000);
  EXPECT_EQ(DosMaxAvail(), before - 32000);
  EXPECT_EQ(DosAllocate(DosMaxAvail() + 1), nullptr);
  // A size this close to the 32-bit limit would wrap if it were rounded up, and must still be
  // refused.
  EXPECT_EQ(DosAllocate(0xFFFFFFFFu), nullptr);
  void* b = DosAllocate(3);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(b) % 16, 0u);
  EXPECT_GE(static_cast<uint8_t*>(b), a + 32000);
}

TEST(Drive, CurrentDriveAndDirectory) {
  EXPECT_EQ(DosGetCurrentDrive(), kDosDriveC);
  char out[300];
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  ASSERT_EQ(DosGetCurrentDirectory(0, out, sizeof out), kDosOk);
  // Copied before strtok puts NULs over the slashes in cwd. The + 1 drops the leading slash, as
  // the result has no leading backslash.
  std::string expected = cwd + 1;
  // Plain host names are their own DOS names, upper-cased (aliases are tested on a tree).
  bool plain = true;
  for (const char* c = strtok(cwd + 1, "/"); c != nullptr; c = strtok(nullptr, "/")) {
    plain = plain && DosIsPlainName(c, uint16_t(strlen(c)));
  }
  for (char& c : expected) c = c == '/' ? '\\' : char(DosFoldByte(uint8_t(c)));
  if (plain) {
    EXPECT_EQ(std::string(out), expected.substr(0, sizeof out - 1));
  }
  ASSERT_EQ(DosGetCurrentDirectory(3, out, sizeof out), kDosOk);
  EXPECT_EQ(DosGetCurrentDirectory(1, out, sizeof out), kDosInvalidDrive);
  EXPECT_EQ(DosGetCurrentDirectory(4, out, sizeof out), kDosInvalidDrive);
  char small[4];
  ASSERT_EQ(DosGetCurrentDirectory(0, small, sizeof small), kDosOk);
  // A cut result still counts as success: 4 bytes hold three characters and the NUL. At the host's
  // root the length is 0.
  EXPECT_EQ(strlen(small), std::min<size_t>(3, expected.size()));
}

}  // namespace
