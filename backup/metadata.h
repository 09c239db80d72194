// The backup metadata files a backup leaves on the volume for later runs:
//
// - "backupMetadata.json", one per virtual machine, beside its configuration file: the job's
//   status document at the end of the backup, merged with the previous run's so that a disk
//   that did not complete this time keeps its last complete state (and change id) as long as
//   its copy still holds it. The next backup reads it to find where each disk's incremental
//   backup continues.
// - one file per disk, beside its descriptor (see diskMetadataPath): the disk's entry of the job
//   specification as the backup planned it, with the areas copied and every area holding data.
//   A restore reads it to write back only the areas that hold data. The next backup reads it to
//   learn which run wrote into the copy last and whether that run finished: a run stores it
//   without its change id before it destroys the copy or copies into it, and with its change id
//   once the disk has completed and its copy closed.
//
// Both are indented JSON (four blanks per level), created or emptied with mode 0666 less the
// file-creation mask. Writing never fails a job by itself: failures are logged, and a disk's file
// that cannot be written is removed rather than left describing an earlier state of the copy.
// The loaders hand the file-system or decoding error to the caller, which goes on without it.
//
// All of it runs in the job's controlling task: the document at the job's end, after the disk
// tasks have ended, and also earlier, under the status document's lock, just before the run
// destroys a copy whose disk the stored document records as complete; a disk's file before the
// copy is destroyed or the disk's tasks start, and after the disk's result has come.
#pragma once

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "backup/spec.h"
#include "backup/status.h"
#include "backup/volume_path.h"
#include "err/err.h"

namespace zelvane {

// The first entry of `doc`, in list order, whose status is "complete" and whose sourceUuid is
// exactly diskUuid; nullptr when there is none.
const diskStatus* getCompleteDiskStatus(const backupStatus& doc, const std::string& diskUuid);

// The change id of that entry, or "*" (a base backup) when there is none.
std::string GetDiskChangedId(const backupStatus& doc, const std::string& diskUuid);

// Copies src into entry `index` of `doc`, except DstCloseState, SrcReadTime and DstWriteTime,
// which keep the entry's values. An index outside the list changes nothing.
void copyDiskStatus(backupStatus& doc, const diskStatus& src, int index);

// What a run did to the copies on the volume so far, for the document it stores.
struct copyChanges {
  // Source uuids of disks whose copy this run deleted, cut or made anew (or found gone): such a
  // copy no longer holds the disk's last complete state. A copy taken over by another disk (the
  // disks traded file names) counts for the disk it was stored for.
  std::set<std::string> rewritten;
  // Per disk index: its copy is still open, so what this run wrote may not all be there yet (a
  // missing element: it is closed).
  std::vector<bool> open;
};

// The document to store: the job's own when it completed or there is no last document (with
// "running" in place of "complete" for a disk whose copy is still open); otherwise one with the
// job's totals whose entry i is
//   - the job's entry i when that is complete and its copy closed;
//   - else, unless its uuid is in changes.rewritten, the last document's complete entry for the
//     same disk: the copy still holds that state, and the next run continues from its change id;
//   - else the job's entry i ("running" in place of "complete" while its copy is open).
// So a disk whose copy this run destroyed is stored without a complete state and the next run
// backs it up whole.
// The job error is never part of it. REQUIRES: no task changes `job` meanwhile.
std::unique_ptr<backupStatus> GetBackupMetadata(const backupStatus& job, const backupStatus* last,
                                                const copyChanges& changes);

// Writes GetBackupMetadata(job, last, changes) to metadataPath; nothing when its path is
// empty. Like every metadata file it is reached beneath its volume and never written through a
// link. A failure has been logged when it is returned.
error storeBackupMetadata(const VolumePath& metadataPath, const backupStatus& job, const backupStatus* last,
                          const copyChanges& changes);

// The per-disk file's path, beside the descriptor diskDestPath: its name with a final ".vmdk"
// replaced by ".json", or with ".json" added when it does not end so ("x.vmdk" -> "x.json",
// "disk1" -> "disk1.json"; folders' names are never changed).
std::string diskMetadataPath(const std::string& diskDestPath);

// Writes `disk`, with its area lists, beside its descriptor diskDestPath. When it cannot be
// written, the file there is removed: it describes an earlier state of the copy, and a restore
// would write back only the areas it lists. An error when even that fails (the file stays),
// unless a folder stands there: no run reads that as the file, so it counts as removed.
error storeBackupMetadataDisk(const DiskSpec& disk, const VolumePath& diskDestPath);

// Reads "backupMetadata.json" (a regular file, reached beneath its volume). On an error `out`
// is left empty.
error loadLastBackupMetadata(const VolumePath& filePath, std::unique_ptr<backupStatus>& out);

// Reads a per-disk file, reached the same way, and logs that it did. On an error `out` is left
// empty.
error loadDiskBackupMetadata(const VolumePath& filePath, std::optional<DiskSpecExtended>& out);
// The same without the log line.
error readDiskBackupMetadata(const VolumePath& filePath, std::optional<DiskSpecExtended>& out);

}  // namespace zelvane
