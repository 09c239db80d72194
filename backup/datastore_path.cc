/*
 * Checks destination locations and turns a "[datastore] path" string into a DatastorePath. The
 * datastore must name a mounted volume, and the file path must stay inside that volume.
 * parseDatastorePath is the quiet parser plus an informational log line on success. descriptorPath
 * and flatFilePath then join a mount point with the parsed parts.
 */
#include "backup/datastore_path.h"

#include "backup/paths.h"
#include "backup/volume_path.h"
#include "log/logger.h"

namespace zelvane {
namespace {

Err destinationLocationErr(const std::string& path) {
  return NewErr("ebackup-destination-location",
                Sprintf("Destination location (%v) should be local mount point.", printablePath(path)));
}

std::string trimBlanks(std::string_view s) {
  // Only spaces are trimmed, not tabs: "  vm/a.vmdk " becomes "vm/a.vmdk".
  size_t b = s.find_first_not_of(' ');
  if (b == std::string_view::npos) return "";
  size_t e = s.find_last_not_of(' ');
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace

Err checkDestinationLocation(const std::string& path, bool noNfs) {
  // A control character (a NUL cuts the text where the system reads it) is never a place.
  if (hasControlChar(path)) return destinationLocationErr(path);
  // When NFS is not used, any path without a control character is accepted.
  if (noNfs) return nullptr;
  // Judged on the cleaned path: "/morrow/../etc" does not begin with "/morrow/".
  std::string clean = cleanPath(path) + "/";
  if (clean.rfind(kVolumeMountPrefix, 0) == 0 || clean.rfind(kLocalVolumePrefix, 0) == 0) return nullptr;
  return destinationLocationErr(path);
}

Err parseDatastorePathQuietly(const MountPoints& mountPoints, const std::string& fullPath,
                              const std::string& storagePath, DatastorePath& out) {
  // Cleared first, so any error leaves an empty record.
  out = DatastorePath{};
  if (hasControlChar(fullPath) || hasControlChar(storagePath)) {
    Logger.Error("Datastore path %q with storage path %q holds a control character", fullPath, storagePath);
    return destinationLocationErr(storagePath.empty() ? fullPath : storagePath);
  }
  // The first "[" and the first "]" are used: "[ds1] vm/a.vmdk" gives the datastore name "ds1".
  size_t open = fullPath.find('['), close = fullPath.find(']');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return NewErr("ebackup-no-datastore", Sprintf("Datastore path (%v) doesn't contain datastore name", fullPath));
  }
  DatastorePath p;
  p.fullPath = fullPath;
  p.dsName = fullPath.substr(open + 1, close - open - 1);
  auto mp = mountPoints.find(p.dsName);
  if (mp == mountPoints.end() || mp->second.Mountpoint.empty()) {
    return NewErr("ebackup-no-datastore", Sprintf("Can not find datastore (%v) in nfsInfo.", p.dsName));
  }
  // A given storage path takes the place of the text after "]".
  p.filePath = storagePath.empty() ? trimBlanks(std::string_view(fullPath).substr(close + 1)) : storagePath;
  p.dirpath = dirPath(p.filePath);
  p.ext = extPath(p.filePath);
  std::string base = basePath(p.filePath);
  // The extension's length is cut off the base name, with min keeping the cut within the name:
  // "a.vmdk" with extension ".vmdk" gives "a".
  p.fnameNoExt = base.substr(0, base.size() - std::min(base.size(), p.ext.size()));

  const std::string& mount = mp->second.Mountpoint;
  std::string target = joinPath(mount, p.filePath), rel;
  // A path that resolves to the volume root itself ("."), as well as one leading out of the
  // volume, is refused.
  if (!relativeToRoot(VolumePath{mount, target}, rel) || rel == ".") {
    Logger.Error("Datastore path (%v) with file path (%v) leads out of its volume (%v)", fullPath, p.filePath, mount);
    return destinationLocationErr(target);
  }
  // The record is written only once every check has passed.
  out = std::move(p);
  return nullptr;
}

void logDatastorePath(const DatastorePath& p) {
  Logger.Info("Datastore Path (%v), Datastore (%v), File path (%v), Dir path (%v)", p.fullPath, p.dsName, p.filePath,
              p.dirpath);
}

Err parseDatastorePath(const MountPoints& mountPoints, const std::string& fullPath, const std::string& storagePath,
                       DatastorePath& out) {
  Err e = parseDatastorePathQuietly(mountPoints, fullPath, storagePath, out);
  if (!e) logDatastorePath(out);
  return e;
}

std::string descriptorPath(const std::string& mountPoint, const DatastorePath& p) {
  return joinPath(mountPoint, p.filePath);
}

std::string flatFilePath(const std::string& mountPoint, const DatastorePath& p) {
  // Worked: dirpath "vm", fnameNoExt "a" and ext ".vmdk" give "<mount>/vm/a-flat.vmdk".
  return joinPath(mountPoint, p.dirpath, p.fnameNoExt + "-flat" + p.ext);
}

}  // namespace zelvane
