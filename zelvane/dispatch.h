// Where the driver hands a job over to the engine.
//
// The driver decides which job runs and turns its result into the exit status; the functions
// here run it. A Dispatcher bundles them so tests can watch which job the driver chose.
#pragma once

#include <functional>

#include "backup/config.h"
#include "backup/mount_lock.h"
#include "backup/spec.h"
#include "err/err.h"

namespace zelvane {

struct Dispatcher {
  // Keeps other runs off the job's virtual machine, through `lock`, which the driver holds for
  // the whole run. Called before anything of the job is written, logged to its file or posted;
  // an Err (logged already) refuses the run. Unset: no run is kept off.
  std::function<Err(const BackupSpec& spec, vmRunLock& lock)> claimMachine;
  // Runs one backup or restore job for `spec` with `conf` (both lent for the call) and the
  // standalone option. Returns the job's result, logged already; empty on success.
  std::function<Err(BackupSpec& spec, Config& conf, bool standalone)> backup;
  std::function<Err(BackupSpec& spec, Config& conf, bool standalone)> restore;
  // Runs the configuration-file job on a decoded request. Returns the exit status.
  std::function<int(const GetVMConfigFiles& request)> getVmFiles;
};

// The engine's jobs: dobackup, dorestore and the configuration-file job.
Dispatcher engineDispatcher();

Err dobackup(BackupSpec& spec, Config& conf, bool standalone);
Err dorestore(BackupSpec& spec, Config& conf, bool standalone);

}  // namespace zelvane
