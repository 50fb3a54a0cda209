// Windows errors as DOS codes: Windows error numbers are turned into DOS codes here and never
// leave the layer. The numbers up to 31 are DOS's own, so most of them pass as they are.
#include "dos/win32/win32_internal.h"

uint16_t ErrorFromWindows(DWORD e, uint16_t missing, uint16_t ioFault) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: return missing;
    case ERROR_INVALID_NAME:
    case ERROR_BAD_PATHNAME:
    case ERROR_FILENAME_EXCED_RANGE:
    case ERROR_DIRECTORY:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
    case ERROR_CANT_RESOLVE_FILENAME: return kDosPathNotFound;
    case ERROR_TOO_MANY_OPEN_FILES: return kDosTooManyOpenFiles;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
    case ERROR_DELETE_PENDING:
    case ERROR_PRIVILEGE_NOT_HELD:
    case ERROR_CANT_ACCESS_FILE: return kDosAccessDenied;
    case ERROR_INVALID_HANDLE: return kDosInvalidHandle;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return kDosNotEnoughMemory;
    case ERROR_INVALID_DRIVE: return kDosInvalidDrive;
    case ERROR_NOT_READY:
    case ERROR_CRC:
    case ERROR_SECTOR_NOT_FOUND:
    case ERROR_WRITE_FAULT:
    case ERROR_READ_FAULT:
    case ERROR_GEN_FAILURE:
    case ERROR_IO_DEVICE: return ioFault;
    default: return kDosGeneralFailure;
  }
}

uint16_t DeviceErrorFromWindows(DWORD e) {
  switch (e) {
    case ERROR_OUT_OF_PAPER: return kDosOutOfPaper;
    case ERROR_WRITE_FAULT:
    case ERROR_IO_DEVICE:
    case ERROR_BROKEN_PIPE:
    case ERROR_NO_DATA: return kDosDeviceWriteFault;
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_BAD_UNIT:
    case ERROR_NOT_READY:
    case ERROR_DEV_NOT_EXIST:
    case ERROR_SEM_TIMEOUT:
    case ERROR_BUSY:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_TIMEOUT: return kDosDeviceNotReady;
    default: return kDosDeviceFailure;
  }
}

// --- Errors of the report -------------------------------------------------------------------

void HostClearError() { SetLastError(0); }

int HostLastError() { return int(GetLastError()); }

bool HostErrorIsClosedPipe(int error) {
  return error == ERROR_BROKEN_PIPE || error == ERROR_NO_DATA || error == ERROR_PIPE_NOT_CONNECTED;
}

void HostErrorText(int error, uint16_t code, char* out, uint16_t size) {
  out[0] = 0;
  DWORD n = 0;
  // The end of a directory's listing is no fault: what a lookup left behind.
  if (error != 0 && error != ERROR_NO_MORE_FILES) {
    n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                       DWORD(error), 0, out, size, nullptr);
  }
  if (n == 0) {
    // No system text: a short one of the DOS code's meaning.
    const char* text = code == kDosFileNotFound || code == kDosPathNotFound ? "Path not found"
                       : code == kDosAccessDenied                           ? "Access denied"
                       : code == kDosTooManyOpenFiles                       ? "Too many open files"
                       : code == kDosNotEnoughMemory                        ? "Not enough memory"
                       : code == kDosDeviceNotReady                         ? "Device not ready"
                       : code == kDosOutOfPaper                             ? "Out of paper"
                                                                            : "Write fault";
    n = DWORD(strlen(text));
    if (n >= size) n = size - 1u;
    memcpy(out, text, n);
    out[n] = 0;
  }
  // The system's texts end with a full stop and a line end, which the error line has its own.
  while (n > 0 && (out[n - 1] == '\r' || out[n - 1] == '\n' || out[n - 1] == ' ' ||
                   out[n - 1] == '.')) {
    out[--n] = 0;
  }
}
