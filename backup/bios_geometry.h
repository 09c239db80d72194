// Clearing a restored disk's BIOS geometry.
//
// A backup copy carries the geometry the source disk had when it was backed up; the BIOS
// geometry entries of the virtual machine's disk are cleared before the disk closes after a
// restore, so that the host works them out anew from the disk as it now is.
#pragma once

#include "backup/dest_disk.h"
#include "vddk/disk.h"

namespace zelvane {

// For "geometry.biosHeads", "geometry.biosSectors" and "geometry.biosCylinders", in this
// order: when `metadata` (what the disk reported when it was opened; not read again) holds a
// non-empty value under the key, writes an empty value under it. Each outcome is logged; a
// failed write does not stop the others. REQUIRES: srcDisk open for writing; called from the
// job's controlling task, after the disk's copy tasks have ended.
void blankOutGeometryBiosMetadata(vddk::ConnDisk& srcDisk, const DiskMetadata& metadata);

}  // namespace zelvane
