// verifyDisk of backupImpl: checks one disk's copy on the backup volume after the copy.
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "backup/datastore_path.h"
#include "backup/dest_disk.h"
#include "backup/disk_open.h"
#include "backup/fsutil.h"
#include "backup/verify_disk.h"
#include "backup/paths.h"
#include "backup/pathelem.h"
#include "backup/verify.h"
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

}  // namespace

Err verifyDisk(jobBase& job, vddk::Conn* srcConn, vddk::Conn* dstConn, uint32_t flags, const DiskMetadata& metadata,
               const MountPoints& mountPoints, int diskIndex, bool noNfs) {
  const BackupSpec& spec = *job.backupSpec;
  const Config& config = *job.config;
  // The verification works on its own copy of the disk's entry.
  const DiskSpec disk = spec.Disks[diskIndex];
  const std::string& vmName = spec.Source.VmName;
  // Reads sectors of an open disk with the job's read retries.
  auto reader = [&spec](vddk::ConnDisk& d) -> SectorReader {
    return [&spec, &d](uint64_t start, uint64_t count, std::span<uint8_t> data) {
      return d.ReadSector(start, count, data, spec.RetryTimes, spec.RetryInterval);
    };
  };
  Logger.Info("Start to verify disk %v.", disk.SourcePath);

  DatastorePath p;
  if (Err e = parseDatastorePath(mountPoints, disk.SourcePath, disk.StoragePath, p)) return e;
  copyFiles f;
  f.mountPoint = mountPoints.at(p.dsName).Mountpoint;
  f.descriptor = descriptorPath(f.mountPoint, p);
  f.flat = flatFilePath(f.mountPoint, p);
  f.folder = joinPath(f.mountPoint, p.dirpath);
  f.srcMd5 = joinPath(f.folder, p.fnameNoExt + "_src.md5");
  f.dstMd5 = joinPath(f.folder, p.fnameNoExt + "_dst.md5");
  // The machine's name comes from the job file: it names a file in the copy's folder and no
  // other place.
  f.diff = joinPath(f.folder, safePathElement(vmName + p.fnameNoExt + "_fullverify_diff_sec.txt"));

  const uint32_t openFlags = flags | vddk::FLAG_OPEN_READ_ONLY;
  auto open = [&](vddk::Conn* conn, const std::string& path) {
    return openDiskWithRetry(conn, path, openFlags, config.DiskOpenRetryTimes, config.DiskOpenRetryInterval, false,
                             config.DiskOpenTimeoutSec, std::nullopt);
  };
  SignalCheck takeSignal = [&job](const char* during) { return job.takePendingSignal("backup", during); };

  // The MD5 step, for the machines that md5SumVM selects.
  md5Outcome md5;
  Logger.Info("MD5SumVM option =(%v)", config.MD5SumVM);
  if (!config.MD5SumVM.empty() && isMd5Selected(config.MD5SumVM, vmName)) {
    md5 = [&]() -> md5Outcome {
      openedDisk src;
      Err err;
      std::tie(src.disk, err) = open(srcConn, disk.SnapshotPath);
      if (err) {
        Logger.Error("Error in opening source disk (%v)", err);
        return {false, err};
      }
      auto [srcDigest, srcSig] = saveHashOfFile(reader(*src.disk), f.srcMd5, disk.TotalBytes, disk.String(),
                                                takeSignal);
      if (srcSig) return {false, srcSig, true};
      openedDisk dst;
      std::tie(dst.disk, err) = open(dstConn, f.descriptor);
      if (err) {
        Logger.Error("Failed to open destination disk (%v), reason (%v)", f.descriptor, err);
        return {false, err};
      }
      auto [dstDigest, dstSig] = saveHashOfFile(reader(*dst.disk), f.dstMd5, disk.TotalBytes, disk.String(),
                                                takeSignal);
      if (dstSig) return {false, dstSig, true};
      if (srcDigest.empty() || dstDigest.empty()) {
        Logger.Error("md5hash of source disk (%v) or destination disk (%v) is unknown, given disk (%v)", srcDigest,
                     dstDigest, p.fnameNoExt);
        return {true, nullptr};
      }
      if (equalFold(srcDigest, dstDigest)) {
        Logger.Info("md5hash of source disk (%v) is the same as destination disk (%v), given disk (%v)", srcDigest,
                    dstDigest, p.fnameNoExt);
        return {true, nullptr};
      }
      std::string text = Sprintf("md5hash of source disk (%v) is different than destination disk (%v), given disk (%v)",
                                 srcDigest, dstDigest, p.fnameNoExt);
      Logger.Error(text);
      return {false, NewErr("ebackup-destination-location", text)};
    }();
    if (md5.signalled) return md5.err;
  }

  // The full comparison, for the configured machine or when the digests differ.
  Err fullErr;
  if (equalFold(config.FullverificationVM, vmName) || !md5.equal) {
    fullErr = [&]() -> Err {
      Logger.Info("Start full verification of (%v) vs (%v)", disk.SourcePath, f.descriptor);
      openedDisk src, dst;
      Err err;
      std::tie(src.disk, err) = open(srcConn, disk.SnapshotPath);
      if (err) {
        Logger.Error("Error in opening source disk (%v)", err);
        return err;
      }
      std::tie(dst.disk, err) = open(dstConn, f.descriptor);
      if (err) {
        Logger.Error("Failed to open destination disk (%v), reason (%v)", f.descriptor, err);
        return err;
      }
      return fullVerification(reader(*src.disk), reader(*dst.disk), f.diff, disk.TotalBytes,
                              disk.String(), takeSignal)
          .second;
    }();
  }
  if (md5.err) return md5.err;
  if (fullErr) return fullErr;

  if (Err e = checkDestinationLocation(f.mountPoint, noNfs)) return e;

  // The descriptor must be there; a missing one is written again. It stays open until the
  // check ends.
  struct stat st;
  if (::stat(f.descriptor.c_str(), &st) != 0) {
    const int errnum = errno;
    if (errnum == ENOENT) {
      if (Err e = createDiskDescriptorFile(metadata, f.descriptor, static_cast<int64_t>(disk.TotalBytes),
                                           basePath(f.flat)))
        return NewErr(e.Error(), "createDiskDescriptorFile() failed");
    } else {
      std::string why = pathError("stat", f.descriptor, errnum).Error();
      Logger.Error("Stat(%v) failed, reason (%v)", f.descriptor, why);
      return NewErr(why, Sprintf("Stat(%v) faile", f.descriptor));
    }
  }
  std::unique_ptr<FILE, int (*)(FILE*)> held(std::fopen(f.descriptor.c_str(), "re"), std::fclose);
  if (!held) {
    return NewErr("ebackup-open-file", Sprintf("Open of (%v) failed, reason (%v)", f.descriptor,
                                               pathError("open", f.descriptor, errno)));
  }

  if (Err e = sweepNfsTemporaryFiles(f.folder, [&job](const std::string& msg) { job.status->UploadLog(msg); })) return e;
  Logger.Info("Verified destination disk: %v", f.descriptor);
  return nullptr;
}

}  // namespace zelvane
