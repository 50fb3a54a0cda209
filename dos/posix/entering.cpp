// Entering a directory for its listing on a POSIX host. A walk finds a subdirectory in its
// parent's listing and lists it later by its path; by then another process may have put a
// symbolic link, or another directory, in its place. Each listing keeps its directory's
// descriptor, and a directory is opened relative to its parent's, one component at a time,
// without following a link where the listing showed a directory, and checked against the
// device and inode the listing saw: the walk never leaves the tree it was given.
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
  for (ListSlot& s : g_slots) {
    if (s.valid && s.dirHash == hash && s.dirLength == length &&
        memcmp(s.dir, path, length) == 0 && SlotDescriptor(&s) >= 0 &&
        (best == nullptr || s.listedAt > best->listedAt)) {
      best = &s;
    }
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

}  // namespace

int EnterDirectory(const HostPath* dir, struct stat* st, uint16_t* code) {
  ListSlot* base = nullptr;
  uint16_t at = dir->length;
  while (base == nullptr && at > dir->rootLength) {
    at = ParentLength(dir, at);
    base = ListingWithDescriptor(dir->text, at);
  }
  int fd;
  if (base == nullptr) {
    // A path the user gave, with no listing on the way: it is opened as it stands.
    fd = HostOpen(HostRelative(dir), kDirectoryFlags, 0);
    if (fd < 0 || fstat(fd, st) != 0) {
      *code = ErrorFromErrno(errno, kDosPathNotFound, kDosReadFault);
      if (fd >= 0) close(fd);
      return -1;
    }
    return fd;
  }
  int baseFd = SlotDescriptor(base);
  fd = baseFd;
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
    int error = errno;
    bool replaced = next < 0 && listedDirectory && (error == ELOOP || error == ENOTDIR);
    if (next >= 0 && fstat(next, st) != 0) {
      error = errno;
      close(next);
      next = -1;
    } else if (next >= 0 && listedDirectory && (!S_ISDIR(st->st_mode) || !SameIdentity(e, st))) {
      close(next);
      next = -1;
      replaced = true;
    }
    if (fd != baseFd) close(fd);
    if (next < 0) {
      *code = replaced ? kDosAccessDenied : ErrorFromErrno(error, kDosPathNotFound, kDosReadFault);
      return -1;
    }
    fd = next;
    at = end;
  }
  return fd;
}
