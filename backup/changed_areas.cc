#include "backup/changed_areas.h"

#include <algorithm>
#include <cstdint>

#include "log/format.h"

namespace zelvane {
namespace {

constexpr uint64_t kSectorBytes = 512;

// Two's-complement arithmetic that wraps like the areas' 64-bit fields do, instead of being
// undefined on absurd input.
int64_t add(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b)); }
int64_t sub(int64_t a, int64_t b) { return static_cast<int64_t>(static_cast<uint64_t>(a) - static_cast<uint64_t>(b)); }

}  // namespace

Err getAllocatedChangedAreas(const AreaList& changed, const AreaList& allocated, AreaList* result) {
  result->clear();
  int64_t prevChangedStart = 0;
  for (const DiskChangeExtent& c : changed) {
    if (c.Length == 0) continue;
    if (c.Start < prevChangedStart) {
      return NewErr("Unexpected out of sequence ChangedArea.Start", Sprintf("c:%d, cPrev:%d", c.Start, prevChangedStart));
    }
    prevChangedStart = c.Start;
    // The part of c not yet matched against an allocated area.
    int64_t cStart = c.Start;
    int64_t cLength = c.Length;
    int64_t prevAllocatedStart = 0;
    for (const DiskChangeExtent& a : allocated) {
      if (a.Length == 0) continue;
      if (a.Start < prevAllocatedStart) {
        return NewErr("Unexpected out of sequence AllocatedBlocks.Offset",
                      Sprintf("a:%d, aPrev:%d", a.Start, prevAllocatedStart));
      }
      prevAllocatedStart = a.Start;
      const int64_t aEnd = add(a.Start, a.Length);
      const int64_t cEnd = add(cStart, cLength);
      if (sub(aEnd, 1) < cStart) continue;  // a lies wholly before the rest of c
      if (a.Start > sub(cEnd, 1)) break;    // a begins after the rest of c
      if (cStart >= a.Start) {
        if (cEnd <= aEnd) {  // the rest of c lies inside a
          result->push_back({cStart, cLength});
          break;
        }
        // The rest of c begins inside a and runs past its end.
        result->push_back({cStart, sub(aEnd, cStart)});
      } else {
        if (cEnd <= aEnd) {  // a begins inside the rest of c and reaches its end
          result->push_back({a.Start, sub(cEnd, a.Start)});
          break;
        }
        result->push_back(a);  // a lies wholly inside the rest of c
      }
      cStart = aEnd;
      cLength = sub(cEnd, aEnd);
    }
  }
  return nullptr;
}

SectorRange areaSectors(const DiskChangeExtent& area) {
  if (area.Length <= 0) return {};
  const uint64_t start = static_cast<uint64_t>(area.Start);
  uint64_t end = start + static_cast<uint64_t>(area.Length);
  if (end < start) end = UINT64_MAX;  // past the end of any disk; the read reports it
  const uint64_t first = start / kSectorBytes;
  const uint64_t last = end / kSectorBytes + (end % kSectorBytes != 0 ? 1 : 0);
  return {first, last - first};
}

bool allAreasCopyable(const std::optional<AreaList>& areas) {
  return !areas || std::all_of(areas->begin(), areas->end(), areaCopyable);
}

uint64_t getChangedBytes(const std::optional<AreaList>& areas) {
  if (!areas) return 0;
  uint64_t sum = 0;
  for (const DiskChangeExtent& e : *areas) sum += areaSectors(e).numSectors * kSectorBytes;
  return sum;
}

}  // namespace zelvane
