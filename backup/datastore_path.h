// Datastore paths ("[datastore] dir/file.ext") and where their files go on the backup volumes.
#pragma once

#include <string>

#include "backup/volumes.h"
#include "err/err.h"

namespace zelvane {

// A parsed datastore path.
struct DatastorePath {
  std::string fullPath;    // as the caller passed it
  std::string dsName;      // between the first "[" and the first "]", not trimmed
  std::string filePath;    // after the first "]", blanks trimmed; or the storage path when given
  std::string dirpath;     // filePath without its last element, cleaned; "." without a slash
  std::string ext;         // of the last element, from its last "." on; "" without one
  std::string fnameNoExt;  // the last element up to its last "."
};

// Parses `fullPath` and finds its datastore in the mount table. A non-empty storagePath
// replaces the file part as a whole. Errors ("ebackup-no-datastore"): no "[" or "]", or "]"
// before "[", and a datastore without a mount point. A file part that would lead out of the
// datastore's mount point ("../../etc/x"), and a path holding a control character, are refused
// with "ebackup-destination-location": every file written for it lies below the mount point.
// Logs its parts ("Datastore Path (%v), Datastore (%v), File path (%v), Dir path (%v)") once
// parsed.
Err parseDatastorePath(const MountPoints& mountPoints, const std::string& fullPath, const std::string& storagePath,
                       DatastorePath& out);
// The same without that line, for a caller that needs the path before the step that reports it
// and logs it there with logDatastorePath (a path is reported once, however often it is used).
Err parseDatastorePathQuietly(const MountPoints& mountPoints, const std::string& fullPath,
                              const std::string& storagePath, DatastorePath& out);
void logDatastorePath(const DatastorePath& p);

// The destination-location rule: `path` (cleaned) is acceptable when it begins with
// kVolumeMountPrefix or kLocalVolumePrefix, or when noNfs is true, and holds no control
// character. Otherwise the error "ebackup-destination-location", "Destination location (PATH)
// should be local mount point." (PATH quoted with escapes when it holds a control character).
Err checkDestinationLocation(const std::string& path, bool noNfs);

// The disk's text descriptor: mount point joined with filePath.
std::string descriptorPath(const std::string& mountPoint, const DatastorePath& p);
// The disk's flat file: mount point joined with dirpath and fnameNoExt + "-flat" + ext.
std::string flatFilePath(const std::string& mountPoint, const DatastorePath& p);

}  // namespace zelvane
