/*
 * Reads the job file and the configuration-file request, each under a size limit, and turns each
 * failure into either an error value or a logged line with status 1. A job is read, then decoded;
 * a failed decode clears the spec. A request that decodes is handed to the caller's run function.
 * jobPaths builds one job's folder and file names from job values, each made into a single path
 * element. writeSpecToFile writes the JSON of maskedSpec's copy to the path the caller gives.
 */
#include "zelvane/jobfile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "backup/bounds.h"
#include "backup/errors.h"
#include "backup/fsutil.h"
#include "backup/pathelem.h"
#include "log/logger.h"

namespace zelvane {

// bad_alloc is caught around the read and the decode alike, so a job too large for memory ends as
// E_jobOutOfMemory.
Err parseBackupArgs(const std::string& path, BackupSpec& spec) {
  try {
    std::string text;
    // A read failure, a length over the limit or an open failure all return E_readFile. The "job
    // file" name appears in the logged message, for example "The job file … is longer than
    // 134217728 bytes."
    if (!readHandedFile("job file", path, text, true, kMaxJobFileBytes)) return E_readFile;
    return decodeBackupSpec(text, spec);
  } catch (const std::bad_alloc&) {
    return E_jobOutOfMemory;  // no room for the text itself
  }
}

Err decodeBackupSpec(std::string_view text, BackupSpec& spec) {
  if (error e = decodeJson(text, spec)) {
    // The spec is cleared, so nothing the decoder filled in before failing is left behind.
    spec = BackupSpec{};
    // An out-of-memory failure is kept apart from a bad job, so a run short of memory is not
    // reported as an invalid specification.
    return isOutOfMemory(e) ? E_jobOutOfMemory : E_invalidSpec;
  }
  return nullptr;
}

int getVmFiles(const std::string& path, const std::function<int(const GetVMConfigFiles&)>& run) {
  std::string text;
  ReadStatus read = ReadStatus::ReadFailed;
  // A bad_alloc during reading is logged like a read failure and ends with status 1.
  try {
    read = readWholeFile(path, text, true, kMaxRequestFileBytes);
  } catch (const std::bad_alloc&) {
    Logger.Error("Input file is not readable: %s", std::string("out of memory"));
    return 1;
  }
  // Each read status gets its own logged line, and every status other than Ok returns 1 before any
  // decoding.
  switch (read) {
    case ReadStatus::TooLong:
      Logger.Error("Input file is %v!", tooLongReason(kMaxRequestFileBytes));
      return 1;
    case ReadStatus::OpenFailed:
      Logger.Error("Unable to read input file!");
      return 1;
    case ReadStatus::ReadFailed:
      Logger.Error("Input file is not readable!");
      return 1;
    case ReadStatus::Ok:
      break;
  }
  return getVmFilesFromText(text, run);
}

int getVmFilesFromText(std::string_view text, const std::function<int(const GetVMConfigFiles&)>& run) {
  GetVMConfigFiles request;
  // The decoder's own error text follows the fixed prefix in the log.
  if (error e = decodeJson(text, request)) {
    Logger.Error("Input file has bad JSON content: %s", e);
    return 1;
  }
  return run(request);
}

std::string jobLogRoot() {
  // An empty value counts the same as an unset one.
  const char* env = std::getenv("QOR_ZELVANE_LOG_FOLDER");
  if (env == nullptr || *env == '\0') return "/data/log/zelvane";
  return env;
}

JobPaths jobPaths(const BackupSpec& spec, const std::string& root) {
  JobPaths p;
  // A session id of 0 selects the timestamp. For example, id 77 under root R gives R/77, while id
  // 0 with timestamp "../up" gives R/.._up.
  p.folder = root + "/" + (spec.JobSessionId != 0 ? std::to_string(spec.JobSessionId) : safePathElement(spec.Timestamp));
  std::string base = p.folder + "/" + safePathElement(spec.Source.VmName) + "-" + safePathElement(spec.Source.VmMoId);
  p.logFile = base + ".log";
  p.specCopy = base + ".json";
  p.profile = base + ".prof";
  // This points two levels above the job folder. With root dir_/log and id 77, it resolves to
  // dir_/etc/enable_profiling.
  p.profilingSwitch = p.folder + "/../../etc/enable_profiling";
  return p;
}

BackupSpec maskedSpec(const BackupSpec& spec) {
  static const char mask[] = "...";
  // The caller's spec is left untouched, and only the copy gets masked.
  BackupSpec copy = spec;
  copy.Source.Password = mask;
  copy.Destination.Password = mask;
  copy.UserSessionId = mask;
  // Each share is masked, whatever its key.
  for (auto& [key, share] : copy.NfsInfo) {
    share.Credentials.Password = mask;
    share.Credentials.Token = mask;
    share.Credentials.SessionId = mask;
  }
  return copy;
}

void writeSpecToFile(const BackupSpec& spec, const std::string& path) {
  std::string text;
  try {
    // If encoding throws, the failure is logged and no file is created.
    text = encodeJson(maskedSpec(spec), 4);
  } catch (const std::exception& e) {
    Logger.Error("Problem in marshalling spec (%v)", std::string(e.what()));
    return;
  }
  // O_TRUNC replaces a copy left by an earlier run with the same paths. The mode is still subject
  // to the process umask.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    Logger.Error("Problem in creating file (%s), reason (%v)", path, pathError("open", path, errno));
    return;
  }
  // A failed write is not reported: the copy is for people to read, and the job goes on.
  (void)writeAll(fd, text);
  ::close(fd);
}

}  // namespace zelvane
