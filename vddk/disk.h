// An open virtual disk.
//
// The engine uses each open disk from one task at a time and closes it only from the job's
// controlling task, after the disk's tasks have ended. Reads, writes and queries take no lock;
// Close takes the connection's lock around the library call.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "err/err.h"
#include "vddk/conn.h"

namespace zelvane::vddk {

// Open flags, handed to the library unchanged.
inline constexpr uint32_t FLAG_OPEN_UNBUFFERED = 1;
inline constexpr uint32_t FLAG_OPEN_SINGLE_LINK = 2;
inline constexpr uint32_t FLAG_OPEN_READ_ONLY = 4;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_ZLIB = 16;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_FASTLZ = 32;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_SKIPZ = 64;
inline constexpr uint32_t FLAG_OPEN_COMPRESSION_MASK = 1008;

inline constexpr uint64_t SECTOR_SIZE = 512;
inline constexpr uint64_t VIXDISKLIB_MIN_CHUNK_SIZE = 128;
inline constexpr uint64_t VIXDISKLIB_MAX_CHUNK_NUMBER = 524288;

// One allocated area of a disk, in sectors.
struct Block {
  uint64_t Offset = 0;
  uint64_t Length = 0;
  bool operator==(const Block&) const = default;
};
std::string fmtValue(const Block& b, bool plus);

struct Geometry {
  uint32_t Cylinders = 0;
  uint32_t Heads = 0;
  uint32_t Sectors = 0;
  std::string String() const;  // "cylinders(%v),heads(%v),sectors(%v)"
};

struct DiskInfo {
  Geometry BiosGeo;
  Geometry PhysGeo;
  uint64_t Sectors = 0;  // capacity
  uint32_t AdapterType = 0;
  int32_t NumLinks = 0;
  std::string ParentFileNameHint;
  std::string Uuid;
  uint32_t LogicalSectorSize = 0;
  uint32_t PhysicalSectorSize = 0;
  std::string String() const;  // "<Uuid>(<Sectors / 2048>MB)"
};

class ConnDisk {
 public:
  virtual ~ConnDisk() = default;
  // Not supported by this binding: always an error.
  virtual Err Attach(ConnDisk* child) = 0;
  // Closes the disk (timed, under the connection's lock). A second Close returns no error;
  // after a failed close the disk counts as closed all the same. Runs no guard.
  virtual Err Close() = 0;
  virtual uint32_t GetFlags() = 0;
  virtual std::pair<std::shared_ptr<DiskInfo>, Err> GetInfo() = 0;
  // Every metadata entry the library lists, less values of keys containing "comment" or
  // "geometry.bios" that cannot be read. On error the map is empty.
  virtual std::pair<std::map<std::string, std::string>, Err> GetMetadata() = 0;
  virtual std::pair<std::vector<std::string>, Err> GetMetadataKeys() = 0;
  virtual std::string GetPath() = 0;
  // The library's name of the disk's transport; empty when the guard fails.
  virtual std::string GetTransportMode() = 0;
  // Not supported by this binding: always an error.
  virtual Err IsAttachPossible(ConnDisk* child) = 0;
  // Appends the allocated areas (chunkSize 0 means 128 sectors), asking the library for at
  // most 524288 chunks at a time; the sectors after the last whole chunk count as allocated.
  // On failure the list is left as it was.
  virtual Err QueryAllocatedBlocks(uint64_t chunkSize, std::vector<Block>* allocatedBlocks) = 0;
  virtual std::pair<std::string, Err> ReadMetadata(const std::string& key) = 0;
  // Fills data[0, numSectors * 512) from startSector. The buffer goes to the library as is.
  // A failed read is retried at once up to retryTimes times, pausing retryInterval seconds
  // after each failed retry; the first failure is what is returned.
  virtual Err ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data, int32_t retryTimes,
                         int32_t retryInterval) = 0;
  // Not supported by this binding: always an error.
  virtual std::pair<uint64_t, Err> SpaceNeededForClone(uint32_t diskType) = 0;
  virtual Err WriteMetadata(const std::string& key, const std::string& value) = 0;
  // Writes data[0, numSectors * 512) at startSector. The buffer goes to the library as is.
  // A failed write is retried up to retryTimes times, pausing retryInterval seconds before
  // each retry; the first failure is what is returned.
  virtual Err WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data,
                          int32_t retryTimes, int32_t retryInterval) = 0;
  // "<path>(read-only|read-write),(Handle:0x...)"
  virtual std::string String() const = 0;
  // True once the disk has no handle (after Close).
  virtual bool isClosed() const = 0;
};

}  // namespace zelvane::vddk
