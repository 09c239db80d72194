// The metadata loaders on arbitrary file contents (other hosts write the volume too): a file
// either loads or gives an error, and what loads serves as a later run uses it. A last document
// tells every disk where to continue, merges into the next document and is stored again
// unchanged; a disk's file gives its areas to a restore, and is written back unchanged.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "backup/changed_areas.h"
#include "backup/metadata.h"
#include "log/logger.h"

using namespace zelvane;

namespace {

// A loaded last document, as the next backup of the machine uses it.
void useLastDocument(const backupStatus& last) {
  std::string text = last.toJson(4);
  backupStatus back;
  if (decodeJson(text, back) || back.toJson() != last.toJson()) std::abort();
  ojson tree;
  if (parseJson(text, tree) || jsonDump(tree, 4) != text) std::abort();

  // This run failed on every disk of the last document: each keeps its last complete state.
  BackupSpec spec;
  for (const diskStatus& d : last.Disks) {
    DiskSpec disk;
    disk.SourceUuid = d.SourceUuid;
    spec.Disks.push_back(disk);
  }
  auto job = newBackupStatus(spec, true);
  job->Status = "failed";
  for (diskStatus& d : job->Disks) d.Status = "failed";
  std::unique_ptr<backupStatus> merged = GetBackupMetadata(*job, &last, {});
  if (merged->Disks.size() != last.Disks.size()) std::abort();
  for (size_t i = 0; i < last.Disks.size(); ++i) {
    const std::string& uuid = last.Disks[i].SourceUuid;
    const diskStatus* complete = getCompleteDiskStatus(last, uuid);
    const std::string changeId = GetDiskChangedId(last, uuid);
    if (complete ? changeId != complete->ChangeId : changeId != "*") std::abort();
    const diskStatus& m = merged->Disks[i];
    if (complete ? (m.Status != "complete" || m.ChangeId != complete->ChangeId) : m.Status != "failed") std::abort();
    if (!m.DstCloseState.empty() || m.SrcReadTime != 0 || m.DstWriteTime != 0) std::abort();
  }
  backupStatus stored;
  if (decodeJson(merged->toJson(4), stored)) std::abort();
}

// A loaded disk file, as a restore uses it.
void useDiskFile(const DiskSpecExtended& disk) {
  std::string text = encodeJson(disk, 4);
  DiskSpecExtended back;
  if (decodeJson(text, back) || encodeJson(back) != encodeJson(disk)) std::abort();
  // Written as it is made, the text is the one a whole-document tree of it gives.
  ojson tree;
  if (parseJson(text, tree) || jsonDump(tree, 4) != text) std::abort();
  if (!disk.ChangedAreasAll) return;
  (void)getChangedBytes(disk.ChangedAreasAll);
  for (const DiskChangeExtent& area : *disk.ChangedAreasAll) {
    const SectorRange r = areaSectors(area);
    if (area.Length <= 0) {
      if (r.numSectors != 0) std::abort();
      continue;
    }
    // The sectors cover the area (an area past the end of any disk runs to the last sector).
    const uint64_t start = static_cast<uint64_t>(area.Start);
    if (r.startSector != start / 512 || r.numSectors == 0 || r.startSector + r.numSectors < r.startSector) std::abort();
  }
}

// A loader gives either its error and no record, or a record and no error.
template <typename Holder, typename Use>
void checkLoaded(const error& e, const Holder& out, Use use) {
  if (bool(e) == bool(out)) std::abort();
  if (out) use(*out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    Logger.SetLevel(LevelEmergency);
    return true;
  }();
  (void)quiet;
  // The loaders read a file beneath a volume: a private folder of this process plays one.
  static const std::string folder = [] {
    static char name[] = "/tmp/metadata-fuzz-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    // Gone again when the fuzzer ends normally (a crash keeps it, beside the crashing input).
    std::atexit([] {
      unlink((std::string(name) + "/backupMetadata.json").c_str());
      rmdir(name);
    });
    return std::string(name);
  }();
  const VolumePath path{folder, folder + "/backupMetadata.json"};
  int fd = open(path.path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  for (size_t done = 0; done < size;) {
    ssize_t n = write(fd, data + done, size - done);
    if (n <= 0) std::abort();
    done += static_cast<size_t>(n);
  }
  close(fd);

  std::unique_ptr<backupStatus> last;
  checkLoaded(loadLastBackupMetadata(path, last), last, useLastDocument);
  std::optional<DiskSpecExtended> disk;
  checkLoaded(loadDiskBackupMetadata(path, disk), disk, useDiskFile);
  return 0;
}
