// The scan plan: which bytes of the search text, or which run of the pattern's items, every
// match must hold, and the two rarest of them as the filter that finds candidate positions.
#include "search/scan_plan.h"

#include <cstdint>
#include <cstring>

#include "pattern/pattern.h"
#include "search/search.h"

namespace {

// Scores of the candidate filters: the lower, the fewer candidates (see ByteCommonness).
constexpr uint16_t kMissingByteScore = 256;  // the second byte of a one-byte filter
constexpr uint16_t kNoFilterScore = 1024;    // a run none of whose items a filter can check
constexpr uint16_t kNoRunScore = kNoFilterScore + 1;  // no run chosen yet

// The two rarest filter bytes found so far among the bytes of a text or the items of a run.
struct FilterPick {
  uint8_t count;        // bytes found, 0 to 2
  uint16_t offsets[2];  // each one's offset from the candidate position, the rarer first
  uint8_t masks[2];     // each one's mask, as in ScanFilter
  uint8_t values[2];    // each one's value, as in ScanFilter
  uint16_t scores[2];   // each one's ByteCommonness
};

// A rough measure of how often a (folded) byte occurs in text: higher is more common. The
// scan filters on the two rarest bytes of the probe text, so that a common first letter does
// not make every word a candidate.
uint8_t ByteCommonness(uint8_t b, bool fold) {
  static constexpr char kLettersByUse[] = "ETAOINSHRDLUCMFWYPGBVKXJQZ";
  if (b == ' ') return 255;
  uint8_t upper = UpcaseByte(b);
  if (upper >= 'A' && upper <= 'Z') {
    uint8_t rank = static_cast<uint8_t>(
        strchr(kLettersByUse, upper) - kLettersByUse);  // 0 for the most common letter
    uint8_t score = static_cast<uint8_t>(220 - 6 * rank);
    // Without folding an upper-case letter is rarer than its lower-case form.
    return (!fold && b == upper) ? static_cast<uint8_t>(score / 4) : score;
  }
  if (b >= '0' && b <= '9') return 60;
  if (b == '.' || b == ',' || b == '-' || b == '\'' || b == '"') return 70;
  return 20;
}

// Adds a filter byte to the pick when it is rarer than one of the two kept; of equally rare
// ones the first stays.
void ConsiderFilterByte(FilterPick& pick, uint16_t offset, uint8_t mask, uint8_t value,
                        bool fold) {
  uint16_t score = ByteCommonness(value, fold);
  uint8_t slot = 0;
  if (pick.count > 0 && score >= pick.scores[0]) {
    if (pick.count > 1 && score >= pick.scores[1]) return;
    slot = 1;
  } else if (pick.count > 0) {
    pick.offsets[1] = pick.offsets[0];
    pick.masks[1] = pick.masks[0];
    pick.values[1] = pick.values[0];
    pick.scores[1] = pick.scores[0];
  }
  pick.offsets[slot] = offset;
  pick.masks[slot] = mask;
  pick.values[slot] = value;
  pick.scores[slot] = score;
  if (pick.count < 2) ++pick.count;
}

// How few candidates the pick lets through: the lower, the fewer.
uint16_t PickScore(const FilterPick& pick) {
  if (pick.count == 0) return kNoFilterScore;
  return static_cast<uint16_t>(pick.scores[0] +
                               (pick.count > 1 ? pick.scores[1] : kMissingByteScore));
}

// Makes the pick the plan's filter; one byte found is checked twice.
void UseFilterPick(ScanPlan& plan, const FilterPick& pick) {
  uint8_t second = pick.count > 1 ? 1 : 0;
  plan.filtered = true;
  plan.filter = {pick.offsets[0], pick.offsets[second], pick.masks[0],
                 pick.values[0],  pick.masks[second],   pick.values[second]};
}

// Starts a plan from this run's settings.
void StartPlan(ScanPlan& plan) {
  memset(&plan, 0, sizeof plan);
  plan.fold = gOptions.foldCase;
  // The line buffer holds kLineCapacity bytes; the run sets exactly that capacity.
  plan.capacity = gLine.capacity;
  if (plan.capacity == 0 || plan.capacity > kLineCapacity) plan.capacity = kLineCapacity;
}

// Makes the plan look for the text; refuses a text that no line can hold (empty, with a CR,
// or with a-z while lines are folded).
void SetProbeText(ScanPlan& plan, const uint8_t* text, uint16_t length) {
  plan.kind = kProbeText;
  plan.text = text;
  plan.textLength = length;
  plan.tail = length;
  if (length == 0) {
    plan.kind = kProbeNever;
    return;
  }
  FilterPick pick = {};
  for (uint16_t i = 0; i < length; ++i) {
    uint8_t b = text[i];
    if (b == kBfCarriageReturn || (plan.fold && static_cast<uint8_t>(b - 'a') < 26)) {
      plan.kind = kProbeNever;
      return;
    }
    uint8_t mask = plan.fold && b >= 'A' && b <= 'Z' ? 0x20 : 0;
    ConsiderFilterByte(pick, i, mask, static_cast<uint8_t>(b | mask), plan.fold);
  }
  UseFilterPick(plan, pick);
}

// Whether a filter can check item `item` of the plan's run: the raw bytes it may be are one
// value, or two that differ only in bit 20h (both cases of a letter). Gives the mask and value.
bool ItemFilter(const ScanPlan& plan, uint16_t item, uint8_t& mask, uint8_t& value) {
  const uint64_t bit = uint64_t{1} << item;
  uint16_t members = 0;
  uint8_t first = 0;
  uint8_t second = 0;
  for (uint16_t b = 0; b < 256; ++b) {
    if ((plan.takenBy[b] & bit) == 0) continue;
    if (++members > 2) return false;
    (members == 1 ? first : second) = static_cast<uint8_t>(b);
  }
  mask = members == 2 ? 0x20 : 0;
  value = static_cast<uint8_t>(first | mask);
  return members == 1 || (first ^ second) == 0x20;
}

// Makes the plan look for the run and returns the score of its filter. The candidate position
// is the first byte of one stretch of items whose first bytes stand at fixed distances: items
// that each take exactly one byte, then one more item. The stretch with the rarest filter
// bytes serves; without any, the run is followed over every byte. A run that has an item no
// byte of a line can be makes a plan that no line matches, of score 0.
uint16_t SetProbeRun(ScanPlan& plan, const ByteSetRun& run) {
  plan.kind = kProbeRun;
  plan.repeats = run.repeats;
  plan.lastItem = uint64_t{1} << (run.count - 1);
  uint64_t taken = 0;
  for (uint16_t b = 0; b < 256; ++b) {
    if (b == kBfCarriageReturn) continue;  // a line holds no CR
    uint8_t compared = plan.fold ? UpcaseByte(static_cast<uint8_t>(b)) : static_cast<uint8_t>(b);
    for (uint16_t i = 0; i < run.count; ++i) {
      if (InByteSet(run.sets[i], compared)) plan.takenBy[b] |= uint64_t{1} << i;
    }
    taken |= plan.takenBy[b];
  }
  if (taken != (plan.lastItem | (plan.lastItem - 1))) {
    plan.kind = kProbeNever;
    return 0;
  }
  FilterPick best = {};
  uint16_t bestScore = kNoFilterScore;
  for (uint16_t start = 0, item = 0; start < run.count; start = ++item) {
    FilterPick pick = {};
    for (;; ++item) {
      uint8_t mask;
      uint8_t value;
      if (ItemFilter(plan, item, mask, value)) {
        ConsiderFilterByte(pick, static_cast<uint16_t>(item - start), mask, value, mask != 0);
      }
      if (item + 1 == run.count || ((run.repeats >> item) & 1) != 0) break;
    }
    uint16_t score = PickScore(pick);
    if (score < bestScore) {
      best = pick;
      bestScore = score;
      plan.anchor = start;
    }
  }
  if (bestScore == kNoFilterScore) {
    plan.tail = run.count;
  } else {
    UseFilterPick(plan, best);
    plan.tail = static_cast<uint16_t>(run.count - plan.anchor);
  }
  return bestScore;
}

// Makes the plan look for the best of the runs on the pattern's top level: the one with the
// rarest filter bytes; every line is searched when there is none.
void SetProbePattern(ScanPlan& plan) {
  static ByteSetRun run;
  static ScanPlan trial;
  plan.kind = kProbeEveryLine;
  uint16_t bestScore = kNoRunScore;
  uint16_t position = 1;
  while (bestScore > 0 && NextByteSetRun(gProgram, position, run)) {
    StartPlan(trial);
    uint16_t score = SetProbeRun(trial, run);
    if (score < bestScore) {
      plan = trial;
      bestScore = score;
    }
  }
}

}  // namespace

void MakeScanPlan(ScanPlan& plan) {
  StartPlan(plan);
  if (!gRegexMode) {
    SetProbeText(plan, gSearchText + 1, gSearchText[0]);
  } else if (!gUsesOperators) {
    // The matcher then looks for the program's bytes as a plain text.
    SetProbeText(plan, gProgram.bytes, gProgram.length);
  } else {
    SetProbePattern(plan);
  }
}

