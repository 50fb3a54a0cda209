// charload: loads the eighteen Polish letters with diacritics into a 9-pin ESC/P dot-matrix
// printer on the DOS device "lpt1".
//
// The run is one fixed sequence of 238 writes (319 bytes): reset, draft quality, a copy of the
// built-in Roman characters into the download memory, one definition per letter at the codes
// 128 to 145, and the switch to the user-defined set. Every step is tested before the next one;
// the first failure ends the run with an error line on standard output. This module talks to
// the printer only through the platform layer and keeps no state between calls.
#pragma once

#include <cstdint>

// The letters defined, their first code, and the bytes of one definition.
constexpr uint8_t kGlyphCount = 18;       // Ą Ć Ę Ł Ń Ó Ś Ż Ź ą ć ę ł ń ó ś ż ź
constexpr uint8_t kGlyphFirstCode = 128;  // codes 128 to 145 carry the letters
constexpr uint8_t kGlyphBytes = 12;       // attribute byte and eleven dot columns
constexpr uint8_t kGlyphColumns = 11;     // dot columns of a 9-pin draft character
constexpr uint8_t kGlyphRows = 8;         // pins used: bit 7 is the top dot, bit 0 the lowest

// The definitions of the letters, indexed by code - 128. Byte 0 is the attribute byte (0x8B:
// upper eight pins, columns 0 to 11), bytes 1 to 11 the dot columns from left to right.
extern const uint8_t GlyphTable[kGlyphCount][kGlyphBytes];

// Size of the whole sequence sent to the printer.
constexpr uint16_t kCharloadWrites = 238;  // 3 + 18 * (1 + 12) + 1
constexpr uint16_t kCharloadBytes = 319;   // 2 + 3 + 5 + 18 * (5 + 12) + 3

// Code locations printed in the error line: a fixed segment:offset pair per step. The fixed
// steps have segment 0 and, as offset, the DOS function (3C create, 3E close) or the ESC/P
// command letter they send; the thirteen writes of one letter have its code as segment and,
// as offset, 26h ("&") for the ESC "&" header or the index of the entry byte (0 for the
// attribute, 1 to 11 for the columns).
constexpr uint16_t kLocFixedSegment = 0x0000;  // segment of the steps outside the letters
constexpr uint16_t kLocOpen = 0x003C;          // create-file service on "lpt1"
constexpr uint16_t kLocReset = 0x0040;         // ESC "@"
constexpr uint16_t kLocDraft = 0x0078;         // ESC "x" 0
constexpr uint16_t kLocCopyRom = 0x003A;       // ESC ":" 0 0 0
constexpr uint16_t kLocSelectSet = 0x0025;     // ESC "%" 1
constexpr uint16_t kLocClose = 0x003E;         // close-handle service
constexpr uint16_t kLocHeader = 0x0026;        // ESC "&" 0 c c, in the segment of code c

// Where and how a run failed.
struct CharloadFailure {
  uint16_t error;    // DOS error code of the failed step, 0 when the run completed
  uint16_t segment;  // code location of the failed step: segment part
  uint16_t offset;   // code location of the failed step: offset part
  uint16_t handle;   // device handle left open by a failure after the open, else kNoHandle
};

// `CharloadFailure::handle` when no device handle is open.
constexpr uint16_t kNoHandle = 0xFFFF;

// Longest error line: "Runtime error NNN at XXXX:XXXX." CR LF.
constexpr uint16_t kRuntimeErrorLineMax = 33;

// Runs the whole sequence: opens "lpt1", sends every group with one write each, closes the
// device. Stops at the first step whose service fails and leaves the device open: the program
// then ends at once and the system closes it (`failure->handle` names it for other callers).
// Returns 0 after a complete run, otherwise the DOS error code of the failed step; `failure`
// receives the code and the step's location.
[[nodiscard]] uint16_t RunCharload(CharloadFailure* failure);

// Writes the error line for `failure` into `out` (at least kRuntimeErrorLineMax bytes):
// "Runtime error " and the error number in three decimal digits (leading zeros kept; only the
// last three digits of a larger number), " at ", the location as two groups of four upper-case
// hexadecimal digits joined by a colon, then "." CR LF. Returns the length of the line.
uint16_t FormatRuntimeError(const CharloadFailure& failure, uint8_t* out);

// The whole program after the layer's start: runs the sequence and, on a failure, writes the
// error line to standard output in one write. Returns the exit code: 0 after a complete run,
// otherwise the error number of the failed step (255 for a number that does not fit a byte).
// When the only argument is "/?", "-h", "--help" or "--version" it writes one line that says
// what the program does instead, leaves the printer alone and returns 0.
[[nodiscard]] uint8_t CharloadMain();
