// The status document: creation, JSON form, and the job's and disks' state changes.
#include "backup/status.h"

#include <mutex>

#include "backup/bounds.h"
#include "log/logger.h"
#include "vddk/lifecycle.h"

namespace zelvane {

namespace {

using lock = std::lock_guard<ProfiledMutex>;

// The job status a job error ends in.
const char* statusForError(const Err& err) {
  // A null error has no code and ends as "failed", like any code other than the two below.
  std::string code = err ? err.Code() : "";
  if (code == "ebackup-cancelled") return "cancelled";
  if (code == "ebackup-terminated") return "terminated";
  return "failed";
}

// The monotonic reading shown in the progress debug line.
std::string monoText(std::chrono::steady_clock::time_point t) {
  // Seconds since the steady clock's epoch with three decimals, such as "12.345s". That epoch is
  // unspecified, so only differences between readings mean anything.
  return Sprintf("%.3fs", std::chrono::duration<double>(t.time_since_epoch()).count());
}

}  // namespace

// The default clock reads steady_clock; newBackupStatus replaces it when given a non-empty clock.
backupStatus::backupStatus() : clock([] { return std::chrono::steady_clock::now(); }) {}

diskStatus* backupStatus::disk(int diskIndex) {
  // Any index outside Disks, -1 included, gives null. The state changes below then leave every
  // disk alone but still post the document.
  if (diskIndex < 0 || static_cast<size_t>(diskIndex) >= Disks.size()) return nullptr;
  return &Disks[static_cast<size_t>(diskIndex)];
}

// Adds one pending entry per spec disk, in the spec's order, so a disk index here is the same as
// its index in spec.Disks. TotalBytes is the sum of the disks' sizes. lastUpdateTime starts at
// creation, so the five-minute staleness in UpdateProcessedSize counts from here.
std::unique_ptr<backupStatus> newBackupStatus(const BackupSpec& spec, bool standalone, monoClock clock) {
  auto s = std::make_unique<backupStatus>();
  if (clock) s->clock = std::move(clock);
  s->isStandalone = standalone;
  if (standalone) Logger.Info("Not using rabbitmq");
  s->ProxyStatus = "INITIALIZING";
  s->userSessionId = spec.UserSessionId;
  s->vmMonitorId = spec.VmSessionId;
  s->lastUpdateTime = s->clock();
  // Fixed at creation; CompleteDisk compares its running count against this number.
  s->numOfDisks = static_cast<int>(spec.Disks.size());
  for (const DiskSpec& d : spec.Disks) {
    diskStatus e;
    e.Status = "pending";
    e.Label = d.Label;
    e.SourceDeviceKey = d.SourceDeviceKey;
    e.SourceUuid = d.SourceUuid;
    e.DestinationUuid = d.DestinationUuid;
    e.ChangeId = d.ChangeId;
    e.TotalBytes = d.TotalBytes;
    e.SourcePath = d.SourcePath;
    e.SnapshotPath = d.SnapshotPath;
    e.DestinationPath = d.DestinationPath;
    s->TotalBytes += d.TotalBytes;
    s->Disks.push_back(std::move(e));
  }
  return s;
}

// ---- JSON ----

void writeJson(jsonWriter& w, const diskStatus& d) {
  // Writes every member on each call, in this fixed order; none is left out when empty.
  w.beginObject();
  w.member("status", d.Status);
  w.member("closeState", d.CloseState);
  w.member("dstCloseState", d.DstCloseState);
  w.member("label", d.Label);
  w.member("sourceDeviceKey", d.SourceDeviceKey);
  w.member("changeId", d.ChangeId);
  w.member("sourceUuid", d.SourceUuid);
  w.member("destinationUuid", d.DestinationUuid);
  w.member("sourcePath", d.SourcePath);
  w.member("snapshotPath", d.SnapshotPath);
  w.member("destinationPath", d.DestinationPath);
  w.member("totalBytes", d.TotalBytes);
  w.member("changedBytes", d.ChangedBytes);
  w.member("processedBytes", d.ProcessedBytes);
  w.member("srcTransportMode", d.SrcTransportMode);
  w.member("dstTransportMode", d.DstTransportMode);
  w.member("srcReadTime", d.SrcReadTime);
  w.member("dstWriteTime", d.DstWriteTime);
  w.member("transferDuration", d.TransferDuration);
  w.endObject();
}

void writeJson(jsonWriter& w, const backupStatus& s) {
  w.beginObject();
  w.member("status", s.Status);
  w.member("proxyStatus", s.ProxyStatus);
  // The "error" member appears only when an error is set; otherwise the key is missing altogether.
  if (s.Err) {
    w.key("error");
    w.beginObject();
    w.member("code", s.Err.Code());
    w.member("desc", s.Err.Desc());
    w.endObject();
  }
  w.member("percentage", s.Percentage);
  w.member("totalBytes", s.TotalBytes);
  w.member("changedBytes", s.ChangedBytes);
  w.member("processedBytes", s.ProcessedBytes);
  w.member("disks", s.Disks);
  w.endObject();
}

std::string backupStatus::toJson(int indent) const { return encodeJson(*this, indent); }

error readJson(jsonReader& j, diskStatus& d) {
  // Takes the same keys that writeJson writes, and follows the usual key-matching rules.
  return readObject(j, {{"status", bind(d.Status)},
                        {"closeState", bind(d.CloseState)},
                        {"dstCloseState", bind(d.DstCloseState)},
                        {"label", bind(d.Label)},
                        {"sourceDeviceKey", bind(d.SourceDeviceKey)},
                        {"changeId", bind(d.ChangeId)},
                        {"sourceUuid", bind(d.SourceUuid)},
                        {"destinationUuid", bind(d.DestinationUuid)},
                        {"sourcePath", bind(d.SourcePath)},
                        {"snapshotPath", bind(d.SnapshotPath)},
                        {"destinationPath", bind(d.DestinationPath)},
                        {"totalBytes", bind(d.TotalBytes)},
                        {"changedBytes", bind(d.ChangedBytes)},
                        {"processedBytes", bind(d.ProcessedBytes)},
                        {"srcTransportMode", bind(d.SrcTransportMode)},
                        {"dstTransportMode", bind(d.DstTransportMode)},
                        {"srcReadTime", bind(d.SrcReadTime)},
                        {"dstWriteTime", bind(d.DstWriteTime)},
                        {"transferDuration", bind(d.TransferDuration)}});
}

error readJson(jsonReader& j, backupStatus& s) {
  auto readErr = [&s](jsonReader& v) -> error {
    // A null "error" leaves Err unset. An object builds a new Err from its code and desc, so
    // same() never matches it to a fixed error.
    if (v.peek() == jsonKind::Null) return v.readNull();
    std::string code, desc;
    if (error e = readObject(v, {{"code", bind(code)}, {"desc", bind(desc)}})) return e;
    s.Err = NewErr(code, desc);
    return nullptr;
  };
  return readObject(j, {{"status", bind(s.Status)},
                        {"proxyStatus", bind(s.ProxyStatus)},
                        {"error", readErr},
                        {"percentage", bind(s.Percentage)},
                        {"totalBytes", bind(s.TotalBytes)},
                        {"changedBytes", bind(s.ChangedBytes)},
                        {"processedBytes", bind(s.ProcessedBytes)},
                        {"disks", bindAtMost(s.Disks, kMaxDisks)}});
}

// ---- State changes. Each: lock, change, log, post, unlock. ----

Err backupStatus::StartJob() {
  // updateStatus runs while the mutex is held, so documents are posted in the order the changes
  // are made; every state change below does the same.
  lock l(mutex);
  Status = "running";
  Logger.Info("job status set to: %v", Status);
  return updateStatus();
}

Err backupStatus::InitDisk(int diskIndex) {
  lock l(mutex);
  // For an unknown index no disk changes, but the document is still posted.
  if (diskStatus* d = disk(diskIndex)) d->Status = "initializing";
  return updateStatus();
}

Err backupStatus::StartDisk(int diskIndex, const std::string& srcTransportMode) {
  lock l(mutex);
  // The proxy's state only moves forward. A disk task that reports its start after the job's
  // tail has ended the transfer (a signal taken before the task got this far) must not take
  // the job back to TRANSFERRING: the tail's last document would say so.
  const bool transferEnded = ProxyStatus == "COMPLETED";
  if (!transferEnded) ProxyStatus = "TRANSFERRING";
  if (diskStatus* d = disk(diskIndex)) {
    d->Status = "running";
    d->SrcTransportMode = srcTransportMode;
  }
  if (!transferEnded) Logger.Info("ProxyStatus set to: %v", ProxyStatus);
  return updateStatus();
}

Err backupStatus::CompleteDisk(int diskIndex, const std::string& srcTransportMode,
                               const std::string& dstTransportMode) {
  lock l(mutex);
  if (diskStatus* d = disk(diskIndex)) {
    d->Status = "complete";
    d->SrcTransportMode = srcTransportMode;
    d->DstTransportMode = dstTransportMode;
    // A finished disk always shows its changed bytes as processed, whatever its reported chunks
    // added up to.
    d->ProcessedBytes = d->ChangedBytes;
  }
  // The count also grows for an unknown index. Only exact equality switches the proxy: with 3
  // disks, the third completion sets COMPLETED.
  numOfDiskDone++;
  if (numOfDiskDone == numOfDisks) {
    ProxyStatus = "COMPLETED";
    Logger.Info("ProxyStatus set to: %v", ProxyStatus);
  }
  return updateStatus();
}

Err backupStatus::CompleteTransfer() {
  lock l(mutex);
  // Sets COMPLETED without regard to the disk count, and after that StartDisk no longer moves the
  // proxy back to TRANSFERRING.
  ProxyStatus = "COMPLETED";
  Logger.Info("ProxyStatus set to: %v", ProxyStatus);
  return updateStatus();
}

Err backupStatus::CompleteJob() {
  lock l(mutex);
  // Forces 100 whatever the byte counts reached.
  Percentage = 100;
  Status = "complete";
  Logger.Info("job status set to: %v", Status);
  return updateStatus();
}

Err backupStatus::FailDisk(const zelvane::Err& err, int diskIndex) {
  lock l(mutex);
  std::string code = err ? err.Code() : "";
  // Termination changes the job's status and leaves the disk entry as it was. Any other error
  // marks only the disk, and the job's status stays unchanged.
  if (code == "ebackup-terminated") {
    Status = "terminated";
    Logger.Info("job status set to: %v, diskIndex: %v", Status, diskIndex);
  } else if (diskStatus* d = disk(diskIndex)) {
    d->Status = code == "ebackup-cancelled" ? "cancelled" : "failed";
  }
  return updateStatus();
}

Err backupStatus::FailJob(const zelvane::Err& err) {
  lock l(mutex);
  Status = statusForError(err);
  // Kept so that the posted document carries its "error" member with code and desc.
  Err = err;
  // Every kept disk-library line reaches the service before the failed document, and nothing
  // can come between them: the lock is held throughout. A line that fails to go is not retried.
  for (const auto& [line, level] : vddk::GetVddkLogs()) sendLog(line, level);
  Logger.Info("job status set to: %v", Status);
  return updateStatus();
}

Err backupStatus::ClosingDisk(int diskIndex, bool isDst) {
  lock l(mutex);
  if (diskStatus* d = disk(diskIndex)) {
    d->CloseState = "closing";
    // Passing isDst false clears any earlier destination close state.
    d->DstCloseState = isDst ? "closing" : "";
  }
  return updateStatus();
}

Err backupStatus::CloseDiskState(int diskIndex, int state) {
  lock l(mutex);
  if (diskStatus* d = disk(diskIndex)) {
    // A state outside 0 to 3 leaves CloseState unchanged. A pending destination "closing" is
    // cleared in every case, and other destination values are kept.
    if (state >= 0 && state < 4) d->CloseState = diskCloseState[state];
    if (d->DstCloseState == "closing") d->DstCloseState = "";
  }
  return updateStatus();
}

Err backupStatus::UpdateProcessedSize(int diskIndex, uint64_t processedSize) {
  using std::chrono::seconds;
  lock l(mutex);
  // The job's count grows even when the index names no disk.
  ProcessedBytes += processedSize;
  diskStatus* d = disk(diskIndex);
  if (d) d->ProcessedBytes += processedSize;
  // Integer percentage of the changed bytes: 512 processed of 2048 gives 25. With no changed bytes
  // the job counts as 100.
  Percentage = ChangedBytes == 0 ? 100 : static_cast<uint32_t>(ProcessedBytes * 100 / ChangedBytes);

  auto now = clock();
  auto elapsed = now - lastUpdateTime;
  // Bytes of no disk (index -1) name no path and show the job's byte count.
  static const std::string noPath;
  const std::string& path = d ? d->SourcePath : noPath;
  const uint64_t processed = d ? d->ProcessedBytes : ProcessedBytes;
  // Called for every chunk a writer writes: the line's values are worked out only when it is
  // logged.
  if (Logger.GetLevel() >= LevelDebug) {
    Logger.Debug(
        "UpdateProcessedSize: diskIndex: %v, SourcePath: %v, ProcessedBytes: %v, Percent: %v, lastPrecent: %v, "
        "lastUpdateT: %v",
        diskIndex, path, processed, Percentage, lastPercentage, monoText(lastUpdateTime));
  }

  // Stale means more than 300 s have passed since the last post or since creation.
  bool stale = elapsed > seconds(300);
  if (Percentage > lastPercentage || stale) {
    if (stale) Logger.Info("No percentage change in last 5 minutes for disk %v. %v bytes processed.", path, processed);
    // A rise is posted only at 100 or once at least 120 s have passed. For example, going from 10
    // to 11 after 30 s posts nothing and leaves lastPercentage at 10. A stale call always gets
    // past this check, because its elapsed time is above 300 s.
    if (Percentage < 100 && elapsed < seconds(120)) return nullptr;
    // Moved before the post, so a failed post still restarts both clocks.
    lastPercentage = Percentage;
    lastUpdateTime = now;
    return updateStatus();
  }
  // Neither a rise nor staleness: nothing is posted and both clocks keep their values.
  return nullptr;
}

Err backupStatus::UploadLog(const std::string& message) {
  lock l(mutex);
  // Sends the message at level 0 while the lock is held, so it cannot fall between a state change
  // and its post.
  return sendLog(message, 0);
}

}  // namespace zelvane
