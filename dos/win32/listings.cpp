// Directory listings on Windows: enumerating a directory with FindFirstFileExW and
// FindNextFileW on "*", and describing its entries from what the enumeration gives
// (attributes, size, last write time).
//
// The system's own short names and wildcard matching are not used: short names may be switched
// off, and its matching differs from DOS's. Every name goes through the shared naming rule
// and mask match instead. Nothing here follows a link or junction to a directory in a walk.
#include <cstring>

#include "dos/win32/win32_internal.h"

namespace {

// Attribute bits that Windows and DOS share, with the same values.
constexpr DWORD kSharedAttributes = FILE_ATTRIBUTE_READONLY | FILE_ATTRIBUTE_HIDDEN |
                                    FILE_ATTRIBUTE_SYSTEM | FILE_ATTRIBUTE_ARCHIVE;
static_assert(FILE_ATTRIBUTE_READONLY == kDosAttrReadOnly && FILE_ATTRIBUTE_HIDDEN == kDosAttrHidden &&
                  FILE_ATTRIBUTE_SYSTEM == kDosAttrSystem &&
                  FILE_ATTRIBUTE_DIRECTORY == kDosAttrDirectory &&
                  FILE_ATTRIBUTE_ARCHIVE == kDosAttrArchive,
              "Windows keeps DOS's attribute bits");

// Longest byte form of one host name: every unit escaped takes five bytes.
constexpr uint16_t kNameBytesMax = kHostNameMax * 5;

// True for a directory that stands for another place: a symbolic link or junction (whose tag
// says it is a name surrogate), or a reparse point whose tag the enumeration does not give.
// Placeholders of cloud storage are other reparse points and are walked as directories.
bool IsDirectoryLink(const WIN32_FIND_DATAW& d) {
  if (!(d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ||
      !(d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
    return false;
  }
  return d.dwReserved0 == 0 || IsReparseTagNameSurrogate(d.dwReserved0);
}

uint32_t CappedSize(DWORD high, DWORD low) {
  return high != 0 ? 0xFFFFFFFFu : uint32_t(low);
}

// Describes an entry from its enumeration data. A symbolic link to a file is described by the
// file it names (a broken one is a system entry); a link to a directory is a directory and
// system, so that no walk descends into it.
void DescribeEntry(const WIN32_FIND_DATAW& d, const HostPath* dir, const char* name,
                   uint16_t length, ListEntry* e) {
  DWORD attributes = d.dwFileAttributes;
  uint8_t attr = uint8_t(attributes & kSharedAttributes);
  DWORD high = d.nFileSizeHigh;
  DWORD low = d.nFileSizeLow;
  FILETIME written = d.ftLastWriteTime;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) {
    attr |= kDosAttrDirectory;
    if (IsDirectoryLink(d)) attr |= kDosAttrSystem;
    high = low = 0;
  } else if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && d.dwReserved0 == IO_REPARSE_TAG_SYMLINK) {
    HostPath path = *dir;
    wchar_t wide[kWidePathMax];
    WIN32_FILE_ATTRIBUTE_DATA target;
    if (AppendComponent(&path, name, length) && WidePath(&path, wide) &&
        GetFileAttributesExW(wide, GetFileExInfoStandard, &target)) {
      attr = uint8_t((target.dwFileAttributes & kSharedAttributes) | (attr & kDosAttrHidden));
      high = target.nFileSizeHigh;
      low = target.nFileSizeLow;
      written = target.ftLastWriteTime;
    } else {
      attr |= kDosAttrSystem;
      high = low = 0;
    }
  }
  e->attr = attr;
  e->size = CappedSize(high, low);
  PackFileTime(&written, &e->date, &e->time);
  e->flags |= kEntryDescribed;
}

HostType TypeOfEntry(const WIN32_FIND_DATAW& d) {
  if (d.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) return kTypeDirectory;
  if (d.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) return kTypeLink;
  return kTypeRegular;
}

bool IsDotName(const wchar_t* name) {
  return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// Adds "." and ".." to a search listing, described from the directory's own attributes and its
// parent's (the directory's again when the parent cannot be asked).
uint16_t AddDotEntries(ListSlot* s, const HostPath* dir) {
  wchar_t wide[kWidePathMax];
  WIN32_FILE_ATTRIBUTE_DATA self;
  if (!WidePath(dir, wide)) return kDosPathNotFound;
  if (!GetFileAttributesExW(wide, GetFileExInfoStandard, &self)) {
    return ErrorFromWindows(GetLastError(), kDosPathNotFound, kDosReadFault);
  }
  HostPath parentPath = *dir;
  uint16_t i = parentPath.length;
  while (i > parentPath.rootLength && parentPath.text[i - 1] != '\\') --i;
  parentPath.length = uint16_t(i > parentPath.rootLength ? i - 1 : parentPath.rootLength);
  parentPath.text[parentPath.length] = 0;
  WIN32_FILE_ATTRIBUTE_DATA parent;
  if (!WidePath(&parentPath, wide) || !GetFileAttributesExW(wide, GetFileExInfoStandard, &parent)) {
    parent = self;
  }
  if (!ListAdd(s, ".", 1, kTypeDirectory) || !ListAdd(s, "..", 2, kTypeDirectory)) {
    return kDosNotEnoughMemory;
  }
  for (uint8_t k = 0; k < 2; ++k) {
    ListEntry* e = &s->entries[k];
    e->attr = kDosAttrDirectory;
    e->flags |= kEntryDescribed;
    PackFileTime(k == 0 ? &self.ftLastWriteTime : &parent.ftLastWriteTime, &e->date, &e->time);
  }
  return kDosOk;
}

}  // namespace

void PackFileTime(const FILETIME* t, uint16_t* date, uint16_t* time) {
  SYSTEMTIME utc;
  SYSTEMTIME local;
  if (!FileTimeToSystemTime(t, &utc) || !SystemTimeToTzSpecificLocalTime(nullptr, &utc, &local)) {
    DosPackTime(9999, 1, 1, 0, 0, 0, date, time);
    return;
  }
  DosPackTime(local.wYear, local.wMonth, local.wDay, local.wHour, local.wMinute, local.wSecond,
              date, time);
}

// Every entry is described from what the enumeration gives, whatever the mask and selection.
uint16_t HostFillSlot(ListSlot* s, const HostPath* dir, const DosMask* mask, uint8_t) {
  bool search = mask != nullptr;
  ListBegin(s);
  CountHost(kHostReadDirectory);
  HostPath all = *dir;
  wchar_t pattern[kWidePathMax];
  if (!AppendComponent(&all, "*", 1) || !WidePath(&all, pattern)) return kDosPathNotFound;
  uint16_t code = kDosOk;
  if (search && !AtRoot(dir)) code = AddDotEntries(s, dir);
  if (code != kDosOk) return code;
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileExW(pattern, FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
    DWORD e = GetLastError();
    // An empty drive root has not even "." to give.
    if (e != ERROR_FILE_NOT_FOUND && e != ERROR_NO_MORE_FILES) {
      return ErrorFromWindows(e, kDosPathNotFound, kDosReadFault);
    }
  } else {
    char name[kNameBytesMax];
    bool full = false;  // the listing holds all it can
    do {
      if (IsDotName(data.cFileName)) continue;
      full = s->count >= kMaxListEntries;
      if (full) break;
      uint16_t length = NameToBytes(data.cFileName, uint16_t(wcsnlen(data.cFileName, MAX_PATH)),
                                    name, sizeof name);
      // A name whose byte form is longer than a host name may be cannot be held.
      if (length == 0 || length > kHostNameMax) continue;
      if (!ListAdd(s, name, length, TypeOfEntry(data))) {
        code = kDosNotEnoughMemory;
        break;
      }
      DescribeEntry(data, dir, name, length, &s->entries[s->count - 1]);
    } while (FindNextFileW(find, &data));
    // A failed read leaves the listing incomplete: it fails, rather than pass for all.
    DWORD e = code == kDosOk && !full ? GetLastError() : ERROR_NO_MORE_FILES;
    if (code == kDosOk && e != ERROR_NO_MORE_FILES) {
      code = ErrorFromWindows(e, kDosPathNotFound, kDosReadFault);
    }
    FindClose(find);
  }
  if (code == kDosOk && !ListName(s)) code = kDosNotEnoughMemory;
  if (code != kDosOk) return code;
  ListPublish(s, dir->text, dir->length, search);
  return kDosOk;
}

// Every entry of a listing here is described from the enumeration: none is left for later.
void HostDescribeOnDelivery(ListSlot*, uint32_t, const DosMask*, uint8_t) {}

void HostNoteDelivery(ListSlot*, uint32_t, const DosMask*, uint8_t) {}

void HostSearchOver(ListSlot*, const DosMask*, uint8_t) {}

// A directory that cannot be read is not looked into on this host.
uint16_t HostFillOne(ListSlot*, const HostPath*, const char*, uint16_t) { return kDosAccessDenied; }
