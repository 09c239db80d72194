#include "backup/changed_areas.h"

#include <algorithm>
#include <cstdint>

#include "log/format.h"
#include "vddk/disk.h"

namespace zelvane {
namespace {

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

namespace {

// `areas` without empty ones, in ascending order and joined where they overlap or touch.
AreaList normalized(AreaList areas) {
  std::erase_if(areas, [](const DiskChangeExtent& a) { return a.Length <= 0; });
  std::sort(areas.begin(), areas.end(), [](const auto& x, const auto& y) { return x.Start < y.Start; });
  AreaList out;
  for (const DiskChangeExtent& a : areas) {
    if (!out.empty() && a.Start <= add(out.back().Start, out.back().Length)) {
      const int64_t end = std::max(add(out.back().Start, out.back().Length), add(a.Start, a.Length));
      out.back().Length = sub(end, out.back().Start);
    } else {
      out.push_back(a);
    }
  }
  return out;
}

}  // namespace

AreaList subtractAreas(const AreaList& from, const AreaList& minus) {
  const AreaList f = normalized(from), m = normalized(minus);
  AreaList out;
  size_t j = 0;
  for (const DiskChangeExtent& a : f) {
    int64_t cur = a.Start;
    const int64_t end = add(a.Start, a.Length);
    while (j < m.size() && add(m[j].Start, m[j].Length) <= cur) ++j;
    for (size_t k = j; k < m.size() && m[k].Start < end; ++k) {
      if (m[k].Start > cur) out.push_back({cur, sub(m[k].Start, cur)});
      cur = std::max(cur, add(m[k].Start, m[k].Length));
    }
    if (cur < end) out.push_back({cur, sub(end, cur)});
  }
  return out;
}

AreaList mergeAreas(const AreaList& a, const AreaList& b) {
  AreaList all = a;
  all.insert(all.end(), b.begin(), b.end());
  return normalized(std::move(all));
}

SectorRange areaSectors(const DiskChangeExtent& area) {
  if (area.Length <= 0) return {};
  const uint64_t start = static_cast<uint64_t>(area.Start);
  uint64_t end = start + static_cast<uint64_t>(area.Length);
  if (end < start) end = UINT64_MAX;  // past the end of any disk; the read reports it
  const uint64_t first = start / vddk::SECTOR_SIZE;
  const uint64_t last = end / vddk::SECTOR_SIZE + (end % vddk::SECTOR_SIZE != 0 ? 1 : 0);
  return {first, last - first};
}

bool allAreasCopyable(const std::optional<AreaList>& areas) {
  return !areas || std::all_of(areas->begin(), areas->end(), areaCopyable);
}

Err uncopyableArea(const std::optional<AreaList>& areas) {
  if (!areas) return nullptr;
  auto bad = std::find_if_not(areas->begin(), areas->end(), areaCopyable);
  if (bad == areas->end()) return nullptr;
  return NewErr("ebackup-invalid-area",
                Sprintf("The area at byte %d of length %d cannot be copied.", bad->Start, bad->Length));
}

uint64_t getChangedBytes(const std::optional<AreaList>& areas) {
  if (!areas) return 0;
  uint64_t sum = 0;
  for (const DiskChangeExtent& e : *areas) sum += areaSectors(e).numSectors * vddk::SECTOR_SIZE;
  return sum;
}

}  // namespace zelvane
