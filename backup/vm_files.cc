/*
 * Writes one of a machine's configuration files onto the backup volume. backupVmFile picks the
 * storage path to parse (the storage map's entry for the type when the map has any entries),
 * resolves it against the mount points, and hands the parsed path with its datastore's mount point
 * to _backupVmFile. That function makes the folder, then the file, each kept beneath that mount
 * point.
 */
#include "backup/vm_files.h"

#include <cctype>

#include "backup/dest_disk.h"
#include "backup/paths.h"
#include "backup/volume_path.h"
#include "log/logger.h"

namespace zelvane {

std::string storageKeyOf(const std::string& fType) {
  std::string key = fType;
  // The cast to unsigned char keeps tolower defined for bytes above 127.
  if (!key.empty()) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  return key + "StoragePath";
}

Err backupVmFile(const std::string& fType, const MountPoints& mountPoints, const std::string& fullPath,
                 const std::map<std::string, std::string>& storage, const std::string& base64Data, bool noNfs) {
  std::string storagePath;
  // An empty map leaves storagePath empty, and the file is placed by its datastore path alone.
  if (!storage.empty()) {
    std::string key = storageKeyOf(fType);
    auto it = storage.find(key);
    if (it == storage.end() || it->second.empty()) {
      return NewErr("ebackup-invalid-spec", Sprintf("Empty storagePath in storage (%v)", key));
    }
    storagePath = it->second;
  }
  DatastorePath p;
  if (Err e = parseDatastorePath(mountPoints, fullPath, storagePath, p)) return e;
  return _backupVmFile(fType, mountPoints.at(p.dsName).Mountpoint, p, base64Data, noNfs);
}

Err _backupVmFile(const std::string& fType, const std::string& mountPoint, const DatastorePath& dsPath,
                  const std::string& base64Data, bool noNfs) {
  std::string dir = joinPath(mountPoint, dsPath.dirpath);
  Logger.Info("Creating directory (%v)", dir);
  if (error e = mkdirAllInVolume(VolumePath{mountPoint, dir}, 0755)) {
    return NewErr("ebackup-create-dir", Sprintf("Creating directory (%v) failed, reason (%v)", dir, e));
  }
  std::string target = joinPath(mountPoint, dsPath.filePath);
  Logger.Info("%v Dest path: %v", fType, target);
  if (Err e = createFileFromBase64Data(VolumePath{mountPoint, target}, base64Data, noNfs))
    return NewErr("createFileFromBase64Data failed", e.Error());
  return nullptr;
}

}  // namespace zelvane
