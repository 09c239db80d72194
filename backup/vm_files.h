// The virtual machine's configuration files on the backup volume: the main configuration file
// ("Vmx"), its extended configuration file ("Vmxf") and its non-volatile memory file
// ("Nvram"). The job file carries each as base64 text with its datastore path; they are written
// beside the disks, at the place the datastore path gives, or the job's storage map when it has
// any entry ("vmxStoragePath", "vmxfStoragePath", "nvramStoragePath").
#pragma once

#include <map>
#include <string>

#include "backup/datastore_path.h"
#include "backup/volumes.h"
#include "err/err.h"

namespace zelvane {

// The storage-map key of a file type: "Vmx" -> "vmxStoragePath", "Vmxf" -> "vmxfStoragePath",
// "Nvram" -> "nvramStoragePath".
std::string storageKeyOf(const std::string& fType);

// Places the file by the storage map when it has any entry (an empty or missing entry for the
// type is "ebackup-invalid-spec"), else by its datastore path, and writes it.
Err backupVmFile(const std::string& fType, const MountPoints& mountPoints, const std::string& fullPath,
                 const std::map<std::string, std::string>& storage, const std::string& base64Data, bool noNfs);

// Writes the file of an already parsed datastore path below mountPoint, making its folder
// first. Errors: "ebackup-create-dir"; "createFileFromBase64Data failed" with the inner
// error's text form as description.
Err _backupVmFile(const std::string& fType, const std::string& mountPoint, const DatastorePath& dsPath,
                  const std::string& base64Data, bool noNfs);

}  // namespace zelvane
