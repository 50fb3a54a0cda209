// What the platform layer learns of the program, and all it keeps of it: for the searches of
// each mask and attribute selection, whether the program opens what they deliver, as a walk's
// search of its files does, or leaves it unopened, as a walk's search for subdirectories does.
// readahead.cpp prepares files ahead by it: for the search itself, or for the search that
// follows one whose files are left.
#include <cstring>

#include "dos/posix/posix_internal.h"

namespace {

// What the program was seen doing with the files that searches of one mask and selection
// delivered: how many deliveries in a row it opened at once, and how many in a row it did not.
struct LearnedShape {
  bool used;
  DosMask mask;
  uint8_t selection;
  uint8_t opened;  // deliveries in a row opened before the next one
  uint8_t left;    // deliveries in a row left unopened
  uint64_t lastUse;
};

// Deliveries in a row opened, or left, before the program is taken to do so always.
constexpr uint8_t kOpenedToOpenAhead = 2;
constexpr uint8_t kLeftToDescribeAll = 2;

LearnedShape gLearned[kLearnedShapes];
uint64_t gLearnClock = 0;

// The entry last delivered whose open has not come (null for none), and the learned shape of
// its search.
const ListEntry* gPending = nullptr;
uint8_t gPendingShape = kNoShape;

// A delivery of a search whose files the program opens was left unopened since it was last
// asked.
bool gLeftUnopened = false;

void NoteOpened(uint8_t shape) {
  if (shape == kNoShape) return;
  LearnedShape& l = gLearned[shape];
  if (l.opened < 255) ++l.opened;
  l.left = 0;
}

void NoteLeft(uint8_t shape) {
  if (shape == kNoShape) return;
  LearnedShape& l = gLearned[shape];
  if (l.opened >= kOpenedToOpenAhead) gLeftUnopened = true;
  if (l.left < 255) ++l.left;
  l.opened = 0;
}

}  // namespace

uint8_t LearnedOf(const DosMask* mask, uint8_t selection, bool add) {
  uint8_t oldest = 0;
  for (uint8_t i = 0; i < kLearnedShapes; ++i) {
    LearnedShape& l = gLearned[i];
    if (l.used && l.selection == selection && memcmp(&l.mask, mask, sizeof *mask) == 0) {
      l.lastUse = ++gLearnClock;
      return i;
    }
    if (!l.used || (gLearned[oldest].used && l.lastUse < gLearned[oldest].lastUse)) oldest = i;
  }
  if (!add) return kNoShape;
  gLearned[oldest] = {true, *mask, selection, 0, 0, ++gLearnClock};
  return oldest;
}

bool ShapeOpens(uint8_t shape) {
  return shape != kNoShape && gLearned[shape].opened >= kOpenedToOpenAhead;
}

bool ShapeLeaves(uint8_t shape) {
  return shape != kNoShape && gLearned[shape].left >= kLeftToDescribeAll;
}

const DosMask* ShapeMask(uint8_t shape) { return &gLearned[shape].mask; }

uint8_t ShapeSelection(uint8_t shape) { return gLearned[shape].selection; }

uint8_t OpenedShape(uint8_t other) {
  uint8_t best = kNoShape;
  for (uint8_t i = 0; i < kLearnedShapes; ++i) {
    const LearnedShape& l = gLearned[i];
    if (i != other && l.used && l.opened >= kOpenedToOpenAhead &&
        (best == kNoShape || l.lastUse > gLearned[best].lastUse)) {
      best = i;
    }
  }
  return best;
}

uint8_t NoteDelivery(const ListEntry* e, const DosMask* mask, uint8_t selection) {
  if (gPending != nullptr) NoteLeft(gPendingShape);
  gPending = e;
  gPendingShape = LearnedOf(mask, selection, true);
  return gPendingShape;
}

void NoteOpenOf(const ListEntry* e) {
  if (gPending == nullptr || e != gPending) return;
  NoteOpened(gPendingShape);
  gPending = nullptr;
}

void NoteSearchEnd(const ListSlot* s) {
  if (gPending == nullptr || ListSlotOf(gPending) != s) return;
  NoteLeft(gPendingShape);
  gPending = nullptr;
}

bool TakeLeftUnopened() {
  bool left = gLeftUnopened;
  gLeftUnopened = false;
  return left;
}

void ForgetLearned() {
  for (LearnedShape& l : gLearned) l.used = false;
  gPending = nullptr;
}
