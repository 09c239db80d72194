// Waiting for finished disk copies, and closing both disks of each as soon as it finishes.
//
// The controlling task of a job waits (waitingForDisks of backupImpl and restoreImpl) when as
// many disks are in flight as the job allows, and once more for every disk still in flight
// after the last has started. For each result that arrives, both disks of that copy are closed
// at once (source side first) and the close recorded in the status document, so a finished
// disk's handles are released while other disks still copy. The wait watches the job's signal
// queue together with the results and returns as soon as a signal arrives, closing nothing.
//
// The close sequence of a finished disk is one, diskCloser, for the wait and for both jobs'
// tails; diskCloseKind holds what differs between a backup and a restore.
//
// Runs in the controlling task only, which is also the only task that closes disks. A slot of
// the disk lists is empty (nullptr) when never opened or already closed; every slot the wait
// closes is emptied, whether the close worked or not, and never tried again.
#pragma once

#include <vector>

#include "backup/dest_disk.h"
#include "backup/spec.h"
#include "backup/status.h"
#include "err/err.h"
#include "vddk/disk.h"

namespace zelvane {

// The open disks of a job's side, one slot per disk of the job specification.
using DiskSlots = std::vector<vddk::ConnDiskPtr>;

// What differs between the jobs when the disks of a copy close. The source side is the
// snapshot disk in a backup and the virtual machine's disk in a restore; the destination side
// is the backup copy in both.
struct diskCloseKind {
  const char* jobKind;              // "backup" or "restore", as the signal messages name the job
  bool blankOutBiosGeometry;        // the source disk's BIOS geometry is cleared before it closes
  bool destinationPathAsOpened;     // messages name the copy by its path as opened, else by the
                                    // disk entry's "destinationPath"
  bool failDiskOnDestinationClose;  // a copy that fails to close fails the disk entry
  bool tailNarrates;                // the tail logs each step of a close
};
extern const diskCloseKind backupClose;
extern const diskCloseKind restoreClose;

// Closes the disks of a job's copies and records each close in the status document.
// `metadata` (one entry per disk: the source disk's metadata, read when it was opened) is
// needed only when the kind blanks out the BIOS geometry. Everything lent must outlive it.
class diskCloser {
 public:
  diskCloser(const diskCloseKind& kind, backupStatus& status, const BackupSpec& spec, DiskSlots& srcDisks,
             DiskSlots& dstDisks, const std::vector<DiskMetadata>* metadata);

  const diskCloseKind& kind() const { return kind_; }

  // Both sides of disk d, whose copy has ended: ClosingDisk(d, false), the source disk,
  // ClosingDisk(d, true), the destination disk, CloseDiskState(d, 0 to 3). Returns the
  // destination disk's close error, empty when it closed or was not open. When the kind fails
  // the disk entry on that error, the wait (inTail false) does so after recording the close
  // state and the tail before.
  Err closeFinished(int d, bool inTail);

  // The tail's first pass: every disk whose source disk is open while its destination disk is
  // not has its source disk closed and its close state recorded, in the order of the disks.
  void closeHalfOpen();

 private:
  // Closes disk d's source disk, when open (blanking its BIOS geometry out first when the kind
  // says so), and empties its slot. Returns its part of the close state: 1 when the close
  // failed, else 0.
  int closeSource(int d);

  const diskCloseKind& kind_;
  backupStatus& status_;
  const BackupSpec& spec_;
  DiskSlots& srcDisks_;
  DiskSlots& dstDisks_;
  const std::vector<DiskMetadata>* metadata_;
};

// What a wait ends with.
struct waitOutcome {
  int remaining = 0;         // results still awaited of those asked for
  bool closeFailed = false;  // a destination-side disk failed to close
  Err err;                   // the job error: a signal's or a disk task's; empty otherwise
};

}  // namespace zelvane
