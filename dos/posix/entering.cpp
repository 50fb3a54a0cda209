// Entering a directory for its listing on a POSIX host. A walk finds a subdirectory in its
// parent's listing and lists it later by its path; by then another process may have put a
// symbolic link, or another directory, in its place. So a directory is opened one component
// at a time from the nearest directory above it whose listing keeps its descriptor (listings
// keep as many as the layer may borrow), or, with none kept, from the first directory on the
// way that a listing holds; each component that a listing shows as a directory is opened
// without following a link and checked against the device and inode the listing saw: the walk
// never leaves the tree it was given, whatever the limit of descriptors.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC;

// A directory on the way is only passed through: it needs search permission, not read
// permission (a directory of mode 711 can be passed but not listed).
constexpr int kPassFlags = O_PATH | O_DIRECTORY | O_CLOEXEC;

// The newest listing of the first `length` bytes of `path` that keeps its descriptor, or null.
ListSlot* ListingWithDescriptor(const char* path, uint16_t length) {
  uint32_t hash = ListHash(path, length);
  ListSlot* best = nullptr;
  uint16_t at = 0;
  for (ListSlot* s; (s = ListNextHolding(path, length, hash, &at)) != nullptr;) {
    if (SlotDescriptor(s) >= 0 && (best == nullptr || s->listedAt > best->listedAt)) best = s;
  }
  return best;
}

// The length of the directory above the first `length` bytes of `p` (never above its root).
uint16_t ParentLength(const HostPath* p, uint16_t length) {
  uint16_t i = length;
  while (i > p->rootLength && p->text[i - 1] != '/') --i;
  if (i > p->rootLength) --i;  // the separator
  return i < p->rootLength ? p->rootLength : i;
}

// The length of the first directory on the way to `dir`, from its root down, that a kept
// listing holds; the whole path when there is none.
uint16_t FirstListed(const HostPath* dir) {
  uint16_t at = dir->rootLength;
  while (at < dir->length && ListNewest(dir->text, at) == nullptr) {
    if (dir->text[at] == '/') ++at;
    while (at < dir->length && dir->text[at] != '/') ++at;
  }
  return at;
}

// One attempt at EnterDirectory; `*error` receives the errno of the call that failed.
int EnterOnce(const HostPath* dir, struct stat* st, uint16_t* code, int* error) {
  *error = 0;
  ListSlot* base = nullptr;
  uint16_t at = dir->length;
  while (base == nullptr && at > dir->rootLength) {
    at = ParentLength(dir, at);
    base = ListingWithDescriptor(dir->text, at);
  }
  int baseFd = -1;
  int fd;
  if (base != nullptr) {
    baseFd = fd = SlotDescriptor(base);
  } else {
    // No kept descriptor above: the path is opened as it stands down to the first directory
    // that a listing holds (the part that the user named), and below it component by component.
    at = FirstListed(dir);
    HostPath start;
    SetPath(&start, dir->text, at, dir->rootLength);
    fd = HostOpen(HostRelative(&start), at < dir->length ? kPassFlags : kDirectoryFlags, 0);
    if (fd < 0 || fstat(fd, st) != 0) {
      *error = errno;
      *code = ErrorFromErrno(*error, kDosPathNotFound, kDosReadFault);
      if (fd >= 0) close(fd);
      return -1;
    }
    if (at == dir->length) return fd;
  }
  while (at < dir->length) {
    if (dir->text[at] == '/') ++at;
    uint16_t end = at;
    while (end < dir->length && dir->text[end] != '/') ++end;
    char name[kHostNameMax + 1];
    uint16_t length = uint16_t(end - at);
    memcpy(name, dir->text + at, length);
    name[length] = 0;
    const ListEntry* e = nullptr;
    ListSlot* parent = ListNewest(dir->text, at > dir->rootLength ? uint16_t(at - 1) : at);
    int64_t i = parent == nullptr ? -1 : ListFindHostName(parent, name, length);
    if (i >= 0) e = &parent->entries[i];
    bool listedDirectory = e != nullptr && e->hostType == kTypeDirectory;
    int flags = end < dir->length ? kPassFlags : kDirectoryFlags;
    int next = HostOpenAt(fd, name, flags | (listedDirectory ? O_NOFOLLOW : 0), 0);
    int failure = errno;
    bool replaced = next < 0 && listedDirectory && (failure == ELOOP || failure == ENOTDIR);
    if (next >= 0 && fstat(next, st) != 0) {
      failure = errno;
      close(next);
      next = -1;
    } else if (next >= 0 && listedDirectory && (!S_ISDIR(st->st_mode) || !SameIdentity(e, st))) {
      close(next);
      next = -1;
      replaced = true;
    }
    if (fd != baseFd) close(fd);
    if (next < 0) {
      *error = replaced ? 0 : failure;
      *code = replaced ? kDosAccessDenied : ErrorFromErrno(failure, kDosPathNotFound, kDosReadFault);
      return -1;
    }
    fd = next;
    at = end;
  }
  return fd;
}

}  // namespace

bool WalkedInto(const HostPath* dir) {
  if (dir->length <= dir->rootLength) return false;
  uint16_t parent = ParentLength(dir, dir->length);
  uint16_t start = dir->text[parent] == '/' ? uint16_t(parent + 1) : parent;
  const ListSlot* p = ListNewest(dir->text, parent);
  int64_t i = p == nullptr ? -1
                           : ListFindHostName(p, dir->text + start, uint16_t(dir->length - start));
  return i >= 0 && (p->entries[i].flags & kEntryDelivered) != 0;
}

int EnterDirectory(const HostPath* dir, struct stat* st, uint16_t* code) {
  int error;
  int fd = EnterOnce(dir, st, code, &error);
  // Short of descriptors or memory: once more with everything borrowed given back, and so
  // from the top, as the run without anything borrowed would enter it.
  if (fd < 0 && ShortOfRoom(error) && GiveBackBorrowed(error == ENOMEM)) {
    fd = EnterOnce(dir, st, code, &error);
  }
  return fd;
}
