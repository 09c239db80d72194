#include "backup/spec.h"

#include "backup/units.h"

namespace zelvane {

std::string DiskSpec::String() const {
  // "Tota" directly followed by the size is the form the log readers know.
  return Sprintf("%v (Changed %s, Tota%s)", SourcePath, byteToSize(ChangedBytes), byteToSize(TotalBytes));
}

error readJson(const ojson& j, SMBCredential& o) {
  return readObject(j, {{"url", bind(o.Url)},
                        {"sessionId", bind(o.SessionId)},
                        {"token", bind(o.Token)},
                        {"user", bind(o.User)},
                        {"password", bind(o.Password)}});
}

error readJson(const ojson& j, NfsInfo& o) {
  return readObject(j, {{"host", bind(o.Host)}, {"sharePath", bind(o.SharePath)}, {"credentials", bind(o.Credentials)}});
}

error readJson(const ojson& j, VMConnParam& o) {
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

void writeDiskMembers(ojson& j, const DiskSpec& v) {
  j["label"] = v.Label;
  j["sourceDeviceKey"] = v.SourceDeviceKey;
  j["changeId"] = v.ChangeId;
  j["prevChangeId"] = v.PrevChangeId;
  j["sourceUuid"] = v.SourceUuid;
  j["ddbUuid"] = v.DdbUuid;
  j["destinationUuid"] = v.DestinationUuid;
  j["sourcePath"] = v.SourcePath;
  j["snapshotPath"] = v.SnapshotPath;
  j["destinationPath"] = v.DestinationPath;
  j["storagePath"] = v.StoragePath;
  j["totalBytes"] = v.TotalBytes;
  j["changedBytes"] = v.ChangedBytes;
  j["changedDataMD5"] = v.ChangedDataMD5;
  j["nfsServer"] = v.NfsServer;
  j["nfsShare"] = v.NfsShare;
  j["dsType"] = v.DsType;
}

ojson areasJson(const std::optional<std::vector<DiskChangeExtent>>& areas) {
  if (!areas) return nullptr;
  ojson a = ojson::array();
  for (const auto& e : *areas) a.push_back(e);
  return a;
}

}  // namespace

error readJson(const ojson& j, DiskChangeExtent& o) {
  return readObject(j, {{"Start", bind(o.Start)}, {"Length", bind(o.Length)}});
}

error readJson(const ojson& j, DiskSpec& o) { return readObject(j, diskFields(o)); }

error readJson(const ojson& j, DiskSpecExtended& o) {
  std::vector<JsonField> fields = diskFields(o);
  fields.push_back({"changedAreas", bind(o.ChangedAreas)});
  fields.push_back({"changedAreasAll", bind(o.ChangedAreasAll)});
  return readObject(j, fields);
}

error readJson(const ojson& j, BackupSpec& o) {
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
                        {"disks", bind(o.Disks)},
                        {"groupId", bind(o.GroupId)},
                        {"policyName", bind(o.PolicyName)},
                        {"backupSpecVersion", bind(o.BackupSpecVersion)},
                        {"safeToCleanup", bind(o.SafeToCleanup)},
                        {"vmc", bind(o.Vmc)},
                        {"transportModes", bind(o.TransportModes)},
                        {"storage", bind(o.Storage)},
                        {"nfsVersion", bind(o.NfsVersion)},
                        {"noNfs", bind(o.NoNfs)},
                        {"nfsInfo", bind(o.NfsInfo)},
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

error readJson(const ojson& j, GetVMConfigFiles& o) {
  return readObject(j, {{"vmId", bind(o.VmId)},
                        {"jobSessionId", bind(o.JobSessionId)},
                        {"nfsInfo", bind(o.NfsInfo)},
                        {"vmxPath", bind(o.VmxPath)},
                        {"vmxfPath", bind(o.VmxfPath)},
                        {"nvramPath", bind(o.NvramPath)}});
}

void to_json(ojson& j, const DiskChangeExtent& v) {
  j = ojson::object();
  j["Start"] = v.Start;
  j["Length"] = v.Length;
}

void to_json(ojson& j, const SMBCredential& v) {
  j = ojson::object();
  j["url"] = v.Url;
  j["sessionId"] = v.SessionId;
  j["token"] = v.Token;
  j["user"] = v.User;
  j["password"] = v.Password;
}

void to_json(ojson& j, const NfsInfo& v) {
  j = ojson::object();
  j["host"] = v.Host;
  j["sharePath"] = v.SharePath;
  j["credentials"] = v.Credentials;
}

void to_json(ojson& j, const VMConnParam& v) {
  j = ojson::object();
  j["server"] = v.Server;
  j["serverPort"] = v.ServerPort;
  j["serverThumbPrint"] = v.ServerThumbPrint;
  j["username"] = v.Username;
  j["password"] = v.Password;
  j["esxVersion"] = v.EsxVersion;
  j["vmMoId"] = v.VmMoId;
  j["vmName"] = v.VmName;
  if (!v.SnapshotId.empty()) j["snapshotId"] = v.SnapshotId;
  if (v.Ssl) j["ssl"] = *v.Ssl;
}

void to_json(ojson& j, const DiskSpec& v) {
  j = ojson::object();
  writeDiskMembers(j, v);
}

void to_json(ojson& j, const DiskSpecExtended& v) {
  j = ojson::object();
  writeDiskMembers(j, v);
  j["changedAreas"] = areasJson(v.ChangedAreas);
  j["changedAreasAll"] = areasJson(v.ChangedAreasAll);
}

namespace {
// std::map iterates in ascending key order, which is the order written.
template <class V>
ojson mapJson(const std::map<std::string, V>& m) {
  ojson o = ojson::object();
  for (const auto& [k, v] : m) o[k] = v;
  return o;
}
}  // namespace

void to_json(ojson& j, const BackupSpec& v) {
  j = ojson::object();
  j["timestamp"] = v.Timestamp;
  j["jobSessionId"] = v.JobSessionId;
  j["type"] = v.Type;
  j["rabbitmqUp"] = v.RabbitmqUp;
  j["rabbitmqDown"] = v.RabbitmqDown;
  j["userSessionId"] = v.UserSessionId;
  j["vmSessionId"] = v.VmSessionId;
  j["concurrent"] = v.Concurrent;
  if (v.RetryInterval != 0) j["retryInterval"] = v.RetryInterval;
  if (v.RetryTimes != 0) j["retryTimes"] = v.RetryTimes;
  j["source"] = v.Source;
  j["destination"] = v.Destination;
  ojson disks = ojson::array();
  for (const auto& d : v.Disks) disks.push_back(d);
  j["disks"] = std::move(disks);
  j["groupId"] = v.GroupId;
  j["policyName"] = v.PolicyName;
  j["backupSpecVersion"] = v.BackupSpecVersion;
  j["safeToCleanup"] = v.SafeToCleanup;
  j["vmc"] = v.Vmc;
  j["transportModes"] = v.TransportModes;
  j["storage"] = mapJson(v.Storage);
  j["nfsVersion"] = v.NfsVersion;
  j["noNfs"] = v.NoNfs;
  j["nfsInfo"] = mapJson(v.NfsInfo);
  j["vmxData"] = v.VmxData;
  j["vmxPath"] = v.VmxPath;
  j["vmxfData"] = v.VmxfData;
  j["vmxfPath"] = v.VmxfPath;
  j["nvramData"] = v.NvramData;
  j["nvramPath"] = v.NvramPath;
  j["hardwareVersion"] = v.HardwareVersion;
  j["localMount"] = v.LocalMount;
  j["enableDataVerification"] = v.EnableDataVerification;
  j["verifyDataAmount"] = v.VerifyDataAmount;
  j["minVerifySize"] = v.MinVerifySize;
  j["maxVerifySize"] = v.MaxVerifySize;
  j["verifyDataPercentage"] = v.VerifyDataPercentage;
  j["rebackupFailedVerify"] = v.RebackupFailedVerify;
  j["computeDataMD5"] = v.ComputeDataMD5;
}

void to_json(ojson& j, const GetVMConfigFiles& v) {
  j = ojson::object();
  j["vmId"] = v.VmId;
  j["jobSessionId"] = v.JobSessionId;
  j["nfsInfo"] = mapJson(v.NfsInfo);
  j["vmxPath"] = v.VmxPath;
  j["vmxfPath"] = v.VmxfPath;
  j["nvramPath"] = v.NvramPath;
}

}  // namespace zelvane
