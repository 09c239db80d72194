// Changed-area planning: which byte areas of each disk a backup copies.
//
// Three sources meet here: the change id the previous backup of a disk ended at (from the job
// file or the previous run's metadata), the areas vSphere reports as changed since then, and
// the blocks the disk library reports as allocated on the open source disk. A disk's plan
// moves through up to three moments:
//   initialPlan            every disk, before any is opened: effective change id and query;
//   allocatedAreaStep      right after the source disk opened: narrowed to allocated areas;
//   replanAfterRecreation  an incremental disk whose destination had to be made anew: all data.
// Afterwards the disk entry's ChangedAreas is what the copy copies (present, possibly empty)
// and ChangedAreasAll every area holding data (absent when its query failed).
//
// The status document's disk "changedBytes" and the job's, the sum over the disks, follow
// every (re)plan; they are set under the document's lock, without a post of their own.
//
// Runs in the job's controlling task. A disk's own entry is changed only before its copy
// task starts; the status counts may be posted by other disks' tasks meanwhile.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "backup/changed_areas.h"
#include "backup/config.h"
#include "backup/spec.h"
#include "backup/status.h"
#include "err/err.h"
#include "vddk/disk.h"

namespace zelvane {

// The job's changed-area query for the source virtual machine's snapshot: the areas of the
// disk with `deviceKey` changed since `changeId` ("*": every area in use), into *areas.
using changedAreasQuery =
    std::function<error(const std::string& changeId, int32_t deviceKey, uint64_t totalBytes, AreaList* areas)>;

// The change id the previous run's metadata holds for a disk ("*" when none); empty function
// when the job has no previous metadata.
using previousChangeIdLookup = std::function<std::string(const std::string& sourceUuid)>;

// Sets a disk's planned bytes in the status document and moves the job's total with it, so the
// job's "changedBytes" stays the sum over its disks. Takes the document's lock; posts nothing.
void setPlannedBytes(backupStatus* status, int diskIndex, uint64_t bytes);

class changedAreaPlanner {
 public:
  changedAreaPlanner(backupStatus* status, const Config* config, changedAreasQuery query,
                     previousChangeIdLookup previous, size_t numDisks);

  // Works out the effective change id and the first plan. Never fails: a failed query plans
  // the whole disk.
  void initialPlan(DiskSpec& disk, int diskIndex);

  // Narrows the plan with the open source disk's allocated blocks, queried in chunks of
  // `bufferSectors`. Returns the error that ends the job: a failed block query unless the
  // configuration makes the blocks optional, or allocated or changed areas out of order or with
  // a negative start or length where they are intersected.
  Err allocatedAreaStep(DiskSpec& disk, int diskIndex, vddk::ConnDisk* srcDisk, uint64_t bufferSectors);

  // After the destination flat file was made anew: an incremental disk copies every area that
  // holds data again. A base backup keeps its plan. REQUIRES: allocatedAreaStep ran for it.
  void replanAfterRecreation(DiskSpec& disk, int diskIndex);

  // For a destination that is not new, once it is open: where allocatedAreaStep left areas out
  // because the source holds no data there (released by the guest, or never written), those
  // that hold data in the destination are planned again. They read as zeros from the source,
  // and the copy must not keep what it held there. When the destination's blocks cannot be
  // queried, every area left out is planned again. An area of the plan or of the destination's
  // blocks with a negative start or length fails the disk ("ebackup-invalid-area").
  Err addAreasTheDestinationHolds(DiskSpec& disk, int diskIndex, vddk::ConnDisk* dstDisk, uint64_t bufferSectors);

  // The copy's own metadata file names the last run that wrote into it (`last`). When that run
  // built on the state this run builds on and never became it (it failed or was stopped), the
  // copy may hold its writes where the changes this run plans do not reach, as when this job
  // names an older snapshot than that run's: what that run planned is planned again. An area
  // of either plan with a negative start or length fails the disk ("ebackup-invalid-area").
  Err addAreasAnUnfinishedRunWrote(DiskSpec& disk, int diskIndex, const DiskSpec& last);

  // True when initialPlan planned the whole disk instead of the areas changed since the
  // effective change id: the server asked for it, or the changed-area query failed (as it does
  // for a snapshot older than that change id). Such a copy may write where the changes since
  // that change id never reach.
  bool plannedTheWholeDisk(int diskIndex) const { return wholeDisk_[static_cast<size_t>(diskIndex)]; }

 private:
  // The areas changed on the disk since changeId; absent, after logging `warning` with the
  // query's error, when the query fails.
  std::optional<AreaList> queryAreas(const DiskSpec& disk, const std::string& changeId, const char* warning);
  // Sets the disk's changedBytes from its ChangedAreas and moves the status counts with it.
  void recount(DiskSpec& disk, int diskIndex);

  backupStatus* status_;
  const Config* config_;
  changedAreasQuery query_;
  previousChangeIdLookup previous_;
  std::vector<bool> skipUsingAllocatedBlocks_;  // per disk: its block query failed
  std::vector<AreaList> leftOut_;                // per disk: the areas allocatedAreaStep left out
  std::vector<bool> wholeDisk_;                  // per disk: initialPlan planned the whole disk
};

}  // namespace zelvane
