// Times the per-file host work of opening ahead by two mechanisms on the same tree: worker
// threads making plain host calls, as the platform layer's pool does, and io_uring. For every
// regular file of the tree it opens the file relative to its directory's descriptor without
// following a link, describes it, reads its first 8 KiB at most and closes it.
//
// Usage: plseek_io_mechanism [--drop-caches] [--warmup] [--at-least N] <tree> <variant>...
//   threads:N      N threads take the next file from a shared counter, as the pool's workers
//                  do: openat (O_RDONLY|O_NONBLOCK|O_NOFOLLOW|O_NOCTTY|O_CLOEXEC), fstat,
//                  preadv2 RWF_NOWAIT then read, close
//   uring:Q        one thread, one ring, Q files in flight; each file is one chain of linked
//                  requests OPENAT -> STATX -> READ -> CLOSE into a fixed file slot of the
//                  ring (the slot is the file's place in flight), so the process's descriptor
//                  table is never touched; the STATX goes by name, since a fixed slot cannot
//                  be described
//   uring-fd:Q     one thread, one ring, Q files in flight, with ordinary descriptors, which a
//                  program needs for its handles: OPENAT, and once its descriptor is known the
//                  chain STATX (of the descriptor) -> READ -> CLOSE
//   rings:TxQ      T threads, each with a ring of Q files in flight (fixed slots, as uring:Q),
//                  taking the next file from the shared counter
//   rings-fd:TxQ   likewise with ordinary descriptors
//   <ring form>-async:...  (uring-async:Q, rings-fd-async:TxQ, ...) each chain marked to go to
//                  the kernel's own worker threads (IOSQE_ASYNC) rather than run in the
//                  submitting thread as far as it can without blocking
// The tree is listed once before any timing (the regular files, each with its directory's
// descriptor, kept open). --warmup runs the first variant once untimed; --drop-caches (root)
// syncs and drops the kernel's caches before every timed run; --at-least N has every timed run
// go over the list as many times (passes) as it takes to reach N files, so that a small tree
// in memory gives a run long enough to time. Prints one line per variant, the time being that
// of one pass and the counts those of the whole run:
//   <variant> <milliseconds> <files> <bytes> <failures> <passes>
// and ends with 1 when two variants disagree on the files or bytes read, or a variant failed.
// A benchmark, not a test.
#include <dirent.h>
#include <fcntl.h>
#include <liburing.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

constexpr uint32_t kFirstRead = 8192;  // the pool's buffer: most small files whole
constexpr uint32_t kMaxThreads = 64;   // threads of one variant
constexpr uint32_t kMaxRings = 16;     // rings of one variant, one per thread
constexpr uint32_t kMaxInFlight = 256; // files in flight on one ring
constexpr uint32_t kMaxVariants = 32;  // variants of one run
constexpr int kOpenFlags = O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;

enum Kind { kThreads, kUring, kUringFd, kRings, kRingsFd };

struct Variant {
  Kind kind;
  bool async;         // the rings hand every chain to the kernel's worker threads
  uint32_t threads;   // threads (and rings)
  uint32_t inFlight;  // files in flight per ring
  const char* name;   // as given on the command line
};

struct FileRef {
  int dirFd;          // the directory's descriptor, open for the whole run
  uint32_t name;      // offset of the name in gNames
};

// What one thread of a run did.
struct Tally {
  uint64_t files;     // opened, described as regular, read without error
  uint64_t bytes;     // bytes of the first reads
  uint64_t failures;  // files whose open, description or read failed
};

std::vector<FileRef> gFiles;
std::vector<char> gNames;
uint64_t gTotal = 0;             // files of a run: the list, gPasses times over
uint32_t gPasses = 1;
std::atomic<uint64_t> gNext{0};  // the next file of the run a thread takes
pthread_barrier_t gStart;

alignas(4096) uint8_t gThreadBuffer[kMaxThreads][kFirstRead];
alignas(4096) uint8_t gRingBuffer[kMaxRings][kMaxInFlight][kFirstRead];

const char* NameOf(const FileRef& f) { return gNames.data() + f.name; }

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

// Lists the regular files below `dirFd` (which this keeps open when it holds any), in the
// order the directory gives them, then walks its subdirectories.
void List(int dirFd) {
  int readFd = dup(dirFd);
  DIR* dir = readFd < 0 ? nullptr : fdopendir(readFd);
  if (dir == nullptr) {
    perror("plseek_io_mechanism: listing");
    exit(2);
  }
  bool kept = false;
  std::vector<int> subdirs;
  while (dirent* e = readdir(dir)) {
    if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (fstatat(dirFd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISREG(st.st_mode) ? DT_REG : S_ISDIR(st.st_mode) ? DT_DIR : DT_UNKNOWN;
    }
    if (type == DT_REG) {
      gFiles.push_back({dirFd, uint32_t(gNames.size())});
      gNames.insert(gNames.end(), e->d_name, e->d_name + strlen(e->d_name) + 1);
      kept = true;
    } else if (type == DT_DIR) {
      int sub = openat(dirFd, e->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub >= 0) subdirs.push_back(sub);
    }
  }
  closedir(dir);
  if (!kept) close(dirFd);
  for (int sub : subdirs) List(sub);
}

// The pool's first read: asks not to wait first, then reads plainly, up to the file's size or
// kFirstRead bytes.
int64_t FirstRead(int fd, const struct stat& st, uint8_t* to) {
  uint32_t want = kFirstRead;
  if (st.st_size > 0 && uint64_t(st.st_size) < want) want = uint32_t(st.st_size);
  uint32_t done = 0;
  bool probe = true;
  while (done < want) {
    ssize_t n;
    if (probe) {
      struct iovec io = {to + done, want - done};
      n = preadv2(fd, &io, 1, -1, RWF_NOWAIT);
      probe = false;
      if (n < 0 && (errno == EAGAIN || errno == EOPNOTSUPP || errno == EINVAL)) continue;
    } else {
      n = read(fd, to + done, want - done);
    }
    if (n > 0) {
      done += uint32_t(n);
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return -1;
    }
  }
  return done;
}

struct ThreadArg {
  uint32_t index;     // of the thread, and of its buffer
  Tally tally;
};

void* ThreadMain(void* p) {
  ThreadArg* a = static_cast<ThreadArg*>(p);
  uint8_t* buffer = gThreadBuffer[a->index];
  pthread_barrier_wait(&gStart);
  for (;;) {
    uint64_t i = gNext.fetch_add(1, std::memory_order_relaxed);
    if (i >= gTotal) break;
    const FileRef& f = gFiles[i % gFiles.size()];
    int fd = openat(f.dirFd, NameOf(f), kOpenFlags);
    if (fd < 0) {
      ++a->tally.failures;
      continue;
    }
    struct stat st;
    int64_t got = -1;
    if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) got = FirstRead(fd, st, buffer);
    close(fd);
    if (got < 0) {
      ++a->tally.failures;
    } else {
      ++a->tally.files;
      a->tally.bytes += uint64_t(got);
    }
  }
  return nullptr;
}

// The requests of one file, in the low kOpBits bits of their user data; the slot above them.
enum Op : uint64_t { kOpOpen, kOpStat, kOpRead, kOpClose };
constexpr uint32_t kOpBits = 2;

// One file in flight on a ring.
struct Slot {
  uint8_t pending;    // completions still to come
  bool failed;        // a request of the file failed
  int32_t got;        // bytes of the read
  struct statx stx;   // the description
};

struct Ring {
  io_uring ring;
  bool direct;        // fixed file slots, else ordinary descriptors
  bool async;         // every file's work goes to the kernel's worker threads at once
  uint32_t inFlight;
  Slot slot[kMaxInFlight];
  uint16_t freeSlot[kMaxInFlight];
  uint32_t freeCount;
  uint8_t (*buffer)[kFirstRead];
};

Ring gRings[kMaxRings];

// Sets up a ring for `inFlight` files (with fixed slots when `direct`); false when the host
// refuses it. Takes the flags that let one thread own a ring and run its completions when it
// waits, where the kernel has them.
bool RingSetUp(Ring* r, uint32_t index, uint32_t inFlight, bool direct, bool async) {
  const unsigned entries = inFlight * 4;
  const unsigned tries[] = {IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN,
                            IORING_SETUP_COOP_TASKRUN, 0};
  int rc = -1;
  for (unsigned flags : tries) {
    rc = io_uring_queue_init(entries, &r->ring, flags);
    if (rc == 0) break;
  }
  if (rc != 0) {
    fprintf(stderr, "plseek_io_mechanism: io_uring_queue_init: %s\n", strerror(-rc));
    return false;
  }
  if (direct && (rc = io_uring_register_files_sparse(&r->ring, inFlight)) != 0) {
    fprintf(stderr, "plseek_io_mechanism: fixed file slots: %s\n", strerror(-rc));
    io_uring_queue_exit(&r->ring);
    return false;
  }
  r->direct = direct;
  r->async = async;
  r->inFlight = inFlight;
  r->buffer = gRingBuffer[index];
  r->freeCount = inFlight;
  for (uint32_t i = 0; i < inFlight; ++i) r->freeSlot[i] = uint16_t(inFlight - 1 - i);
  return true;
}

io_uring_sqe* Sqe(Ring* r, uint32_t s, Op op) {
  io_uring_sqe* sqe = io_uring_get_sqe(&r->ring);  // room is there: 4 per slot
  io_uring_sqe_set_data64(sqe, (uint64_t(s) << kOpBits) | op);
  return sqe;
}

// Queues the chain of a file into slot `s`: with fixed slots the whole chain at once, else
// only the open. Hard links, since a short read (any file under 8 KiB) would cut a soft one.
void QueueFile(Ring* r, uint32_t s, const FileRef& f) {
  Slot& slot = r->slot[s];
  slot.failed = false;
  slot.got = 0;
  io_uring_sqe* sqe = Sqe(r, s, kOpOpen);
  if (!r->direct) {
    io_uring_prep_openat(sqe, f.dirFd, NameOf(f), kOpenFlags, 0);
    if (r->async) sqe->flags |= IOSQE_ASYNC;
    slot.pending = 1;
    return;
  }
  // A fixed slot has no close-on-exec; the kernel refuses the flag for it.
  io_uring_prep_openat_direct(sqe, f.dirFd, NameOf(f), kOpenFlags & ~O_CLOEXEC, 0, s);
  sqe->flags |= IOSQE_IO_HARDLINK | (r->async ? IOSQE_ASYNC : 0);
  sqe = Sqe(r, s, kOpStat);
  io_uring_prep_statx(sqe, f.dirFd, NameOf(f), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS,
                      &slot.stx);
  sqe->flags |= IOSQE_IO_HARDLINK;
  sqe = Sqe(r, s, kOpRead);
  io_uring_prep_read(sqe, int(s), r->buffer[s], kFirstRead, 0);
  sqe->flags |= IOSQE_FIXED_FILE | IOSQE_IO_HARDLINK;
  io_uring_prep_close_direct(Sqe(r, s, kOpClose), s);
  slot.pending = 4;
}

// With ordinary descriptors: the rest of the chain once the open gave `fd`.
void QueueRest(Ring* r, uint32_t s, int fd) {
  Slot& slot = r->slot[s];
  io_uring_sqe* sqe = Sqe(r, s, kOpStat);
  io_uring_prep_statx(sqe, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &slot.stx);
  sqe->flags |= IOSQE_IO_HARDLINK | (r->async ? IOSQE_ASYNC : 0);
  sqe = Sqe(r, s, kOpRead);
  io_uring_prep_read(sqe, fd, r->buffer[s], kFirstRead, 0);
  sqe->flags |= IOSQE_IO_HARDLINK;
  io_uring_prep_close(Sqe(r, s, kOpClose), fd);
  slot.pending = 4;  // the open's completion, which called this, is counted off after it
}

// Runs files from the shared counter through the ring until none is left and none is in
// flight. False when the ring itself fails.
bool RingRun(Ring* r, Tally* tally) {
  bool more = true;
  while (more || r->freeCount < r->inFlight) {
    while (more && r->freeCount > 0) {
      uint64_t i = gNext.fetch_add(1, std::memory_order_relaxed);
      if (i >= gTotal) {
        more = false;
        break;
      }
      QueueFile(r, r->freeSlot[--r->freeCount], gFiles[i % gFiles.size()]);
    }
    int rc = io_uring_submit_and_wait(&r->ring, 1);
    if (rc < 0 && rc != -EINTR) {
      fprintf(stderr, "plseek_io_mechanism: io_uring_submit_and_wait: %s\n", strerror(-rc));
      return false;
    }
    io_uring_cqe* cqe;
    unsigned head, seen = 0;
    io_uring_for_each_cqe(&r->ring, head, cqe) {
      ++seen;
      uint64_t data = io_uring_cqe_get_data64(cqe);
      uint32_t s = uint32_t(data >> kOpBits);
      Slot& slot = r->slot[s];
      int res = cqe->res;
      switch (Op(data & ((1u << kOpBits) - 1))) {
        case kOpOpen:
          if (res < 0) slot.failed = true;
          else if (!r->direct) QueueRest(r, s, res);
          break;
        case kOpStat:
          if (res < 0 || !S_ISREG(slot.stx.stx_mode)) slot.failed = true;
          break;
        case kOpRead:
          if (res < 0) slot.failed = true;
          else slot.got = res;
          break;
        case kOpClose:
          break;
      }
      if (--slot.pending > 0) continue;
      if (slot.failed) {
        ++tally->failures;
      } else {
        ++tally->files;
        tally->bytes += uint64_t(slot.got);
      }
      r->freeSlot[r->freeCount++] = uint16_t(s);
    }
    io_uring_cq_advance(&r->ring, seen);
  }
  return true;
}

struct RingArg {
  uint32_t index;     // of the thread, and of its ring
  const Variant* variant;
  Tally tally;
  bool ok;            // the ring was set up and ran to the end
};

void* RingThreadMain(void* p) {
  RingArg* a = static_cast<RingArg*>(p);
  Ring* r = &gRings[a->index];
  bool direct = a->variant->kind == kUring || a->variant->kind == kRings;
  a->ok = RingSetUp(r, a->index, a->variant->inFlight, direct, a->variant->async);
  pthread_barrier_wait(&gStart);
  if (a->ok) {
    a->ok = RingRun(r, &a->tally);
    io_uring_queue_exit(&r->ring);
  }
  return nullptr;
}

// Reads "threads:N", "uring:Q", "uring-fd:Q", "rings:TxQ" or "rings-fd:TxQ", each ring form
// also with "-async" before its colon.
bool ParseVariant(const char* text, Variant* v) {
  v->name = text;
  v->threads = 1;
  v->inFlight = 0;
  const char* colon = strchr(text, ':');
  if (colon == nullptr) return false;
  char kind[24];
  size_t length = size_t(colon - text);
  if (length >= sizeof kind) return false;
  memcpy(kind, text, length);
  kind[length] = 0;
  v->async = length > 6 && strcmp(kind + length - 6, "-async") == 0;
  if (v->async) kind[length - 6] = 0;
  unsigned a = 0, b = 0;
  char tail = 0;
  if (strcmp(kind, "threads") == 0 && !v->async) {
    v->kind = kThreads;
    if (sscanf(colon + 1, "%u%c", &a, &tail) != 1) return false;
    v->threads = a;
    return a >= 1 && a <= kMaxThreads;
  }
  if (strcmp(kind, "uring") == 0 || strcmp(kind, "uring-fd") == 0) {
    v->kind = strcmp(kind, "uring") == 0 ? kUring : kUringFd;
    if (sscanf(colon + 1, "%u%c", &a, &tail) != 1) return false;
    v->inFlight = a;
    return a >= 1 && a <= kMaxInFlight;
  }
  if (strcmp(kind, "rings") == 0 || strcmp(kind, "rings-fd") == 0) {
    v->kind = strcmp(kind, "rings") == 0 ? kRings : kRingsFd;
    if (sscanf(colon + 1, "%ux%u%c", &a, &b, &tail) != 2) return false;
    v->threads = a;
    v->inFlight = b;
    return a >= 1 && a <= kMaxRings && b >= 1 && b <= kMaxInFlight;
  }
  return false;
}

void DropCaches() {
  sync();
  FILE* f = fopen("/proc/sys/vm/drop_caches", "w");
  if (f == nullptr || fputs("3\n", f) < 0 || fclose(f) != 0) {
    perror("plseek_io_mechanism: /proc/sys/vm/drop_caches");
    exit(2);
  }
}

// Runs one variant over every file: gives the seconds, and the sum of its threads' tallies.
double Run(const Variant& v, Tally* total, bool* ok) {
  static ThreadArg threadArgs[kMaxThreads];
  static RingArg ringArgs[kMaxRings];
  pthread_t ids[kMaxThreads];
  *total = {};
  *ok = true;
  gNext.store(0, std::memory_order_relaxed);
  const bool rings = v.kind != kThreads;
  pthread_barrier_init(&gStart, nullptr, v.threads + 1);
  for (uint32_t t = 0; t < v.threads; ++t) {
    int rc;
    if (rings) {
      ringArgs[t] = {t, &v, {}, false};
      rc = pthread_create(&ids[t], nullptr, RingThreadMain, &ringArgs[t]);
    } else {
      threadArgs[t] = {t, {}};
      rc = pthread_create(&ids[t], nullptr, ThreadMain, &threadArgs[t]);
    }
    if (rc != 0) {
      fprintf(stderr, "plseek_io_mechanism: pthread_create: %s\n", strerror(rc));
      exit(2);
    }
  }
  pthread_barrier_wait(&gStart);
  double start = Now();
  for (uint32_t t = 0; t < v.threads; ++t) pthread_join(ids[t], nullptr);
  double seconds = Now() - start;
  pthread_barrier_destroy(&gStart);
  for (uint32_t t = 0; t < v.threads; ++t) {
    const Tally& part = rings ? ringArgs[t].tally : threadArgs[t].tally;
    if (rings && !ringArgs[t].ok) *ok = false;
    total->files += part.files;
    total->bytes += part.bytes;
    total->failures += part.failures;
  }
  return seconds;
}

}  // namespace

int main(int argc, char** argv) {
  bool drop = false, warmup = false;
  long long atLeast = 0;
  int arg = 1;
  for (; arg < argc && argv[arg][0] == '-'; ++arg) {
    if (strcmp(argv[arg], "--drop-caches") == 0) drop = true;
    else if (strcmp(argv[arg], "--warmup") == 0) warmup = true;
    else if (strcmp(argv[arg], "--at-least") == 0 && arg + 1 < argc) atLeast = atoll(argv[++arg]);
    else break;
  }
  Variant variants[kMaxVariants];
  uint32_t count = 0;
  if (arg + 1 >= argc || argc - arg - 1 > int(kMaxVariants)) {
    fprintf(stderr, "usage: plseek_io_mechanism [--drop-caches] [--warmup] [--at-least N] <tree> "
                    "threads:N|uring[-fd][-async]:Q|rings[-fd][-async]:TxQ...\n");
    return 2;
  }
  const char* tree = argv[arg++];
  for (; arg < argc; ++arg) {
    if (!ParseVariant(argv[arg], &variants[count++])) {
      fprintf(stderr, "plseek_io_mechanism: unknown or out-of-range variant %s\n", argv[arg]);
      return 2;
    }
  }
  // Every directory holding files stays open: room for them and the files in flight.
  struct rlimit lim;
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur < lim.rlim_max) {
    lim.rlim_cur = lim.rlim_max;
    (void)setrlimit(RLIMIT_NOFILE, &lim);
  }
  int root = open(tree, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) {
    fprintf(stderr, "plseek_io_mechanism: %s: %s\n", tree, strerror(errno));
    return 2;
  }
  List(root);
  if (gFiles.empty()) {
    fprintf(stderr, "plseek_io_mechanism: %s holds no regular file\n", tree);
    return 2;
  }
  while (uint64_t(atLeast) > gFiles.size() * gPasses) ++gPasses;
  gTotal = gFiles.size() * gPasses;
  Tally tally;
  bool ok;
  if (warmup) (void)Run(variants[0], &tally, &ok);
  int status = 0;
  Tally first = {};
  for (uint32_t i = 0; i < count; ++i) {
    if (drop) DropCaches();
    double seconds = Run(variants[i], &tally, &ok);
    printf("%s %.3f %llu %llu %llu %u\n", variants[i].name, seconds * 1e3 / gPasses,
           (unsigned long long)tally.files, (unsigned long long)tally.bytes,
           (unsigned long long)tally.failures, gPasses);
    fflush(stdout);
    if (i == 0) first = tally;
    if (!ok || tally.files != first.files || tally.bytes != first.bytes ||
        tally.failures != first.failures) {
      fprintf(stderr, "plseek_io_mechanism: %s: %s (%llu files, %llu bytes; first variant "
                      "%llu files, %llu bytes)\n", variants[i].name,
              ok ? "disagrees with the first variant" : "the ring failed",
              (unsigned long long)tally.files, (unsigned long long)tally.bytes,
              (unsigned long long)first.files, (unsigned long long)first.bytes);
      status = 1;
    }
  }
  return status;
}
