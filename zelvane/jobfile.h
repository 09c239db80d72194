// The files the driver reads and writes for a job: the job file, the request file of the
// configuration-file job, the job's log folder and the masked copy of the job specification.
#pragma once

#include <functional>
#include <string>

#include "backup/spec.h"
#include "err/err.h"

namespace zelvane {

// Reads and decodes a job file (reading stops after a first zero byte, which makes the text
// invalid). E_readFile when it cannot be opened or read, E_invalidSpec
// when it is not a valid job; `spec` is then unspecified.
Err parseBackupArgs(const std::string& path, BackupSpec& spec);
// The decoding step alone: E_invalidSpec unless `text` is a valid job.
Err decodeBackupSpec(std::string_view text, BackupSpec& spec);

// Reads and decodes the request file of the configuration-file job and hands the request to
// `run`. Failures are logged; returns 1 for them, else what `run` returns.
int getVmFiles(const std::string& path, const std::function<int(const GetVMConfigFiles&)>& run);
// The decoding step alone, on the file's text.
int getVmFilesFromText(std::string_view text, const std::function<int(const GetVMConfigFiles&)>& run);

// Where one job's files go.
struct JobPaths {
  std::string folder;           // <root>/<jobSessionId>, or <root>/<timestamp> when that is 0
  std::string logFile;          // <folder>/<vmName>-<vmMoId>.log
  std::string specCopy;         // the same with .json
  std::string profile;          // the same with .prof
  std::string profilingSwitch;  // <folder>/../../etc/enable_profiling
};

// The root of the job log folders: QOR_ZELVANE_LOG_FOLDER, or "/data/log/zelvane" when that is
// unset or empty.
std::string jobLogRoot();

// Each job value becomes a single path element (see safePathElement).
JobPaths jobPaths(const BackupSpec& spec, const std::string& root);

// A copy of `spec` with every secret replaced by "...": both sides' passwords, the user
// session id, and each share's password, token and session id.
BackupSpec maskedSpec(const BackupSpec& spec);

// Writes the masked copy as JSON indented by four blanks, without a final line break. Failures
// are logged and do not stop the job.
void writeSpecToFile(const BackupSpec& spec, const std::string& path);

}  // namespace zelvane
