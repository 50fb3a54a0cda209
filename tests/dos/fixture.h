// A temporary directory tree for tests of the platform layer, and a test fixture that points
// drive C at it and makes it the working directory.
#pragma once

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "dos/dos.h"
#include "dos/dos_test.h"
#include "tests/temp_dir.h"

// A directory under the system's temporary directory, removed with everything in it. It is
// made and changed through std::filesystem, so that the tests that use only it build on every
// host; what only POSIX has (FIFOs) is in posix_tree.h.
class TempTree {
 public:
  TempTree() : root_(MakeTempDirectory("dostest.")) {}
  ~TempTree() {
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  TempTree(const TempTree&) = delete;
  TempTree& operator=(const TempTree&) = delete;

  const std::string& Root() const { return root_; }
  std::string Path(const std::string& relative) const { return root_ + "/" + relative; }

  void Dir(const std::string& relative) const {
    std::error_code ignored;
    std::filesystem::create_directory(Path(relative), ignored);
  }
  void File(const std::string& relative, const std::string& content = "") const {
    std::ofstream out(Path(relative), std::ios::binary | std::ios::trunc);
    out << content;
  }
  // Sets the permission bits (0444: read-only).
  void Mode(const std::string& relative, unsigned mode) const {
    std::error_code ignored;
    std::filesystem::permissions(Path(relative), std::filesystem::perms(mode),
                                 std::filesystem::perm_options::replace, ignored);
  }
  void Link(const std::string& target, const std::string& relative) const {
    std::error_code error;
    std::filesystem::create_symlink(target, Path(relative), error);
    if (error) ADD_FAILURE() << "symlink " << relative;
  }
  // Sets the modification time; false when the file system cannot hold it.
  bool Stamp(const std::string& relative, time_t when) const {
    using std::chrono::file_clock;
    auto stamp = file_clock::from_sys(std::chrono::system_clock::from_time_t(when));
    std::error_code error;
    std::filesystem::last_write_time(Path(relative), stamp, error);
    if (error) return false;
    auto back = std::filesystem::last_write_time(Path(relative), error);
    return !error && std::chrono::system_clock::to_time_t(file_clock::to_sys(back)) == when;
  }
  std::string Read(const std::string& relative) const {
    std::ifstream in(Path(relative), std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  bool Exists(const std::string& relative) const {
    std::error_code ignored;
    return std::filesystem::exists(std::filesystem::symlink_status(Path(relative), ignored));
  }

 private:
  std::string root_;
};

// Drive C's root and the working directory are a fresh tree; local time is UTC, as CTest's
// TZ=UTC sets it for these tests. The layer starts each test as in a new run, without the
// listings and counters of the tests before, and leaves nothing of its own for the tests
// after.
class DosTree : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(tree.Root().empty());
    saved_ = std::filesystem::current_path();
    std::filesystem::current_path(tree.Root());
    DosTestSetDriveRoot(tree.Root().c_str());
    DosTestDropKept();
    DosTestReset();
  }
  void TearDown() override {
    DosTestSetDriveRoot(nullptr);
    DosTestDropKept();
    DosTestReset();
    std::filesystem::current_path(saved_);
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
  std::filesystem::path saved_;  // the working directory before the test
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
