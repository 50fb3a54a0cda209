// Test helpers for charload: the sequence the printer must receive, rebuilt from a table kept
// apart from the program's own, and a decoder that reads a received stream back into ESC/P
// commands and letter definitions and names the first command or dot column that is wrong.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One write of the sequence, as the program must issue it.
struct ExpectedGroup {
  uint32_t start;    // offset of the group's first byte in the whole stream
  uint16_t length;   // bytes in the group
  uint16_t segment;  // code location the error line must show when this write fails
  uint16_t offset;   // its offset part
  std::string name;  // what the group is, for failure messages
};

// The 238 writes in order.
const std::vector<ExpectedGroup>& ExpectedGroups();

// The 319 bytes in order.
const std::vector<uint8_t>& ExpectedStream();

// Decodes `bytes` as ESC/P and checks it against the whole sequence. Returns "" when every
// command and every letter is right and nothing follows; otherwise a message naming the first
// difference: the command, or the letter and its column.
std::string CheckFullStream(const std::vector<uint8_t>& bytes);

// Checks that `bytes` are exactly the first `count` bytes of the sequence. Returns "" or a message
// naming the group in which the first difference lies.
std::string CheckPrefix(const std::vector<uint8_t>& bytes, uint32_t count);

// "Runtime error NNN at SSSS:OOOO." CR LF for the given values.
std::string ErrorLine(uint16_t error, uint16_t segment, uint16_t offset);
