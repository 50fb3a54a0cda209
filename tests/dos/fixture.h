// A temporary directory tree for tests of the platform layer, and a test fixture that points
// drive C at it and makes it the working directory.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dos/dos.h"
#include "dos/dos_test.h"

// A directory under the system's temporary directory, removed with everything in it.
class TempTree {
 public:
  TempTree() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != 0 ? base : "/tmp") + "/dostest.XXXXXX";
    char buffer[4096];
    snprintf(buffer, sizeof buffer, "%s", pattern.c_str());
    if (mkdtemp(buffer) != nullptr) root_ = buffer;
  }
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void Dir(const std::string& relative) const { mkdir(Path(relative).c_str(), 0755); }
  void File(const std::string& relative, const std::string& content = "") const {
    std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
    out << content;
  }
  void Mode(const std::string& relative, mode_t mode) const { chmod(Path(relative).c_str(), mode); }
  void Fifo(const std::string& relative) const { mkfifo(Path(relative).c_str(), 0644); }
  void Link(const std::string& target, const std::string& relative) const {
    if (symlink(target.c_str(), Path(relative).c_str()) != 0) ADD_FAILURE() << "symlink " << relative;
  }
  // Sets the modification time; false when the file system cannot hold it.
  bool Stamp(const std::string& relative, time_t when) const {
    struct timespec times[2] = {{when, 0}, {when, 0}};
    if (utimensat(AT_FDCWD, Path(relative).c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return false;
    struct stat st;
    return lstat(Path(relative).c_str(), &st) == 0 && st.st_mtime == when;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& relative) const {
    struct stat st;
    return lstat(Path(relative).c_str(), &st) == 0;
  }

 private:
  std::string root_;
};

// Drive C's root and the working directory are a fresh tree; local time is UTC. The layer
// starts each test as in a new run, without the listings and counters of the tests before,
// and leaves nothing of its own for the tests after.
class DosTree : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    ASSERT_FALSE(tree.Root().empty());
    ASSERT_NE(getcwd(saved_, sizeof saved_), nullptr);
    ASSERT_EQ(chdir(tree.Root().c_str()), 0);
    DosTestSetDriveRoot(tree.Root().c_str());
    DosTestDropKept();
    DosTestReset();
  }
  void TearDown() override {
    DosTestSetDriveRoot(nullptr);
    DosTestDropKept();
    DosTestReset();
    if (chdir(saved_) != 0) ADD_FAILURE() << "chdir back";
  }

  // Reads a whole file through the layer; "<error N>" when the open fails.
  static std::string ReadThroughDos(const char* name) {
    uint16_t handle;
    uint16_t code = DosOpen(name, kDosOpenRead, &handle);
    if (code != kDosOk) return "<error " + std::to_string(code) + ">";
    std::string text;
    char buffer[512];
    uint16_t got = 0;
    while (DosRead(handle, buffer, sizeof buffer, &got) == kDosOk && got > 0) text.append(buffer, got);
    EXPECT_EQ(DosClose(handle), kDosOk);
    return text;
  }

  // Writes text into a created file through the layer; the result of the create.
  static uint16_t CreateThroughDos(const char* name, const std::string& text) {
    uint16_t handle;
    uint16_t code = DosCreate(name, 0, &handle);
    if (code != kDosOk) return code;
    uint16_t written = 0;
    EXPECT_EQ(DosWrite(handle, text.data(), uint16_t(text.size()), &written), kDosOk);
    EXPECT_EQ(written, text.size());
    EXPECT_EQ(DosClose(handle), kDosOk);
    return kDosOk;
  }

  TempTree tree;

 private:
  char saved_[4096];
};

// One entry as a search delivered it.
struct Listed {
  std::string name;
  uint8_t attr;
  uint32_t size;
  uint16_t date;
  uint16_t time;
};

// Every entry that a search delivers, in order, and its final result in `end`.
inline std::vector<Listed> ListAll(const char* pattern, uint8_t selection, uint16_t* end = nullptr) {
  std::vector<Listed> out;
  DosSearchRec rec;
  uint16_t code = DosFindFirst(pattern, selection, &rec);
  while (code == kDosOk && out.size() < 100000) {
    out.push_back({std::string(reinterpret_cast<char*>(rec.name + 1), rec.name[0]), rec.attr,
                   rec.size, rec.date, rec.time});
    code = DosFindNext(&rec);
  }
  if (end != nullptr) *end = code;
  return out;
}

// The names of a listing joined with blanks.
inline std::string Names(const std::vector<Listed>& entries) {
  std::string s;
  for (const Listed& e : entries) s += (s.empty() ? "" : " ") + e.name;
  return s;
}
