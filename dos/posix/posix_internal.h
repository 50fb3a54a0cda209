// What the POSIX files of the platform layer share among themselves: the handle table, drive
// C's root and host paths relative to the working directory, reading directories into
// listings, and the mapping of host errors to DOS codes. Not for callers of the layer.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>

#include "dos/dos_internal.h"

// --- Handles --------------------------------------------------------------------------------

// DOS handles are the host's descriptors; one at kMaxHandles or beyond is closed again and its
// open fails with kDosTooManyOpenFiles. Beside the shared flags of a handle, this host has:
constexpr uint8_t kHandlePortFlags = kHandleHostFlag;  // a parallel port: g_handlePortFlags is
                                                       // what to restore

extern int g_handlePortFlags[kMaxHandles];  // a port's driver flags before the open changed them

// True when the file of that fstat has a handle open for writing (the report of /F, or any
// file the program writes): it is described and read only at the program's own calls, never
// ahead, so that what the program finds there is what it has written by then.
bool BeingWritten(const struct stat* st);

// True when the listed entry, as its description identified it, is a file with a handle open
// for writing.
bool ListedBeingWritten(const ListEntry* e);

// --- Errors ---------------------------------------------------------------------------------

// DOS code of a failed host call on a file or directory. `missing` is the code of ENOENT
// (file or path not found), `ioFault` that of EIO (read or write fault).
uint16_t ErrorFromErrno(int e, uint16_t missing, uint16_t ioFault);

// DOS code of a failed write to the printer or another device: 150 plus the critical-error
// code that DOS would have signalled.
uint16_t DeviceErrorFromErrno(int e);

// open() of a path (relative to the working directory) repeated while a signal interrupts it
// (EINTR); a pending Ctrl-Break ends the program there instead. When the process is short of
// descriptors or memory, or the descriptor is one the handles cannot take, what the layer
// borrowed is given back and the open is made once more (RetryAfterGivingBack). Gives the
// descriptor, or -1 with errno set.
int HostOpen(const char* path, int flags, mode_t mode);

// open() relative to the directory `dirFd` (AT_FDCWD: the working directory), repeated while
// a signal interrupts it; nothing is given back here, since `dirFd` may be a descriptor that
// the layer borrowed: the caller gives back and opens the directory again itself.
int HostOpenAt(int dirFd, const char* path, int flags, mode_t mode);

// --- What the layer borrows (borrow.cpp) -----------------------------------------------------

// What a borrowed descriptor is held for: the directory of a kept listing, or anything else
// (a file opened ahead, a job of the workers, a directory they listed, a close queued).
enum BorrowKind : uint8_t { kBorrowDirectory, kBorrowOther };

// Descriptors the layer may hold at once: what the soft RLIMIT_NOFILE leaves, never beyond the
// handle table, less the program's own; 0 below a small limit, and halved at every give-back.
uint32_t DescriptorBudget();

// True when the layer may borrow one more descriptor of the kind; Borrow counts it, GiveBack
// counts it returned (closed, or handed to the program).
bool MayBorrow(BorrowKind kind);
void Borrow(BorrowKind kind);
void GiveBack(BorrowKind kind);

// Reads the budget from the limits again at its next use (tests change the limits).
void ForgetBudget();

// Gives back everything the layer borrowed: files opened ahead closed, the workers' jobs done
// or dropped, every kept directory descriptor closed; with `memory`, also the workers stopped
// and their records unmapped, for the rest of the run. True when anything was given back.
bool GiveBackBorrowed(bool memory);

// True for an errno that tells of a shortage of descriptors or memory.
bool ShortOfRoom(int e);

// For an open of the program's that gave `*fd`: when it failed for a shortage, or gave a
// descriptor that the handles cannot take, gives back what the layer borrowed and closes what
// the open gave; true when the open is to be made once more. errno is kept otherwise.
bool RetryAfterGivingBack(int* fd);

// The CPUs that the process may run on (its affinity mask).
uint16_t UsableProcessors();

// How much of `wanted` bytes the layer may map for itself in the room that RLIMIT_AS leaves
// the process beyond what the program needs; 0 once memory ran short.
uint64_t MemoryToBorrow(uint64_t wanted);

// Maps `bytes` of zeroed memory for the layer's own records where MemoryToBorrow allows it;
// null otherwise. UnmapRecords gives them back (null does nothing).
void* MapRecords(uint64_t bytes);
void UnmapRecords(void* p, uint64_t bytes);

// Has the pages of `bytes` at `p` (and of the pages it touches) made writable now. A page that
// the main thread reads before it writes is mapped to the zero page, and the first write to it
// in a process of several threads has every processor that runs one of them flush its TLB, an
// interrupt for each; done before the threads start, it costs a fault and no more.
void FaultInForWriting(void* p, uint64_t bytes);

// --- Ctrl-Break ---------------------------------------------------------------------------

// True when the interrupt key was pressed and the exit it causes has not begun.
bool BreakUnseen();

// Tells the interrupt handler whether the report goes to a file that never waits (a disk
// file), whose whole lines the exit always writes out before a second press can end it.
void NoteReportOnDisk(bool onDisk);

// --- Host paths -----------------------------------------------------------------------------

// The host directory of the root of drive C, without a trailing slash unless it is "/".
extern char g_root[kHostPathMax];
extern uint16_t g_rootLength;

// The host path as the host's calls take it: relative to the working directory when it lies
// below it, so that the kernel walks only the components past it, else the path itself.
const char* HostRelative(const HostPath* p);

// --- Listings -------------------------------------------------------------------------------

// The host's own bits of ListEntry::flags.
constexpr uint8_t kEntryOpenedAhead = 8;     // a descriptor was opened ahead for the entry
constexpr uint8_t kEntryDelivered = 32;      // a search delivered the entry to the program
constexpr uint8_t kEntryLinkUntrusted = 64;  // a symbolic link whose owner is neither the user
                                             // running the program nor root
constexpr uint8_t kEntryLinkRefused = 128;   // such a link described by itself, not followed:
                                             // it cannot be opened
static_assert(((kEntryOpenedAhead | kEntryDelivered | kEntryLinkUntrusted | kEntryLinkRefused) &
               ~kEntryHostFlags) == 0,
              "the host's flags of an entry are the bits the shared listing leaves to it");

// A directory's entries changed only if its modification time did. File systems stamp times
// coarsely (FAT to 2 seconds), so a change made just after a reading may carry the time of the
// change before it: records read from a directory are used again (by a later search, or by the
// program's listing of a directory the workers read ahead) only when the directory had been
// left unchanged for at least this long when the reading began.
constexpr time_t kSettledSeconds = 2;

// The descriptor of the slot's directory for a call of the program: the one kept with the
// listing, or, with none kept, the directory entered afresh (EnterDirectory) and checked to be
// the one listed, which the caller closes (`*entered`). -1 with the DOS code in `*code`
// (kDosAccessDenied for a directory that is no longer the one listed), or with kDosOk for the
// listing of a directory that could not be read (HostFillOne), whose entries go by their paths.
int SlotDirectoryFor(const ListSlot* s, bool* entered, uint16_t* code);

// Reads the mount table, once; later calls do nothing. The listings read it before they hold
// a descriptor, since its open may have the layer give back what it borrowed.
void ReadMountTable();

// True when the host path is the mount point of one of the kernel's pseudo file systems.
bool IsPseudoMount(const char* path);

// The DOS packed date and time of a host time, in local time, clamped to what DOS can hold.
void PackHostTime(time_t t, uint16_t* date, uint16_t* time);

// The host path of the slot's directory.
void SlotDirectory(const ListSlot* s, HostPath* dir);

// Describes a listed entry from the fstat of a descriptor opened on it without following a
// link.
void DescribeFromStat(ListSlot* s, ListEntry* e, const struct stat* st);

// Describes the deferred entry at `index` with a stat of its path. One gone since stays
// undescribed; another fault becomes the slot's endCode.
void DescribeByStat(ListSlot* s, uint32_t index);


// The descriptor of the slot's directory, opened when it was listed and kept with the listing,
// or -1 when there is none. The slot's files are opened relative to it, so that a directory
// put in place of one on the way since the listing is never read from.
int SlotDescriptor(const ListSlot* s);

// Closes the directory descriptors that the listings keep (they are dropped); one that an I/O
// worker still opens a file relative to is closed once it is done.
void CloseSlotDescriptors();

// Opens the directory `dir` for its listing and fstat's it into `st`. Below the deepest
// directory above it whose listing keeps its descriptor, each component is opened relative to
// the one above it; one that a listing shows as a directory is opened without following a link
// and must be the entry the listing saw (its device and inode, where the listing has them), so
// that a link or another directory put in its place since is never entered. A component that a
// listing shows as a link, or that no listing holds, is opened as the host finds it; with no
// such listing above, the path is opened as it stands. Gives the descriptor, or -1 with the
// DOS code in `*code`: kDosAccessDenied for a component that is no longer what was listed.
int EnterDirectory(const HostPath* dir, struct stat* st, uint16_t* code);

// True when a search of the listing of the directory above `dir` delivered `dir` to the program,
// as a walk's search for subdirectories does before the walk enters it.
bool WalkedInto(const HostPath* dir);

// True when the host entry that a descriptor was opened on is the one the listing saw: always,
// when the listing has no identity of the entry.
bool SameIdentity(const ListEntry* e, const struct stat* st);

// Makes every kept listing one that a new search reads afresh; called after a service of the
// layer has made a file, since a directory's time may not show a change made so soon.
void ForgetListingStamps();

// --- The window (window.cpp) ----------------------------------------------------------------

// The files prepared ahead of the program, all listings together, at most: window.cpp describes
// how it follows the walk's future.
constexpr uint16_t kWindowFiles = 384;

// Bytes of a directory's records that one read takes, by the program's listing and ahead.
constexpr uint32_t kDirRecordsRoom = 32768;

// After the program's listing of the slot's directory (of that device and inode) is made: the
// files prepared in a listing of the same directory read ahead now name its entries.
void WindowListed(ListSlot* s, dev_t device, ino_t inode);

// Copies into `records` (room for kDirRecordsRoom bytes) the records of the directory `dir` as
// the workers read them ahead, when they are all there and the directory (of the device, inode
// and modification time in `dirStat`) has not changed since and was settled then (see
// kSettledSeconds); `*began` is the clock before they were read.
bool TakeListedAhead(const HostPath* dir, const struct stat* dirStat, uint8_t* records,
                     uint32_t* bytes, struct timespec* began);

// Closes every file prepared ahead and gives up the directories listed ahead.
void DropReadAhead();

// Also unmaps the records of the directories listed ahead.
void WindowRelease();

// Closes every file prepared ahead and forgets what the program was seen doing with the files
// that its searches delivered.
void ForgetLearnedOpens();

// For the open of a listed entry for reading: the descriptor prepared for it and its size at
// that open, or -1 when there is none. `*job` receives the workers' job that prepared it (-1
// for none), for PoolAttach.
int TakeReadAhead(const ListEntry* listed, off_t* size, int* job);

// Notes that a read ahead had to wait for the disk: the tree is not in memory.
void NoteTreeOnDisk();

// True while the tree shows that it has to come from the disk.
bool TreeOnDisk();

// Asks the kernel to read in the file, or its first 16 MiB, before the program comes to it.
void AdviseReading(int fd);

// A read that asks not to wait for the disk (RWF_NOWAIT), asked once more when refused, since a
// page that the kernel marked for reading ahead makes such a read give up once even when the
// data is there.
ssize_t ReadNoWait(int fd, void* buffer, size_t count);

// The first read of a file: asks not to wait for the disk, and when the data is not in memory,
// has the window's files read in before it reads as read() does.
ssize_t ReadProbingCache(int fd, void* buffer, size_t count);

// --- The I/O workers (pool.cpp) -------------------------------------------------------------

// Sets the number of workers from the setting DOS_IO_THREADS (null when unset); readies the
// pool's records. No thread starts here.
void PoolConfigure(const char* setting);

// True when the worker threads have started.
bool PoolStarted();

// True when the workers run; the main thread calls it for every file it would open ahead,
// and the threads start once 100 files were.
bool PoolRunning();

// Queues the preparation of the listed file `name` (`length` bytes) relative to `dirFd`
// (AT_FDCWD: the working directory): its open without following a link, its fstat and the
// read of its data into the ring, once PoolFeed has given it room there. Gives the job, or -1
// when the pool has no room (the caller opens it itself).
int PoolPrepare(int dirFd, const char* name, uint16_t length);

// Gives the preparations whose opens are done their extents of the ring, in the order they were
// queued, and queues their reads, as far as the ring has room.
void PoolFeed();

// Queues the listing of the directory `name` relative to `dirFd`: its open without following
// a link, its fstat, and a read of its records into `records` (`room` bytes, which stay the
// caller's to keep until the job is done). Gives the job, or -1.
int PoolList(int dirFd, const char* name, uint16_t length, uint8_t* records, uint32_t room);

// Waits for a listing job: the directory's descriptor (now the caller's; -1 when the open
// failed or found no directory), its fstat (null for none), the bytes of records read and the
// clock before the directory was opened. True when the directory was read to its end. The
// caller frees the job with PoolFree.
bool PoolListing(int job, int* fd, const struct stat** st, uint32_t* bytes,
                 struct timespec* began);

// Frees a job whose results the main thread has taken.
void PoolFree(int job);

// Waits for a job (does it, when no worker has taken it yet): its descriptor, or -1 when the
// open failed or found no regular file, and the fstat of what it opened (null for none).
bool PoolResult(int job, int* fd, const struct stat** st);

// True when the job is done (its results wait for PoolResult).
bool PoolDone(int job);

// Takes back a job that no worker has begun, which is freed undone; false when one has.
bool PoolWithdraw(int job);

// Gives up a job: what it opened is closed, now or once it is done.
void PoolCancel(int job);

// Hands the job's descriptor to the handle; the data the job read into the ring is what the
// handle's first reads give. A read of it that no worker has begun is not made.
void PoolAttach(uint16_t handle, int job);

// What PoolRead did.
enum PoolReadResult : uint8_t {
  kPoolNothing,  // the handle has no first read of the pool: nothing was read
  kPoolServed,   // the read is complete: `*got` bytes, `*code` its result
  kPoolPartly,   // `*got` bytes came from the pool; the rest is to be read from the file
};

// Reads what the ring holds of the handle's file.
PoolReadResult PoolRead(uint16_t handle, uint8_t* bytes, uint16_t count, uint16_t* got,
                        uint16_t* code);

// Lets go of what the pool holds for the handle; true when it held something (the file's
// position is then past what the program has read).
bool PoolDetach(uint16_t handle);

// Hands a descriptor to the workers to be closed; false when the caller must close it.
bool PoolClose(int fd);

// The caller is done with a directory descriptor that jobs may still open files relative to:
// it is closed once none does.
void PoolRetireDirectory(int dirFd);

// Waits for every job that nobody takes and closes what they opened; true when there was one.
bool PoolQuiesce();

// Stops the workers, joins them and closes every descriptor the pool holds.
void PoolStop();

// Stops the pool for good and unmaps its records, to give their memory to the program; true
// when there was a pool.
bool PoolRelease();
