// What the platform layer holds for itself on a POSIX host, counted in one place: the
// descriptors of kept directories, of files opened ahead, of the I/O workers' jobs and of the
// closes queued for them; the memory of the workers' records and their threads' stacks. All of
// it is only borrowed from the program. The process's descriptor table and address space are
// the program's: a DOS program meets the limit of its handles exactly where it would meet it
// with nothing else in the process, and so must plseek, with the workers and without.
//
// So the layer borrows within a budget that the limits leave (the soft RLIMIT_NOFILE, never
// more than the handle table can number, less what the program needs for itself; the room
// that RLIMIT_AS leaves; the CPUs that the process may run on), and whenever a call of the
// program meets a shortage (EMFILE, ENFILE, ENOMEM, or a descriptor numbered beyond the
// handles), everything borrowed is given back before the call is made once more: the
// workers' jobs done or dropped, every kept descriptor closed, and for memory the workers
// stopped and their records unmapped. After that the table holds only the program's own
// descriptors, whatever the setting, so the call fails only where it fails without workers.
// A give-back halves the budget, so that a run near its limit stops borrowing what it keeps
// having to give back.
#include <sched.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "dos/posix/posix_internal.h"

namespace {

// Descriptors left to the program itself: the standard three, the report, the file it reads,
// and the few that entering a directory component by component holds for a moment.
constexpr uint32_t kProgramDescriptors = 24;

// A budget below this is no budget: the layer then borrows no descriptor at all.
constexpr uint32_t kLeastBudget = 8;

// Address space that the layer leaves to the program beyond what the process uses when the
// workers would start: room for its listings and the libraries' own needs.
constexpr uint64_t kProgramMemory = 32u << 20;

bool gKnown = false;       // the budget was read from the limits
uint32_t gBudget = 0;      // descriptors the layer may hold at once
uint32_t gBorrowed = 0;    // descriptors it holds (kept directories among them)
uint32_t gDirectories = 0;  // of them, kept with listings
bool gMemoryShort = false;  // an allocation of the program failed: no memory is borrowed again

void ReadBudget() {
  gKnown = true;
  struct rlimit limit;
  uint64_t usable = kMaxHandles;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < usable) {
    usable = limit.rlim_cur;
  }
  gBudget = usable >= kProgramDescriptors + kLeastBudget ? uint32_t(usable - kProgramDescriptors)
                                                          : 0;
}

// The address space the process maps now, from /proc/self/statm; 0 when it cannot be read.
uint64_t MappedNow() {
  FILE* f = fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long pages = 0;
  int got = fscanf(f, "%lu", &pages);
  fclose(f);
  return got == 1 ? uint64_t(pages) * uint64_t(sysconf(_SC_PAGESIZE)) : 0;
}

}  // namespace

uint32_t DescriptorBudget() {
  if (!gKnown) ReadBudget();
  return gBudget;
}

bool MayBorrow(BorrowKind kind) {
  uint32_t budget = DescriptorBudget();
  // A quarter of the budget is for the directories the listings keep, the rest for the rest.
  uint32_t directories = budget / 4;
  if (kind == kBorrowDirectory) return gDirectories < directories && gBorrowed < budget;
  uint32_t others = gBorrowed - gDirectories;
  return others < budget - directories;
}

void Borrow(BorrowKind kind) {
  ++gBorrowed;
  if (kind == kBorrowDirectory) ++gDirectories;
}

void GiveBack(BorrowKind kind) {
  if (gBorrowed > 0) --gBorrowed;
  if (kind == kBorrowDirectory && gDirectories > 0) --gDirectories;
}

void ForgetBudget() {
  gKnown = false;
  gMemoryShort = false;
}

bool GiveBackBorrowed(bool memory) {
  uint32_t before = gBorrowed;
  bool stopped = false;
  DropReadAhead();
  CloseSlotDescriptors();
  (void)PoolQuiesce();
  if (memory && !gMemoryShort) {
    gMemoryShort = true;
    stopped = PoolRelease();
  }
  if (before > 0) gBudget = before / 2 >= kLeastBudget ? before / 2 : 0;
  return before > gBorrowed || stopped;
}

bool HostGiveBackMemory() { return GiveBackBorrowed(true); }

bool ShortOfRoom(int e) { return e == EMFILE || e == ENFILE || e == ENOMEM; }

bool RetryAfterGivingBack(int* fd) {
  int e = errno;
  bool shortage = *fd < 0 ? ShortOfRoom(e) : *fd >= kMaxHandles;
  if (!shortage || !GiveBackBorrowed(*fd < 0 && e == ENOMEM)) {
    errno = e;
    return false;
  }
  if (*fd >= 0) close(*fd);
  *fd = -1;
  return true;
}

uint16_t UsableProcessors() {
  cpu_set_t set;
  if (sched_getaffinity(0, sizeof set, &set) == 0) return uint16_t(CPU_COUNT(&set));
  long online = sysconf(_SC_NPROCESSORS_ONLN);
  return uint16_t(online < 1 ? 1 : online > 0xFFFF ? 0xFFFF : online);
}

uint64_t MemoryToBorrow(uint64_t wanted) {
  if (gMemoryShort) return 0;
  struct rlimit limit;
  if (getrlimit(RLIMIT_AS, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return wanted;
  uint64_t used = MappedNow();
  if (used == 0) return 0;  // the room cannot be told: nothing is borrowed
  uint64_t cap = uint64_t(limit.rlim_cur);
  if (used + kProgramMemory >= cap) return 0;
  uint64_t room = cap - used - kProgramMemory;
  return room < wanted ? room : wanted;
}

void* MapRecords(uint64_t bytes) {
  if (MemoryToBorrow(bytes) < bytes) return nullptr;
  void* p = mmap(nullptr, size_t(bytes), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1,
                 0);
  return p == MAP_FAILED ? nullptr : p;
}

void UnmapRecords(void* p, uint64_t bytes) {
  if (p != nullptr) munmap(p, size_t(bytes));
}

void FaultInForWriting(void* p, uint64_t bytes) {
  uintptr_t page = uintptr_t(sysconf(_SC_PAGESIZE));
  uintptr_t from = uintptr_t(p) & ~(page - 1);
  uintptr_t to = (uintptr_t(p) + bytes + page - 1) & ~(page - 1);
  // A host without it faults the pages in as the program comes to them, as ever.
  (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
}
