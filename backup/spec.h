// The job specification the TAZ server hands to one run, and the request of the
// configuration-file job.
//
// Reading follows the JSON rules of log/json.h: keys match without regard to letter case (an
// exact match preferred), unknown keys are ignored, null leaves a field empty, and a value of
// the wrong type or out of its field's range makes the whole document invalid.
//
// Writing (the job-specification copy in the log folder, the per-disk metadata file) puts the
// members in the order of the fields below, map members in ascending key order, leaves out the
// omitempty members when they are empty, and escapes "<", ">" and "&" (encodeJson).
//
// Ownership: the driver owns the decoded BackupSpec for the whole run and lends it to the job,
// which fills in the per-disk fields marked "set by the job". No locking: only the job's
// controlling task and its disk tasks (each on its own disk entry) change it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "log/json.h"
#include "vilib/extent.h"

namespace zelvane {

// How to log in to an SMB share: either through the TAZ credentials endpoint (url, sessionId,
// token) or with a user and password given directly.
struct SMBCredential {
  std::string Url;        // "url"
  std::string SessionId;  // "sessionId"
  std::string Token;      // "token"
  std::string User;       // "user"
  std::string Password;   // "password", clear text

  // True when url, sessionId and token are all set: the share is mounted as SMB. Any other
  // share is mounted as NFS.
  bool Valid() const { return !Url.empty() && !SessionId.empty() && !Token.empty(); }
};

// One share of the storage server that holds backup volumes.
struct NfsInfo {
  std::string Host;           // "host"
  std::string SharePath;      // "sharePath"
  SMBCredential Credentials;  // "credentials"
};

// One side of a job: the vCenter or ESXi server and the virtual machine on it.
struct VMConnParam {
  std::string Server;            // "server"
  uint32_t ServerPort = 0;       // "serverPort"; 0: the caller's default
  std::string ServerThumbPrint;  // "serverThumbPrint"
  std::string Username;          // "username"
  std::string Password;          // "password", encrypted
  std::string EsxVersion;        // "esxVersion"
  std::string VmMoId;            // "vmMoId"
  std::string VmName;            // "vmName"
  std::string SnapshotId;        // "snapshotId", omitempty
  std::optional<bool> Ssl;       // "ssl", omitempty; absent means TLS
};

// One virtual disk of a job.
struct DiskSpec {
  std::string Label;            // "label"
  int32_t SourceDeviceKey = 0;  // "sourceDeviceKey"
  std::string ChangeId;         // "changeId"
  std::string PrevChangeId;     // "prevChangeId"
  std::string SourceUuid;       // "sourceUuid"
  std::string DdbUuid;          // "ddbUuid"
  std::string DestinationUuid;  // "destinationUuid"
  std::string SourcePath;       // "sourcePath"
  std::string SnapshotPath;     // "snapshotPath"
  std::string DestinationPath;  // "destinationPath"
  std::string StoragePath;      // "storagePath"
  uint64_t TotalBytes = 0;      // "totalBytes"
  uint64_t ChangedBytes = 0;    // "changedBytes", set by the job
  // The areas this run copies and all areas holding data after it, in bytes; set by the job.
  // Never read from or written to the job file. Absent (no list) differs from an empty list.
  std::optional<std::vector<DiskChangeExtent>> ChangedAreas;
  std::optional<std::vector<DiskChangeExtent>> ChangedAreasAll;
  std::string ChangedDataMD5;  // "changedDataMD5", set by the copy tasks
  std::string NfsServer;       // "nfsServer"
  std::string NfsShare;        // "nfsShare"
  std::string DsType;          // "dsType"

  // "<sourcePath> (Changed <size>, Tota<size>)", the form a disk takes in log lines.
  std::string String() const;
};

// The per-disk metadata record: a DiskSpec whose JSON form also carries the two area lists,
// as "changedAreas" and "changedAreasAll" after every DiskSpec member (null when absent).
struct DiskSpecExtended : DiskSpec {
  DiskSpecExtended() = default;
  explicit DiskSpecExtended(const DiskSpec& d) : DiskSpec(d) {}
};

// One job.
struct BackupSpec {
  std::string Timestamp;            // "timestamp"
  uint64_t JobSessionId = 0;        // "jobSessionId"
  std::string Type;                 // "type": exactly "restore" makes a restore job
  std::string RabbitmqUp;           // "rabbitmqUp", ignored
  std::string RabbitmqDown;         // "rabbitmqDown", ignored
  std::string UserSessionId;        // "userSessionId", encrypted
  std::string VmSessionId;          // "vmSessionId"
  int32_t Concurrent = 0;           // "concurrent"
  int32_t RetryInterval = 0;        // "retryInterval", omitempty
  int32_t RetryTimes = 0;           // "retryTimes", omitempty
  VMConnParam Source;               // "source"
  VMConnParam Destination;          // "destination"
  std::vector<DiskSpec> Disks;      // "disks"
  std::string GroupId;              // "groupId", ignored
  std::string PolicyName;           // "policyName"
  int32_t BackupSpecVersion = 0;    // "backupSpecVersion"
  bool SafeToCleanup = false;       // "safeToCleanup"
  bool Vmc = false;                 // "vmc"
  std::string TransportModes;       // "transportModes"
  std::map<std::string, std::string> Storage;  // "storage"
  uint32_t NfsVersion = 0;          // "nfsVersion"; 0 means 3
  bool NoNfs = false;               // "noNfs"
  std::map<std::string, zelvane::NfsInfo> NfsInfo;  // "nfsInfo"
  std::string VmxData;              // "vmxData", base64
  std::string VmxPath;              // "vmxPath"
  std::string VmxfData;             // "vmxfData", base64
  std::string VmxfPath;             // "vmxfPath"
  std::string NvramData;            // "nvramData", base64
  std::string NvramPath;            // "nvramPath"
  int64_t HardwareVersion = 0;      // "hardwareVersion", ignored
  bool LocalMount = false;          // "localMount"
  bool EnableDataVerification = false;  // "enableDataVerification"
  uint64_t VerifyDataAmount = 0;        // "verifyDataAmount", ignored
  uint64_t MinVerifySize = 0;           // "minVerifySize", ignored
  uint64_t MaxVerifySize = 0;           // "maxVerifySize", ignored
  uint64_t VerifyDataPercentage = 0;    // "verifyDataPercentage", ignored
  bool RebackupFailedVerify = false;    // "rebackupFailedVerify", ignored
  bool ComputeDataMD5 = false;          // "computeDataMD5"
};

// The request of the configuration-file job.
struct GetVMConfigFiles {
  std::string VmId;                                 // "vmId"
  uint64_t JobSessionId = 0;                        // "jobSessionId"
  std::map<std::string, zelvane::NfsInfo> NfsInfo;  // "nfsInfo"
  std::string VmxPath;                              // "vmxPath"
  std::string VmxfPath;                             // "vmxfPath"
  std::string NvramPath;                            // "nvramPath"
};

// Readers, found by argument-dependent lookup from readValue/decodeJson. A job names at most
// kMaxDisks disks and kMaxShares shares (backup/bounds.h); more make the document invalid.
error readJson(jsonReader& j, SMBCredential& out);
error readJson(jsonReader& j, NfsInfo& out);
error readJson(jsonReader& j, VMConnParam& out);
error readJson(jsonReader& j, DiskSpec& out);
error readJson(jsonReader& j, DiskSpecExtended& out);
error readJson(jsonReader& j, BackupSpec& out);
error readJson(jsonReader& j, GetVMConfigFiles& out);
error readJson(jsonReader& j, DiskChangeExtent& out);  // {"Start", "Length"}

// Writers, found by writeValue/encodeJson.
void writeJson(jsonWriter& w, const SMBCredential& v);
void writeJson(jsonWriter& w, const NfsInfo& v);
void writeJson(jsonWriter& w, const VMConnParam& v);
void writeJson(jsonWriter& w, const DiskSpec& v);
void writeJson(jsonWriter& w, const DiskSpecExtended& v);
void writeJson(jsonWriter& w, const BackupSpec& v);
void writeJson(jsonWriter& w, const GetVMConfigFiles& v);
void writeJson(jsonWriter& w, const DiskChangeExtent& v);
// `v` as a DiskSpecExtended with its area lists, without a copy of them.
void writeExtendedJson(jsonWriter& w, const DiskSpec& v);

// %v and %+v of a disk print its text form.
inline std::string fmtValue(const DiskSpec& d, bool) { return d.String(); }

}  // namespace zelvane
