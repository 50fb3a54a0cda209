/*
 * Connects the buffered layer's tests to real files: each test gets a fresh temporary directory as
 * its drive root, host-side helpers write and read files there, and the open helpers reach the
 * same files through counted names.
 */
#include "bf_fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "dos/dos_test.h"
#include "tests/temp_dir.h"

// At most 254 characters fit, since the backslash takes one of 255: "A.TXT" gives length 6,
// "\A.TXT", then 0.
DosName MakeName(const std::string& name) {
  DosName result{};
  std::string dosName = "\\" + name;
  result.bytes[0] = static_cast<uint8_t>(dosName.size());
  std::memcpy(result.bytes + 1, dosName.data(), dosName.size());
  result.bytes[1 + dosName.size()] = 0;
  return result;
}

void BufFileTest::SetUp() {
  dir = MakeTempDirectory("buffile_");
  ASSERT_FALSE(dir.empty());
  DosTestSetDriveRoot(dir.c_str());
  DosTestReset();
}

void BufFileTest::TearDown() {
  DosTestReset();
  DosTestSetDriveRoot(nullptr);
  std::error_code ignored;
  // With the error code overload, a failed deletion neither throws nor fails the test.
  std::filesystem::remove_all(dir, ignored);
}

void BufFileTest::WriteFile(const std::string& name, const std::string& contents) {
  FILE* out = std::fopen((dir + "/" + name).c_str(), "wb");
  ASSERT_NE(out, nullptr);
  ASSERT_EQ(std::fwrite(contents.data(), 1, contents.size(), out), contents.size());
  // Buffered bytes may reach the disk only here, so closing is checked too.
  ASSERT_EQ(std::fclose(out), 0);
}

std::string BufFileTest::ReadFile(const std::string& name) {
  FILE* in = std::fopen((dir + "/" + name).c_str(), "rb");
  if (in == nullptr) return "<missing>";
  std::string contents;
  char chunk[4096];
  size_t got;
  while ((got = std::fread(chunk, 1, sizeof chunk, in)) > 0) contents.append(chunk, got);
  std::fclose(in);
  return contents;
}

void BufFileTest::Open(const std::string& name, uint8_t mode, uint16_t blockSize) {
  DosName dosName = MakeName(name);
  // A failed assertion leaves only this helper; the calling test runs on.
  ASSERT_EQ(bfOpen(dosName.bytes, mode, f(), blockSize), kBfOk) << name;
}

void BufFileTest::OpenWith(const std::string& contents, uint16_t blockSize) {
  WriteFile("DATA.TXT", contents);
  Open("DATA.TXT", 0, blockSize);
}
