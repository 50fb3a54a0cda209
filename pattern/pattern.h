// The pattern engine: the compiled form of a search pattern, its compiler, the backtracking
// matcher with its search driver, the literal scan and the upper-case folding.
//
// Reads no program-wide settings and allocates nothing: every store it works in is passed by
// the caller, who sets it up once before the first line is searched.
#pragma once

#include <cstdint>

#include "buffile/buffile.h"

// The compiled pattern: the layout of a LineBuffer whose bytes hold a flat sequence of
// instructions. Positions are 1-based: position p is bytes[p - 1].
constexpr uint16_t kProgramStorage = 2048;  // the storage of a LineBuffer in plseek
constexpr uint16_t kProgramLimit = 1024;    // the most code bytes a program may hold
struct PatternProgram {
  uint16_t length;                 // code bytes in use, 0 to kProgramLimit
  uint16_t capacity;               // set by the owner, never read by the engine
  uint8_t bytes[kProgramStorage];  // the code; every byte behind length stays 0
};

// Opcodes: each is the character of the operator it stands for.
constexpr uint8_t kOpLiteral = 'c';      // c, byte
constexpr uint8_t kOpAny = '?';          // ?
constexpr uint8_t kOpLineStart = '%';    // %
constexpr uint8_t kOpLineEnd = '$';      // $
constexpr uint8_t kOpClass = '[';        // [, count, members
constexpr uint8_t kOpNotClass = '!';     // !, count, members
constexpr uint8_t kOpGroup = '{';        // {, ordinal, body length (16), body
constexpr uint8_t kOpAlternation = '|';  // |, total (16), left (16), right (16), left, right
constexpr uint8_t kOpStar = '*';         // *, operand
constexpr uint8_t kOpPlus = '+';         // +, operand

// The matcher's store of (range, column) pairs that are known to fail on the current line,
// which keeps a backtracking search polynomial. Set up once; the engine clears it per line.
struct MatchMemo;

// --- Compiled form --------------------------------------------------------------------------
uint16_t InstructionLength(const PatternProgram& program, uint16_t position);
void AppendCodeByte(PatternProgram& program, uint8_t byte);
void InsertCodeByte(PatternProgram& program, uint16_t position, uint8_t byte);

// --- Compiler (text is a counted string: text[0] = length) ------------------------------------
uint8_t ReadPatternChar(const uint8_t* text, uint16_t& position);
bool BuildClass(const uint8_t* text, uint16_t& position, PatternProgram& program);
[[nodiscard]] bool CompilePattern(const uint8_t* text, PatternProgram& program,
                                  bool& usesOperators);

// --- Matcher --------------------------------------------------------------------------------
uint16_t MatchRange(const LineBuffer& line, uint16_t column, const PatternProgram& program,
                    uint16_t first, uint16_t last, MatchMemo& memo);
uint16_t SearchLine(const LineBuffer& line, const PatternProgram& program, bool usesOperators,
                    uint16_t& column, MatchMemo& memo);

// --- Literal scan and folding -----------------------------------------------------------------
uint16_t LiteralScan(const uint8_t* text, uint16_t textLength, const uint8_t* line,
                     uint16_t startColumn, uint16_t lineLength);
void UpcaseString(uint8_t* str);
void UpcaseLine(LineBuffer& line);
