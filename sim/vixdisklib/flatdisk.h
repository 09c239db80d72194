// A flat virtual disk on files: the text descriptor and its data file.
//
// Reads and writes go straight between the caller's buffer and the data file (pread,
// pwrite) and may run on several threads at once. Metadata calls are serialised by the
// disk's own lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "sim/vixdisklib/descriptor.h"
#include "vddk/vixdisklib.h"

namespace zelvane::sim {

// The areas of an open file within [begin, end) that hold data, as [start, end) byte pairs in
// ascending order (from SEEK_DATA and SEEK_HOLE). Returns 0 or the errno of a failing seek.
int DataRanges(int fd, int64_t begin, int64_t end, std::vector<std::pair<int64_t, int64_t>>* out);

class FlatDisk {
 public:
  FlatDisk() = default;
  FlatDisk(const FlatDisk&) = delete;
  FlatDisk& operator=(const FlatDisk&) = delete;
  ~FlatDisk();

  // Opens the disk whose descriptor is at descriptorPath. Errors: SIM_E_FILE_NOT_FOUND when
  // there is no descriptor; VIX_E_DISK_INVALIDDISK when it does not parse or its data file
  // is missing or not a regular file; SIM_E_IO with errno otherwise. *why says more.
  VixError Open(const std::string& descriptorPath, bool readOnly, std::string* why);

  uint64_t CapacitySectors() const { return capacity_; }
  bool ReadOnly() const { return readOnly_; }
  const std::string& DataPath() const { return dataPath_; }

  // REQUIRES: the range lies within the disk. A read past the end of a short data file fails:
  // the file lost what it held there.
  VixError Read(uint64_t startSector, uint64_t numSectors, uint8_t* buf) const;
  VixError Write(uint64_t startSector, uint64_t numSectors, const uint8_t* buf) const;

  // The allocated areas of [startSector, startSector + numSectors) at chunk granularity: a
  // chunk that holds any data counts whole. Adjacent allocated chunks form one block.
  // REQUIRES: chunkSize > 0 and the range lies within the disk.
  VixError Allocated(uint64_t startSector, uint64_t numSectors, uint64_t chunkSize,
                     std::vector<VixDiskLibBlock>* out) const;

  std::vector<std::string> Keys() const;
  bool Get(const std::string& key, std::string* value) const;
  // Sets a metadata entry and rewrites the descriptor atomically.
  VixError Set(const std::string& key, const std::string& value);

  // Capacity, geometry, adapter type and uuid. The caller frees info->uuid.
  void Info(VixDiskLibInfo* info) const;

 private:
  std::string descPath_;
  std::string dataPath_;
  unsigned descMode_ = 0644;
  int fd_ = -1;
  bool readOnly_ = true;
  uint64_t capacity_ = 0;    // sectors
  uint64_t dataOffset_ = 0;  // bytes into the data file

  mutable std::mutex mu_;
  Descriptor desc_;  // GUARDED_BY(mu_)
};

}  // namespace zelvane::sim
