// Making and changing a simulated host (see sim/README.md): the host description, VMs with
// sparse disks of random data, recorded changes, and snapshots.
//
// Every function returns false with a reason in *why on failure. Random data and random
// places come from the given seed, so the same calls make the same host.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "sim/host/changelog.h"
#include "sim/vixdisklib/host.h"

namespace zelvane::sim {

// Where random data goes on a disk.
struct DataSpec {
  uint64_t pieces = 0;            // this many distinct random places, piece-aligned
  uint64_t pieceSize = 1 << 20;   // bytes
  std::vector<Area> areas;        // and these byte areas
  std::vector<Area> released;     // change only: byte areas the guest releases (unmap): they
                                  // hold no data afterwards and count as changed
};

struct NewDisk {
  std::string path;       // "[datastore] dir/file.vmdk"
  int64_t key = 0;        // device key; 0: 2000 + the disk's index
  uint64_t capacity = 0;  // bytes, a multiple of 512
  DataSpec data;
};

// What a change did to one disk.
struct DiskChange {
  int64_t key = 0;
  std::string path;
  std::string changeId;     // the disk's new change id
  std::vector<Area> areas;  // the byte areas written, merged
};

// "4GiB", "1MiB", "512", "64k", "2G": bytes; K/M/G/T (with or without "iB"/"B") are binary.
bool ParseSize(std::string_view text, uint64_t* out);

// A new host.json with its datastore folders (made when missing). Fails when the file exists.
bool CreateHost(const std::string& hostFile, const std::string& user, const std::string& password,
                const std::string& thumbprint, const std::vector<std::pair<std::string, std::string>>& datastores,
                std::string* why);

// A new VM with its disks: flat pairs of the given capacity, random data where `data` says,
// and a change log whose first epoch lists the written areas.
bool CreateVm(const std::string& hostFile, const std::string& moRef, const std::string& name,
              const std::vector<NewDisk>& disks, uint64_t seed, std::string* why);

// Writes random data to the VM's disks (those named by key or path in `which`, all when it is
// empty), first resizing them to newCapacity when it is not 0, and records the written areas
// under a new change id.
bool ChangeVm(const std::string& hostFile, const std::string& moRef, const std::vector<std::string>& which,
              uint64_t newCapacity, const DataSpec& data, uint64_t seed, std::vector<DiskChange>* out,
              std::string* why);

// Freezes the VM's disks: a sparse copy of each (descriptor, data, change log) named
// "<file>-<snapshot>.vmdk" beside it, registered as the snapshot's disks.
bool TakeSnapshot(const std::string& hostFile, const std::string& vmMoRef, const std::string& snapshotMoRef,
                  const std::string& name, std::vector<HostDisk>* out, std::string* why);

}  // namespace zelvane::sim
