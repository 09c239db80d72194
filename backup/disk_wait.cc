#include "backup/disk_wait.h"

#include "backup/bios_geometry.h"
#include "backup/errors.h"
#include "backup/job.h"
#include "backup/job_steps.h"
#include "log/logger.h"

namespace zelvane {

const diskCloseKind backupClose = {"backup", false, true, true, true};
const diskCloseKind restoreClose = {"restore", true, false, false, false};

diskCloser::diskCloser(const diskCloseKind& kind, backupStatus& status, const BackupSpec& spec, DiskSlots& srcDisks,
                       DiskSlots& dstDisks, const std::vector<DiskMetadata>* metadata)
    : kind_(kind), status_(status), spec_(spec), srcDisks_(srcDisks), dstDisks_(dstDisks), metadata_(metadata) {}

int diskCloser::closeSource(int d) {
  const size_t i = static_cast<size_t>(d);
  if (!srcDisks_[i]) return 0;
  if (kind_.blankOutBiosGeometry) blankOutGeometryBiosMetadata(*srcDisks_[i], (*metadata_)[i]);
  int state = 0;
  if (srcDisks_[i]->Close()) {
    Logger.Warning("Failed to close source disk %v.", spec_.Disks[i].SnapshotPath);
    state = 1;
  }
  srcDisks_[i] = nullptr;
  return state;
}

Err diskCloser::closeFinished(int d, bool inTail) {
  const size_t i = static_cast<size_t>(d);
  const bool narrate = inTail && kind_.tailNarrates;
  if (narrate) Logger.Info("To updateStatus to close source disk");
  status_.ClosingDisk(d, false);
  if (narrate && srcDisks_[i]) Logger.Info("To close source disk (%v)", spec_.Disks[i].SnapshotPath);
  int state = closeSource(d);

  if (narrate) Logger.Info("To updateStatus to close destination disk");
  status_.ClosingDisk(d, true);
  Err closeErr;
  if (dstDisks_[i]) {
    const std::string path = kind_.destinationPathAsOpened ? dstDisks_[i]->GetPath() : spec_.Disks[i].DestinationPath;
    if (narrate) Logger.Info("To close destination disk (%v)", path);
    closeErr = dstDisks_[i]->Close();
    dstDisks_[i] = nullptr;
    if (closeErr) {
      Logger.Error("Failed to close destination disk %v.", path);
      state += 2;
    }
  }
  const bool failDisk = closeErr && kind_.failDiskOnDestinationClose;
  if (failDisk && inTail) status_.FailDisk(closeErr, d);
  status_.CloseDiskState(d, state);
  if (failDisk && !inTail) status_.FailDisk(closeErr, d);
  return closeErr;
}

void diskCloser::closeHalfOpen() {
  for (size_t i = 0; i < srcDisks_.size(); ++i) {
    if (!srcDisks_[i] || dstDisks_[i]) continue;
    const int d = static_cast<int>(i);
    const std::string& snap = spec_.Disks[i].SnapshotPath;
    if (kind_.tailNarrates) Logger.Info("To close disk (%v)", snap);
    status_.ClosingDisk(d, false);
    int state = closeSource(d);
    if (kind_.tailNarrates) Logger.Info("To close diskstate (%v)", snap);
    status_.CloseDiskState(d, state);
  }
}

namespace {

// One wait, shared by both jobs: each result that arrives has its disks closed by `closer`.
waitOutcome waitForDisks(jobBase& job, diskCloser& closer, int waitDiskCount, Channel<diskBackupResult>* done) {
  while (waitDiskCount > 0) {
    std::optional<Signal> sig;
    std::optional<diskBackupResult> result;
    if (Select(*job.cancelChan, &sig, *done, &result) == 0) {
      if (sig) return {waitDiskCount, false, job.cancelError(*sig, closer.kind().jobKind)};
      // The signal queue closes only with the job; from then on only results count.
      result = done->Recv();
    }
    if (!result) return {waitDiskCount, false, nullptr};  // no task is left to report
    waitDiskCount--;
    // The result is taken and counted: a failure while its disks are closed (memory running
    // out) becomes the job error with the count kept, or the tail would wait for it for ever.
    try {
      jobStep("close");
      // A copy that fails to close ends the wait; the task's own error is then not returned.
      if (closer.closeFinished(result->diskIndex, false)) return {waitDiskCount, true, nullptr};
    } catch (...) {
      return {waitDiskCount, false, caughtFailure(E_jobOutOfMemory, "ebackup-job-failed")};
    }
    if (result->err) return {waitDiskCount, false, result->err};
  }
  return {0, false, nullptr};
}

}  // namespace

waitOutcome backupImpl::waitingForDisks(DiskSlots& srcDisks, DiskSlots& dstDisks, int waitDiskCount,
                                        Channel<diskBackupResult>* done) {
  diskCloser closer(backupClose, *status, *backupSpec, srcDisks, dstDisks, nullptr);
  return waitForDisks(*this, closer, waitDiskCount, done);
}

waitOutcome restoreImpl::waitingForDisks(DiskSlots& srcDisks, DiskSlots& dstDisks,
                                         const std::vector<DiskMetadata>& srcDiskMetaDataArray, int waitDiskCount,
                                         Channel<diskBackupResult>* done) {
  diskCloser closer(restoreClose, *status, *backupSpec, srcDisks, dstDisks, &srcDiskMetaDataArray);
  return waitForDisks(*this, closer, waitDiskCount, done);
}

}  // namespace zelvane
