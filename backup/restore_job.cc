// Restore of restoreImpl. The restore routine lands here; until then a run reports that it has
// nothing to run, and changes nothing.
#include "backup/job.h"
#include "log/logger.h"

namespace zelvane {

Err restoreImpl::Restore() {
  Logger.Error("The restore routine is not part of this build.");
  return NewErr("ebackup-not-built", "The restore routine is not part of this build.");
}

}  // namespace zelvane
