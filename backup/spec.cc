/*
 * Reads the job's JSON documents into the backup spec and its parts, writes them back out, and
 * formats a disk for the logs. Each readJson pairs member names with bindings to fields and passes
 * that list to readObject. Each writeJson writes the same names in a fixed order through
 * jsonWriter. Disk entries share one member list for reading and one for writing, so DiskSpec and
 * DiskSpecExtended stay in step; the extended form adds only the two area lists. The disk and
 * share lists are read with upper bounds, and a few members are written only when set.
 */
#include "backup/spec.h"

#include "backup/bounds.h"
#include "backup/units.h"

namespace zelvane {

// The changed size comes before the total size, and byteToSize renders both; SourcePath goes
// through %v.
std::string DiskSpec::String() const {
  // "Tota" directly followed by the size is the form the log readers know.
  return Sprintf("%v (Changed %s, Tota%s)", SourcePath, byteToSize(ChangedBytes), byteToSize(TotalBytes));
}

// These are the same five names that writeJson for SMBCredential writes, so the reader and writer
// agree member by member.
error readJson(jsonReader& j, SMBCredential& o) {
  return readObject(j, {{"url", bind(o.Url)},
                        {"sessionId", bind(o.SessionId)},
                        {"token", bind(o.Token)},
                        {"user", bind(o.User)},
                        {"password", bind(o.Password)}});
}

error readJson(jsonReader& j, NfsInfo& o) {
  return readObject(j, {{"host", bind(o.Host)}, {"sharePath", bind(o.SharePath)}, {"credentials", bind(o.Credentials)}});
}

// snapshotId and ssl are bound here even though the writer leaves them out when they are empty or
// unset; a document without them is still read.
error readJson(jsonReader& j, VMConnParam& o) {
  return readObject(j, {{"server", bind(o.Server)},
                        {"serverPort", bind(o.ServerPort)},
                        {"serverThumbPrint", bind(o.ServerThumbPrint)},
                        {"username", bind(o.Username)},
                        {"password", bind(o.Password)},
                        {"esxVersion", bind(o.EsxVersion)},
                        {"vmMoId", bind(o.VmMoId)},
                        {"vmName", bind(o.VmName)},
                        {"snapshotId", bind(o.SnapshotId)},
                        {"ssl", bind(o.Ssl)}});
}

namespace {

// The members of a disk entry. The area lists are not among them: a job file cannot set them.
std::vector<JsonField> diskFields(DiskSpec& o) {
  // Both disk readers use this list, and writeDiskMembers holds the matching names for writing. A
  // new disk member must be added in both places, or it is written but never read back, or read
  // but never written.
  return {{"label", bind(o.Label)},
          {"sourceDeviceKey", bind(o.SourceDeviceKey)},
          {"changeId", bind(o.ChangeId)},
          {"prevChangeId", bind(o.PrevChangeId)},
          {"sourceUuid", bind(o.SourceUuid)},
          {"ddbUuid", bind(o.DdbUuid)},
          {"destinationUuid", bind(o.DestinationUuid)},
          {"sourcePath", bind(o.SourcePath)},
          {"snapshotPath", bind(o.SnapshotPath)},
          {"destinationPath", bind(o.DestinationPath)},
          {"storagePath", bind(o.StoragePath)},
          {"totalBytes", bind(o.TotalBytes)},
          {"changedBytes", bind(o.ChangedBytes)},
          {"changedDataMD5", bind(o.ChangedDataMD5)},
          {"nfsServer", bind(o.NfsServer)},
          {"nfsShare", bind(o.NfsShare)},
          {"dsType", bind(o.DsType)}};
}

// Writes only the members and no braces, so each caller opens and closes the object itself;
// writeExtendedJson can then add the area lists before closing it.
void writeDiskMembers(jsonWriter& w, const DiskSpec& v) {
  w.member("label", v.Label);
  w.member("sourceDeviceKey", v.SourceDeviceKey);
  w.member("changeId", v.ChangeId);
  w.member("prevChangeId", v.PrevChangeId);
  w.member("sourceUuid", v.SourceUuid);
  w.member("ddbUuid", v.DdbUuid);
  w.member("destinationUuid", v.DestinationUuid);
  w.member("sourcePath", v.SourcePath);
  w.member("snapshotPath", v.SnapshotPath);
  w.member("destinationPath", v.DestinationPath);
  w.member("storagePath", v.StoragePath);
  w.member("totalBytes", v.TotalBytes);
  w.member("changedBytes", v.ChangedBytes);
  w.member("changedDataMD5", v.ChangedDataMD5);
  w.member("nfsServer", v.NfsServer);
  w.member("nfsShare", v.NfsShare);
  w.member("dsType", v.DsType);
}

}  // namespace

// The extent names are capitalised ("Start", "Length"), unlike every other member here; the writer
// for DiskChangeExtent uses the same spelling.
error readJson(jsonReader& j, DiskChangeExtent& o) {
  return readObject(j, {{"Start", bind(o.Start)}, {"Length", bind(o.Length)}});
}

error readJson(jsonReader& j, DiskSpec& o) { return readObject(j, diskFields(o)); }

// Starts from the plain disk's fields and appends the two area lists, so only this extended form
// reads changedAreas and changedAreasAll.
error readJson(jsonReader& j, DiskSpecExtended& o) {
  std::vector<JsonField> fields = diskFields(o);
  fields.push_back({"changedAreas", bind(o.ChangedAreas)});
  fields.push_back({"changedAreasAll", bind(o.ChangedAreasAll)});
  return readObject(j, fields);
}

// Only the disks and nfsInfo lists go through bindAtMost, with kMaxDisks and kMaxShares as their
// bounds; every other member goes through bind.
error readJson(jsonReader& j, BackupSpec& o) {
  return readObject(j, {{"timestamp", bind(o.Timestamp)},
                        {"jobSessionId", bind(o.JobSessionId)},
                        {"type", bind(o.Type)},
                        {"rabbitmqUp", bind(o.RabbitmqUp)},
                        {"rabbitmqDown", bind(o.RabbitmqDown)},
                        {"userSessionId", bind(o.UserSessionId)},
                        {"vmSessionId", bind(o.VmSessionId)},
                        {"concurrent", bind(o.Concurrent)},
                        {"retryInterval", bind(o.RetryInterval)},
                        {"retryTimes", bind(o.RetryTimes)},
                        {"source", bind(o.Source)},
                        {"destination", bind(o.Destination)},
                        {"disks", bindAtMost(o.Disks, kMaxDisks)},
                        {"groupId", bind(o.GroupId)},
                        {"policyName", bind(o.PolicyName)},
                        {"backupSpecVersion", bind(o.BackupSpecVersion)},
                        {"safeToCleanup", bind(o.SafeToCleanup)},
                        {"vmc", bind(o.Vmc)},
                        {"transportModes", bind(o.TransportModes)},
                        {"storage", bind(o.Storage)},
                        {"nfsVersion", bind(o.NfsVersion)},
                        {"noNfs", bind(o.NoNfs)},
                        {"nfsInfo", bindAtMost(o.NfsInfo, kMaxShares)},
                        {"vmxData", bind(o.VmxData)},
                        {"vmxPath", bind(o.VmxPath)},
                        {"vmxfData", bind(o.VmxfData)},
                        {"vmxfPath", bind(o.VmxfPath)},
                        {"nvramData", bind(o.NvramData)},
                        {"nvramPath", bind(o.NvramPath)},
                        {"hardwareVersion", bind(o.HardwareVersion)},
                        {"localMount", bind(o.LocalMount)},
                        {"enableDataVerification", bind(o.EnableDataVerification)},
                        {"verifyDataAmount", bind(o.VerifyDataAmount)},
                        {"minVerifySize", bind(o.MinVerifySize)},
                        {"maxVerifySize", bind(o.MaxVerifySize)},
                        {"verifyDataPercentage", bind(o.VerifyDataPercentage)},
                        {"rebackupFailedVerify", bind(o.RebackupFailedVerify)},
                        {"computeDataMD5", bind(o.ComputeDataMD5)}});
}

// The share list is bounded by kMaxShares, the same bound as in BackupSpec.
error readJson(jsonReader& j, GetVMConfigFiles& o) {
  return readObject(j, {{"vmId", bind(o.VmId)},
                        {"jobSessionId", bind(o.JobSessionId)},
                        {"nfsInfo", bindAtMost(o.NfsInfo, kMaxShares)},
                        {"vmxPath", bind(o.VmxPath)},
                        {"vmxfPath", bind(o.VmxfPath)},
                        {"nvramPath", bind(o.NvramPath)}});
}

// Writes the capitalised names that the extent reader expects.
void writeJson(jsonWriter& w, const DiskChangeExtent& v) {
  w.beginObject();
  w.member("Start", v.Start);
  w.member("Length", v.Length);
  w.endObject();
}

void writeJson(jsonWriter& w, const SMBCredential& v) {
  w.beginObject();
  w.member("url", v.Url);
  w.member("sessionId", v.SessionId);
  w.member("token", v.Token);
  w.member("user", v.User);
  w.member("password", v.Password);
  w.endObject();
}

void writeJson(jsonWriter& w, const NfsInfo& v) {
  w.beginObject();
  w.member("host", v.Host);
  w.member("sharePath", v.SharePath);
  w.member("credentials", v.Credentials);
  w.endObject();
}

// Writes the same names the reader binds, except that the last two are conditional.
void writeJson(jsonWriter& w, const VMConnParam& v) {
  w.beginObject();
  w.member("server", v.Server);
  w.member("serverPort", v.ServerPort);
  w.member("serverThumbPrint", v.ServerThumbPrint);
  w.member("username", v.Username);
  w.member("password", v.Password);
  w.member("esxVersion", v.EsxVersion);
  w.member("vmMoId", v.VmMoId);
  w.member("vmName", v.VmName);
  // An empty snapshot id and an unset ssl are left out rather than written as empty or null
  // values.
  if (!v.SnapshotId.empty()) w.member("snapshotId", v.SnapshotId);
  if (v.Ssl) w.member("ssl", *v.Ssl);
  w.endObject();
}

// Writes a plain disk object, which never includes the area lists.
void writeJson(jsonWriter& w, const DiskSpec& v) {
  w.beginObject();
  writeDiskMembers(w, v);
  w.endObject();
}

// Delegates the work to writeExtendedJson, which takes a DiskSpec, so a plain disk can also be
// written together with its area lists.
void writeJson(jsonWriter& w, const DiskSpecExtended& v) { writeExtendedJson(w, v); }

void writeExtendedJson(jsonWriter& w, const DiskSpec& v) {
  w.beginObject();
  writeDiskMembers(w, v);
  w.member("changedAreas", v.ChangedAreas);  // null when absent
  // Written under the same rule as changedAreas, so both area lists appear in every extended
  // entry.
  w.member("changedAreasAll", v.ChangedAreasAll);
  w.endObject();
}

// Members are written in the same order as the reader's list, and every member except two is
// always present.
void writeJson(jsonWriter& w, const BackupSpec& v) {
  w.beginObject();
  w.member("timestamp", v.Timestamp);
  w.member("jobSessionId", v.JobSessionId);
  w.member("type", v.Type);
  w.member("rabbitmqUp", v.RabbitmqUp);
  w.member("rabbitmqDown", v.RabbitmqDown);
  w.member("userSessionId", v.UserSessionId);
  w.member("vmSessionId", v.VmSessionId);
  w.member("concurrent", v.Concurrent);
  // A zero retry setting is omitted; reading that output back leaves the field at whatever value
  // it held before the read.
  if (v.RetryInterval != 0) w.member("retryInterval", v.RetryInterval);
  if (v.RetryTimes != 0) w.member("retryTimes", v.RetryTimes);
  w.member("source", v.Source);
  w.member("destination", v.Destination);
  w.member("disks", v.Disks);
  w.member("groupId", v.GroupId);
  w.member("policyName", v.PolicyName);
  w.member("backupSpecVersion", v.BackupSpecVersion);
  w.member("safeToCleanup", v.SafeToCleanup);
  w.member("vmc", v.Vmc);
  w.member("transportModes", v.TransportModes);
  w.member("storage", v.Storage);
  w.member("nfsVersion", v.NfsVersion);
  w.member("noNfs", v.NoNfs);
  w.member("nfsInfo", v.NfsInfo);
  w.member("vmxData", v.VmxData);
  w.member("vmxPath", v.VmxPath);
  w.member("vmxfData", v.VmxfData);
  w.member("vmxfPath", v.VmxfPath);
  w.member("nvramData", v.NvramData);
  w.member("nvramPath", v.NvramPath);
  w.member("hardwareVersion", v.HardwareVersion);
  w.member("localMount", v.LocalMount);
  w.member("enableDataVerification", v.EnableDataVerification);
  w.member("verifyDataAmount", v.VerifyDataAmount);
  w.member("minVerifySize", v.MinVerifySize);
  w.member("maxVerifySize", v.MaxVerifySize);
  w.member("verifyDataPercentage", v.VerifyDataPercentage);
  w.member("rebackupFailedVerify", v.RebackupFailedVerify);
  w.member("computeDataMD5", v.ComputeDataMD5);
  w.endObject();
}

// Writes the same six names that readJson for GetVMConfigFiles binds.
void writeJson(jsonWriter& w, const GetVMConfigFiles& v) {
  w.beginObject();
  w.member("vmId", v.VmId);
  w.member("jobSessionId", v.JobSessionId);
  w.member("nfsInfo", v.NfsInfo);
  w.member("vmxPath", v.VmxPath);
  w.member("vmxfPath", v.VmxfPath);
  w.member("nvramPath", v.NvramPath);
  w.endObject();
}

}  // namespace zelvane
