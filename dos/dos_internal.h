// Host-independent pieces of the platform layer that every host's implementation shares: the
// 8.3 wildcard rule, the naming rule that gives every host entry one DOS name, the store of
// kept directory listings with the directory search over it, the packing of times, the
// command tail, host paths and the resolution of DOS names into them, the table of handles,
// and the entry points that the test build replaces. Not for callers of the layer.
//
// A host implementation provides what is declared under "Provided by the host" at the end.
#pragma once

#include <cstdint>
#include <cstring>

#include "dos/code_page.h"
#include "dos/dos.h"
#include "dos/dos_test.h"

// --- Limits ---------------------------------------------------------------------------------

// Longest host path the layer builds (root included); a DOS name that translates to a longer
// one fails with kDosPathNotFound.
constexpr uint16_t kHostPathMax = 1024;

// Longest name of one directory entry on the host.
constexpr uint16_t kHostNameMax = 255;

// Longest DOS name: 8 name characters, a full stop and 3 extension characters.
constexpr uint8_t kDosNameMax = 12;

// Listings kept at a time. A walk keeps one search open per directory it is inside, which
// holds at most 200 characters and so lies at most 100 levels deep, plus the file pass; the
// lookups of a path reuse the listings of the directories on the way. When every slot belongs
// to a search under way, the oldest search ends early with kDosNoMoreFiles.
constexpr uint16_t kListSlots = 128;

// Most entries one listing holds. It is below the number of aliases that one name can take
// (~1 to ~9999999), so every entry of a listing always finds a free alias.
constexpr uint32_t kMaxListEntries = 9999999;

// --- The 8.3 mask ---------------------------------------------------------------------------

// Longest name part and extension part of a mask, as in a DOS 8.3 name.
constexpr uint16_t kDosMaskNameLength = 8;
constexpr uint16_t kDosMaskExtLength = 3;

// A file mask split into its two parts. Letters are upper case; a part shorter than its field
// ends with a 0 byte; nothing follows a '*', since the rest of the part is ignored.
struct DosMask {
  uint8_t name[kDosMaskNameLength];  // name part of the mask
  uint8_t ext[kDosMaskExtLength];    // extension part of the mask, without the full stop
};

// Folds one byte to upper case: only the letters a to z change.
inline uint8_t DosFoldByte(uint8_t c) { return (c >= 'a' && c <= 'z') ? uint8_t(c - 32) : c; }

// Splits the mask text `mask` (`length` bytes) at its first full stop into the name part
// (cut at 8) and the extension part (cut at 3), folds both to upper case and drops everything
// after a '*' in each part.
void DosParseMask(const char* mask, uint16_t length, DosMask* out);

// True when the name `name` (`length` bytes) matches the mask. The extension of the name is
// what follows its last full stop ("." and ".." have none); letters match regardless of case;
// '?' matches any one character and also the end of its part; '*' matches the rest of its part.
bool DosMatchMask(const DosMask* mask, const char* name, uint16_t length);

// Compares two names by their upper-cased bytes. Negative, 0 or positive like memcmp.
int DosCompareFolded(const char* a, uint16_t aLength, const char* b, uint16_t bLength);

// --- DOS names ------------------------------------------------------------------------------

// What a DOS name stands for when it is one of the DOS devices.
enum DeviceKind : uint8_t { kNoDevice, kDeviceNul, kDeviceCon, kDevicePrinter };

// The DOS device that a name names: NUL, CON, PRN or LPT1 as its name part (up to the first
// full stop), in any case, with or without an extension.
DeviceKind DosDeviceName(const char* name, uint16_t length);

// True when the host name is already a valid DOS name: 1 to 8 name characters, optionally a
// full stop and 1 to 3 extension characters, every one a byte from 21h to FFh other than
// " * + , . / : ; < = > ? [ \ ] | and 7Fh, and a name part that is no device name.
bool DosIsPlainName(const char* name, uint16_t length);

// The name in lower case, into `out` (`length` bytes), for a name in upper case: the
// spelling of a plain host name whose DOS name is that name. False when the name has a
// lower-case letter or no capital, so that there is no other spelling to try.
bool DosLowerSpelling(const char* name, uint16_t length, char* out);

// The DOS name a host name has when its directory cannot be listed: the name itself (seen in
// the code page, when one is set) when it is plain, else the first choice of its alias (which
// the names beside it might have changed).
// Writes at most 12 bytes; gives their number.
uint8_t DosNameAlone(const char* host, uint16_t length, char* out);

// --- The listing store ----------------------------------------------------------------------

// Bits of ListEntry::flags.
constexpr uint8_t kEntryDescribed = 1;  // attr, size, time and date are filled (else a search
                                        // skips the entry, unless it is kEntryDeferred)
constexpr uint8_t kEntryDeferred = 2;   // a regular file by the directory's records, that the
                                        // host describes when a search comes to it
constexpr uint8_t kEntryAlias = 4;      // the DOS name is an alias, not the host name
constexpr uint8_t kEntryIdentified = 16;  // hostDevice and hostInode hold what a stat of the
                                          // entry (not following a link) found
constexpr uint8_t kEntryHostFlags = 8 | 32 | 64 | 128;  // the bits left to the host's own use

// Type of a host entry as its directory's records tell it, before any stat.
enum HostType : uint8_t {
  kTypeUnknown,    // the records do not say
  kTypeDirectory,  // a directory
  kTypeRegular,    // a regular file
  kTypeLink,       // a symbolic link
  kTypeSpecial     // a FIFO, socket or device
};

// One entry of a listing. The host name lives in the slot's name pool; the DOS name is kept
// with the entry, already upper-cased, so that searches and lookups never fold.
struct ListEntry {
  uint32_t nameOffset;     // offset of the host name in the slot's pool
  uint32_t size;           // DOS size (0 for directories)
  uint16_t time;           // DOS packed time
  uint16_t date;           // DOS packed date
  uint8_t nameLength;      // bytes of the host name
  uint8_t dosLength;       // bytes of the DOS name
  uint8_t attr;            // DOS attribute bits
  uint8_t flags;           // kEntry* bits
  uint8_t hostType;        // HostType from the directory's records, made exact when the
                           // entry is described
  char dos[kDosNameMax];   // the DOS name, upper case, unique in the listing
  uint8_t seenLength;      // bytes of the name as DOS sees it (ListSeenName)
  uint16_t hostMark;       // left to the host's own use, in what would be padding
  uint32_t hostDevice;     // with kEntryIdentified: the entry's device and inode, each folded
  uint32_t hostInode;      // to 32 bits, to tell it from an entry put in its place since
};

// One kept listing of a host directory: "." and ".." first (in a search listing, except at the
// drive root), then the other entries sorted by DOS name. A listing costs 40 bytes per entry
// plus its host names (with a code page, twice over), so a directory of n entries with names
// of 20 bytes takes about 61·n bytes; each slot keeps the room of the largest directory it has
// held.
struct ListSlot {
  char dir[kHostPathMax];  // host path of the directory
  uint16_t dirLength;      // bytes of dir
  uint32_t dirHash;        // hash of dir, to find a slot quickly
  uint32_t generation;     // raised at every new listing, so that old search states fail
  uint64_t listedAt;       // clock value of the listing: the newest one answers lookups
  uint64_t lastUse;        // clock value of the latest use, for reuse of the oldest
  bool valid;              // holds a complete listing
  bool hasStats;           // a search listing: the entries it can deliver are described
  bool searching;          // a find-first search may still be reading it
  uint16_t endCode;        // what a search gives after the last entry: kDosNoMoreFiles, or
                           // the fault that left an entry of a search listing undescribed
  uint32_t count;          // entries
  uint32_t firstSorted;    // index of the first sorted entry (after "." and "..")
  ListEntry* entries;      // `count` entries, room for `entryRoom`
  uint32_t entryRoom;      // entries the array can hold
  char* names;             // host name pool
  uint32_t namesUsed;      // bytes used in the pool
  uint32_t nameRoom;       // bytes the pool can hold
};

extern ListSlot g_slots[kListSlots];
extern uint64_t g_clock;      // counts slot uses
extern uint64_t g_listEpoch;  // raised whenever a listing is made or dropped

// Hash of a host path, as slots keep it.
uint32_t ListHash(const char* bytes, uint16_t length);

// Empties a slot for a new listing; old search states of it then fail.
void ListBegin(ListSlot* s);

// Adds one host entry (or "." / "..", which keep their names); false when memory runs out.
bool ListAdd(ListSlot* s, const char* hostName, uint16_t length, HostType type);

// Gives every entry after "." and ".." its DOS name by the naming rule and sorts those
// entries by it. False when memory runs out.
bool ListName(ListSlot* s);

// Marks the slot as the complete listing of `dir`.
void ListPublish(ListSlot* s, const char* dir, uint16_t dirLength, bool hasStats);

// The host name of an entry, zero-terminated.
inline const char* ListHostName(const ListSlot* s, const ListEntry* e) {
  return s->names + e->nameOffset;
}

// The name of an entry as DOS sees it, `seenLength` bytes: the host name, or with a code page
// its form in the code page, which the pool keeps behind the host name (kUnmappedByte for a
// character the code page lacks). The naming rule and the lookups of DOS names work on it.
inline const char* ListSeenName(const ListSlot* s, const ListEntry* e) {
  return s->names + e->nameOffset + (g_codePage == 0 ? 0 : e->nameLength + 1u);
}

// The entry that a path component names in a listing: the one whose DOS name it equals without
// regard to case, else the first in byte order whose host name it equals without regard to
// case. -1 when there is none.
int64_t ListFind(const ListSlot* s, const char* name, uint16_t length);

// The entry whose host name is exactly `name`, or -1 when there is none.
int64_t ListFindHostName(const ListSlot* s, const char* name, uint16_t length);

// The newest complete listing of a host directory, or null.
ListSlot* ListNewest(const char* dir, uint16_t dirLength);

// The next slot from `*at` on that holds a complete listing of `dir`, whose ListHash is
// `hash`, with `*at` moved past it; null when there is none.
ListSlot* ListNextHolding(const char* dir, uint16_t dirLength, uint32_t hash, uint16_t* at);

// The slot whose entries hold the entry, or null.
ListSlot* ListSlotOf(const ListEntry* e);

// A slot for a new listing of `dir`: an idle slot that already holds it, else an empty one,
// else the idle slot used longest ago, else (every slot belongs to a search under way) the
// slot used longest ago, whose search then ends with kDosNoMoreFiles.
ListSlot* ListChoose(const char* dir, uint16_t dirLength);

// Forgets every kept listing (the room of the arrays stays).
void ListDropAll();

// Starts a search over a listing just made with stats: fills the record's state and delivers
// the first entry that matches, as DosFindFirst does.
uint16_t ListStartSearch(ListSlot* s, const DosMask* mask, uint8_t selection, DosSearchRec* rec);

// --- Times ----------------------------------------------------------------------------------

// The DOS packed date and time of a local time, clamped to what DOS can hold: before 1980
// gives 1980-01-01 00:00:00, after 2107 gives 2107-12-31 23:59:58. `month` is 1 to 12.
void DosPackTime(int year, int month, int day, int hour, int minute, int second,
                 uint16_t* date, uint16_t* time);

// --- The command tail -----------------------------------------------------------------------

// Splits the host's arguments once into the table that DosArgCount and DosGetArg read, and
// keeps the program's name.
void TailSetUp(int argc, char** argv);

// The program's name, for its error lines: the last component of the name it was started by,
// without an ".exe".
const char* ProgramName();

// --- Host paths and the resolution of DOS names ---------------------------------------------

// A host path being built: the root of its drive and the components below it, separated by
// kHostSeparator, in the host's byte form of names.
struct HostPath {
  char text[kHostPathMax];  // zero-terminated path
  uint16_t length;          // bytes before the terminator
  uint16_t rootLength;      // bytes of the drive's root, which ".." never goes above
};

// How the last component of a path is used.
enum PathUse : uint8_t {
  kUseExisting,   // an existing entry (open)
  kUseNew,        // an existing entry, or else the upper-cased name as given (create)
  kUseDirectory   // the whole path is a directory (the directory of a search)
};

// Sets a path to `length` bytes of `text`, whose drive's root is its first `rootLength` bytes.
inline void SetPath(HostPath* p, const char* text, uint16_t length, uint16_t rootLength) {
  std::memcpy(p->text, text, length);
  p->text[length] = 0;
  p->length = length;
  p->rootLength = rootLength;
}

// Copies a path (its bytes, not the whole record).
inline void CopyPath(HostPath* to, const HostPath* from) {
  SetPath(to, from->text, from->length, from->rootLength);
}

// True when the path is the root of its drive (or above it).
inline bool AtRoot(const HostPath* p) { return p->length <= p->rootLength; }

// Appends one component, with a separator unless the path ends in one; false when the path
// would get too long.
bool AppendComponent(HostPath* p, const char* name, uint16_t length);

// Turns a DOS name into a host path, component by component, through the kept listings. For
// kUseExisting and kUseNew the last component may name a DOS device, reported in `device`
// instead of a path. `*listed` receives the listing's entry of the last component, or null when
// no kept listing holds it (it may be null, and is good only until the next listing is made).
uint16_t ResolvePath(const char* name, PathUse use, HostPath* out, DeviceKind* device,
                     const ListEntry** listed);

// The host's working directory as the layer last read it.
struct WorkingDirectory {
  HostPath path;     // the working directory
  uint32_t version;  // raised whenever a read finds it changed
  bool known;        // path holds a value read from the host
};

extern WorkingDirectory g_cwd;

// Reads the host's working directory into g_cwd and raises its version when it differs from
// the one kept. False when the host cannot tell it.
bool ReadWorkingDirectory();

// True when g_cwd holds the working directory: it is read from the host once, since no service
// of the layer changes it (the test build reads it at every use).
bool WorkingDirectoryKnown();

// Notes that drive C's root has moved (a test root): names resolved before no longer hold.
void NoteDriveRootMoved();

// Forgets what the resolution keeps from earlier calls: the memo of the last directory, the
// working directory as last read, and the current directory in DOS names.
void ForgetResolution();

// --- Handles --------------------------------------------------------------------------------

// Handles the layer keeps a record of; an open that would need one beyond them fails with
// kDosTooManyOpenFiles.
constexpr uint16_t kMaxHandles = 1024;

// Flags of an open handle; the bits from kHandleHostFlag up are the host's own.
constexpr uint8_t kHandleRegular = 1;  // a regular file: reads are repeated until complete
constexpr uint8_t kHandleDevice = 2;   // a character device opened by name (NUL, CON, PRN, LPT1)
constexpr uint8_t kHandleTracked = 4;  // a file of DosOpen/DosCreate: g_handlePos is its pointer
constexpr uint8_t kHandleSized = 8;    // a regular file opened for reading only whose size was
                                       // above 0: it is read to g_handleSize, that size
constexpr uint8_t kHandleHostFlag = 16;  // the first flag a host may give a meaning of its own

extern uint8_t g_handleFlags[kMaxHandles];  // kHandle* bits per handle
extern int64_t g_handlePos[kMaxHandles];    // file pointer of a kHandleTracked handle
extern int64_t g_handleSize[kMaxHandles];   // size at the open of a kHandleSized handle

// Creates the report's file or device as DosCreate would, as a handle whose pointer the layer
// does not follow (the stream writes past DosWrite); -1 when that fails, with the DOS code in
// `*code` and the host's error behind it in `*error` (0 when the host gave none).
int HostCreateReport(const char* name, uint16_t* code, int* error);

// --- Entry points that the test build replaces ------------------------------------------------

// Every service starts here: counts the call, raises a planned Ctrl-Break, checks the flag and
// delivers a planned fault. True when `*fault` is the service's result.
bool EnterService(DosCall call, uint16_t* fault);

// Counts one host call of a kind.
void CountHost(DosHostCall call);

// The bytes that DosWrite number `n` may write of `count` (a planned short write).
uint16_t WriteAllowance(uint16_t count);

// True when the working directory must be read from the host at every use, since tests change
// it behind the layer's back; the product build reads it once.
bool RereadWorkingDirectory();

// --- Provided by the host -------------------------------------------------------------------

// True when the user has pressed the interrupt key.
bool HostBreakPending();

// Sets the interrupt flag as the interrupt key does (for the test build's planned Ctrl-Break).
void HostRaiseBreak();

// What a host handle of the report stream is, for how the stream writes to it.
enum ReportTarget : uint8_t {
  kTargetFile,    // a regular file or a device that takes everything at once (/dev/null)
  kTargetPipe,    // a pipe: a write of up to a page waits only while the pipe is full
  kTargetDevice,  // a terminal or printer: it gets each line as it ends
  kTargetOther    // a socket or anything else: any write may wait
};

// The kind of a host handle of the report stream.
ReportTarget HostReportTarget(int target);

// Writes bytes to a host handle of that kind with one call; a pipe takes at most a page at
// once. Gives the bytes written (more than 0), or 0 when the write failed for good, with the
// host's error in `*error`; `*interrupted` tells a write that the interrupt key broke off, or
// that it came before.
uint32_t HostWriteOnce(int target, ReportTarget kind, const uint8_t* bytes, uint32_t count,
                       bool* interrupted, int* error);

// Forgets the host's error of earlier calls, so that HostLastError tells that of the calls
// after it (0 when none failed).
void HostClearError();
int HostLastError();

// True when the host error is that of a pipe whose reader has gone.
bool HostErrorIsClosedPipe(int error);

// The host's text of the error `error`, or, for 0, of the host error that stands closest to
// the DOS code `code`; ASCIIZ, cut to `size` - 1 characters.
void HostErrorText(int error, uint16_t code, char* out, uint16_t size);

// Closes a host handle of the report stream.
void HostCloseReport(int target);

// Forgets what the layer keeps from earlier calls besides the listings: what the resolution
// keeps (ForgetResolution) and what the host keeps of its own.
void HostDropKept();

// Gives the program what the host layer holds of memory for itself (its threads and their
// records), when an allocation of the program's failed; true when there was any, so that the
// allocation is worth trying once more.
bool HostGiveBackMemory();

// The byte that separates the components of a host path.
extern const char kHostSeparator;

// True when the host finds names without regard to case, so that it may spell the components
// of its working directory in another case than the directory's entries are.
extern const bool kHostIgnoresCase;

// Where resolving a DOS name starts. `letter` is the drive letter given (upper case), or 0
// when the name gives none; `relative` tells a name that does not start at the root. `out`
// receives the drive's current directory (relative) or its root; `*byCwd` (set even on
// failure) tells that the start depends on the working directory. kDosInvalidDrive for a
// drive that does not exist.
uint16_t HostStartPath(char letter, bool relative, bool* byCwd, HostPath* out);

// The current directory of a DOS drive (0 = the current drive, 1 = A:) as a host path, and the
// drive's letter. kDosInvalidDrive for a drive that does not exist.
uint16_t HostDriveDirectory(uint8_t drive, char* letter, HostPath* out);

// Reads the host's working directory into `out`, its root being its drive's. False when the
// host cannot tell it.
bool HostWorkingDirectory(HostPath* out);

// Asks the host for the one entry `name` (a plain DOS name in upper case) of the directory
// `path`, without reading the directory. kDosOk when an entry spelt exactly so is there (its
// DOS name is then that name): `path` then ends with it. kDosPathNotFound ends the lookup
// (`path` is no directory, or the host cannot take the name there); any other code has the
// directory read instead.
uint16_t HostExactEntry(HostPath* path, const char* name, uint16_t length);

// Reads a host directory into a slot and names its entries. With a `mask` (a search listing),
// "." and ".." come first except at the drive root, and every entry that a search with that
// mask and `selection` can deliver is described; the others may keep only their names, for
// lookups. A directory that cannot be read to its end fails with its code.
uint16_t HostFillSlot(ListSlot* s, const HostPath* dir, const DosMask* mask, uint8_t selection);

// Makes the slot a search listing of `dir` that holds its one entry whose host name is
// exactly `name` (`length` bytes), described, for a directory that cannot be read but can be
// entered. kDosFileNotFound when there is no such entry; the slot holds nothing then.
uint16_t HostFillOne(ListSlot* s, const HostPath* dir, const char* name, uint16_t length);

// A search has come to the entry at `index`, which is kEntryDeferred and matches its `mask`
// and `selection`: the host describes it (and may describe deferred entries after it), or
// leaves it undescribed, and the search passes it by, when it is gone. A fault that leaves it
// undescribed becomes the slot's endCode.
void HostDescribeOnDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection);

// A search of the slot with this mask and selection delivers the entry at `index`.
void HostNoteDelivery(ListSlot* s, uint32_t index, const DosMask* mask, uint8_t selection);

// A search of the slot with this mask and selection has delivered its last entry: what the
// host holds for its deliveries goes, so that later opens find what is on disk then.
void HostSearchOver(ListSlot* s, const DosMask* mask, uint8_t selection);

// Opens one of the DOS devices for writing, as DosCreate does for its name.
uint16_t HostOpenDevice(DeviceKind kind, uint16_t* handle);

// Opens the existing file `path` with the DOS access `access` (kDosOpenRead, kDosOpenWrite or
// kDosOpenReadWrite) as a handle of the layer; one opened for reading only is sized. `listed`
// is its entry in a kept listing, or null. What is no regular file is refused with
// kDosAccessDenied.
uint16_t HostOpenFile(const HostPath* path, uint8_t access, const ListEntry* listed,
                      uint16_t* handle);

// Creates the file `path`, or truncates it, as DosCreate does (read-only with kDosAttrReadOnly
// in `attr`); a device met there is opened as one.
uint16_t HostCreateFile(const HostPath* path, uint16_t attr, uint16_t* handle);

// Reads up to `count` bytes from a handle below kMaxHandles: from a regular file until `count`
// or its end, from anything else what one read gives. `*got` receives the bytes read, also
// when the read fails after some.
uint16_t HostRead(uint16_t handle, uint8_t* bytes, uint16_t count, uint16_t* got);

// Writes `count` bytes to a handle below kMaxHandles, all of them unless the disk fills (a
// short count, no error) or the write fails. `*written` receives the bytes written, also when
// the write fails after some.
uint16_t HostWrite(uint16_t handle, const uint8_t* bytes, uint16_t count, uint16_t* written);

// Closes a handle below kMaxHandles and clears its flags.
uint16_t HostClose(uint16_t handle);

// Moves the host's pointer of a handle below kMaxHandles by the DOS method (kDosSeekStart,
// kDosSeekCurrent with a signed offset, kDosSeekEnd likewise) and gives the new position; a
// device or pipe stays at 0. kDosInvalidAccessCode for another method.
uint16_t HostSeek(uint16_t handle, uint8_t method, uint32_t offset, int64_t* position);

// --- The report stream, for the host's exit ---------------------------------------------------

// Flushes the stream and closes its target unless it is standard output.
void TextFinish();

// The same at the exit after Ctrl-Break: the stream writes out its whole lines, carrying on
// after a write that the interrupt key broke off, and drops a partial last line.
void TextFinishAfterBreak();
