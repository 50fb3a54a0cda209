// charload: the fixed sequence of printer writes, its error line and its exit code.
//
// Every group of bytes goes to the device in a write of its own and is tested before the next
// one, so that a printer fault stops the run at the step that met it and nothing is sent after
// it. The byte stream never depends on anything but the table below.
#include "charload/charload.h"

#include <cstring>

#include "dos/dos.h"

// ESC/P bytes used by the sequence.
constexpr uint8_t kEsc = 0x1B;

// One row per code from 128 on: the attribute byte, then columns 1 to 11. The letters are drawn
// in the upper seven dot rows; the lowest row carries only the hooks of Ą, Ę, ą and ę.
const uint8_t GlyphTable[kGlyphCount][kGlyphBytes] = {
    {0x8B, 0x00, 0x1E, 0x20, 0x48, 0x80, 0x08, 0x81, 0x48, 0x21, 0x1E, 0x00},  // 128 Ą
    {0x8B, 0x00, 0x3C, 0x42, 0x00, 0x42, 0x00, 0xE2, 0x00, 0x42, 0x24, 0x00},  // 129 Ć
    {0x8B, 0x00, 0xFE, 0x00, 0x92, 0x00, 0x92, 0x01, 0x92, 0x01, 0x92, 0x00},  // 130 Ę
    {0x8B, 0x00, 0xFE, 0x00, 0x12, 0x20, 0x42, 0x00, 0x02, 0x00, 0x02, 0x00},  // 131 Ł
    {0x8B, 0x00, 0xFE, 0x00, 0x40, 0x20, 0x10, 0xC8, 0x04, 0x00, 0xFE, 0x00},  // 132 Ń
    {0x8B, 0x00, 0x3C, 0x42, 0x00, 0x42, 0x00, 0xE2, 0x00, 0x42, 0x3C, 0x00},  // 133 Ó
    {0x8B, 0x00, 0x24, 0x52, 0x00, 0x52, 0x20, 0x52, 0x80, 0x52, 0x0C, 0x00},  // 134 Ś
    {0x8B, 0x00, 0x00, 0x82, 0x14, 0x8A, 0x10, 0xA2, 0x50, 0x82, 0x00, 0x00},  // 135 Ż
    {0x8B, 0x00, 0x00, 0x42, 0x24, 0x4A, 0x90, 0x62, 0x20, 0x42, 0x00, 0x00},  // 136 Ź
    {0x8B, 0x00, 0x04, 0x0A, 0x20, 0x0A, 0x20, 0x0B, 0x20, 0x1D, 0x02, 0x00},  // 137 ą
    {0x8B, 0x00, 0x1C, 0x22, 0x00, 0x22, 0x40, 0xA2, 0x00, 0x22, 0x00, 0x00},  // 138 ć
    {0x8B, 0x00, 0x1C, 0x22, 0x08, 0x22, 0x08, 0x23, 0x08, 0x23, 0x18, 0x00},  // 139 ę
    {0x8B, 0x00, 0x00, 0x8A, 0x00, 0xFE, 0x00, 0x22, 0x00, 0x00, 0x00, 0x00},  // 140 ł
    {0x8B, 0x00, 0x3E, 0x00, 0x20, 0x00, 0x60, 0x80, 0x20, 0x1E, 0x00, 0x00},  // 141 ń
    {0x8B, 0x00, 0x1C, 0x22, 0x00, 0x22, 0x40, 0xA2, 0x00, 0x22, 0x1C, 0x00},  // 142 ó
    {0x8B, 0x00, 0x10, 0x2A, 0x00, 0x2A, 0x40, 0xAA, 0x00, 0x2A, 0x04, 0x00},  // 143 ś
    {0x8B, 0x00, 0x22, 0x04, 0x22, 0x88, 0x22, 0x10, 0x22, 0x00, 0x00, 0x00},  // 144 ż
    {0x8B, 0x00, 0x22, 0x04, 0x22, 0x08, 0x62, 0x90, 0x22, 0x00, 0x00, 0x00},  // 145 ź
};

// The DOS name of the printer, opened by that name in lower case.
static const char kPrinterName[] = "lpt1";

// Notes a failed step in `failure` and passes its code on.
static uint16_t Fail(uint16_t error, uint16_t segment, uint16_t offset,
                     CharloadFailure* failure) {
  failure->error = error;
  failure->segment = segment;
  failure->offset = offset;
  return error;
}

// Sends one group in one write. Only the failure of the write counts: a device that takes
// part of the group is no error. Returns 0 or the write's error code, noted with the location.
static uint16_t SendGroup(uint16_t handle, const uint8_t* bytes, uint16_t count,
                          uint16_t segment, uint16_t offset, CharloadFailure* failure) {
  uint16_t written = 0;
  uint16_t rc = DosWrite(handle, bytes, count, &written);
  if (rc != kDosOk) return Fail(rc, segment, offset, failure);
  return kDosOk;
}

uint16_t RunCharload(CharloadFailure* failure) {
  static const uint8_t kReset[] = {kEsc, '@'};
  static const uint8_t kDraft[] = {kEsc, 'x', 0};
  static const uint8_t kCopyRom[] = {kEsc, ':', 0, 0, 0};
  static const uint8_t kSelectSet[] = {kEsc, '%', 1};

  failure->error = kDosOk;
  failure->segment = 0;
  failure->offset = 0;
  failure->handle = kNoHandle;

  uint16_t handle = 0;
  uint16_t rc = DosCreate(kPrinterName, 0, &handle);
  if (rc != kDosOk) return Fail(rc, kLocFixedSegment, kLocOpen, failure);
  failure->handle = handle;

  rc = SendGroup(handle, kReset, sizeof kReset, kLocFixedSegment, kLocReset, failure);
  if (rc != kDosOk) return rc;
  rc = SendGroup(handle, kDraft, sizeof kDraft, kLocFixedSegment, kLocDraft, failure);
  if (rc != kDosOk) return rc;
  rc = SendGroup(handle, kCopyRom, sizeof kCopyRom, kLocFixedSegment, kLocCopyRom, failure);
  if (rc != kDosOk) return rc;

  for (uint8_t entry = 0; entry < kGlyphCount; entry++) {
    const uint8_t code = static_cast<uint8_t>(kGlyphFirstCode + entry);
    // ESC "&" 0 with the first and the last code of the range: one character per command.
    const uint8_t header[] = {kEsc, '&', 0, code, code};
    rc = SendGroup(handle, header, sizeof header, code, kLocHeader, failure);
    if (rc != kDosOk) return rc;
    // Each byte of the definition goes in a write of its own.
    for (uint8_t index = 0; index < kGlyphBytes; index++) {
      rc = SendGroup(handle, &GlyphTable[entry][index], 1, code, index, failure);
      if (rc != kDosOk) return rc;
    }
  }

  rc = SendGroup(handle, kSelectSet, sizeof kSelectSet, kLocFixedSegment, kLocSelectSet,
                 failure);
  if (rc != kDosOk) return rc;

  rc = DosClose(handle);
  failure->handle = kNoHandle;
  if (rc != kDosOk) return Fail(rc, kLocFixedSegment, kLocClose, failure);
  return kDosOk;
}

// Appends `value` as four upper-case hexadecimal digits.
static uint8_t* PutHex(uint16_t value, uint8_t* out) {
  static const char kHexDigits[] = "0123456789ABCDEF";
  for (int shift = 12; shift >= 0; shift -= 4) *out++ = kHexDigits[(value >> shift) & 0xF];
  return out;
}

// Appends the bytes of a C string without its terminator.
static uint8_t* PutText(const char* text, uint8_t* out) {
  while (*text != '\0') *out++ = static_cast<uint8_t>(*text++);
  return out;
}

uint16_t FormatRuntimeError(const CharloadFailure& failure, uint8_t* out) {
  uint8_t* p = PutText("Runtime error ", out);
  *p++ = static_cast<uint8_t>('0' + failure.error / 100 % 10);
  *p++ = static_cast<uint8_t>('0' + failure.error / 10 % 10);
  *p++ = static_cast<uint8_t>('0' + failure.error % 10);
  p = PutText(" at ", p);
  p = PutHex(failure.segment, p);
  *p++ = ':';
  p = PutHex(failure.offset, p);
  p = PutText(".\r\n", p);
  return static_cast<uint16_t>(p - out);
}

// Whether the command line is a single request for help or the version, in one of the
// spellings people try first. Any other arguments are ignored, as they always were.
static bool AsksForHelp() {
  static const char* const kRequests[] = {"/?", "-h", "--help", "--version"};
  constexpr uint16_t kArgumentBytes = 256;  // DosGetArg's counted string of up to 255
  if (DosArgCount() != 1) return false;
  uint8_t arg[kArgumentBytes];
  DosGetArg(1, arg);
  for (const char* request : kRequests) {
    size_t length = std::strlen(request);
    if (arg[0] == length && std::memcmp(arg + 1, request, length) == 0) return true;
  }
  return false;
}

uint8_t CharloadMain() {
  if (AsksForHelp()) {
    static const char kHelp[] =
        "charload: loads the Polish letters into the printer on LPT1; see " CHARLOAD_MANUAL
        "\r\n";
    uint16_t written = 0;
    (void)DosWrite(kDosStdOut, kHelp, sizeof kHelp - 1, &written);
    return 0;
  }
  CharloadFailure failure;
  uint16_t rc = RunCharload(&failure);
  if (rc == kDosOk) return 0;

  uint8_t line[kRuntimeErrorLineMax];
  uint16_t length = FormatRuntimeError(failure, line);
  uint16_t written = 0;
  // The exit code carries the failure even when standard output cannot take the line.
  (void)DosWrite(kDosStdOut, line, length, &written);
  // DOS error numbers fit in the exit code's byte; a larger one must still not read as 0.
  if (rc > 0xFF) return 0xFF;
  return static_cast<uint8_t>(rc);
}
