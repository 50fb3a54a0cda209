// Shared fixture of the buffered file layer's tests: a temporary directory that drive C is
// pointed at, host-side helpers to lay out and read back its files, and a block for a record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "buffile/buffile.h"

// Largest block the tests hand to the layer, as the search program does.
constexpr uint16_t kTestLargeBlock = 32000;

// A caller-owned block, aligned for the record's header.
struct TestBlock {
  alignas(BufferedFile) uint8_t bytes[kTestLargeBlock];  // header, then the buffer
  BufferedFile* file() { return reinterpret_cast<BufferedFile*>(bytes); }
};

// A file name as the layer takes it: a counted string with a 0 byte behind its last character.
struct DosName {
  uint8_t bytes[1 + 255 + 1];  // length, characters, the 0 behind them
};

// Makes the counted name "\NAME" of a file in the test directory.
DosName MakeName(const std::string& name);

class BufFileTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Writes a host file of that name into the test directory.
  void WriteFile(const std::string& name, const std::string& contents);
  // The contents of a host file in the test directory ("<missing>" when it does not exist).
  std::string ReadFile(const std::string& name);

  // Opens `name` with `mode` into `block` of `blockSize` bytes and expects success.
  void Open(const std::string& name, uint8_t mode, uint16_t blockSize);
  // Writes `contents` as file `name` and opens it for reading into a block of `blockSize`.
  void OpenWith(const std::string& contents, uint16_t blockSize);

  BufferedFile* f() { return block.file(); }

  std::string dir;  // host path of the temporary directory
  TestBlock block;  // the record under test
};

// The block sizes every reading expectation runs through: buffers of 1, 2 and 7 bytes, and
// the largest block.
constexpr uint16_t kReadingBlockSizes[] = {21, 22, 27, kTestLargeBlock};
