/*
 * Rebuilds the printer's expected byte sequence from a table of letters and checks received bytes
 * against it in two ways. Build turns the table into a byte stream and a parallel list of writes,
 * made once and shared by ExpectedGroups, ExpectedStream and CheckPrefix. CheckFullStream does not
 * use that stream: it has Decode split the received bytes into commands and compares these with
 * the table directly. CheckPrefix compares raw bytes, so it can judge a run that was cut off in
 * the middle of a command. Both return an empty string for success and otherwise describe the
 * first difference.
 */
#include "tests/charload/stream.h"

#include <cstdio>

namespace {

// The letters as the printer must receive them: attribute byte, then columns 1 to 11. Kept as
// text, transcribed separately from the program's table, so a slip in either shows up.
struct ReferenceLetter {
  uint8_t code;       // character code defined
  const char* bytes;  // twelve bytes in hexadecimal
};

// Row order matters: Build emits the definitions in this order and CheckFullStream expects them in
// it.
const ReferenceLetter kReference[] = {
    {128, "8B 00 1E 20 48 80 08 81 48 21 1E 00"},
    {129, "8B 00 3C 42 00 42 00 E2 00 42 24 00"},
    {130, "8B 00 FE 00 92 00 92 01 92 01 92 00"},
    {131, "8B 00 FE 00 12 20 42 00 02 00 02 00"},
    {132, "8B 00 FE 00 40 20 10 C8 04 00 FE 00"},
    {133, "8B 00 3C 42 00 42 00 E2 00 42 3C 00"},
    {134, "8B 00 24 52 00 52 20 52 80 52 0C 00"},
    {135, "8B 00 00 82 14 8A 10 A2 50 82 00 00"},
    {136, "8B 00 00 42 24 4A 90 62 20 42 00 00"},
    {137, "8B 00 04 0A 20 0A 20 0B 20 1D 02 00"},
    {138, "8B 00 1C 22 00 22 40 A2 00 22 00 00"},
    {139, "8B 00 1C 22 08 22 08 23 08 23 18 00"},
    {140, "8B 00 00 8A 00 FE 00 22 00 00 00 00"},
    {141, "8B 00 3E 00 20 00 60 80 20 1E 00 00"},
    {142, "8B 00 1C 22 00 22 40 A2 00 22 1C 00"},
    {143, "8B 00 10 2A 00 2A 40 AA 00 2A 04 00"},
    {144, "8B 00 22 04 22 88 22 10 22 00 00 00"},
    {145, "8B 00 22 04 22 08 62 90 22 00 00 00"},
};
// Ties the table to its expected size through the static_assert in CheckFullStream; a row added or
// removed without changing this number stops the build.
constexpr int kLetters = 18;
// Attribute byte plus eleven columns. Build and CheckFullStream index the result of LetterBytes up
// to this count without looking at its size, so each row must hold twelve bytes.
constexpr int kLetterBytes = 12;

// Parses one row. %2x skips the blank before a pair of digits, and %n reports how many characters
// were used, 2 for the first pair and 3 for later ones, without adding to sscanf's result. At the
// end of the text sscanf returns EOF, which ends the loop.
std::vector<uint8_t> LetterBytes(const ReferenceLetter& letter) {
  std::vector<uint8_t> out;
  unsigned value = 0;
  int used = 0;
  const char* p = letter.bytes;
  while (std::sscanf(p, "%2x%n", &value, &used) == 1) {
    out.push_back(static_cast<uint8_t>(value));
    p += used;
  }
  return out;
}

std::string Hex2(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "%02X", value & 0xFF);
  return text;
}

std::string LetterName(const ReferenceLetter& letter) {
  return "code " + std::to_string(letter.code);
}

std::string ByteName(const ReferenceLetter& letter, int index) {
  if (index == 0) return "attribute byte of " + LetterName(letter);
  return "column " + std::to_string(index) + " of " + LetterName(letter);
}

// The stream and its division into writes, grown together by Add so that the groups cover the
// stream without gaps or overlaps.
struct Sequence {
  std::vector<ExpectedGroup> groups;
  std::vector<uint8_t> stream;

  void Add(std::vector<uint8_t> bytes, uint16_t segment, uint16_t offset, std::string name) {
    // The group must be recorded before the bytes are appended, because the stream's size at this
    // moment is the group's start. The header of code 128, for example, gets start 10 after the 2
    // + 3 + 5 bytes of set-up.
    groups.push_back({static_cast<uint32_t>(stream.size()), static_cast<uint16_t>(bytes.size()),
                      segment, offset, std::move(name)});
    stream.insert(stream.end(), bytes.begin(), bytes.end());
  }
};

const Sequence& Build() {
  // Initialised on the first call and kept until the program ends, so the references handed out by
  // ExpectedGroups and ExpectedStream stay valid.
  static const Sequence sequence = [] {
    Sequence s;
    s.Add({0x1B, '@'}, 0x0000, 0x0040, "ESC \"@\" (reset)");
    s.Add({0x1B, 'x', 0}, 0x0000, 0x0078, "ESC \"x\" 0 (draft quality)");
    s.Add({0x1B, ':', 0, 0, 0}, 0x0000, 0x003A, "ESC \":\" 0 0 0 (copy of the Roman characters)");
    for (const ReferenceLetter& letter : kReference) {
      // The segment carries the character code and the offset is the ASCII value of the command
      // letter, here 0x26 for "&". The set-up and select commands follow the same rule for the
      // offset, with segment 0.
      s.Add({0x1B, '&', 0, letter.code, letter.code}, letter.code, 0x0026,
            "ESC \"&\" header of " + LetterName(letter));
      std::vector<uint8_t> bytes = LetterBytes(letter);
      for (int index = 0; index < kLetterBytes; index++) {
        // Each definition byte is a write of its own, located by its index. Column 4 of code 133
        // is therefore at 0085:0004 and starts at byte 10 + 5 * 17 + 5 + 4 = 104.
        s.Add({bytes[index]}, letter.code, static_cast<uint16_t>(index), ByteName(letter, index));
      }
    }
    s.Add({0x1B, '%', 1}, 0x0000, 0x0025, "ESC \"%\" 1 (user-defined set)");
    return s;
  }();
  return sequence;
}

// The commands a decoded stream may hold.
struct DecodedCommand {
  uint8_t letter;             // the byte after ESC
  std::vector<uint8_t> args;  // its parameters (for ESC "&" the three header bytes)
  std::vector<uint8_t> data;  // for ESC "&": the definition bytes that follow
  uint32_t at;                // offset of its ESC in the stream
};

// Reads ESC/P commands from `bytes`; stops with a message at anything it cannot read.
std::string Decode(const std::vector<uint8_t>& bytes, std::vector<DecodedCommand>* out) {
  // Empty input decodes without a message to no commands; CheckFullStream then reports the first
  // command as missing.
  uint32_t pos = 0;
  while (pos < bytes.size()) {
    if (bytes[pos] != 0x1B) {
      return "byte " + std::to_string(pos) + " is " + Hex2(bytes[pos]) + ", not ESC";
    }
    if (pos + 1 >= bytes.size()) return "the stream ends after ESC at byte " + std::to_string(pos);
    DecodedCommand command{bytes[pos + 1], {}, {}, pos};
    int argCount = 0;
    switch (command.letter) {
      case '@': argCount = 0; break;
      case 'x': argCount = 1; break;
      case '%': argCount = 1; break;
      case ':': argCount = 3; break;
      case '&': argCount = 3; break;
      default:
        // Without a known parameter count the start of the next command cannot be found, so
        // decoding has to stop here.
        return "unknown command ESC " + Hex2(command.letter) + " at byte " + std::to_string(pos);
    }
    pos += 2;
    if (pos + argCount > bytes.size()) {
      return "the stream ends inside the parameters of ESC \"" +
             std::string(1, static_cast<char>(command.letter)) + "\" at byte " +
             std::to_string(command.at);
    }
    command.args.assign(bytes.begin() + pos, bytes.begin() + pos + argCount);
    pos += argCount;
    if (command.letter == '&') {
      // A 9-pin definition: an attribute byte and eleven columns for each code of the range.
      int first = command.args[1];
      int last = command.args[2];
      // The range includes both ends: 128 to 128 gives 12 bytes, 128 to 129 gives 24. A reversed
      // range takes no data, so whatever follows is read as the next command.
      uint32_t dataLength = last >= first ? static_cast<uint32_t>(last - first + 1) * 12 : 0;
      if (pos + dataLength > bytes.size()) {
        return "the definition of code " + std::to_string(first) + " at byte " +
               std::to_string(command.at) + " is cut after " +
               std::to_string(bytes.size() - pos) + " bytes";
      }
      command.data.assign(bytes.begin() + pos, bytes.begin() + pos + dataLength);
      pos += dataLength;
    }
    out->push_back(command);
  }
  return "";
}

// Compares count and values together. A wrong draft parameter reads: ESC "x": parameters 01,
// expected 00.
std::string ExpectArgs(const DecodedCommand& command, std::vector<uint8_t> expected,
                       const std::string& name) {
  if (command.args == expected) return "";
  std::string text = name + ": parameters";
  for (uint8_t b : command.args) text.append(" ").append(Hex2(b));
  text.append(", expected");
  for (uint8_t b : expected) text.append(" ").append(Hex2(b));
  return text;
}

}  // namespace

const std::vector<ExpectedGroup>& ExpectedGroups() { return Build().groups; }

const std::vector<uint8_t>& ExpectedStream() { return Build().stream; }

std::string CheckFullStream(const std::vector<uint8_t>& bytes) {
  std::vector<DecodedCommand> commands;
  // The whole stream is decoded before anything is compared, so an unreadable or cut command near
  // the end is reported ahead of a wrong letter near the start.
  std::string problem = Decode(bytes, &commands);
  if (!problem.empty()) return problem;

  // reset, draft, copy, 18 definitions, select: 22 commands.
  const char* const kFixedNames[] = {"ESC \"@\"", "ESC \"x\"", "ESC \":\""};
  const uint8_t kFixedLetters[] = {'@', 'x', ':'};
  const std::vector<uint8_t> kFixedArgs[] = {{}, {0}, {0, 0, 0}};
  size_t next = 0;
  for (int i = 0; i < 3; i++, next++) {
    if (next >= commands.size()) return std::string("missing ") + kFixedNames[i];
    if (commands[next].letter != kFixedLetters[i]) {
      return "command " + std::to_string(next + 1) + " is ESC " + Hex2(commands[next].letter) +
             ", expected " + kFixedNames[i];
    }
    problem = ExpectArgs(commands[next], kFixedArgs[i], kFixedNames[i]);
    if (!problem.empty()) return problem;
  }
  for (const ReferenceLetter& letter : kReference) {
    std::string name = LetterName(letter);
    if (next >= commands.size()) return "missing the definition of " + name;
    const DecodedCommand& command = commands[next++];
    if (command.letter != '&') {
      return "ESC " + Hex2(command.letter) + " at byte " + std::to_string(command.at) +
             " where the definition of " + name + " belongs";
    }
    // This check must come before the data loop: a header naming the same code twice makes Decode
    // store exactly 12 data bytes, which keeps command.data[index] in range.
    problem = ExpectArgs(command, {0, letter.code, letter.code}, "ESC \"&\" header of " + name);
    if (!problem.empty()) return problem;
    std::vector<uint8_t> want = LetterBytes(letter);
    for (int index = 0; index < kLetterBytes; index++) {
      if (command.data[index] != want[index]) {
        return ByteName(letter, index) + ": sent " + Hex2(command.data[index]) + ", expected " +
               Hex2(want[index]);
      }
    }
  }
  if (next >= commands.size()) return "missing ESC \"%\" 1";
  if (commands[next].letter != '%') {
    return "ESC " + Hex2(commands[next].letter) + " where ESC \"%\" 1 belongs";
  }
  problem = ExpectArgs(commands[next], {1}, "ESC \"%\"");
  if (!problem.empty()) return problem;
  next++;
  // With 3 set-up commands, 18 definitions and the select command, next is 22 here; a stream of 24
  // commands is reported as having 2 too many.
  if (next != commands.size()) {
    return std::to_string(commands.size() - next) + " commands after ESC \"%\" 1";
  }
  static_assert(sizeof kReference / sizeof kReference[0] == kLetters);
  return "";
}

std::string CheckPrefix(const std::vector<uint8_t>& bytes, uint32_t count) {
  const std::vector<uint8_t>& stream = ExpectedStream();
  const std::vector<ExpectedGroup>& groups = ExpectedGroups();
  // Finds the write that an offset falls in; start is included and start + length is not. Offset
  // 103 gives column 3 of code 133, and 319 lies past the last group.
  auto groupAt = [&](uint32_t offset) -> std::string {
    for (const ExpectedGroup& g : groups) {
      if (offset >= g.start && offset < g.start + g.length) return g.name;
    }
    return "nothing (past the end of the sequence)";
  };
  // Stops at the shorter of the two lengths, so a wrong byte is reported before a wrong total.
  // Bytes from count on are not compared; they are handled as surplus below.
  for (uint32_t i = 0; i < bytes.size() && i < count; i++) {
    if (i >= stream.size() || bytes[i] != stream[i]) {
      return "byte " + std::to_string(i) + " in " + groupAt(i) + ": received " + Hex2(bytes[i]) +
             (i < stream.size() ? ", expected " + Hex2(stream[i]) : "");
    }
  }
  // Everything received has matched by now, so the size is also the offset of the first absent
  // byte, and its group is where the stream stopped.
  if (bytes.size() < count) {
    return "received " + std::to_string(bytes.size()) + " bytes, expected " +
           std::to_string(count) + " (the stream stops in " + groupAt(bytes.size()) + ")";
  }
  if (bytes.size() > count) {
    return "received " + std::to_string(bytes.size() - count) + " bytes too many, from " +
           groupAt(count) + " on";
  }
  return "";
}

std::string ErrorLine(uint16_t error, uint16_t segment, uint16_t offset) {
  char text[64];
  // Error numbers are padded to at least three digits and addresses to four hexadecimal ones: 160,
  // 0x0085, 0x0004 gives "Runtime error 160 at 0085:0004." The longest 16-bit values need 35
  // characters, well within the buffer.
  std::snprintf(text, sizeof text, "Runtime error %03u at %04X:%04X.\r\n", error, segment,
                offset);
  return text;
}
