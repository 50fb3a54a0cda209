// File handles on Windows: DOS handles index a table of Windows handles, 0 to 2 being the
// process's standard handles. Opening reads disk files only; the DOS device names open their
// devices; reads and writes are repeated on short transfers, and a full disk makes a write
// short instead of failing. Every transfer is binary: CR LF is written as CR LF.
#include <cstring>

#include "dos/dos_lpt1.h"
#include "dos/win32/win32_internal.h"

HANDLE g_handles[kMaxHandles];

namespace {

// The first handle that an open may take: 0 to 2 stay the standard handles even when the
// process has none, so that no file the program opens takes their place (a report file would
// otherwise receive the progress line, a printer the error line).
constexpr uint16_t kFirstFreeHandle = 3;

// Most bytes that one write of the report stream hands to a pipe.
constexpr uint32_t kPipeWriteMax = 4096;

// Sharing that every open grants, so that the layer never locks another program out.
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

bool gStandardTaken = false;  // the standard handles are in the table

void TakeStandardHandles() {
  if (gStandardTaken) return;
  gStandardTaken = true;
  const DWORD kinds[kFirstFreeHandle] = {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE};
  for (uint16_t i = 0; i < kFirstFreeHandle; ++i) {
    HANDLE h = GetStdHandle(kinds[i]);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) continue;
    g_handles[i] = h;
    g_handleFlags[i] = kHandleOpen;
  }
}

// Takes a new Windows handle into the table.
uint16_t RegisterHandle(HANDLE h, uint8_t flags, uint16_t* handle) {
  TakeStandardHandles();
  for (uint16_t i = kFirstFreeHandle; i < kMaxHandles; ++i) {
    if (g_handleFlags[i] != 0) continue;
    g_handles[i] = h;
    g_handleFlags[i] = uint8_t(flags | kHandleOpen);
    g_handlePos[i] = 0;
    g_handleSize[i] = 0;
    *handle = i;
    return kDosOk;
  }
  CloseHandle(h);
  return kDosTooManyOpenFiles;
}

// The printer's host path as Windows takes it: forward slashes become backslashes, so that
// the build can name "//./LPT1".
bool PrinterPath(wchar_t* out) {
  const char* path = Lpt1HostPath();
  int n = MultiByteToWideChar(CP_ACP, 0, path, -1, out, kWidePathMax);
  if (n <= 0) return false;
  for (int i = 0; i < n; ++i) {
    if (out[i] == L'/') out[i] = L'\\';
  }
  return true;
}

// DOS code of a device that does not open.
uint16_t DeviceOpenError(DWORD e) {
  switch (e) {
    case ERROR_ACCESS_DENIED: return kDosAccessDenied;
    case ERROR_TOO_MANY_OPEN_FILES: return kDosTooManyOpenFiles;
    case ERROR_PIPE_BUSY: return kDosDeviceNotReady;
    default: return DeviceErrorFromWindows(e);
  }
}

}  // namespace

uint16_t HostOpenDevice(DeviceKind kind, uint16_t* handle) {
  CountHost(kHostOpenFile);
  if (kind == kDeviceNul) {
    HANDLE h = CreateFileW(L"NUL", GENERIC_WRITE, kShareAll, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE) return DeviceOpenError(GetLastError());
    return RegisterHandle(h, kHandleDevice | kHandleNull, handle);
  }
  if (kind == kDeviceCon) {
    HANDLE h = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    // No console (a service, a program started without one): CON is standard output then.
    if (h == INVALID_HANDLE_VALUE &&
        !DuplicateHandle(GetCurrentProcess(), GetStdHandle(STD_OUTPUT_HANDLE),
                         GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return DeviceOpenError(GetLastError());
    }
    return RegisterHandle(h, kHandleDevice, handle);
  }
  wchar_t path[kWidePathMax];
  if (!PrinterPath(path)) return kDosDeviceNotReady;
  // Never created: a printer path that does not exist is a printer that is not ready.
  HANDLE h = CreateFileW(path, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return DeviceOpenError(GetLastError());
  // A file standing in for the printer starts empty, as a device would.
  if (GetFileType(h) == FILE_TYPE_DISK) SetEndOfFile(h);
  return RegisterHandle(h, kHandleDevice, handle);
}

uint16_t HostOpenFile(const HostPath* path, uint8_t access, const ListEntry*, uint16_t* handle) {
  wchar_t wide[kWidePathMax];
  if (!WidePath(path, wide)) return kDosPathNotFound;
  DWORD desired = access == kDosOpenRead    ? GENERIC_READ
                  : access == kDosOpenWrite ? GENERIC_WRITE
                                            : GENERIC_READ | GENERIC_WRITE;
  // Always checked after the open: the entry may have been replaced since it was listed.
  CountHost(kHostOpenFile);
  HANDLE h = CreateFileW(wide, desired, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                         nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return ErrorFromWindows(GetLastError(), kDosFileNotFound, kDosReadFault);
  }
  CountHost(kHostFileCheck);
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)) {
    CloseHandle(h);
    return kDosAccessDenied;
  }
  // As DOS's file table does, a file opened for reading knows its size from the open: it is
  // read to that size, which spares the read that would only report the end.
  bool sized = access == kDosOpenRead;
  uint16_t code = RegisterHandle(h, sized ? kHandleRegular | kHandleTracked | kHandleSized
                                          : kHandleRegular | kHandleTracked, handle);
  if (code == kDosOk) {
    g_handleSize[*handle] = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  }
  return code;
}

// Ctrl-Break cancels a write that waits, and a pending one ends the program there.
uint16_t HostWrite(uint16_t handle, const uint8_t* bytes, uint16_t count, uint16_t* written) {
  HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return kDosInvalidHandle;
  bool device = (g_handleFlags[handle] & kHandleDevice) != 0;
  uint16_t done = 0;
  uint16_t code = kDosOk;
  while (done < count) {
    DWORD n = 0;
    if (WriteFile(h, bytes + done, DWORD(count - done), &n, nullptr)) {
      if (n == 0) break;
      done = uint16_t(done + n);
      DosCheckBreak();
      continue;
    }
    DWORD e = GetLastError();
    if (e == ERROR_OPERATION_ABORTED) {
      DosCheckBreak();  // Ctrl-Break cancelled a write that waited: a stalled printer lets go
      continue;
    }
    if (!device && (e == ERROR_DISK_FULL || e == ERROR_HANDLE_DISK_FULL)) break;  // short
    code = device ? DeviceErrorFromWindows(e) : ErrorFromWindows(e, kDosWriteFault, kDosWriteFault);
    break;
  }
  *written = done;
  return code;
}

uint16_t HostClose(uint16_t handle) {
  HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return kDosInvalidHandle;
  uint8_t flags = g_handleFlags[handle];
  g_handleFlags[handle] = 0;
  g_handles[handle] = INVALID_HANDLE_VALUE;
  if (CloseHandle(h)) return kDosOk;
  DWORD e = GetLastError();
  // A device's close writes out what the driver still holds: its faults are the writes'.
  if (flags & kHandleDevice) return DeviceErrorFromWindows(e);
  return ErrorFromWindows(e, kDosInvalidHandle, kDosWriteFault);
}

HANDLE WindowsHandle(uint16_t handle) {
  TakeStandardHandles();
  if (handle >= kMaxHandles || !(g_handleFlags[handle] & kHandleOpen)) {
    return INVALID_HANDLE_VALUE;
  }
  return g_handles[handle];
}

uint16_t HostCreateFile(const HostPath* path, uint16_t attr, uint16_t* handle) {
  wchar_t wide[kWidePathMax];
  if (!WidePath(path, wide)) return kDosPathNotFound;
  DWORD attributes = (attr & kDosAttrReadOnly) ? FILE_ATTRIBUTE_READONLY : FILE_ATTRIBUTE_NORMAL;
  CountHost(kHostOpenFile);
  HANDLE h = CreateFileW(wide, GENERIC_READ | GENERIC_WRITE, kShareAll, nullptr, CREATE_ALWAYS,
                         attributes, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    return ErrorFromWindows(GetLastError(), kDosPathNotFound, kDosWriteFault);
  }
  uint8_t flags = GetFileType(h) == FILE_TYPE_DISK ? kHandleRegular | kHandleTracked
                                                   : kHandleDevice;
  return RegisterHandle(h, flags, handle);
}

uint16_t HostRead(uint16_t handle, uint8_t* bytes, uint16_t count, uint16_t* got) {
  HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return kDosInvalidHandle;
  uint16_t done = 0;
  uint16_t code = kDosOk;
  while (done < count) {
    CountHost(kHostReadFile);
    DWORD n = 0;
    if (ReadFile(h, bytes + done, DWORD(count - done), &n, nullptr)) {
      if (n == 0) break;
      done = uint16_t(done + n);
      if (!(g_handleFlags[handle] & kHandleRegular)) break;  // a pipe or console: what came
      continue;
    }
    DWORD e = GetLastError();
    if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) break;  // the writer has gone: the end
    if (e == ERROR_OPERATION_ABORTED) {
      DosCheckBreak();
      continue;
    }
    code = ErrorFromWindows(e, kDosReadFault, kDosReadFault);
    break;
  }
  *got = done;
  return code;
}

uint16_t HostSeek(uint16_t handle, uint8_t method, uint32_t offset, int64_t* position) {
  HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return kDosInvalidHandle;
  LARGE_INTEGER distance;
  DWORD how;
  if (method == kDosSeekStart) {
    distance.QuadPart = int64_t(offset);
    how = FILE_BEGIN;
  } else if (method == kDosSeekCurrent || method == kDosSeekEnd) {
    distance.QuadPart = int32_t(offset);
    how = method == kDosSeekCurrent ? FILE_CURRENT : FILE_END;
  } else {
    return kDosInvalidAccessCode;
  }
  LARGE_INTEGER result;
  result.QuadPart = 0;  // devices and pipes: DOS lets the pointer be
  bool disk = (g_handleFlags[handle] & kHandleRegular) || GetFileType(h) == FILE_TYPE_DISK;
  if (disk && !SetFilePointerEx(h, distance, &result, how)) {
    DWORD e = GetLastError();
    return e == ERROR_NEGATIVE_SEEK || e == ERROR_INVALID_PARAMETER
               ? kDosGeneralFailure
               : ErrorFromWindows(e, kDosInvalidHandle, kDosReadFault);
  }
  *position = result.QuadPart;
  return kDosOk;
}

// --- The report stream's host side ---------------------------------------------------------

ReportTarget HostReportTarget(int target) {
  if (target < 0) return kTargetOther;
  HANDLE h = WindowsHandle(uint16_t(target));
  if (h == INVALID_HANDLE_VALUE) return kTargetOther;
  if (g_handleFlags[target] & kHandleNull) return kTargetFile;  // never waits, wants no lines
  NoteReportOnDisk(GetFileType(h) == FILE_TYPE_DISK);
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: return kTargetFile;
    case FILE_TYPE_PIPE: return kTargetPipe;
    case FILE_TYPE_CHAR: return kTargetDevice;
    default: return kTargetOther;
  }
}

uint32_t HostWriteOnce(int target, ReportTarget kind, const uint8_t* bytes, uint32_t count,
                       bool* interrupted, int* error) {
  *error = 0;
  // A write that waits (a full pipe, a console or printer that holds it) is cancelled by the
  // Ctrl-Break handler, which goes on cancelling until the exit has begun: a Ctrl-Break that
  // comes just before such a write is never lost.
  *interrupted = BreakUnseen();
  if (*interrupted) return 0;
  HANDLE h = WindowsHandle(uint16_t(target));
  if (h == INVALID_HANDLE_VALUE) return 0;
  if (kind == kTargetPipe && count > kPipeWriteMax) count = kPipeWriteMax;
  CountHost(kHostReportWrite);
  DWORD n = 0;
  if (!WriteFile(h, bytes, count, &n, nullptr)) {
    *error = int(GetLastError());
    *interrupted = GetLastError() == ERROR_OPERATION_ABORTED;
    return 0;
  }
  // A disk that fills takes part of the bytes: the next write tells why.
  return n;
}

void HostCloseReport(int target) {
  if (target >= 0) (void)HostClose(uint16_t(target));
}
