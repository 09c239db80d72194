#include "zelvane/dispatch.h"

#include "backup/job.h"
#include "backup/vm_files_job.h"
#include "log/logger.h"
#include "vddk/lifecycle.h"

namespace zelvane {

namespace {

// Starts the disk library, makes the job with the start-up's result (a job made with a failed
// start-up reports the failure and does not run), runs it, closes it, and shuts the library
// down, on every way out and also when the start-up failed. The job closes first.
template <class Job, class Make, class Run>
Err runJob(BackupSpec& spec, Config& conf, bool standalone, Make make, Run run) {
  Err vddkErr = vddk::Initialize();
  struct shutdownAtEnd {
    ~shutdownAtEnd() { vddk::Shutdown(); }
  } shutdown;
  auto [job, err] = make(&spec, &conf, standalone, vddkErr);
  if (err) {
    Logger.Error("%v", err);
    return err;
  }
  struct closeAtEnd {
    Job* job;
    ~closeAtEnd() { job->Close(); }
  } close{job.get()};
  if (Err e = run(*job)) {
    Logger.Error("%v", e);
    return e;
  }
  return nullptr;
}

}  // namespace

Err dobackup(BackupSpec& spec, Config& conf, bool standalone) {
  return runJob<BackupJob>(spec, conf, standalone, NewBackup, [](BackupJob& j) { return j.Backup(); });
}

Err dorestore(BackupSpec& spec, Config& conf, bool standalone) {
  return runJob<RestoreJob>(spec, conf, standalone, NewRestore, [](RestoreJob& j) { return j.Restore(); });
}

Dispatcher engineDispatcher() {
  Dispatcher d;
  d.claimMachine = [](const BackupSpec& spec, vmRunLock& lock) {
    return lock.acquire(spec.Source.Server, spec.Source.VmMoId);
  };
  d.backup = dobackup;
  d.restore = dorestore;
  d.getVmFiles = GetVmFiles;
  return d;
}

}  // namespace zelvane
