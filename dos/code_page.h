// The DOS code page of a run (the setting DOS_CODEPAGE) and the conversions between it and the
// host's character set. Not for callers of the layer, who use the services in dos.h.
//
// A DOS program sees one byte a character in its code page. With the setting, the layer
// converts at its edges, with the host's own converter: the command line into the code page,
// host names into the code page before the naming rule (where every character has a byte
// there), DOS names back into host names, and what goes to standard output and standard error
// back into the host's character set. Without it every byte passes as it is.
//
// The conversions write into buffers that their callers own and allocate nothing; they run on
// the program's thread only (never on an I/O worker), since the host's converter keeps state.
#pragma once

#include <cstdint>

// Stands in a host name's code-page form for a character that the code page lacks (or a byte
// that is no character of the host's set). It is no byte of a DOS name, so that such a name
// gets an alias, and no typed name holds it, since the command tail splits at it.
constexpr uint8_t kUnmappedByte = 0x1A;

// Most bytes the host's character set takes for one character of a code page.
constexpr uint16_t kHostBytesPerChar = 4;

// The code page in force: 0 when DOS_CODEPAGE is unset (or empty).
extern uint16_t g_codePage;

// True while what the program writes to standard output and standard error is converted: the
// code page is set and the program has not said that it writes host text (plhost).
extern bool g_convertConsole;

// Reads the setting (`setting` is DOS_CODEPAGE's value, or null) and opens the host's
// converters. A value that is no number, or names a code page the host cannot convert with one
// byte a character and ASCII in 20h to 7Eh, ends the program with one line on standard error
// and exit code 1.
void CodePageSetUp(const char* setting);

// Converts host text into the code page, one byte a character, each character the code page
// lacks as kUnmappedByte. `out` holds at least `length` bytes. Gives the bytes written; `*exact`
// tells that every character had its byte.
uint16_t CodePageFromHost(const char* host, uint16_t length, uint8_t* out, bool* exact);

// Converts code-page text into the host's character set; a byte the host cannot show becomes
// '?'. `out` holds `room` bytes (kHostBytesPerChar a byte is always enough). Gives the bytes
// written.
uint32_t CodePageToHost(const uint8_t* text, uint32_t count, char* out, uint32_t room);

// The host's spelling of a DOS name (or of a component of one): the name itself without a code
// page, else its conversion into `room` (kHostNameMax bytes). Null when the conversion does not
// fit there, so that no host entry can have that name.
const char* CodePageHostSpelling(const char* name, uint16_t length, char* room,
                                 uint16_t* hostLength);

// Converts the program's arguments into the code page, in place (a character never takes more
// bytes in the code page than in the host's set). A character the code page lacks ends the
// program with one line on standard error naming it and the code page, and exit code 1.
void CodePageConvertArguments(int argc, char** argv);

// Writes `count` bytes of code-page text to standard output or standard error (a host handle
// below kMaxHandles) in the host's character set, as DosWrite does; `*written` receives the
// bytes of the text whose conversion was written whole.
uint16_t CodePageWrite(uint16_t handle, const uint8_t* bytes, uint16_t count, uint16_t* written);

// --- Provided by the host -------------------------------------------------------------------

// The first character of a host text that a conversion into the code page could not take.
struct HostBadChar {
  uint32_t at;      // its first byte's offset
  uint8_t length;   // its bytes
  int32_t code;     // its Unicode code point, or -1 for a byte that is no character
};

// Opens the converters between the host's character set and code page `number`. False when the
// host has no such conversion. Called again, it closes the converters opened before.
bool HostCodePageOpen(uint16_t number);

// The name of the host's character set, for messages (such as "UTF-8").
const char* HostCharsetName();

// Converts `length` bytes of host text into the code page: each character into its one byte,
// or kUnmappedByte. `out` holds at least `length` bytes. Gives the bytes written; `bad` (may be
// null) receives the first character that had no byte, its `length` 0 when there was none.
uint32_t HostToCodePage(const char* in, uint32_t length, uint8_t* out, HostBadChar* bad);

// Converts `count` bytes of code-page text into the host's character set, '?' for a byte the
// host cannot take; stops before a character that would not fit in `room`. Gives the bytes
// written.
uint32_t HostFromCodePage(const uint8_t* in, uint32_t count, char* out, uint32_t room);
