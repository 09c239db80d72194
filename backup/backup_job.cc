// Backup of backupImpl. The backup routine lands here; until then a run reports that it has
// nothing to run, and changes nothing.
#include "backup/job.h"
#include "log/logger.h"

namespace zelvane {

Err backupImpl::Backup() {
  Logger.Error("The backup routine is not part of this build.");
  return NewErr("ebackup-not-built", "The backup routine is not part of this build.");
}

}  // namespace zelvane
