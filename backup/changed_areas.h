// Arithmetic on area lists: the byte areas of a virtual disk that a copy covers.
//
// An area list has three states that the engine tells apart: absent (std::nullopt), present
// but empty, and present with areas. Areas are in bytes; the disk library's allocated blocks
// are in 512-byte sectors and become areas of Offset*512, Length*512.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "err/err.h"
#include "vilib/extent.h"

namespace zelvane {

using AreaList = std::vector<DiskChangeExtent>;

// The intersection of `changed` with `allocated`, both in ascending Start order. Areas of
// length 0 are skipped and take no part in the order checks. Pieces are not merged: two
// allocated areas that touch inside one changed area give two touching pieces.
//
// Errors (*result then holds what was found so far, which callers do not use):
//   "Unexpected out of sequence ChangedArea.Start"   "c:<start>, cPrev:<previous start>"
//   "Unexpected out of sequence AllocatedBlocks.Offset"   "a:<start>, aPrev:<previous start>"
// The allocated list is scanned from its start for each changed area, up to the first
// allocated area beyond it.
Err getAllocatedChangedAreas(const AreaList& changed, const AreaList& allocated, AreaList* result);

// The parts of the areas of `from` that no area of `minus` covers, in ascending order. Neither
// list need be in order; areas of length 0 or less count for nothing.
AreaList subtractAreas(const AreaList& from, const AreaList& minus);

// The areas of both lists in ascending order, those that overlap or touch joined into one.
AreaList mergeAreas(const AreaList& a, const AreaList& b);

// The one area {0, totalBytes}: the whole disk.
inline AreaList wholeDisk(uint64_t totalBytes) { return {{0, static_cast<int64_t>(totalBytes)}}; }

// The sectors an area covers: every sector it touches, from floor(Start / 512) up to
// ceil((Start + Length) / 512). An area of length 0 or less covers none.
struct SectorRange {
  uint64_t startSector = 0;
  uint64_t numSectors = 0;
};
SectorRange areaSectors(const DiskChangeExtent& area);

// Whether a copy can take the area: neither its start nor its length is negative. (A copy
// refuses a list holding any other area: it must not pass over part of its plan.)
inline bool areaCopyable(const DiskChangeExtent& area) { return area.Start >= 0 && area.Length >= 0; }
// Every area of the list is areaCopyable (true for an absent list).
bool allAreasCopyable(const std::optional<AreaList>& areas);
// Empty when every area of the list is areaCopyable; otherwise "ebackup-invalid-area" naming
// the first that is not. Planning steps that merge or narrow a list check it first: the
// arithmetic on lists leaves such areas out, and the disk would go on without part of its plan.
Err uncopyableArea(const std::optional<AreaList>& areas);

// The bytes a copy of the areas moves: the whole sectors each area covers (areaSectors), so
// that the planned count and the progress of a copy, which moves whole sectors, agree; 0 for an
// absent list.
uint64_t getChangedBytes(const std::optional<AreaList>& areas);

}  // namespace zelvane
