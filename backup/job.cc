/*
 * Makes the backup and restore jobs on a shared base that holds the spec, the configuration, the
 * signal queue and the status document, and turns signals taken from the queue into the job error.
 * NewBackup and NewRestore follow one sequence: refuse a missing spec, make the job, run init, and
 * hand the job out only when init returns no error. A job dropped after a failed init still has
 * its destructor run closeJob, which unregisters its queue.
 */
#include "backup/job.h"

#include <signal.h>

#include "backup/errors.h"
#include "log/logger.h"

namespace zelvane {

// After Close this second closeJob call finds both members empty and does nothing.
jobBase::~jobBase() { closeJob(); }

Err jobBase::init(BackupSpec* spec, Config* conf, bool standalone, const Err& vddkErr) {
  backupSpec = spec;
  config = conf;
  // The queue exists before notifySignals, which registers it as the signals' destination.
  cancelChan = std::make_unique<Channel<Signal>>(kSignalQueueSize, "job.cancelChan");
  notifySignals(cancelChan.get());
  status = newBackupStatus(*spec, standalone);
  // With a library start-up failure the job is first failed in its status document, then the error
  // is returned.
  if (vddkErr) {
    status->FailJob(vddkErr);
    return vddkErr;
  }
  return nullptr;
}

void jobBase::closeJob() {
  if (cancelChan) {
    // Signals stop being sent to the queue before it is closed and dropped.
    stopSignals(cancelChan.get());
    cancelChan->Close();
    cancelChan.reset();
  }
  if (status) {
    status->Close();
    status.reset();
  }
}

Err jobBase::cancelError(const Signal& sig, const char* jobKind, const char* during) const {
  // E.g. during "md5sum" gives " during md5sum"; an empty or null value adds nothing.
  std::string when = during && *during ? std::string(" during ") + during : "";
  // SIGTERM's message speaks of terminating, any other signal's of cancelling; both give
  // E_terminated.
  if (sig.Number == SIGTERM) {
    Logger.Info("A SIGTERM signal was received%s, let's terminate the %s job.", when, jobKind);
  } else {
    Logger.Info("Linux signal %v was received%s, let's cancel the %s job.", sig, when, jobKind);
  }
  return E_terminated;
}

Err jobBase::takePendingSignal(const char* jobKind, const char* during) {
  Signal sig;
  // No queue (after closeJob) or nothing waiting gives an empty error.
  if (!cancelChan || cancelChan->TryRecv(&sig) != RecvStatus::Value) return nullptr;
  return cancelError(sig, jobKind, during);
}

Err jobBase::volumeStepError(const lockWaitStop& stop, const char* jobKind, const char* code, const error& e) const {
  // A step stopped by a signal reports that signal, not the step's own code.
  if (stop.stopped) return cancelError(stop.signal, jobKind);
  return NewErr(code, e.Error());
}

std::pair<std::unique_ptr<BackupJob>, Err> NewBackup(BackupSpec* spec, Config* conf, bool standalone, Err vddkErr) {
  if (!spec) return {nullptr, E_invalidSpec};
  std::unique_ptr<backupImpl> job(new backupImpl);
  if (Err e = job->init(spec, conf, standalone, vddkErr)) return {nullptr, e};
  return {std::move(job), nullptr};
}

std::pair<std::unique_ptr<RestoreJob>, Err> NewRestore(BackupSpec* spec, Config* conf, bool standalone, Err vddkErr) {
  if (!spec) return {nullptr, E_invalidSpec};
  std::unique_ptr<restoreImpl> job(new restoreImpl);
  if (Err e = job->init(spec, conf, standalone, vddkErr)) return {nullptr, e};
  return {std::move(job), nullptr};
}

}  // namespace zelvane
