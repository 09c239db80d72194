#include "backup/disk_wait.h"

#include "backup/bios_geometry.h"
#include "backup/job.h"
#include "log/logger.h"

namespace zelvane {
namespace {

// One wait, shared by both jobs. `metadata` is the restore's: the virtual machine's disk has
// its BIOS geometry cleared before it closes, and a failed close of the backup copy does not
// fail the disk entry.
waitOutcome waitForDisks(jobBase& job, const char* jobKind, DiskSlots& srcDisks, DiskSlots& dstDisks,
                         const std::vector<DiskMetadata>* metadata, int waitDiskCount,
                         Channel<diskBackupResult>* done) {
  const bool restore = metadata != nullptr;
  backupStatus* status = job.status.get();
  while (waitDiskCount > 0) {
    std::optional<Signal> sig;
    std::optional<diskBackupResult> result;
    if (Select(*job.cancelChan, &sig, *done, &result) == 0) {
      if (sig) return {waitDiskCount, false, job.cancelError(*sig, jobKind)};
      // The signal queue closes only with the job; from then on only results count.
      result = done->Recv();
    }
    if (!result) return {waitDiskCount, false, nullptr};  // no task is left to report
    waitDiskCount--;
    const size_t i = static_cast<size_t>(result->diskIndex);
    const DiskSpec& disk = job.backupSpec->Disks[i];

    status->ClosingDisk(result->diskIndex, false);
    int closeState = 0;
    if (srcDisks[i]) {
      if (restore) blankOutGeometryBiosMetadata(*srcDisks[i], (*metadata)[i]);
      if (srcDisks[i]->Close()) {
        Logger.Warning("Failed to close source disk %v.", disk.SnapshotPath);
        closeState += 1;
      }
      srcDisks[i] = nullptr;
    }
    status->ClosingDisk(result->diskIndex, true);
    if (dstDisks[i]) {
      const std::string path = restore ? disk.DestinationPath : dstDisks[i]->GetPath();
      Err e = dstDisks[i]->Close();
      dstDisks[i] = nullptr;
      if (e) {
        Logger.Error("Failed to close destination disk %v.", path);
        closeState += 2;
        status->CloseDiskState(result->diskIndex, closeState);
        if (!restore) status->FailDisk(e, result->diskIndex);
        return {waitDiskCount, true, nullptr};
      }
    }
    status->CloseDiskState(result->diskIndex, closeState);
    if (result->err) return {waitDiskCount, false, result->err};
  }
  return {0, false, nullptr};
}

}  // namespace

waitOutcome backupImpl::waitingForDisks(DiskSlots& srcDisks, DiskSlots& dstDisks, int waitDiskCount,
                                        Channel<diskBackupResult>* done) {
  return waitForDisks(*this, "backup", srcDisks, dstDisks, nullptr, waitDiskCount, done);
}

waitOutcome restoreImpl::waitingForDisks(DiskSlots& srcDisks, DiskSlots& dstDisks,
                                         const std::vector<DiskMetadata>& srcDiskMetaDataArray, int waitDiskCount,
                                         Channel<diskBackupResult>* done) {
  return waitForDisks(*this, "restore", srcDisks, dstDisks, &srcDiskMetaDataArray, waitDiskCount, done);
}

}  // namespace zelvane
