// charload_glyphs: prints the letters of GlyphTable as text art, the pictures the README
// shows. Built from the table itself so that the pictures always match the bytes sent to the
// printer. One character per dot column, one line per pin: bit 7 is the top line, '#' a dot
// and '.' none. Six letters side by side, each with its code and letter above it.
#include "charload/charload.h"

#include "dos/dos.h"

// Letters placed side by side, and the blank columns between two of them.
constexpr uint8_t kGlyphsPerBand = 6;  // keeps a line within 76 characters
constexpr uint8_t kGlyphGap = 2;       // blank columns between neighbouring letters
static_assert(kGlyphCount % kGlyphsPerBand == 0, "every band is full");

// The letter each entry draws, in UTF-8, for the labels.
static const char* const kLetterNames[kGlyphCount] = {
    "Ą", "Ć", "Ę", "Ł", "Ń", "Ó", "Ś", "Ż", "Ź", "ą", "ć", "ę", "ł", "ń", "ó", "ś", "ż", "ź",
};

// One output line: a band's labels or one dot row of its letters, UTF-8 labels included.
constexpr uint16_t kLineMax = kGlyphsPerBand * (kGlyphColumns + kGlyphGap + 4) + 2;

// Appends the label of `entry` ("128 Ą") and, unless it is the last of the band, blanks up to
// the next letter. Returns the new end of the line.
static char* PutLabel(uint8_t entry, bool last, char* out) {
  const uint16_t code = kGlyphFirstCode + entry;
  *out++ = static_cast<char>('0' + code / 100);
  *out++ = static_cast<char>('0' + code / 10 % 10);
  *out++ = static_cast<char>('0' + code % 10);
  *out++ = ' ';
  for (const char* p = kLetterNames[entry]; *p != '\0'; p++) *out++ = *p;
  if (!last) {
    // The label takes five display columns: three digits, a blank and the letter.
    for (int column = 5; column < kGlyphColumns + kGlyphGap; column++) *out++ = ' ';
  }
  return out;
}

// Appends dot row `row` (0 = top) of `entry` and, unless it is the last of the band, the gap.
static char* PutRow(uint8_t entry, uint8_t row, bool last, char* out) {
  const uint8_t mask = static_cast<uint8_t>(0x80 >> row);
  for (uint8_t column = 1; column <= kGlyphColumns; column++) {
    *out++ = (GlyphTable[entry][column] & mask) != 0 ? '#' : '.';
  }
  if (!last) {
    for (int gap = 0; gap < kGlyphGap; gap++) *out++ = ' ';
  }
  return out;
}

// Writes a line and its line end to standard output.
static void WriteLine(const char* line, const char* end) {
  char buffer[kLineMax + 1];
  uint16_t length = 0;
  for (const char* p = line; p != end; p++) buffer[length++] = *p;
  buffer[length++] = '\n';
  uint16_t written = 0;
  if (DosWrite(kDosStdOut, buffer, length, &written) != kDosOk) DosExit(1);
}

int main(int argc, char** argv) {
  DosStart(argc, argv);
  char line[kLineMax];
  for (uint8_t first = 0; first < kGlyphCount; first += kGlyphsPerBand) {
    if (first != 0) WriteLine(line, line);
    char* end = line;
    for (uint8_t entry = first; entry < first + kGlyphsPerBand; entry++) {
      end = PutLabel(entry, entry == first + kGlyphsPerBand - 1, end);
    }
    WriteLine(line, end);
    for (uint8_t row = 0; row < kGlyphRows; row++) {
      end = line;
      for (uint8_t entry = first; entry < first + kGlyphsPerBand; entry++) {
        end = PutRow(entry, row, entry == first + kGlyphsPerBand - 1, end);
      }
      WriteLine(line, end);
    }
  }
  DosExit(0);
}
