// Steps the backup job and the restore job take alike.
//
// Both run on the job's controlling task; see backup_job.cc and restore_job.cc for where each
// step stands in its job.
#pragma once

#include <chrono>
#include <string>

#include "backup/spec.h"
#include "backup/status.h"
#include "err/err.h"
#include "vddk/conn.h"

namespace zelvane {

// The disk-library connection parameters of one side of a job: its server, user and virtual
// machine, the password decrypted with the job-specification passphrase, and the transport
// modes as the configuration now has them. A password that does not decrypt becomes empty (the
// server then refuses the login). The prepare-for-access identity stays empty.
vddk::ConnParams vmConnParams(const VMConnParam& side, const std::string& transportModes, bool readOnly);

// Reports a job's result. Without a job error: logs "The <kind> completed successfully. Total
// bytes transferred ... in ... Throughput: .../s." with the document's processed bytes over
// `elapsed` (a run too short to measure shows its whole byte count as its throughput), then
// CompleteJob. With one: logs that the job is cancelled or terminated (informational) or
// failed (error), by the error's code, then FailJob. `kind` is "backup" or "restore".
// REQUIRES: no disk task of the job is left.
void reportJobResult(backupStatus& status, const char* kind, const Err& jobErr,
                     std::chrono::steady_clock::duration elapsed);

}  // namespace zelvane
