// The job status document and its posts to the local status service.
//
// Every backup or restore job keeps one backupStatus, with one diskStatus per disk of the job
// specification (a disk's index in the specification is its index here). Each event of the
// job's life is one method below: it takes the document's lock, changes a few fields, posts the
// whole document while it still holds the lock, and returns the post's result. Posts are
// therefore strictly sequential and each one shows the document exactly as its change left it.
//
// The post: POST of the compact JSON document to
//   http://localhost:8080/vmbackupstatus/<server>/<session id>/<vm session id>    (server "localhost")
//   https://localhost:8098/vmbackupstatus/<server>/<session id>/<vm session id>   (any other server)
// where <server> is $QOR_RABBITMQ_SERVER, <session id> the job's "userSessionId" decrypted anew
// for every post and <vm session id> the job's "vmSessionId"; each is escaped as one path
// segment. Headers: Content-Type and Accept "application/json", "x-vadpproxy-apitoken" $API_TOKEN
// (sent also when empty). A new connection per post, no proxy, bounded in time (statusPostLimits).
// HTTPS verifies the service against statusServiceCertFile() when that file exists, otherwise
// against the system's trust anchors; verification is never turned off. In standalone mode
// nothing is ever sent and every post succeeds.
//
// Threads: the job's controlling task and its disk tasks call the methods at any time; the lock
// serialises them. Fields that the jobs set directly (ChangedBytes of the job and of a disk, the
// per-disk timing fields) are set while holding `mutex` as well; such a setting posts nothing by
// itself and reaches the service with the next change.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backup/spec.h"
#include "err/err.h"
#include "log/blockprof.h"
#include "log/json.h"

namespace zelvane {

// The close outcomes by index: 1 when the source side failed to close, plus 2 when the
// destination side failed.
inline constexpr const char* diskCloseState[4] = {"done", "source_failed", "destination_failed", "both_failed"};

// One disk's entry. JSON keys in field order.
struct diskStatus {
  std::string Status;            // "status": pending, initializing, running, complete, failed, cancelled
  std::string CloseState;        // "closeState": "", "closing", or a diskCloseState text
  std::string DstCloseState;     // "dstCloseState": "" or "closing"
  std::string Label;             // "label"
  int32_t SourceDeviceKey = 0;   // "sourceDeviceKey"
  std::string ChangeId;          // "changeId"
  std::string SourceUuid;        // "sourceUuid"
  std::string DestinationUuid;   // "destinationUuid"
  std::string SourcePath;        // "sourcePath"
  std::string SnapshotPath;      // "snapshotPath"
  std::string DestinationPath;   // "destinationPath"
  uint64_t TotalBytes = 0;       // "totalBytes"
  uint64_t ChangedBytes = 0;     // "changedBytes": planned for this disk
  uint64_t ProcessedBytes = 0;   // "processedBytes": written so far
  std::string SrcTransportMode;  // "srcTransportMode"
  std::string DstTransportMode;  // "dstTransportMode"
  uint64_t SrcReadTime = 0;      // "srcReadTime", milliseconds
  uint64_t DstWriteTime = 0;     // "dstWriteTime", milliseconds
  uint64_t TransferDuration = 0;  // "transferDuration", milliseconds
};

// The monotonic clock the progress throttle reads; tests substitute their own.
using monoClock = std::function<std::chrono::steady_clock::time_point()>;

// Time limits of one post: a service that accepts and never answers must not hold the
// document's lock, and with it every status change of the job, for ever. A post that runs out
// of time is a failed post.
struct statusPostLimits {
  long connectMs = 10000;
  long totalMs = 60000;
};

// The trust anchor of the HTTPS status service: getInstallDir() + "etc/status-service-cert.pem".
std::string statusServiceCertFile();

class backupStatus {
 public:
  // An empty document (no disks, nothing set), as the metadata reader fills it.
  backupStatus();
  backupStatus(const backupStatus&) = delete;
  backupStatus& operator=(const backupStatus&) = delete;

  // Each of these takes the lock, makes its change, posts, and returns the post's result
  // (empty, E_statusPost or E_jsonEncoding). A disk index outside the document changes no disk
  // entry; the job-level part of the change and the post still happen.
  zelvane::Err StartJob();
  zelvane::Err InitDisk(int diskIndex);
  // Sets "TRANSFERRING", unless the transfer has ended already ("COMPLETED" never goes back).
  zelvane::Err StartDisk(int diskIndex, const std::string& srcTransportMode);
  zelvane::Err CompleteDisk(int diskIndex, const std::string& srcTransportMode, const std::string& dstTransportMode);
  zelvane::Err CompleteTransfer();
  zelvane::Err CompleteJob();
  // By the error's code: "ebackup-cancelled" cancels the disk, "ebackup-terminated" terminates
  // the job (the disk keeps its status), anything else fails the disk.
  zelvane::Err FailDisk(const zelvane::Err& err, int diskIndex);
  // Sets the job status from the error's code and the error itself; uploads every line the
  // disk library kept (each a log message of its own) before posting the failed document.
  zelvane::Err FailJob(const zelvane::Err& err);
  zelvane::Err ClosingDisk(int diskIndex, bool isDst);
  // state: 0 to 3, an index of diskCloseState; another value leaves "closeState" as it was.
  zelvane::Err CloseDiskState(int diskIndex, int state);
  // Adds the bytes written to the job (and to the disk unless diskIndex is -1) and posts when
  // the throttle allows: a rise of at least one percent and 120 s since the last progress post;
  // at once on reaching 100 percent; and whatever the percentage once more than 300 s passed.
  zelvane::Err UpdateProcessedSize(int diskIndex, uint64_t processedSize);
  // Sends one log message ({"log", "level"} with level 0) to the service.
  zelvane::Err UploadLog(const std::string& message);
  // Releases nothing; the document stays readable.
  void Close() {}

  // REQUIRES: mutex held. Sends content, or the whole document when content is empty.
  zelvane::Err updateStatus(const std::string& content = "");
  // REQUIRES: mutex held. Sends {"log": message, "level": level}.
  zelvane::Err sendLog(const std::string& message, uint32_t level);

  // The document's JSON text (the reported fields only); indent < 0: compact. REQUIRES: mutex
  // held, or no other task can reach the document.
  std::string toJson(int indent = -1) const;

  // Bookkeeping, never in JSON.
  std::string userSessionId;  // still encrypted; decrypted at every post
  std::string vmMonitorId;    // the job's "vmSessionId"
  ProfiledMutex mutex{"backupStatus.mutex"};
  uint32_t lastPercentage = 0;                            // GUARDED_BY(mutex)
  std::chrono::steady_clock::time_point lastUpdateTime;   // GUARDED_BY(mutex)
  int numOfDisks = 0;
  int numOfDiskDone = 0;  // GUARDED_BY(mutex)
  bool isStandalone = false;
  monoClock clock;             // fixed at creation
  statusPostLimits postLimits;  // fixed at creation (tests shorten them)

  // Reported, in JSON key order. All GUARDED_BY(mutex) once tasks share the document.
  std::string Status;       // "status": "", running, complete, failed, cancelled, terminated
  std::string ProxyStatus;  // "proxyStatus": INITIALIZING, TRANSFERRING, COMPLETED
  zelvane::Err Err;         // "error", left out when empty
  uint32_t Percentage = 0;  // "percentage"
  uint64_t TotalBytes = 0;  // "totalBytes"
  uint64_t ChangedBytes = 0;    // "changedBytes"
  uint64_t ProcessedBytes = 0;  // "processedBytes"
  std::vector<diskStatus> Disks;  // "disks"

 private:
  diskStatus* disk(int diskIndex);
};

// Makes the document of a job: every disk "pending" with its specification's values, the job
// status empty, "INITIALIZING", the throttle's clock started now. Posts nothing. Logs "Not using
// rabbitmq" in standalone mode. `clock` defaults to the steady clock.
std::unique_ptr<backupStatus> newBackupStatus(const BackupSpec& spec, bool standalone, monoClock clock = {});

// JSON writers and readers (found by writeValue's and readValue's lookup). The document writer
// leaves "error" out when it is empty; the reader accepts it as {"code","desc"}. A document
// lists at most kMaxDisks disks (backup/bounds.h); more make it invalid.
void writeJson(jsonWriter& w, const diskStatus& d);
void writeJson(jsonWriter& w, const backupStatus& s);
error readJson(jsonReader& j, diskStatus& out);
error readJson(jsonReader& j, backupStatus& out);

}  // namespace zelvane
