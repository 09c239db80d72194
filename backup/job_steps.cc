/*
 * Holds the steps that the backup and restore jobs share. It checks the specification's ids, paths
 * and servers before anything else happens. It mounts the job's shares and marks each volume with
 * an in-use file named by the machine id, proxy host id and job session id, and it can recheck
 * those marks later. It also merges the job's transport modes into the configuration and builds
 * the disk-library connection parameters. runJobSteps turns any exception escaping the controlling
 * task into the job error, and reportJobResult then logs the outcome and completes or fails the
 * status.
 */
#include "backup/job_steps.h"

#include <mutex>
#include <vector>

#include "aes/decrypt.h"
#include "aes/passphrase.h"
#include "backup/datastore_path.h"
#include "backup/errors.h"
#include "backup/units.h"
#include "backup/volume_path.h"
#include "log/logger.h"

namespace zelvane {

// Stays null unless a test sets it, and jobStep checks for null before each call.
void (*jobStepHook)(const char* step) = nullptr;

void runJobSteps(const std::function<void()>& steps, Err& jobErr) {
  try {
    steps();
  } catch (...) {
    // Every thrown type lands here, not only std::exception, and any value jobErr held before is
    // overwritten.
    jobErr = caughtFailure(E_jobOutOfMemory, "ebackup-job-failed");
  }
}

vddk::ConnParams vmConnParams(const VMConnParam& side, const std::string& transportModes, bool readOnly) {
  vddk::ConnParams p;
  p.ServerName = side.Server;
  p.Port = side.ServerPort;
  p.ThumbPrint = side.ServerThumbPrint;
  p.UserName = side.Username;
  // Only the first element of Decrypt's result is used, so a password that fails to decrypt is not
  // reported here.
  p.Password = Decrypt(jobSpecPassphrase(), side.Password).first;
  p.VmMoId = side.VmMoId;
  p.VmName = side.VmName;
  p.SnapshotRef = side.SnapshotId;
  p.ReadOnly = readOnly;
  p.TransportModes = transportModes;
  return p;
}

// For example, NfsBlockSizeInKB 64 gives 65536 bytes.
int64_t nfsBlockSize(const Config& conf) { return static_cast<int64_t>(conf.NfsBlockSizeInKB * 1024); }

Err checkJobPaths(const BackupSpec& spec) {
  // The machine's id names the machine to the disk library (where a NUL ends it) and keys the
  // run lock of the machine (where it does not): a control character would let two runs of one
  // machine hold different locks.
  if (hasControlChar(spec.Source.VmMoId)) {
    Logger.Error("The virtual machine id %q of the job holds a control character", spec.Source.VmMoId);
    return NewErr("ebackup-invalid-spec",
                  Sprintf("The virtual machine id %q holds a control character.", spec.Source.VmMoId));
  }
  // Pointers into the const spec stay valid for the whole call. Their order sets which bad path is
  // reported: configuration files first, then storage, shares and disks.
  std::vector<const std::string*> paths = {&spec.VmxPath, &spec.VmxfPath, &spec.NvramPath};
  for (const auto& [key, path] : spec.Storage) paths.push_back(&path);
  for (const auto& [key, share] : spec.NfsInfo) paths.push_back(&share.SharePath);
  for (const DiskSpec& d : spec.Disks) {
    for (const std::string* p : {&d.SourcePath, &d.SnapshotPath, &d.DestinationPath, &d.StoragePath})
      paths.push_back(p);
  }
  for (const std::string* p : paths) {
    if (!hasControlChar(*p)) continue;
    // Only the first path holding a control character is reported, through the error
    // checkDestinationLocation builds for it.
    Err e = checkDestinationLocation(*p, spec.NoNfs);
    Logger.Error("Path %q of the job holds a control character: %v", *p, e);
    return e;
  }
  return nullptr;
}

Err checkMachineServers(const BackupSpec& spec, bool destinationIsMachine) {
  auto refuse = [](const char* side) {
    return NewErr("ebackup-invalid-spec", Sprintf("Empty server in backupSpec (%v.server).", side));
  };
  if (spec.Source.Server.empty()) return refuse("source");
  if (destinationIsMachine && spec.Destination.Server.empty()) return refuse("destination");
  return nullptr;
}

error mountAndMarkVolumes(const BackupSpec& spec, const Config& conf, const MountCommands& cmds,
                          MountPoints& mountPoints, std::string& hostid, lockWaitStop* stop) {
  hostidLookup lookup;
  bool learnt = false;
  // Learned at most once, before the first marker is written so that its name carries the host id.
  // The result of wait is ignored, so a failed lookup leaves whatever hostid holds.
  auto learnHostid = [&] {
    if (learnt) return;
    learnt = true;
    (void)lookup.wait(hostid);
    Logger.Info("Proxy server hostid: %v", hostid);
  };
  std::vector<std::string> marked;
  volumeUse use;
  use.stop = stop;
  // Only markers written successfully are recorded, so a mount failure removes exactly the markers
  // this run made.
  use.mark = [&](const MountInfo& mp) {
    learnHostid();
    if (error e = markHeldVolume(mp.Mountpoint, spec.Source.VmMoId, hostid, spec.JobSessionId)) {
      Logger.Error("touch mountpoint %v failed with error: %v", mp, e);
    } else {
      marked.push_back(mp.Mountpoint);
    }
  };
  if (error e = mountFilesystem(cmds.mount, cmds.mountpoint, spec.JobSessionId, spec.NfsInfo, nfsBlockSize(conf),
                                spec.NfsVersion, spec.NoNfs, conf.NfsMountOptions, "", mountPoints,
                                kMountRetryInterval, use)) {
    // Without a table the tail removes nothing: the markers made so far go now.
    for (const std::string& mp : marked) touchFile(mp, spec.Source.VmMoId, hostid, spec.JobSessionId, "done");
    mountPoints.clear();
    return e;
  }
  // Still needed when no volume was marked, so the caller always gets a host id.
  learnHostid();
  return nullptr;
}

error recheckVolumes(const BackupSpec& spec, const Config& conf, const MountCommands& cmds,
                     const MountPoints& mountPoints, const std::string& hostid, lockWaitStop* stop) {
  return recheckMountPoints(mountPoints, spec.Source.VmMoId, hostid, cmds.mount, cmds.mountpoint, spec.JobSessionId,
                            spec.NfsInfo, nfsBlockSize(conf), spec.NfsVersion, conf.NfsMountOptions, spec.NoNfs,
                            kMountRetryInterval, stop);
}

// AutoUnmount must be exactly 1; other nonzero values keep the mounts.
bool unmountsAtTheEnd(const BackupSpec& spec, const Config& conf) { return conf.AutoUnmount == 1 && !spec.NoNfs; }

void useJobTransportModes(const BackupSpec& spec, Config& conf) {
  if (spec.TransportModes.empty()) return;
  Logger.Info("overwriting configured transport modes with: %v", spec.TransportModes);
  conf.TransportModes = spec.TransportModes;
}

void reportJobResult(backupStatus& status, const char* kind, const Err& jobErr,
                     std::chrono::steady_clock::duration elapsed) {
  if (jobErr) {
    if (jobErr.Code() == "ebackup-cancelled") {
      Logger.Info("The %s job is cancelled.", kind);
    } else if (jobErr.Code() == "ebackup-terminated") {
      Logger.Info("The %s job is terminated.", kind);
    } else {
      Logger.Error("The %s job failed. Error:%v", kind, jobErr);
    }
    status.FailJob(jobErr);
    return;
  }
  uint64_t processed;
  {
    // ProcessedBytes is read under the status mutex, the lock that guards it.
    std::lock_guard<ProfiledMutex> l(status.mutex);
    processed = status.ProcessedBytes;
  }
  const double seconds = std::chrono::duration<double>(elapsed).count();
  // For example, 1,000,000 bytes over 2 s gives 500,000/s. A zero elapsed time reports the whole
  // byte count instead of dividing by zero.
  const uint64_t perSecond = seconds > 0 ? static_cast<uint64_t>(static_cast<double>(processed) / seconds) : processed;
  Logger.Info("The %s completed successfully. Total bytes transferred %s in %s. Throughput: %s/s.", kind,
              byteToSize(processed), formatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed)),
              byteToSize(perSecond));
  status.CompleteJob();
}

}  // namespace zelvane
