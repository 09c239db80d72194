#include "backup/metadata.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "backup/bounds.h"
#include "backup/fsutil.h"
#include "backup/volume_path.h"
#include "log/json.h"
#include "log/logger.h"

namespace zelvane {
namespace {

constexpr int kIndent = 4;

// A disk entry written as its per-disk file, without a copy of it.
struct diskMetadataRecord {
  const DiskSpec& disk;
};
void writeJson(jsonWriter& w, const diskMetadataRecord& r) { writeExtendedJson(w, r.disk); }

// The job's reported fields, copied into a new document.
std::unique_ptr<backupStatus> copyOf(const backupStatus& job) {
  auto doc = std::make_unique<backupStatus>();
  doc->Status = job.Status;
  doc->ProxyStatus = job.ProxyStatus;
  doc->Percentage = job.Percentage;
  doc->TotalBytes = job.TotalBytes;
  doc->ChangedBytes = job.ChangedBytes;
  doc->ProcessedBytes = job.ProcessedBytes;
  doc->numOfDisks = job.numOfDisks;
  return doc;
}

// Writes a record as the file's content, as indented JSON, streamed into the file as it is
// made (a disk's file may list millions of areas); logs a failure. The file is reached beneath
// its volume, never written through a link, and replaced in one step: a run that fails or is
// killed while writing it leaves the last one whole (a file cut short would read as no metadata
// at all). `what` begins the line of a failure to encode it (no memory for it).
template <class T>
error writeFile(const VolumePath& file, const T& record, const std::string& what) {
  bool created = false;
  bool encoded = true;
  auto write = [&](int fd) {
    int writeErrno = 0;
    jsonWriter w(kIndent, [fd, &writeErrno](std::string_view text) -> error {
      if (writeAll(fd, text)) return nullptr;
      writeErrno = errno;
      return Errors("write failed");
    });
    try {
      writeValue(w, record);
    } catch (const std::bad_alloc&) {
      encoded = false;
      errno = ENOMEM;
      return false;
    }
    if (w.finish()) {
      errno = writeErrno;
      return false;
    }
    return true;
  };
  error e = replaceFileInVolume(file, write, 0666, &created);
  if (e && !encoded) {
    Logger.Error("%s (%v)", what, e);
  } else if (e) {
    if (created) Logger.Error("Problem in writing file (%s), reason (%v)", file.path, e);
    else Logger.Error("Problem in Creating file (%s), reason (%v)", file.path, e);
  }
  return e;
}

}  // namespace

const diskStatus* getCompleteDiskStatus(const backupStatus& doc, const std::string& diskUuid) {
  for (const auto& d : doc.Disks)
    if (d.Status == "complete" && d.SourceUuid == diskUuid) return &d;
  return nullptr;
}

std::string GetDiskChangedId(const backupStatus& doc, const std::string& diskUuid) {
  const diskStatus* d = getCompleteDiskStatus(doc, diskUuid);
  return d ? d->ChangeId : "*";
}

void copyDiskStatus(backupStatus& doc, const diskStatus& src, int index) {
  if (index < 0 || static_cast<size_t>(index) >= doc.Disks.size()) return;
  diskStatus& dst = doc.Disks[static_cast<size_t>(index)];
  const std::string dstCloseState = dst.DstCloseState;
  const uint64_t srcReadTime = dst.SrcReadTime, dstWriteTime = dst.DstWriteTime;
  dst = src;
  dst.DstCloseState = dstCloseState;
  dst.SrcReadTime = srcReadTime;
  dst.DstWriteTime = dstWriteTime;
}

std::unique_ptr<backupStatus> GetBackupMetadata(const backupStatus& job, const backupStatus* last,
                                                const copyChanges& changes) {
  auto doc = copyOf(job);
  if (job.Status == "complete" || last == nullptr) {
    doc->Disks = job.Disks;
    for (size_t i = 0; i < doc->Disks.size() && i < changes.open.size(); ++i) {
      if (changes.open[i] && doc->Disks[i].Status == "complete") doc->Disks[i].Status = "running";
    }
    return doc;
  }
  const int n = job.numOfDisks;
  doc->Disks.resize(static_cast<size_t>(std::max(n, 0)));
  for (int i = 0; i < n; ++i) {
    const size_t at = static_cast<size_t>(i);
    if (at >= job.Disks.size()) continue;
    const diskStatus& mine = job.Disks[at];
    const bool open = at < changes.open.size() && changes.open[at];
    const diskStatus* src = &mine;
    if (mine.Status != "complete" || open) {
      const diskStatus* prev =
          changes.rewritten.count(mine.SourceUuid) ? nullptr : getCompleteDiskStatus(*last, mine.SourceUuid);
      if (prev) src = prev;
    }
    copyDiskStatus(*doc, *src, i);
    if (src == &mine && open && mine.Status == "complete") doc->Disks[at].Status = "running";
  }
  return doc;
}

error storeBackupMetadata(const VolumePath& metadataPath, const backupStatus& job, const backupStatus* last,
                          const copyChanges& changes) {
  if (metadataPath.path.empty()) return nullptr;
  std::unique_ptr<backupStatus> doc;
  try {
    doc = GetBackupMetadata(job, last, changes);
  } catch (const std::bad_alloc&) {
    Logger.Error("Problem in marshalling status (%v)", std::string("out of memory"));
    return Errorf("Problem in marshalling status (%v)", std::string("out of memory"));
  }
  doc->Err = nullptr;  // the job error is reported to the service, never stored
  if (error e = writeFile(metadataPath, *doc, "Problem in marshalling status")) return e;
  Logger.Info("Backup metadata successfully stored in (%s)", metadataPath.path);
  return nullptr;
}

std::string diskMetadataPath(const std::string& diskDestPath) {
  // Only the file name counts: a ".vmdk" in a folder's name must not move the file elsewhere,
  // and a descriptor without the ending must not be written over.
  constexpr std::string_view vmdk = ".vmdk";
  const size_t slash = diskDestPath.rfind('/');
  const size_t nameLength = slash == std::string::npos ? diskDestPath.size() : diskDestPath.size() - slash - 1;
  if (nameLength >= vmdk.size() && diskDestPath.ends_with(vmdk))
    return diskDestPath.substr(0, diskDestPath.size() - vmdk.size()) + ".json";
  return diskDestPath + ".json";
}

error storeBackupMetadataDisk(const DiskSpec& disk, const VolumePath& diskDestPath) {
  const VolumePath file{diskDestPath.root, diskMetadataPath(diskDestPath.path)};
  // The record is written from the disk entry itself: a copy would double the area lists.
  error e = writeFile(file, diskMetadataRecord{disk},
                      Sprintf("Problem in marshalling backupMetadataDisk for disk %s,", disk.SourcePath));
  if (!e) {
    Logger.Info("Disk backup metadata stored: (%s)", file.path);
    return nullptr;
  }
  if (error r = removeInVolume(file)) {
    if (errno == ENOENT) return nullptr;
    Logger.Error("Problem in removing file (%s), reason (%v)", file.path, r);
    // A folder there can be neither replaced nor removed, yet it vouches for nothing either: no
    // run reads it as the copy's file (the disk is backed up whole each time) and a restore
    // writes the disk whole. It counts as a file removed, so that only its disk is affected.
    struct stat st;
    if (statInVolume(file, st) || !S_ISDIR(st.st_mode)) return e;
    Logger.Warning("A folder stands where the metadata file (%s) of the copy belongs: disk (%v) is backed up "
                   "whole as long as it stays.",
                   file.path, disk.SourcePath);
    return nullptr;
  }
  Logger.Warning("Disk backup metadata (%s) is gone: it described an earlier state of the copy.", file.path);
  return nullptr;
}

error loadLastBackupMetadata(const VolumePath& filePath, std::unique_ptr<backupStatus>& out) {
  out.reset();
  auto doc = std::make_unique<backupStatus>();
  if (error e = readFileInVolume(filePath, kMaxBackupMetadataBytes,
                                 [&doc](byteSource text) { return decodeJson(std::move(text), *doc); }))
    return e;
  Logger.Info("Backup metadata loaded. %v", doc->toJson());
  out = std::move(doc);
  return nullptr;
}

error readDiskBackupMetadata(const VolumePath& filePath, std::optional<DiskSpecExtended>& out) {
  out.reset();
  DiskSpecExtended d;
  if (error e = readFileInVolume(filePath, kMaxDiskMetadataBytes,
                                 [&d](byteSource text) { return decodeJson(std::move(text), d); }))
    return e;
  out = std::move(d);
  return nullptr;
}

error loadDiskBackupMetadata(const VolumePath& filePath, std::optional<DiskSpecExtended>& out) {
  if (error e = readDiskBackupMetadata(filePath, out)) return e;
  Logger.Info("Disk backup metadata %s loaded.", filePath.path);
  return nullptr;
}

}  // namespace zelvane
