// The simulated host: host.json (format in sim/README.md), shared by the simulated disk
// library, the simulated vSphere endpoint and the simhost tool.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zelvane::sim {

struct HostDisk {
  int64_t key = 0;    // device key
  std::string path;   // "[datastore] dir/file.vmdk"
};

struct HostSnapshot {
  std::string moRef;
  std::string name;
  std::vector<HostDisk> disks;
};

struct HostVm {
  std::string moRef;
  std::string name;
  std::vector<HostDisk> disks;
  std::vector<HostSnapshot> snapshots;
};

struct Host {
  std::string user;
  std::string password;
  std::string thumbprint;
  std::vector<std::pair<std::string, std::string>> datastores;  // name -> folder
  std::vector<HostVm> vms;

  const HostVm* FindVm(std::string_view moRef) const;
  HostVm* FindVm(std::string_view moRef);
};

// Reads host.json. Members it does not know are ignored.
bool LoadHost(const std::string& file, Host* out, std::string* why);

// Writes host.json (through a temporary file and a rename).
bool SaveHost(const std::string& file, const Host& host, std::string* why);

// "[ds] dir/file.vmdk" -> "<folder of ds>/dir/file.vmdk". Fails for an unknown datastore, a
// path without brackets, or one that would leave the datastore folder ("..").
bool ResolveDatastorePath(const Host& host, std::string_view dsPath, std::string* out, std::string* why);

// Writes `data` to `file` through a temporary file beside it and a rename, so readers see
// the old or the new content, never a part. `mode` is the new file's permission bits.
bool WriteFileAtomic(const std::string& file, std::string_view data, unsigned mode, std::string* why);

// The whole content of a file, at most maxBytes. errno is kept from a failed open.
bool ReadSmallFile(const std::string& file, size_t maxBytes, std::string* out);

}  // namespace zelvane::sim
