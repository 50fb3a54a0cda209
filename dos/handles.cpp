// The file handle services (open, create, read, write, close, seek) as far as they do not
// depend on the host: each service's entry, the checks of its arguments, the resolution of the
// name, the refusal of devices and directories that a file open meets, the end of a file
// opened for reading at the size it had then, and the file pointer that the layer keeps. The
// host's own calls stand behind HostOpenFile, HostCreateFile, HostOpenDevice, HostRead,
// HostWrite, HostClose and HostSeek.
#include <cstring>

#include "dos/code_page.h"
#include "dos/dos_internal.h"

uint8_t g_handleFlags[kMaxHandles];
int64_t g_handlePos[kMaxHandles];
int64_t g_handleSize[kMaxHandles];

namespace {

// Largest file position a DOS program can be told.
constexpr int64_t kDosPositionMax = 0xFFFFFFFFll;

// Creates a file, or truncates one, or opens a device, as DosCreate does (without the
// service's entry).
uint16_t CreateFileHandle(const char* name, uint16_t attr, uint16_t* handle) {
  HostPath path;
  DeviceKind device;
  uint16_t code = ResolvePath(name, kUseNew, &path, &device, nullptr);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return HostOpenDevice(device, handle);
  return HostCreateFile(&path, attr, handle);
}

}  // namespace

namespace {

// True when the last component of a DOS path is "." or "..".
bool EndsInDotName(const char* name) {
  const char* last = name;
  for (const char* p = name; *p != 0; ++p) {
    if (*p == '\\' || *p == ':') last = p + 1;
  }
  return std::strcmp(last, ".") == 0 || std::strcmp(last, "..") == 0;
}

}  // namespace

uint16_t DosOpen(const char* name, uint8_t mode, uint16_t* handle) {
  uint16_t fault;
  if (EnterService(kCallOpen, &fault)) return fault;
  uint8_t access = mode & 3;
  if (access == 3) return kDosInvalidAccessCode;
  HostPath path;
  DeviceKind device;
  const ListEntry* listed;
  uint16_t code = ResolvePath(name, kUseExisting, &path, &device, &listed);
  if (code != kDosOk) return code;
  if (device != kNoDevice) return kDosAccessDenied;  // devices are not files
  // A directory, as its listing tells or as "." and ".." always are, is refused without
  // asking the host.
  if (listed != nullptr &&
      (listed->hostType == kTypeDirectory ||
       ((listed->flags & kEntryDescribed) && (listed->attr & kDosAttrDirectory)))) {
    return kDosAccessDenied;
  }
  if (EndsInDotName(name)) return kDosAccessDenied;
  return HostOpenFile(&path, access, listed, handle);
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
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  if (g_handleFlags[handle] & kHandleSized) {
    int64_t left = g_handleSize[handle] - g_handlePos[handle];
    if (left <= 0) return kDosOk;  // at the size it had when opened: the end
    if (left < count) count = uint16_t(left);
  }
  uint16_t code = HostRead(handle, static_cast<uint8_t*>(buffer), count, got);
  g_handlePos[handle] += *got;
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
  // Standard output and standard error show the code page's text in the host's characters.
  uint16_t code = g_convertConsole && (handle == kDosStdOut || handle == kDosStdErr)
                      ? CodePageWrite(handle, static_cast<const uint8_t*>(buffer), count, written)
                      : HostWrite(handle, static_cast<const uint8_t*>(buffer), count, written);
  g_handlePos[handle] += *written;
  return code;
}

uint16_t DosClose(uint16_t handle) {
  uint16_t fault;
  if (EnterService(kCallClose, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  return HostClose(handle);
}

uint16_t DosSeek(uint16_t handle, uint8_t method, uint32_t offset, uint32_t* newPos) {
  uint16_t fault;
  if (EnterService(kCallSeek, &fault)) return fault;
  if (handle >= kMaxHandles) return kDosInvalidHandle;
  // The position query that every buffer fill makes is answered from the kept pointer. Past
  // 4 GiB it tells the position's low 32 bits, as a 32-bit file pointer would hold them, so
  // that a file read forward is read to its end.
  if (method == kDosSeekCurrent && offset == 0 && (g_handleFlags[handle] & kHandleTracked)) {
    if (newPos != nullptr) *newPos = uint32_t(g_handlePos[handle] & kDosPositionMax);
    return kDosOk;
  }
  int64_t position;
  uint16_t code = HostSeek(handle, method, offset, &position);
  if (code != kDosOk) return code;
  g_handlePos[handle] = position;
  if (position > kDosPositionMax) return kDosGeneralFailure;  // beyond 32-bit positions
  if (newPos != nullptr) *newPos = uint32_t(position);
  return kDosOk;
}

int HostCreateReport(const char* name, uint16_t* code, int* error) {
  uint16_t handle;
  HostClearError();
  *code = CreateFileHandle(name, 0, &handle);
  *error = HostLastError();
  if (*code != kDosOk) return -1;
  g_handleFlags[handle] &= uint8_t(~kHandleTracked);  // the stream writes past DosWrite
  return handle;
}
