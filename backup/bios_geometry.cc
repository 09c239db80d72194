/*
 * Writes an empty value over each BIOS geometry entry that the given metadata map holds with a
 * non-empty value, and logs the outcome for each key.
 */
#include "backup/bios_geometry.h"

#include "log/logger.h"

namespace zelvane {

void blankOutGeometryBiosMetadata(vddk::ConnDisk& srcDisk, const DiskMetadata& metadata) {
  static const struct {
    const char* key;
    // A log format whose %v is filled with the disk path; it names the key with its "ddb." prefix.
    const char* done;
  } kKeys[] = {
      {"geometry.biosHeads", "blanked out metadata for disk (%v): ddb.geometry.biosHeads"},
      {"geometry.biosSectors", "blanked out metadata for disk (%v): ddb.geometry.biosSectors"},
      {"geometry.biosCylinders", "blanked out metadata for disk (%v): ddb.geometry.biosCylinders"},
  };
  for (const auto& k : kKeys) {
    auto it = metadata.find(k.key);
    if (it == metadata.end() || it->second.empty()) continue;
    if (Err e = srcDisk.WriteMetadata(k.key, "")) {
      Logger.Error("Error in writing metadata for disk (%v), reason (%v)", srcDisk.GetPath(), e);
    } else {
      Logger.Info(k.done, srcDisk.GetPath());
    }
  }
}

}  // namespace zelvane
