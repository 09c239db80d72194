// Verification of one disk's copy on the backup volume, after the backup copied and closed
// every disk without error (the job file's "enableDataVerification").
//
// Four checks, in order:
//   1. MD5 of the whole source disk and of its copy, each into a digest file beside the copy,
//      for the machines that the configuration's md5SumVM selects;
//   2. a chunk-by-chunk comparison into the difference file beside the copy, for the machine
//      named by fullVerificationVM, or whenever the digests differ;
//   3. the copy lies on a volume the program mounted, and its descriptor is there (a missing one
//      is written again from the source disk's metadata);
//   4. temporary ".nfs" files in the copy's folder are removed, each reported to the status
//      service.
// A signal waiting on the job's queue before a chunk of the hashing, or before the comparison,
// ends the verification with the signal's job error.
//
// Runs on the job's controlling task while both connections are open and no disk task is left;
// it opens its own read-only disks and closes them before it returns.
#pragma once

#include <cstdint>

#include "backup/dest_disk.h"
#include "backup/job.h"
#include "backup/volumes.h"
#include "err/err.h"
#include "vddk/conn.h"

namespace zelvane {

// Verifies disk `diskIndex` of the job. flags are the job's disk open flags (read-only is
// added); metadata is what the source disk reported when the backup opened it.
Err verifyDisk(jobBase& job, vddk::Conn* srcConn, vddk::Conn* dstConn, uint32_t flags, const DiskMetadata& metadata,
               const MountPoints& mountPoints, int diskIndex, bool noNfs);

}  // namespace zelvane
