/*
 * Builds each disk's copy plan in stages that share per-disk state. initialPlan fixes the
 * effective change id and queries vSphere. allocatedAreaStep narrows the plan to the source's
 * allocated blocks and records in leftOut_ what it cut; later steps add areas back. Each change of
 * a disk's ChangedAreas ends in recount or setPlannedBytes, so the status counts follow the plan.
 */
#include "backup/planning.h"

#include "log/logger.h"

namespace zelvane {
namespace {

bool isBase(const DiskSpec& disk) { return disk.PrevChangeId == "*"; }

const char* const kQueryFailedWholeDisk = "Query changed disk areas failed (%v), transfer all disk data.";

// The disk library's allocated blocks (sectors) as byte areas.
AreaList areasOf(const std::vector<vddk::Block>& blocks) {
  AreaList out;
  out.reserve(blocks.size());
  for (const vddk::Block& b : blocks) {
    out.push_back(
        {static_cast<int64_t>(b.Offset * vddk::SECTOR_SIZE), static_cast<int64_t>(b.Length * vddk::SECTOR_SIZE)});
  }
  return out;
}

}  // namespace

void setPlannedBytes(backupStatus* status, int diskIndex, uint64_t bytes) {
  std::lock_guard<ProfiledMutex> l(status->mutex);
  if (diskIndex < 0 || static_cast<size_t>(diskIndex) >= status->Disks.size()) return;
  uint64_t& planned = status->Disks[static_cast<size_t>(diskIndex)].ChangedBytes;
  // The job's total moves by the difference: a total of 100 with this disk at 30, set to 50, gives
  // 120.
  status->ChangedBytes = status->ChangedBytes - planned + bytes;
  planned = bytes;
}

// Each per-disk vector has numDisks entries and the steps index them by diskIndex without a check,
// so diskIndex must be below numDisks.
changedAreaPlanner::changedAreaPlanner(backupStatus* status, const Config* config, changedAreasQuery query,
                                       previousChangeIdLookup previous, size_t numDisks)
    : status_(status),
      config_(config),
      query_(std::move(query)),
      previous_(std::move(previous)),
      skipUsingAllocatedBlocks_(numDisks, false),
      leftOut_(numDisks),
      wholeDisk_(numDisks, false) {}

std::optional<AreaList> changedAreaPlanner::queryAreas(const DiskSpec& disk, const std::string& changeId,
                                                       const char* warning) {
  AreaList areas;
  if (error e = query_(changeId, disk.SourceDeviceKey, disk.TotalBytes, &areas)) {
    Logger.Warning(warning, e);
    return std::nullopt;
  }
  return areas;
}

void changedAreaPlanner::recount(DiskSpec& disk, int diskIndex) {
  disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
  setPlannedBytes(status_, diskIndex, disk.ChangedBytes);
}

void changedAreaPlanner::initialPlan(DiskSpec& disk, int diskIndex) {
  if (disk.PrevChangeId == "*") Logger.Info("Will do base backup for disk (%v) as requested.", disk.SourcePath);
  // Cleared first, so that a whole-disk request or a failed query leaves it absent and falls to
  // the whole-disk branch below.
  disk.ChangedAreas.reset();
  if (disk.ChangedBytes == disk.TotalBytes) {
    // The server asks for the whole disk: no change id is worked out and nothing is queried.
    Logger.Info("Backup whole disk for disk (%v).", disk.SourcePath);
  } else {
    // The previous metadata's change id replaces the job's unless the job asks for a base backup
    // or there is no lookup.
    if (disk.PrevChangeId != "*" && previous_) {
      disk.PrevChangeId = previous_(disk.SourceUuid);
      if (disk.PrevChangeId == "*") {
        Logger.Info("backup metadata has no info, or disk status is not %v, for disk %v. do base backup.", "complete",
                    disk.SourcePath);
      }
    }
    if (disk.PrevChangeId.empty()) {
      disk.PrevChangeId.assign(1, '*');  // as = "*", which draws a false -Wrestrict warning from GCC 12 here
      Logger.Info("No PrevChangeId found for disk (%v), do base backup.", disk.SourcePath);
    }
    Logger.Info("Effective prevChangeId is (%s) for disk (%v).", disk.PrevChangeId, disk.SourcePath);
    disk.ChangedAreas = queryAreas(disk, disk.PrevChangeId, kQueryFailedWholeDisk);
    // A "*" query returns every area in use, which is also what ChangedAreasAll records.
    if (disk.ChangedAreas && disk.PrevChangeId == "*") disk.ChangedAreasAll = disk.ChangedAreas;
  }
  if (disk.ChangedAreas) {
    disk.ChangedBytes = getChangedBytes(disk.ChangedAreas);
  } else {
    disk.ChangedAreas = wholeDisk(disk.TotalBytes);
    disk.ChangedBytes = disk.TotalBytes;
    Logger.Info("ChangedAreas is null, Backup whole disk for disk (%v).", disk.SourcePath);
    // Set both when the server asked for the whole disk and when the query failed; read by
    // plannedTheWholeDisk.
    wholeDisk_[static_cast<size_t>(diskIndex)] = true;
  }
  setPlannedBytes(status_, diskIndex, disk.ChangedBytes);
}

Err changedAreaPlanner::allocatedAreaStep(DiskSpec& disk, int diskIndex, vddk::ConnDisk* srcDisk,
                                          uint64_t bufferSectors) {
  std::vector<vddk::Block> blocks;
  if (Err e = srcDisk->QueryAllocatedBlocks(bufferSectors, &blocks)) {
    if (!config_->UseAllocatedBlocksAsOptional) return e;
    skipUsingAllocatedBlocks_[diskIndex] = true;
    Logger.Info("Error in QueryAllocatedBlocks (%v). Skip using allocatedBlocks for disk %v", e, disk);
    blocks.clear();
  }
  if (skipUsingAllocatedBlocks_[diskIndex]) {
    // The initial plan stays; the areas that hold data come from vSphere instead. A base plan
    // from the "*" query leaves out where the source holds no data, as the allocated areas do.
    disk.ChangedAreasAll =
        queryAreas(disk, "*", "Query all changed disk areas failed (%v), changedAreaAll not recorded for restore.");
    if (isBase(disk)) {
      // For a base plan, leftOut is the whole disk minus the areas in use: on a 100-byte disk in
      // use at [0,40), that is [40,100).
      leftOut_[diskIndex] = subtractAreas(wholeDisk(disk.TotalBytes), disk.ChangedAreas.value_or(AreaList{}));
    }
    return nullptr;
  }
  AreaList allocated = areasOf(blocks);
  disk.ChangedAreasAll = allocated;
  // The plan before narrowing, kept to work out what an incremental plan leaves out.
  const AreaList planned = disk.ChangedAreas.value_or(AreaList{});
  if (isBase(disk)) {
    disk.ChangedAreas = std::move(allocated);
    recount(disk, diskIndex);
  } else if (config_->UseAllocatedBlocksForIncremental) {
    AreaList both;
    // Both inputs are checked for negative starts or lengths before they are intersected.
    Err e = uncopyableArea(disk.ChangedAreas);
    if (!e) e = uncopyableArea(allocated);
    if (!e) e = getAllocatedChangedAreas(planned, allocated, &both);
    if (e) {
      Logger.Error("Error in getAllocatedChangedAreas for disk (%v), reason (%v)", disk.SourcePath, e);
      return e;
    }
    disk.ChangedAreas = std::move(both);
    recount(disk, diskIndex);
  } else {
    return nullptr;
  }
  // A base copy stands for the whole disk, an incremental one for what changed.
  leftOut_[diskIndex] = subtractAreas(isBase(disk) ? wholeDisk(disk.TotalBytes) : planned, *disk.ChangedAreas);
  return nullptr;
}

Err changedAreaPlanner::addAreasTheDestinationHolds(DiskSpec& disk, int diskIndex, vddk::ConnDisk* dstDisk,
                                                    uint64_t bufferSectors) {
  AreaList& leftOut = leftOut_[diskIndex];
  if (leftOut.empty()) return nullptr;
  if (Err e = uncopyableArea(disk.ChangedAreas)) return e;
  std::vector<vddk::Block> blocks;
  AreaList again;
  if (Err e = dstDisk->QueryAllocatedBlocks(bufferSectors, &blocks)) {
    Logger.Warning("Error in QueryAllocatedBlocks of destination disk for disk (%v), reason (%v); the areas where "
                   "the source holds no data are copied as well.",
                   disk.SourcePath, e);
    again = leftOut;
  } else {
    const AreaList held = areasOf(blocks);
    if (Err e = uncopyableArea(held)) return e;
    // leftOut minus (leftOut minus held) is their intersection: leftOut [40,100) and held [0,60)
    // give [40,60).
    again = subtractAreas(leftOut, subtractAreas(leftOut, held));  // what of leftOut it holds
  }
  // Cleared so that a second call adds nothing.
  leftOut.clear();
  if (again.empty()) return nullptr;
  Logger.Info("Disk (%v): %v bytes where the source holds no data and the destination does are copied as well.",
              disk.SourcePath, getChangedBytes(again));
  disk.ChangedAreas = mergeAreas(disk.ChangedAreas.value_or(AreaList{}), again);
  recount(disk, diskIndex);
  return nullptr;
}

Err changedAreaPlanner::addAreasAnUnfinishedRunWrote(DiskSpec& disk, int diskIndex, const DiskSpec& last) {
  // Acts only for an incremental run whose last writer started from the same change id and did not
  // end at it; a finished run would have ended at the id this run builds on.
  if (isBase(disk) || last.PrevChangeId != disk.PrevChangeId || last.ChangeId == disk.PrevChangeId) return nullptr;
  if (Err e = uncopyableArea(disk.ChangedAreas)) return e;
  if (Err e = uncopyableArea(last.ChangedAreas)) return e;
  const AreaList whole = wholeDisk(disk.TotalBytes);
  // A last run with no recorded plan is taken to have written the whole disk.
  AreaList wrote = last.ChangedAreas.value_or(whole);
  // Clipped to the disk's present size: a plan of [0,200) on a 100-byte disk leaves [0,100).
  wrote = subtractAreas(wrote, subtractAreas(wrote, whole));  // what of it lies on the disk now
  if (wrote.empty()) return nullptr;
  Logger.Info("Disk (%v): %v bytes that the unfinished run from change id (%v) planned are copied again.",
              disk.SourcePath, getChangedBytes(wrote), last.PrevChangeId);
  disk.ChangedAreas = mergeAreas(disk.ChangedAreas.value_or(AreaList{}), wrote);
  recount(disk, diskIndex);
  return nullptr;
}

void changedAreaPlanner::replanAfterRecreation(DiskSpec& disk, int diskIndex) {
  leftOut_[diskIndex].clear();  // the new copy holds nothing where nothing is copied
  if (isBase(disk)) return;
  // When the block query failed, the data areas come from a fresh "*" query; otherwise from the
  // allocated areas that allocatedAreaStep stored in ChangedAreasAll.
  if (skipUsingAllocatedBlocks_[diskIndex]) {
    disk.ChangedAreas = queryAreas(disk, "*", kQueryFailedWholeDisk);
  } else {
    disk.ChangedAreas = disk.ChangedAreasAll;
  }
  // A failed query or an absent ChangedAreasAll plans the whole disk.
  if (!disk.ChangedAreas) disk.ChangedAreas = wholeDisk(disk.TotalBytes);
  recount(disk, diskIndex);
}

}  // namespace zelvane
