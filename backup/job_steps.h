// Steps the backup job and the restore job take alike.
//
// Both run on the job's controlling task; see backup_job.cc and restore_job.cc for where each
// step stands in its job.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "backup/config.h"
#include "backup/spec.h"
#include "backup/status.h"
#include "backup/volumes.h"
#include "err/err.h"
#include "vddk/conn.h"

namespace zelvane {

// The disk-library connection parameters of one side of a job: its server, user and virtual
// machine, the password decrypted with the job-specification passphrase, and the transport
// modes as the configuration now has them. A password that does not decrypt becomes empty (the
// server then refuses the login). The prepare-for-access identity stays empty.
vddk::ConnParams vmConnParams(const VMConnParam& side, const std::string& transportModes, bool readOnly);

// The read and write size of the job's NFS mounts, in bytes.
int64_t nfsBlockSize(const Config& conf);

// Refuses a job whose paths cannot name a place: a datastore, storage, snapshot, destination,
// configuration-file or share path holding a control character (a NUL would cut the text short
// where the system reads it). The error is "ebackup-destination-location", logged; the jobs
// check before anything is mounted or written.
Err checkJobPaths(const BackupSpec& spec);

// Refuses a job that names no server on a side that names a virtual machine: the source, and
// with `destinationIsMachine` the destination. The disk library takes an empty server name for
// local files, so that side's disk paths would be opened as files of this machine, on no volume.
// The error is "ebackup-invalid-spec" naming the empty field; the jobs check before anything is
// mounted or opened.
Err checkMachineServers(const BackupSpec& spec, bool destinationIsMachine);

// Mounts the job's shares ("nfsInfo", with the configured NFS settings) into mountPoints and
// marks every volume in use for this run, each in the same hold of its lock as the decision to
// mount it, learning the proxy's host id on the way (a failure to learn it leaves what was
// read). Returns the mount error, with mountPoints empty and no marker of this run left; a
// marker that cannot be made is only logged. A stop of the job ends the waits for the locks
// (stop->stopped, with an error).
error mountAndMarkVolumes(const BackupSpec& spec, const Config& conf, const MountCommands& cmds,
                          MountPoints& mountPoints, std::string& hostid, lockWaitStop* stop = nullptr);

// Mounts again, and marks again, every volume of the job's table that has dropped out since or
// lacks this run's marker (recheckMountPoints).
error recheckVolumes(const BackupSpec& spec, const Config& conf, const MountCommands& cmds,
                     const MountPoints& mountPoints, const std::string& hostid, lockWaitStop* stop = nullptr);

// Whether the job's tail unmounts what no run of the session uses any more: with autoUnmount
// 1, and never the paths of a noNfs job, which this program did not mount.
bool unmountsAtTheEnd(const BackupSpec& spec, const Config& conf);

// Lets the job's transport modes, when it names some, replace the configured ones.
void useJobTransportModes(const BackupSpec& spec, Config& conf);

// A test seam: when set, the controlling task of each job calls it at these steps: "plan", a
// backup or restore about to plan its disks; "close", a backup or restore about to close the
// disks of a result it took; "copy", the configuration-file job about to copy the files. What it throws takes the way of any failure of the controlling task. Only tests
// set it, before the job starts.
extern void (*jobStepHook)(const char* step);
inline void jobStep(const char* step) {
  if (jobStepHook) jobStepHook(step);
}

// Runs `steps`, a job's controlling task up to its tail. An exception that escapes them (memory
// running out while planning or reading metadata, a thread that cannot start) ends them as any
// failure does: it becomes the job error ("ebackup-job-failed" with the exception's text), and
// the caller's tail then releases and reports everything as after any other failure.
void runJobSteps(const std::function<void()>& steps, Err& jobErr);

// Reports a job's result. Without a job error: logs "The <kind> completed successfully. Total
// bytes transferred ... in ... Throughput: .../s." with the document's processed bytes over
// `elapsed` (a run too short to measure shows its whole byte count as its throughput), then
// CompleteJob. With one: logs that the job is cancelled or terminated (informational) or
// failed (error), by the error's code, then FailJob. `kind` is "backup" or "restore".
// REQUIRES: no disk task of the job is left.
void reportJobResult(backupStatus& status, const char* kind, const Err& jobErr,
                     std::chrono::steady_clock::duration elapsed);

}  // namespace zelvane
