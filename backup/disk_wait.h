// Waiting for finished disk copies, and closing both disks of each as soon as it finishes.
//
// The controlling task of a job waits (waitingForDisks of backupImpl and restoreImpl) when as
// many disks are in flight as the job allows, and once more for every disk still in flight
// after the last has started. For each result that arrives, both disks of that copy are closed
// at once (source side first) and the close recorded in the status document, so a finished
// disk's handles are released while other disks still copy. The wait watches the job's signal
// queue together with the results and returns as soon as a signal arrives, closing nothing.
//
// Runs in the controlling task only, which is also the only task that closes disks. A slot of
// the disk lists is empty (nullptr) when never opened or already closed; every slot the wait
// closes is emptied, whether the close worked or not, and never tried again.
#pragma once

#include <vector>

#include "err/err.h"
#include "vddk/disk.h"

namespace zelvane {

// The open disks of a job's side, one slot per disk of the job specification.
using DiskSlots = std::vector<vddk::ConnDiskPtr>;

// What a wait ends with.
struct waitOutcome {
  int remaining = 0;         // results still awaited of those asked for
  bool closeFailed = false;  // a destination-side disk failed to close
  Err err;                   // the job error: a signal's or a disk task's; empty otherwise
};

}  // namespace zelvane
