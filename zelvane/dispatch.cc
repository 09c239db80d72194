#include "zelvane/dispatch.h"

#include "backup/vm_files_job.h"
#include "log/logger.h"

namespace zelvane {

// The disk library start-up and the job constructors join here as the engine provides them.
// Until then every such job ends with an error that says so, and no job is pretended to have
// run. The configuration-file job needs neither.

namespace {
Err notAvailable(const char* what) {
  Err e = NewErr("ebackup-not-available", Sprintf("%s jobs are not available in this build.", what));
  Logger.Error("%v", e);
  return e;
}
}  // namespace

Err dobackup(BackupSpec& spec, Config& conf, bool standalone) { return notAvailable("Backup"); }

Err dorestore(BackupSpec& spec, Config& conf, bool standalone) { return notAvailable("Restore"); }

Dispatcher engineDispatcher() {
  Dispatcher d;
  d.backup = dobackup;
  d.restore = dorestore;
  d.getVmFiles = GetVmFiles;
  return d;
}

}  // namespace zelvane
