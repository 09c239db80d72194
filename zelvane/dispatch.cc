#include "zelvane/dispatch.h"

#include "log/logger.h"

namespace zelvane {

// The disk library start-up, the job constructors and the configuration-file job join here
// as the engine provides them. Until then every job ends with an error that says so, and no
// job is pretended to have run.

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
  d.getVmFiles = [](const GetVMConfigFiles&) {
    Logger.Error("Configuration-file jobs are not available in this build.");
    return 1;
  };
  return d;
}

}  // namespace zelvane
