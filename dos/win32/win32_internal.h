// What the Win32 files of the platform layer share among themselves: the handle table, host
// paths as the system takes them, the names of the host in bytes, reading directories into
// listings, and the mapping of Windows errors to DOS codes. Not for callers of the layer.
//
// The layer works in bytes; Windows names are UTF-16. A host name is held in the bytes of the
// ANSI code page where it fits. A character that does not fit, and the two bytes that the
// layer gives a meaning of their own ('\', which separates components, and '?', which no
// Windows name holds), are written as '?' followed by four hexadecimal digits of the UTF-16
// unit, so that every name keeps one byte form from which the host name comes back whole.
// Such a form is never a valid DOS name, so the naming rule gives its entry an alias.
#pragma once

#include <windows.h>

#include <cstdint>

#include "dos/dos_internal.h"

// --- Handles --------------------------------------------------------------------------------

// DOS handles index a table of Windows handles; 0 to 2 are the standard handles of the
// process. Beside the shared flags of a handle, this host has:
constexpr uint8_t kHandleOpen = kHandleHostFlag;       // the slot holds a handle
constexpr uint8_t kHandleNull = kHandleHostFlag << 1;  // the NUL device: it takes everything at
                                                       // once

extern HANDLE g_handles[kMaxHandles];  // Windows handle per DOS handle

// The Windows handle of a DOS handle, the standard ones taken from the process at first use;
// INVALID_HANDLE_VALUE for a handle that is not open.
HANDLE WindowsHandle(uint16_t handle);

// --- Errors ---------------------------------------------------------------------------------

// DOS code of a failed call on a file or directory. Windows error numbers up to 31 are DOS's
// own; `missing` is the code of a name that is not there, `ioFault` that of a failed
// transfer.
uint16_t ErrorFromWindows(DWORD e, uint16_t missing, uint16_t ioFault);

// DOS code of a failed open or write of the printer or another device: 150 plus the
// critical-error code that DOS would have signalled.
uint16_t DeviceErrorFromWindows(DWORD e);

// --- Ctrl-Break -----------------------------------------------------------------------------

// True when the interrupt key was pressed and the exit it causes has not begun.
bool BreakUnseen();

// Tells the interrupt handler whether the report goes to a disk file, whose whole lines the
// exit always writes out before a second press can end the program.
void NoteReportOnDisk(bool onDisk);

// --- Names of the host in bytes ---------------------------------------------------------------

// Longest Windows path the layer hands to the host, in UTF-16 units with its 0: the "\\?\"
// prefix and a host path, whose bytes never give more units than there are bytes.
constexpr uint16_t kWidePathMax = 4 + kHostPathMax;

// Writes a host name (`length` UTF-16 units) in its byte form (see the file head) into `out`,
// which holds `room` bytes. Gives the number of bytes, or 0 when they do not fit.
uint16_t NameToBytes(const wchar_t* name, uint16_t length, char* out, uint16_t room);

// Turns bytes of host names and separators back into UTF-16: `count` bytes into `out`, which
// holds `room` units. Gives the number of units (no 0 is written), or -1 when they do not fit.
int32_t BytesToWide(const char* bytes, uint16_t count, wchar_t* out, uint16_t room);

// --- Host paths -----------------------------------------------------------------------------

// Host paths here are a drive's root "X:\" (or a test's root) and the components below it,
// separated by backslashes, each in its byte form.
// The path as the host's calls take it: "\\?\" and the path in UTF-16, so that names are taken
// as they are and long paths work. False when it cannot be written (it cannot happen for a
// path of the layer).
bool WidePath(const HostPath* p, wchar_t* out);

// --- Listings -------------------------------------------------------------------------------

// The DOS packed date and time of a file time, in local time, clamped to what DOS can hold.
void PackFileTime(const FILETIME* t, uint16_t* date, uint16_t* time);
