// File handles on Windows: DOS handles index a table of Windows handles, 0 to 2 being the
// process's standard handles. Opening reads disk files only; the DOS device names open their
// devices; reads and writes are repeated on short transfers, and a full disk makes a write
// short instead of failing. Every transfer is binary: CR LF is written as CR LF.
#include <cstring>

#include "dos/dos_lpt1.h"
#include "dos/win32/win32_internal.h"

HANDLE g_handles[kMaxHandles];
uint8_t g_handleFlags[kMaxHandles];
int64_t g_handlePos[kMaxHandles];
int64_t g_handleSize[kMaxHandles];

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

// Opens one of the DOS devices for writing.
uint16_t OpenDevice(DeviceKind kind, uint16_t* handle) {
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

uint16_t OpenFile(const char* name, uint8_t mode, uint16_t* handle) {
  uint8_t access = mode & 3;
  if (access == 3) return kDosInvalidAccessCode;
  HostPath path;
  DeviceKind device;
  const ListEntry* listed;
  uint16_t code = ResolvePath(name, kUseExisting, &path, &device, &listed);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return kDosAccessDenied;  // devices are not files
  // A directory, as its listing tells, is refused without asking the host.
  if (listed != nullptr &&
      (listed->hostType == kTypeDirectory ||
       ((listed->flags & kEntryDescribed) && (listed->attr & kDosAttrDirectory)))) {
    return kDosAccessDenied;
  }
  wchar_t wide[kWidePathMax];
  if (!WidePath(&path, wide)) return kDosPathNotFound;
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
  code = RegisterHandle(h, sized ? kHandleRegular | kHandleTracked | kHandleSized
                                 : kHandleRegular | kHandleTracked, handle);
  if (code == kDosOk) {
    g_handleSize[*handle] = int64_t((uint64_t(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  }
  return code;
}

// Writes all `count` bytes unless the disk fills (a short count, no error) or the write fails.
uint16_t WriteBytes(uint16_t handle, const uint8_t* bytes, uint16_t count, uint16_t* written) {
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
  g_handlePos[handle] += done;
  return code;
}

// Closes a handle of the table.
uint16_t CloseSlot(uint16_t handle) {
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

}  // namespace

HANDLE WindowsHandle(uint16_t handle) {
  TakeStandardHandles();
  if (handle >= kMaxHandles || !(g_handleFlags[handle] & kHandleOpen)) {
    return INVALID_HANDLE_VALUE;
  }
  return g_handles[handle];
}

uint16_t CreateFileHandle(const char* name, uint16_t attr, uint16_t* handle) {
  HostPath path;
  DeviceKind device;
  uint16_t code = ResolvePath(name, kUseNew, &path, &device, nullptr);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return OpenDevice(device, handle);
  wchar_t wide[kWidePathMax];
  if (!WidePath(&path, wide)) return kDosPathNotFound;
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

uint16_t DosOpen(const char* name, uint8_t mode, uint16_t* handle) {
  uint16_t fault;
  if (EnterService(kCallOpen, &fault)) return fault;
  return OpenFile(name, mode, handle);
}

uint16_t DosCreate(const char* name, uint16_t attr, uint16_t* handle) {
  uint16_t fault;
  if (EnterService(kCallCreate, &fault)) return fault;
  return CreateFileHandle(name, attr, handle);
}

uint16_t DosRead(uint16_t handle, void* buffer, uint16_t count, uint16_t* got) {
  *got = 0;
  uint16_t fault;
  if (EnterService(kCallRead, &fault)) return fault;
  HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return kDosInvalidHandle;
  uint8_t* bytes = static_cast<uint8_t*>(buffer);
  if (g_handleFlags[handle] & kHandleSized) {
    int64_t left = g_handleSize[handle] - g_handlePos[handle];
    if (left <= 0) return kDosOk;  // at the size it had when opened: the end
    if (left < count) count = uint16_t(left);
  }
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
  g_handlePos[handle] += done;
  return code;
}

uint16_t DosWrite(uint16_t handle, const void* buffer, uint16_t count, uint16_t* written) {
  *written = 0;
  uint16_t fault;
  if (EnterService(kCallWrite, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  count = WriteAllowance(count);
  // A count of 0 writes nothing. (DOS would cut the file at the file pointer instead; no
  // caller wants that, and an empty flush must never lose a file's contents.)
  return WriteBytes(handle, static_cast<const uint8_t*>(buffer), count, written);
}

uint16_t DosClose(uint16_t handle) {
  uint16_t fault;
  if (EnterService(kCallClose, &fault)) return fault;
  return CloseSlot(handle);
}

uint16_t DosSeek(uint16_t handle, uint8_t method, uint32_t offset, uint32_t* newPos) {
  uint16_t fault;
  if (EnterService(kCallSeek, &fault)) return fault;
  HANDLE h = WindowsHandle(handle);
  if (h == INVALID_HANDLE_VALUE) return kDosInvalidHandle;
  // The position query that every buffer fill makes is answered from the kept pointer.
  if (method == kDosSeekCurrent && offset == 0 && (g_handleFlags[handle] & kHandleTracked)) {
    if (g_handlePos[handle] > int64_t(0xFFFFFFFFll)) return kDosGeneralFailure;
    if (newPos != nullptr) *newPos = uint32_t(g_handlePos[handle]);
    return kDosOk;
  }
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
  g_handlePos[handle] = result.QuadPart;
  if (result.QuadPart > int64_t(0xFFFFFFFFll)) return kDosGeneralFailure;  // beyond 32 bits
  if (newPos != nullptr) *newPos = uint32_t(result.QuadPart);
  return kDosOk;
}

// --- The report stream's host side ---------------------------------------------------------

ReportTarget HostReportTarget(int target) {
  if (target < 0) return kTargetOther;
  HANDLE h = WindowsHandle(uint16_t(target));
  if (h == INVALID_HANDLE_VALUE) return kTargetOther;
  if (g_handleFlags[target] & kHandleNull) return kTargetFile;  // never waits, wants no lines
  switch (GetFileType(h)) {
    case FILE_TYPE_DISK: return kTargetFile;
    case FILE_TYPE_PIPE: return kTargetPipe;
    case FILE_TYPE_CHAR: return kTargetDevice;
    default: return kTargetOther;
  }
}

uint32_t HostWriteOnce(int target, ReportTarget kind, const uint8_t* bytes, uint32_t count,
                       bool* interrupted) {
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
    *interrupted = GetLastError() == ERROR_OPERATION_ABORTED;
    return 0;
  }
  return n;
}

void HostCloseReport(int target) {
  if (target >= 0) (void)CloseSlot(uint16_t(target));
}

int HostCreateReport(const char* name) {
  uint16_t handle;
  if (CreateFileHandle(name, 0, &handle) != kDosOk) return -1;
  g_handleFlags[handle] &= uint8_t(~kHandleTracked);  // the stream writes past DosWrite
  return handle;
}
