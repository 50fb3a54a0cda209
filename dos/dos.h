// The platform layer: the MS-DOS services that plseek and charload call, provided on the host.
//
// Every service is a plain function with DOS's own meaning. Results are DOS error codes
// (0 = success); host errno values never leave this layer, and no result is ever 0xFFFF (-1),
// 0xFFFE (-2) or 241, which the buffered file layer keeps for its own meanings.
// The programs call only these functions, never the host directly. One implementation per
// host is chosen by the build (the files under posix/ on Linux); callers never #ifdef.
//
// Names given to the system are ASCIIZ strings in DOS form: backslashes, an optional drive
// "C:", relative to the current directory of the drive when there is no leading backslash.
// A forward slash is no separator: it is an ordinary character that no name holds.
//
// Every entry of a host directory has one DOS name, unique in its directory: its host name,
// upper-cased, when that is a valid 8.3 name, else an alias made from it (NOTE~1.TXT for a
// case twin of NOTE.TXT, GTHR-POS.H for gthr-posix.h). The directory search delivers that name
// and opening it opens that entry. A path component may also give the host name of an entry,
// in any case, as long as it is no entry's DOS name.
//
// Every call first looks at the Ctrl-Break flag: when the user pressed the interrupt key, the
// call does not return; the report stream writes out its whole lines and is closed, and the
// program ends with exit code 255. A second press ends a program whose exit waits (on a full
// pipe, a terminal or a printer) at once; a report to a disk file, which never waits, is
// always written out first.
#pragma once

#include <cstdint>

// DOS error codes, with their DOS values.
constexpr uint16_t kDosOk = 0;
constexpr uint16_t kDosFileNotFound = 2;
constexpr uint16_t kDosPathNotFound = 3;
constexpr uint16_t kDosTooManyOpenFiles = 4;
constexpr uint16_t kDosAccessDenied = 5;
constexpr uint16_t kDosInvalidHandle = 6;
constexpr uint16_t kDosNotEnoughMemory = 8;
constexpr uint16_t kDosInvalidAccessCode = 12;
constexpr uint16_t kDosInvalidDrive = 15;
constexpr uint16_t kDosNoMoreFiles = 18;
constexpr uint16_t kDosWriteFault = 29;
constexpr uint16_t kDosReadFault = 30;
constexpr uint16_t kDosGeneralFailure = 31;

// Errors of a character device (the printer), as a program that takes over DOS's
// critical-error signal sees them: 150 plus the critical-error code.
constexpr uint16_t kDosCriticalBase = 150;
constexpr uint16_t kDosDeviceNotReady = 152;    // critical-error code 2
constexpr uint16_t kDosOutOfPaper = 159;        // critical-error code 9
constexpr uint16_t kDosDeviceWriteFault = 160;  // critical-error code 10
constexpr uint16_t kDosDeviceFailure = 162;     // critical-error code 12

// Standard handles, as DOS numbers them.
constexpr uint16_t kDosStdIn = 0;
constexpr uint16_t kDosStdOut = 1;
constexpr uint16_t kDosStdErr = 2;

// Access codes of DosOpen (the low two bits of the mode byte).
constexpr uint8_t kDosOpenRead = 0;
constexpr uint8_t kDosOpenWrite = 1;
constexpr uint8_t kDosOpenReadWrite = 2;

// Methods of DosSeek.
constexpr uint8_t kDosSeekStart = 0;
constexpr uint8_t kDosSeekCurrent = 1;
constexpr uint8_t kDosSeekEnd = 2;

// Attribute bits of a directory entry, and of the selection given to DosFindFirst.
constexpr uint8_t kDosAttrReadOnly = 1;
constexpr uint8_t kDosAttrHidden = 2;
constexpr uint8_t kDosAttrSystem = 4;
constexpr uint8_t kDosAttrVolume = 8;
constexpr uint8_t kDosAttrDirectory = 16;
constexpr uint8_t kDosAttrArchive = 32;
constexpr uint8_t kDosAttrAny = 63;

// Drives as DosGetCurrentDrive reports them (0 = A:) and as DosGetCurrentDirectory takes them
// (0 = the current drive, 1 = A:, 3 = C:).
constexpr uint8_t kDosDriveC = 2;

// Longest entry name DosFindFirst/DosFindNext deliver: a DOS name, 8 + 1 + 3 characters.
constexpr uint16_t kDosMaxEntryName = 12;

// The find-first data area: filled by DosFindFirst, advanced by DosFindNext.
struct DosSearchRec {
  uint8_t reserved[21];               // search state, owned by the layer
  uint8_t attr;                       // attribute bits of the entry
  uint16_t time;                      // modification time, DOS packed (hour:5 minute:6 sec/2:5)
  uint16_t date;                      // modification date, DOS packed (year-1980:7 month:4 day:5)
  uint32_t size;                      // size in bytes, capped at 4294967295
  uint8_t name[1 + kDosMaxEntryName]; // counted string: name[0] = length, upper case
};

// --- Start and end --------------------------------------------------------------------------

// Sets the layer up for a program: keeps the command line, installs the Ctrl-Break handler
// (SIGINT sets a flag) and makes SIGPIPE harmless. Called once, first thing in main.
void DosStart(int argc, char** argv);

// Ends the program with the exit code (function 4Ch): flushes and closes the report stream.
[[noreturn]] void DosExit(uint8_t code);

// Looks at the Ctrl-Break flag; when it is set, ends the program as DosExit(255) does.
// Every service below calls it first.
void DosCheckBreak();

// --- Command line ---------------------------------------------------------------------------

// Number of arguments: the command tail split at every run of characters 0 to 32. 0 when
// there was no memory for the table of the arguments (DosArgsLost tells).
uint32_t DosArgCount();

// True when the program was given arguments but there was no memory to keep them.
bool DosArgsLost();

// Argument `index` (1-based) as a counted string, cut at 255 characters; an index beyond the
// last argument gives the empty string. `out` holds 256 bytes.
void DosGetArg(uint32_t index, uint8_t* out);

// --- File handles ---------------------------------------------------------------------------

// Opens an existing regular file (function 3Dh). `mode`'s low two bits are the access code;
// the other bits are accepted and ignored. Directories, FIFOs, sockets and devices are refused
// with kDosAccessDenied, without blocking. A file that a directory search listed is opened in
// the directory that search read, and one listed as a regular file never through a link, nor
// as another file, put in its place since (kDosAccessDenied).
[[nodiscard]] uint16_t DosOpen(const char* name, uint8_t mode, uint16_t* handle);

// Creates a file, or truncates an existing one, and opens it for reading and writing
// (function 3Ch). The DOS device names NUL, CON, PRN and LPT1 (any directory, any extension)
// open their device for writing instead and create nothing; so does a host FIFO or device met
// at the name, without waiting: a FIFO without a reader fails with kDosAccessDenied.
[[nodiscard]] uint16_t DosCreate(const char* name, uint16_t attr, uint16_t* handle);

// Reads up to `count` bytes (function 3Fh). Fewer bytes, 0 at the end of the file, is no error.
// A regular file whose size was above 0 at its open ends at that size; one whose size was 0
// (procfs, sysfs, FUSE) is read until a read gives nothing.
[[nodiscard]] uint16_t DosRead(uint16_t handle, void* buffer, uint16_t count, uint16_t* got);

// Writes `count` bytes (function 40h). A full disk makes the write short, which is no error;
// a device fault gives 150 plus its critical-error code.
[[nodiscard]] uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t count,
                                uint16_t* written);

// Closes a handle (function 3Eh).
[[nodiscard]] uint16_t DosClose(uint16_t handle);

// Moves the file pointer (function 42h): `offset` is a position for method 0 and a signed
// distance (two's complement in 32 bits) for methods 1 and 2. `newPos` receives the new
// position on success; it may be null. A move to a position past 4 GiB - 1 fails with
// kDosGeneralFailure, but the query of a file's position (method 1, offset 0) tells the low
// 32 bits of its position, so that a file read forward can be read to its end.
[[nodiscard]] uint16_t DosSeek(uint16_t handle, uint8_t method, uint32_t offset,
                               uint32_t* newPos);

// --- Directory search -----------------------------------------------------------------------

// Find first (function 4Eh): `pattern` is a directory followed by an 8.3 mask with wildcards;
// `attrSelection` selects, besides the plain entries, those whose hidden, system and directory
// bits all lie within it. On success `rec` holds the first entry. Fails with kDosNoMoreFiles
// when nothing matches, kDosPathNotFound when the directory does not exist, kDosInvalidDrive
// for a drive other than C:.
// A directory that an earlier listing showed is entered only while it is still that directory:
// each component that a listing showed as a directory is opened without following a link,
// relative to the directory above it, and must have the device and inode the listing saw;
// otherwise the search fails with kDosAccessDenied. Links that a listing shows as links (as a
// user types them) are followed. In a directory that can be entered but not read (mode 711), a
// mask without wildcards finds the entry of that name (in upper case also its lower-case
// spelling), as if the listing held it, and a path component names such an entry too.
[[nodiscard]] uint16_t DosFindFirst(const char* pattern, uint8_t attrSelection,
                                    DosSearchRec* rec);

// Find next (function 4Fh): the next entry of the search that `rec` holds, or kDosNoMoreFiles
// after the last one. A search that had to leave an entry out (its stat failed) ends with that
// fault's code instead, as find first does when it delivers nothing.
[[nodiscard]] uint16_t DosFindNext(DosSearchRec* rec);

// --- Drives ---------------------------------------------------------------------------------

// The current drive, 0 = A: (function 19h). Always kDosDriveC on this host.
uint8_t DosGetCurrentDrive();

// The current directory of a drive (function 47h; `drive` 0 = current, 3 = C:), without drive
// and without leading backslash, as ASCIIZ, each component as its DOS name; the root gives the
// empty string. At most `outSize` - 1 characters are written. Fails with kDosInvalidDrive for
// any drive but C:.
[[nodiscard]] uint16_t DosGetCurrentDirectory(uint8_t drive, char* out, uint16_t outSize);

// Rewrites a DOS path (ASCIIZ) in DOS names, as function 60h canonicalises a name but keeping
// a relative path relative: each component that names an existing entry becomes that entry's
// DOS name; the drive, separators, "." and "..", and every component from the first that
// names nothing on, are kept as given, upper-cased. At most `outSize` - 1 characters are
// written. Always succeeds.
uint16_t DosCanonicalPath(const char* name, char* out, uint16_t outSize);

// The host path of the existing file or directory that a DOS name names, as ASCIIZ, absolute.
// Fails as DosOpen would find the name (kDosFileNotFound, kDosPathNotFound, kDosInvalidDrive;
// a device name gives kDosFileNotFound), and with kDosPathNotFound when the path does not fit
// in `outSize` - 1 characters.
[[nodiscard]] uint16_t DosHostPath(const char* name, char* out, uint16_t outSize);

// --- Heap -----------------------------------------------------------------------------------

// Size of the largest block the heap can still supply.
uint32_t DosMaxAvail();

// Allocates a block of `size` bytes for the rest of the run; null when there is no room.
void* DosAllocate(uint32_t size);

// --- The report stream ----------------------------------------------------------------------
// One buffered text stream for all report lines and messages: standard output until
// DosTextCreate switches it to a file. Flushed after every write when the target is a character
// device. A report that cannot be written ends the program at once: when the report's reader
// has gone (a closed pipe), quietly with exit code 0; for any other failure of the create or
// of a write (a full disk's short write included) with the one line
//   <program>: cannot write the report to <target>: <reason>
// on standard error and exit code kDosExitReportFailed, where <program> is the program's name
// (the last component of the name it was started by, without ".exe"), <target> the name given
// to DosTextCreate or "standard output", and <reason> the host's text of the error. What was
// written before stays; nothing more goes to the report.

// Exit codes that the layer itself gives.
constexpr uint8_t kDosExitDone = 0;          // the report's reader has gone
constexpr uint8_t kDosExitReportFailed = 2;  // the report could not be written

// Switches the stream to a created (or truncated) file or device, as DosCreate names it.
// The previous target is flushed and, unless it is standard output, closed. When the create
// fails, the program ends as above.
void DosTextCreate(const char* name);

// Appends bytes to the stream.
void DosTextWrite(const void* bytes, uint16_t count);

// Appends a counted string (str[0] = length).
void DosTextWriteStr(const uint8_t* str);

// Appends CR LF.
void DosTextWriteLn();

// Writes out what the stream holds.
void DosTextFlush();

// Flushes and closes the stream's target (standard output is flushed only).
void DosTextClose();

// --- General facilities ---------------------------------------------------------------------

// Writes `value` in decimal, right-aligned in a field of `width` characters (blank-padded on
// the left, never cut; width 0 gives the bare digits), as a counted string into `out`
// (at least 1 + 20 bytes, or 1 + width when that is more).
void DosNumberToText(int32_t value, uint8_t width, uint8_t* out);

// A DOS packed date and time, unpacked.
struct DosDateTime {
  uint16_t year;   // 1980 to 2107
  uint8_t month;   // 1 to 12
  uint8_t day;     // 1 to 31
  uint8_t hour;    // 0 to 23
  uint8_t minute;  // 0 to 59
  uint8_t second;  // 0 to 58, even
};
DosDateTime DosUnpackTime(uint16_t date, uint16_t time);

// Longest pieces that DosSplitPath delivers, as DOS paths have them.
constexpr uint8_t kDosSplitDirMax = 67;  // directory, up to its last backslash or colon
constexpr uint8_t kDosSplitNameMax = 8;  // name
constexpr uint8_t kDosSplitExtMax = 4;   // extension, full stop included

// Splits a counted path into directory (up to and including the last backslash or colon, cut
// at kDosSplitDirMax), name (up to the first full stop after it, cut at kDosSplitNameMax) and
// extension (from that full stop on, cut at kDosSplitExtMax). Each output is a counted string
// with room for its maximum.
void DosSplitPath(const uint8_t* path, uint8_t* dir, uint8_t* name, uint8_t* ext);

// --- The code page --------------------------------------------------------------------------
// The setting DOS_CODEPAGE (a number such as 852, 437 or 850), read once by DosStart, names the
// DOS code page the program works in; unset or empty, no byte is converted anywhere. With it
// the command line reaches the program in the code page (a character the code page lacks ends
// the program at the start with one line naming it and the code page, and exit code 1), a
// host name whose characters all lie in the code page is seen in it before the naming rule
// (one byte a character), other names get an alias, DOS names given to the layer name host
// entries through the same conversion, and what the program writes to standard output and
// standard error is converted into the host's character set, whatever they are connected to.
// A report created with DosTextCreate gets the code page's bytes as they are.

// The code page in force, 0 when there is none.
uint16_t DosCodePage();

// Tells the layer that the program writes host text on standard output and standard error
// from now on (host paths, and DOS text it has converted itself): nothing is converted there.
void DosConsoleHostText();

// Host text into the code page, one byte a character; a character the code page lacks becomes
// byte 1Ah, and `*exact` is false then. `out` holds at least `length` bytes. Without a code page
// the bytes are copied. Gives the bytes written.
uint16_t DosFromHostText(const char* host, uint16_t length, uint8_t* out, bool* exact);

// Code-page text into the host's character set ('?' for a byte the host cannot show), into
// `out` of `room` bytes (4 a byte of the text is always enough). Gives the bytes written.
uint32_t DosToHostText(const uint8_t* text, uint16_t count, char* out, uint32_t room);
