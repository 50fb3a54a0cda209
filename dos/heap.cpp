// The heap: one fixed arena from which DosAllocate hands out blocks that live until the
// program ends, as a DOS program's memory does.
#include "dos/dos_internal.h"

namespace {

// Size of the heap.
constexpr uint32_t kHeapSize = 1u << 20;

alignas(16) uint8_t gHeap[kHeapSize];
uint32_t gHeapUsed = 0;

}  // namespace

uint32_t DosMaxAvail() {
  DosCheckBreak();
  return kHeapSize - gHeapUsed;
}

void* DosAllocate(uint32_t size) {
  DosCheckBreak();
  uint32_t rounded = (size + 15u) & ~15u;
  if (rounded < size || rounded > kHeapSize - gHeapUsed) return nullptr;
  void* block = gHeap + gHeapUsed;
  gHeapUsed += rounded;
  return block;
}
