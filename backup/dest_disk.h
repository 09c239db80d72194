// A disk's files on a backup volume: the flat file that holds its bytes one to one, and the
// text descriptor through which the disk library opens it as a flat disk. Also files written
// from base64 text (the virtual machine's configuration files).
//
// The descriptor is the twenty-line format the disk library reads:
//
//   # Disk DescriptorFile
//   version=1
//   encoding="UTF-8"
//   CID=<random, lower-case hex>
//   parentCID=ffffffff
//   isNativeSnapshot="no"
//   createType="vmfs"
//
//   # Extent description
//   RW <sectors> VMFS "<flat file's base name>" 0
//
//   # The Disk Data Base
//   #DDB
//
//   ddb.adapterType = "<adapterType>"
//   ddb.geometry.cylinders = "<cylinders>"
//   ddb.geometry.heads = "<heads>"
//   ddb.geometry.sectors = "<sectors per track>"
//   ddb.uuid = "<uuid>"
//   ddb.virtualHWVersion = "<virtualHWVersion>"
//
// Values in angle brackets come from the source disk's metadata; geometry defaults to 255 heads
// and 63 sectors per track. Each line ends with a line feed.
//
// All functions run in the job's controlling task (or verification); they log through Logger.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "backup/datastore_path.h"
#include "backup/spec.h"
#include "backup/volume_path.h"
#include "err/err.h"

namespace zelvane {

using DiskMetadata = std::map<std::string, std::string>;

// Writes the descriptor `disk` for a disk of capacityInBytes whose flat file is named
// flatFileName (a base name): a new file replaces it (a replacedFile), never written through a
// link nor in place. Errors: "ebackup-open-file" when the file
// cannot be opened (also when the path leads off its volume),
// "ebackup-write-file" when it cannot be written; a name or metadata value holding a double
// quote or a control character is refused ("ebackup-write-file") before anything is written,
// since it would change the lines the library reads.
Err createDiskDescriptorFile(const DiskMetadata& metadata, const VolumePath& disk, int64_t capacityInBytes,
                             const std::string& flatFileName);

// Makes the disk's folder, a sparse flat file of exactly totalBytes and the descriptor, each a
// new file that replaces any earlier one. Every file and folder is reached beneath mountPoint
// (see volume_path.h).
error createDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                            int64_t totalBytes);

// Sets the flat file's length to totalBytes (a sparse tail when growing) and writes the
// descriptor again. A flat file with other names (checkSingleName) is left as it is.
error resizeDestinationDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                            int64_t totalBytes);

// Prepares the destination of one disk for a backup run and gives the descriptor path: a base
// backup (prevChangeId exactly "*") gets new files; an incremental one keeps them, resized when
// the disk's size changed. The mount point must pass the destination-location rule.
// beforeRewrite runs just before the flat file is deleted or cut shorter (so also when that, or
// anything after it, then fails), and when an incremental run finds no flat file or no
// descriptor at all; never otherwise (growing keeps every byte). When it fails, nothing is
// changed and its error is returned.
error createOrResizeDestDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                             const DiskSpec& specDisk, bool noNfs, std::string& descriptor,
                             const std::function<error()>& beforeRewrite);

// Deletes the flat file and makes both files anew (the library refused them); gives the
// descriptor path.
error recreateDestDisk(const DiskMetadata& metadata, const std::string& mountPoint, const DatastorePath& diskPath,
                       const DiskSpec& specDisk, bool noNfs, std::string& descriptor);

// Writes the decoded bytes of base64Data (standard alphabet, "=" padding, line breaks skipped)
// to dest: a new file of mode 0755 replaces what was there (a replacedFile), never written
// through a link nor in place. Errors:
// "ebackup-destination-location", "ebackup-open-file", "ebackup-base64-decode" (an empty file
// remains), "ebackup-write-file".
Err createFileFromBase64Data(const VolumePath& dest, const std::string& base64Data, bool noNfs);

// Checks a disk on a volume right before it goes to the disk library: the descriptor must be
// reached beneath its volume, be no link, no pipe or device, be at most 1 MiB long, and name no
// parent disk (a "parentFileNameHint" or a "parentCID" other than ffffffff); every
// data file its extent lines name must be a base name beside it, reached the same way, no link,
// pipe or device, and not shorter than its extent ("ebackup-open-file"). A file that is missing
// or a folder is left to the library to report. Otherwise "ebackup-destination-location", with
// the reason logged.
//
// `checked`, when given, receives what was checked, for handing the disk on as checked.
struct CheckedDisk {
  bool descriptorThere = false;   // false: missing (or a folder, then `descriptorFolder`)
  bool descriptorFolder = false;
  std::string text;               // the descriptor's text as read
  struct DataFile {
    size_t nameAt = 0, nameLength = 0;  // where the quoted name stands in `text`
    VolumePath path;
    bool there = false;                 // false: missing or a folder, left to the library
  };
  std::vector<DataFile> dataFiles;
};
Err checkDiskFilesInVolume(const VolumePath& descriptor, CheckedDisk* checked = nullptr);

// Empty when the open data file `fd` (at `path`) has no other name. A hard link planted on the
// share gives a copy's data file the name of another machine's copy as well: whatever is
// written into it, or cut off it, changes that copy too.
error checkSingleName(int fd, const std::string& path);

// The refusal of a disk's files: logged with `why`, "ebackup-destination-location".
Err refuseDiskFiles(const VolumePath& descriptor, const error& why);

// Decodes standard base64; line feeds and carriage returns are skipped. The error names the
// first offending input byte.
error decodeBase64(const std::string& text, std::string& out);

}  // namespace zelvane
