// verifyDisk of backupImpl: checks one disk's copy on the backup volume after the copy.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <span>
#include <string>
#include <tuple>
#include <utility>

#include "backup/datastore_path.h"
#include "backup/dest_disk.h"
#include "backup/disk_open.h"
#include "backup/fsutil.h"
#include "backup/verify_disk.h"
#include "backup/paths.h"
#include "backup/pathelem.h"
#include "backup/verify.h"
#include "backup/volume_path.h"
#include "log/logger.h"
#include "vddk/vddk.h"

namespace zelvane {
namespace {

// Where the files of one disk's copy lie.
struct copyFiles {
  std::string mountPoint;
  std::string descriptor;  // the copy's text descriptor
  std::string flat;        // its flat file
  std::string folder;      // the folder of both
  std::string srcMd5, dstMd5, diff;
  // One of the paths above as a file of the copy's volume.
  VolumePath in(const std::string& path) const { return VolumePath{mountPoint, path}; }
};

// An open disk that is closed when the holder goes.
struct openedDisk {
  vddk::ConnDiskPtr disk;
  ~openedDisk() {
    if (disk) disk->Close();
  }
};

// The outcome of the MD5 step.
struct md5Outcome {
  bool equal = true;
  Err err;
  bool signalled = false;  // err is the job error of a signal
};

// What the steps of one disk's verification share.
struct diskVerification {
  jobBase& job;
  vddk::Conn* srcConn;
  vddk::Conn* dstConn;
  uint32_t openFlags;  // the job's, with read-only added
  DiskSpec disk;       // the verification's own copy of the disk's entry
  std::string vmName;
  std::string fnameNoExt;
  copyFiles f;

  // `volume`: the copy's files are checked before each attempt (the library opens them by path
  // itself).
  std::pair<vddk::ConnDiskPtr, Err> open(vddk::Conn* conn, const std::string& path, const std::string& volume) const {
    const Config& config = *job.config;
    return openDiskWithRetry(conn, path, openFlags, config.DiskOpenRetryTimes, config.DiskOpenRetryInterval, false,
                             config.DiskOpenTimeoutSec, std::nullopt, volume);
  }
  // Reads sectors of an open disk with the job's read retries.
  SectorReader reader(vddk::ConnDisk& d) const {
    const BackupSpec* spec = job.backupSpec;
    return [spec, &d](uint64_t start, uint64_t count, std::span<uint8_t> data) {
      return d.ReadSector(start, count, data, spec->RetryTimes, spec->RetryInterval);
    };
  }
  SignalCheck signalCheck() const {
    return [&j = job](const char* during) { return j.takePendingSignal("backup", during); };
  }
};

// The MD5 step: for the machines that md5SumVM selects, hashes the source disk and then its
// copy into their digest files and compares the two. Unselected machines count as equal.
md5Outcome testAndDoMd5Sum(const diskVerification& v) {
  const std::string& md5SumVM = v.job.config->MD5SumVM;
  Logger.Info("MD5SumVM option =(%v)", md5SumVM);
  if (md5SumVM.empty() || !isMd5Selected(md5SumVM, v.vmName)) return {};

  openedDisk src;
  Err err;
  std::tie(src.disk, err) = v.open(v.srcConn, v.disk.SnapshotPath, "");
  if (err) {
    Logger.Error("Error in opening source disk (%v)", err);
    return {false, err};
  }
  auto [srcDigest, srcSig] =
      saveHashOfFile(v.reader(*src.disk), v.f.in(v.f.srcMd5), v.disk.TotalBytes, v.disk.String(), v.signalCheck());
  if (srcSig) return {false, srcSig, true};
  openedDisk dst;
  std::tie(dst.disk, err) = v.open(v.dstConn, v.f.descriptor, v.f.mountPoint);
  if (err) {
    Logger.Error("Failed to open destination disk (%v), reason (%v)", v.f.descriptor, err);
    return {false, err};
  }
  auto [dstDigest, dstSig] =
      saveHashOfFile(v.reader(*dst.disk), v.f.in(v.f.dstMd5), v.disk.TotalBytes, v.disk.String(), v.signalCheck());
  if (dstSig) return {false, dstSig, true};
  if (srcDigest.empty() || dstDigest.empty()) {
    Logger.Error("md5hash of source disk (%v) or destination disk (%v) is unknown, given disk (%v)", srcDigest,
                 dstDigest, v.fnameNoExt);
    return {true, nullptr};
  }
  if (equalFold(srcDigest, dstDigest)) {
    Logger.Info("md5hash of source disk (%v) is the same as destination disk (%v), given disk (%v)", srcDigest,
                dstDigest, v.fnameNoExt);
    return {true, nullptr};
  }
  std::string text = Sprintf("md5hash of source disk (%v) is different than destination disk (%v), given disk (%v)",
                             srcDigest, dstDigest, v.fnameNoExt);
  Logger.Error(text);
  return {false, NewErr("ebackup-destination-location", text)};
}

// The full-comparison step: compares the source disk with its copy chunk by chunk into the
// difference file. Differences are listed, not errors.
Err testAndDoFullVerification(const diskVerification& v) {
  Logger.Info("Start full verification of (%v) vs (%v)", v.disk.SourcePath, v.f.descriptor);
  openedDisk src, dst;
  Err err;
  std::tie(src.disk, err) = v.open(v.srcConn, v.disk.SnapshotPath, "");
  if (err) {
    Logger.Error("Error in opening source disk (%v)", err);
    return err;
  }
  std::tie(dst.disk, err) = v.open(v.dstConn, v.f.descriptor, v.f.mountPoint);
  if (err) {
    Logger.Error("Failed to open destination disk (%v), reason (%v)", v.f.descriptor, err);
    return err;
  }
  return fullVerification(v.reader(*src.disk), v.reader(*dst.disk), v.f.in(v.f.diff), v.disk.TotalBytes, v.disk.String(),
                          v.signalCheck())
      .second;
}

// The descriptor must be there; a missing one is written again. It stays open until the check
// ends.
Err checkDescriptor(const diskVerification& v, const DiskMetadata& metadata) {
  const copyFiles& f = v.f;
  struct stat st;
  if (error statErr = statInVolume(f.in(f.descriptor), st)) {
    const int errnum = errno;
    if (errnum == ENOENT) {
      if (Err e = createDiskDescriptorFile(metadata, f.in(f.descriptor), static_cast<int64_t>(v.disk.TotalBytes),
                                           basePath(f.flat)))
        return NewErr(e.Error(), "createDiskDescriptorFile() failed");
    } else {
      std::string why = statErr.Error();
      Logger.Error("Stat(%v) failed, reason (%v)", f.descriptor, why);
      return NewErr(why, Sprintf("Stat(%v) faile", f.descriptor));
    }
  }
  int held = -1;
  if (error e = openRegularInVolume(f.in(f.descriptor), false, held))
    return NewErr("ebackup-open-file", Sprintf("Open of (%v) failed, reason (%v)", f.descriptor, e));
  ::close(held);
  return nullptr;
}

}  // namespace

Err verifyDisk(jobBase& job, vddk::Conn* srcConn, vddk::Conn* dstConn, uint32_t flags, const DiskMetadata& metadata,
               const MountPoints& mountPoints, int diskIndex, bool noNfs) {
  const BackupSpec& spec = *job.backupSpec;
  diskVerification v{job, srcConn, dstConn, flags | vddk::FLAG_OPEN_READ_ONLY, spec.Disks[diskIndex],
                     spec.Source.VmName, "", {}};
  Logger.Info("Start to verify disk %v.", v.disk.SourcePath);

  DatastorePath p;
  if (Err e = parseDatastorePath(mountPoints, v.disk.SourcePath, v.disk.StoragePath, p)) return e;
  v.fnameNoExt = p.fnameNoExt;
  copyFiles& f = v.f;
  f.mountPoint = mountPoints.at(p.dsName).Mountpoint;
  f.descriptor = descriptorPath(f.mountPoint, p);
  f.flat = flatFilePath(f.mountPoint, p);
  f.folder = joinPath(f.mountPoint, p.dirpath);
  f.srcMd5 = joinPath(f.folder, p.fnameNoExt + "_src.md5");
  f.dstMd5 = joinPath(f.folder, p.fnameNoExt + "_dst.md5");
  // The machine's name comes from the job file: it names a file in the copy's folder and no
  // other place.
  f.diff = joinPath(f.folder, safePathElement(v.vmName + p.fnameNoExt + "_fullverify_diff_sec.txt"));

  md5Outcome md5 = testAndDoMd5Sum(v);
  if (md5.signalled) return md5.err;
  // The full comparison, for the configured machine or when the digests differ.
  Err fullErr;
  if (equalFoldText(job.config->FullverificationVM, v.vmName) || !md5.equal) fullErr = testAndDoFullVerification(v);
  if (md5.err) return md5.err;
  if (fullErr) return fullErr;

  if (Err e = checkDestinationLocation(f.mountPoint, noNfs)) return e;
  if (Err e = checkDescriptor(v, metadata)) return e;
  if (Err e = sweepNfsTemporaryFiles(f.in(f.folder), [&job](const std::string& msg) { job.status->UploadLog(msg); }))
    return e;
  Logger.Info("Verified destination disk: %v", f.descriptor);
  return nullptr;
}

}  // namespace zelvane
