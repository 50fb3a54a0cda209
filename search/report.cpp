// The match report: one entry (a file with a hit, or a listed entry) in the layout the
// settings choose: normal (a header per directory, then name, size, date, time and line
// number), compiler (one self-contained line per hit) or wide (names in columns of 16).
// The size and time stamp come from the walk's file-pass entry record.
#include <cstdint>
#include <cstring>

#include "dos/dos.h"
#include "search/search.h"

namespace {

constexpr uint8_t kNormalIndent = 9;   // blanks in front of the name, normal layout
constexpr uint8_t kWideIndent = 3;     // blanks in front of the name, wide layout
constexpr uint8_t kNameEnd = 22;       // the normal line's size field begins behind this
constexpr uint8_t kWideCell = 16;      // characters of one wide entry
constexpr uint8_t kNormalLength = 50;  // characters of the normal line before " Line "
constexpr uint8_t kLastWideColumn = 4; // five entries fill a row of 80 characters
constexpr uint8_t kSizeField = 10;     // width of the size field
constexpr uint8_t kMaxNumber = 20;     // characters of a number written without a field
constexpr char kMatchFound[] = "): MATCH FOUND";
constexpr char kLineLabel[] = " Line ";

// Appends a plain text to a counted string of at most `maxLength` characters.
void AppendText(uint8_t* str, uint8_t maxLength, const char* text) {
  AppendBytes(str, maxLength, text, static_cast<uint16_t>(std::strlen(text)));
}

// Appends `value` right-aligned in a field of `width` characters (0: the bare digits).
void AppendNumber(uint8_t* str, uint8_t maxLength, int32_t value, uint8_t width) {
  uint8_t number[1 + kMaxNumber];
  DosNumberToText(value, width, number);
  AppendBytes(str, maxLength, number + 1, number[0]);
}

// Appends a size right-aligned in the size field. Sizes beyond the signed 32-bit range are
// written as their tenth in a field one narrower, followed by the last digit.
void AppendSize(uint8_t* str, uint32_t size) {
  if (size <= INT32_MAX) {
    AppendNumber(str, kMaxReportLine, static_cast<int32_t>(size), kSizeField);
    return;
  }
  AppendNumber(str, kMaxReportLine, static_cast<int32_t>(size / 10), kSizeField - 1);
  uint8_t digit = static_cast<uint8_t>('0' + size % 10);
  AppendBytes(str, kMaxReportLine, &digit, 1);
}

// Appends `value` in a field of 2 with its blanks turned into zeros.
void AppendTwoDigits(uint8_t* str, int32_t value) {
  uint8_t number[1 + kMaxNumber];
  DosNumberToText(value, 2, number);
  ZeroFill(number);
  AppendBytes(str, kMaxReportLine, number + 1, number[0]);
}

// Appends `count` bytes to a full path; what would pass kMaxFullPath is dropped, which the
// sizes of its pieces rule out.
void AppendFull(FullPath& path, const void* bytes, uint16_t count) {
  uint16_t room = static_cast<uint16_t>(kMaxFullPath - path.length);
  uint16_t taken = count < room ? count : room;
  std::memcpy(path.text + path.length, bytes, taken);
  path.length = static_cast<uint16_t>(path.length + taken);
}

// Folds a full path to upper case and drops its "." and ".." components in place, as each
// backslash or the end is reached: "\." goes, and "\.." goes with the component before it
// unless only the drive is left.
void ResolveDots(FullPath& path) {
  uint8_t* text = path.text;
  uint16_t kept = 0;
  for (uint16_t i = 0; i <= path.length; ++i) {
    bool atEnd = i == path.length;
    uint8_t c = atEnd ? 0 : UpcaseByte(text[i]);
    if (atEnd || c == '\\') {
      if (kept >= 2 && text[kept - 1] == '.' && text[kept - 2] == '\\') {
        kept -= 2;
      } else if (kept >= 3 && text[kept - 1] == '.' && text[kept - 2] == '.' &&
                 text[kept - 3] == '\\') {
        kept -= 3;
        if (kept > 0 && text[kept - 1] != ':') {
          while (kept > 0 && text[kept - 1] != '\\') --kept;
          if (kept > 0) --kept;
        }
      }
      if (atEnd) break;
    }
    text[kept++] = c;
  }
  path.length = kept;
}

// The report line: 80 places filled with blanks, so that a length raised past what was
// written yields trailing blanks.
void StartLine(uint8_t* line, uint8_t length) {
  std::memset(line + 1, ' ', kMaxReportLine);
  line[0] = length;
}

// Writes the compiler line: path(line,column): MATCH FOUND.
void WriteCompilerLine(const uint8_t* path, int32_t lineNumber, uint16_t column) {
  uint8_t tail[1 + kMaxReportLine] = {};
  AppendText(tail, kMaxReportLine, "(");
  AppendNumber(tail, kMaxReportLine, lineNumber, 0);
  AppendText(tail, kMaxReportLine, ",");
  AppendNumber(tail, kMaxReportLine, column, 0);
  AppendText(tail, kMaxReportLine, kMatchFound);
  DosTextWriteStr(path);
  DosTextWriteStr(tail);
  DosTextWriteLn();
}

// Appends size, date and time of the current file-pass entry to the normal line.
void AppendStamp(uint8_t* line) {
  DosDateTime stamp = DosUnpackTime(gFileEntry.date, gFileEntry.time);
  AppendSize(line, gFileEntry.size);
  AppendText(line, kMaxReportLine, "  ");
  AppendNumber(line, kMaxReportLine, stamp.month, 2);
  AppendText(line, kMaxReportLine, "-");
  AppendTwoDigits(line, stamp.day);
  AppendText(line, kMaxReportLine, "-");
  uint8_t year[1 + kMaxNumber];
  DosNumberToText(stamp.year, 4, year);
  uint8_t lastTwo[1 + 2] = {2, year[3], year[4]};  // the field's third and fourth characters
  ZeroFill(lastTwo);
  AppendBytes(line, kMaxReportLine, lastTwo + 1, 2);
  AppendText(line, kMaxReportLine, " ");
  bool afternoon = stamp.hour >= 12;
  AppendNumber(line, kMaxReportLine, stamp.hour > 12 ? stamp.hour - 12 : stamp.hour, 2);
  AppendText(line, kMaxReportLine, ":");
  AppendTwoDigits(line, stamp.minute);
  AppendText(line, kMaxReportLine, afternoon ? "p " : "a ");
}

}  // namespace

// Replaces every blank of a counted string by the digit 0.
void ZeroFill(uint8_t* str) {
  for (uint16_t i = 1; i <= str[0]; ++i) {
    if (str[i] == ' ') str[i] = '0';
  }
}

// Writes `message`, the counted path and a line end to the report.
void ReportFileError(const char* message, const uint8_t* path) {
  DosTextWrite(message, static_cast<uint16_t>(std::strlen(message)));
  DosTextWriteStr(path);
  DosTextWriteLn();
}

// Expands a path to a full path: drive, the drive's current directory when the path does not
// start at the root, the path itself; folded to upper case with "." and ".." resolved, and
// ending in a backslash when only the drive is left.
void ExpandFullPath(const uint8_t* path, FullPath& out) {
  uint8_t drive;
  const uint8_t* rest = path + 1;
  uint8_t restLength = path[0];
  if (path[0] >= 2 && path[2] == ':') {
    drive = UpcaseByte(path[1]);
    rest += 2;
    restLength -= 2;
  } else {
    drive = static_cast<uint8_t>('A' + DosGetCurrentDrive());
  }
  out.length = 0;
  AppendFull(out, &drive, 1);
  AppendFull(out, ":", 1);
  if (restLength == 0 || rest[0] != '\\') {
    AppendFull(out, "\\", 1);
    char current[1 + kMaxPath];
    bool letter = drive >= 'A' && drive <= 'Z';
    if (letter && DosGetCurrentDirectory(static_cast<uint8_t>(drive - 'A' + 1), current,
                                         sizeof current) == kDosOk &&
        current[0] != 0) {
      AppendFull(out, current, static_cast<uint16_t>(std::strlen(current)));
      AppendFull(out, "\\", 1);
    }
  }
  AppendFull(out, rest, restLength);
  ResolveDots(out);
  if (out.length > 0 && out.text[out.length - 1] == ':') AppendFull(out, "\\", 1);
}

// Writes one entry in the layout of gOptions.displayMode. The normal and wide layouts write
// the directory header (an empty line and the full directory) before the first entry of a
// walk level and set headerShown; the compiler layout writes the path as received.
void ReportEntry(const uint8_t* path, int32_t lineNumber, uint16_t column, bool& headerShown) {
  if (gOptions.displayMode == kDisplayCompiler) {
    WriteCompilerLine(path, lineNumber, column);
    return;
  }
  bool wide = gOptions.displayMode == kDisplayWide;
  if (wide && ++gOptions.wideColumn > kLastWideColumn) gOptions.wideColumn = 0;

  // The directory, whole, up to and including the last backslash or colon; name and extension
  // come from what follows it, an entry's name.
  FullPath full;
  ExpandFullPath(path, full);
  uint16_t leafStart = full.length;
  while (leafStart > 0 && full.text[leafStart - 1] != '\\' && full.text[leafStart - 1] != ':') {
    --leafStart;
  }
  uint8_t leaf[1 + kMaxPath] = {};
  AppendBytes(leaf, kMaxPath, full.text + leafStart,
              static_cast<uint16_t>(full.length - leafStart));
  uint8_t none[1 + kDosSplitDirMax];
  uint8_t name[1 + kDosSplitNameMax];
  uint8_t extension[1 + kDosSplitExtMax];
  DosSplitPath(leaf, none, name, extension);

  if (!headerShown) {
    if (wide) {
      if (gOptions.wideColumn > 0) DosTextWriteLn();
      gOptions.wideColumn = 0;
    }
    DosTextWriteLn();
    DosTextWrite(full.text, leafStart);
    DosTextWriteLn();
    headerShown = true;
  }

  uint8_t line[1 + kMaxReportLine];
  StartLine(line, wide ? kWideIndent : kNormalIndent);
  AppendBytes(line, kMaxReportLine, name + 1, name[0]);
  AppendBytes(line, kMaxReportLine, extension + 1, extension[0]);
  if (wide) {
    line[0] = kWideCell;
    DosTextWriteStr(line);
    return;
  }
  line[0] = kNameEnd;
  AppendStamp(line);
  line[0] = kNormalLength;
  DosTextWriteStr(line);
  if (lineNumber > 0) {
    uint8_t tail[1 + kMaxReportLine] = {};
    AppendText(tail, kMaxReportLine, kLineLabel);
    AppendNumber(tail, kMaxReportLine, lineNumber, 0);
    DosTextWriteStr(tail);
  }
  DosTextWriteLn();
}
