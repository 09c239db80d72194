/*
 * Implements sector reads and writes, disk info and allocated-block queries for an open
 * connDiskImpl. Each public method first calls checkVDDKState, so a latched failure stops it
 * before the library is reached. Reads and writes check the buffer size, call the library through
 * lib() with the handle held in lowHandle, and retry up to retryTimes; if every attempt fails they
 * return the first error. QueryAllocatedBlocks gets the capacity from GetInfo and then asks the
 * library in batches of chunks. It appends any trailing partial chunk as an allocated block.
 */
#include <chrono>
#include <thread>

#include "log/logger.h"
#include "vddk/errors.h"
#include "vddk/impl.h"
#include "vddk/library.h"
#include "vddk/lifecycle.h"

namespace zelvane::vddk {
namespace {

void sleepSeconds(int32_t seconds) { std::this_thread::sleep_for(std::chrono::seconds(seconds)); }

// The caller's buffer must hold every sector asked for; the library would run past its end.
Err checkBuffer(uint64_t numSectors, size_t size) {
  // size / SECTOR_SIZE rounds down, so a partial trailing sector in the buffer does not count.
  // Dividing instead of multiplying numSectors by SECTOR_SIZE also avoids overflow for huge sector
  // counts.
  if (numSectors > size / SECTOR_SIZE) {
    return NewErrVDDKEx(E_VDDK_FAIL, Sprintf("Buffer of %v bytes is too small for %v sectors.", size, numSectors));
  }
  return nullptr;
}

}  // namespace

// This is a non-const function pointer, so the wait between retries can be swapped for another
// function.
void (*retrySleep)(int32_t seconds) = sleepSeconds;

// plus adds field names: a block at 128 of length 64 prints as {Offset:128 Length:64}, otherwise
// as {128 64}.
std::string fmtValue(const Block& b, bool plus) {
  if (plus) return Sprintf("{Offset:%v Length:%v}", b.Offset, b.Length);
  return Sprintf("{%v %v}", b.Offset, b.Length);
}

std::string Geometry::String() const {
  return Sprintf("cylinders(%v),heads(%v),sectors(%v)", Cylinders, Heads, Sectors);
}

// 2048 sectors of 512 bytes make one MiB, and the division rounds down: 2,097,152 sectors print as
// 1024MB.
std::string DiskInfo::String() const { return Sprintf("%v(%vMB)", Uuid, Sectors / 2048); }

Err connDiskImpl::ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data, int32_t retryTimes,
                             int32_t retryInterval) {
  if (Err e = checkVDDKState()) return e;
  if (Err e = checkBuffer(numSectors, data.size())) return e;
  const LibraryFunctions* f = lib();
  VixDiskLibHandle h = lowHandle.load(std::memory_order_relaxed);
  VixError r = f->VixDiskLib_Read(h, startSector, numSectors, data.data());
  if (r == VIX_OK) return nullptr;
  // Only the first failure's error is kept and returned; errors from the retries are discarded.
  Err first = NewErrVDDK(r);
  // retryTimes counts extra attempts, so zero or a negative value means none. The sleep follows
  // each failed retry, so the last failure also waits retryInterval before returning.
  for (int32_t i = 1; i <= retryTimes; ++i) {
    if (f->VixDiskLib_Read(h, startSector, numSectors, data.data()) == VIX_OK) return nullptr;
    if (retryInterval > 0) retrySleep(retryInterval);
  }
  // A single error line is logged, after every attempt has failed.
  Logger.Error("Disk %v could not be read. Start Sector:%v. Number of Sectors:%v. Error:%v", String(), startSector,
               numSectors, first);
  return first;
}

Err connDiskImpl::WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data,
                              int32_t retryTimes, int32_t retryInterval) {
  if (Err e = checkVDDKState()) return e;
  if (Err e = checkBuffer(numSectors, data.size())) return e;
  const LibraryFunctions* f = lib();
  VixDiskLibHandle h = lowHandle.load(std::memory_order_relaxed);
  VixError r = f->VixDiskLib_Write(h, startSector, numSectors, data.data());
  if (r == VIX_OK) return nullptr;
  Err first = NewErrVDDK(r);
  // Unlike reads, writes log each retry and sleep before the attempt rather than after it.
  if (retryTimes > 0) {
    for (int32_t i = 1; i <= retryTimes; ++i) {
      Logger.Info("VixDiskLib_Write on disk %v failed with %v. Start Sector:%v. Number of Sectors:%v. Retry %v of %v.",
                  String(), first, startSector, numSectors, i, retryTimes);
      if (retryInterval > 0) retrySleep(retryInterval);
      if (f->VixDiskLib_Write(h, startSector, numSectors, data.data()) == VIX_OK) {
        Logger.Info("VixDiskLib_Write on disk %v recovered from retry %v.", String(), i);
        return nullptr;
      }
    }
  } else {
    Logger.Info(
        "VixDiskLib_Write on disk %v failed with %v. Start Sector:%v. Number of Sectors:%v. It will not be retried "
        "because retryTimes is %v.",
        String(), first, startSector, numSectors, retryTimes);
  }
  Logger.Error("Data could not be written to disk %v. Start Sector:%v. Number of Sectors:%v. Error:%v", String(),
               startSector, numSectors, first);
  return first;
}

std::pair<std::shared_ptr<DiskInfo>, Err> connDiskImpl::GetInfo() {
  if (Err e = checkVDDKState()) return {nullptr, e};
  const LibraryFunctions* f = lib();
  VixDiskLibInfo* li = nullptr;
  VixError r = f->VixDiskLib_GetInfo(lowHandle.load(), &li);
  // Success without an info struct is treated as a failure, so li is never dereferenced while
  // null.
  if (r == VIX_OK && li == nullptr) r = E_VDDK_FAIL;
  if (r != VIX_OK) {
    Err e = NewErrVDDK(r);
    Logger.Error("Disk %v is unknown. Error:%v", String(), e);
    return {nullptr, e};
  }
  auto info = std::make_shared<DiskInfo>();
  info->BiosGeo = {li->biosGeo.cylinders, li->biosGeo.heads, li->biosGeo.sectors};
  info->PhysGeo = {li->physGeo.cylinders, li->physGeo.heads, li->physGeo.sectors};
  info->Sectors = li->capacity;
  info->AdapterType = li->adapterType;
  info->NumLinks = li->numLinks;
  // Null strings from the library become empty strings.
  info->ParentFileNameHint = li->parentFileNameHint ? li->parentFileNameHint : "";
  info->Uuid = li->uuid ? li->uuid : "";
  info->LogicalSectorSize = li->logicalSectorSize;
  info->PhysicalSectorSize = li->physicalSectorSize;
  // Every field has been copied out at this point, so the library's struct can be freed.
  f->VixDiskLib_FreeInfo(li);
  Logger.Info("Disk %v is %v.", String(), info->String());
  return {info, nullptr};
}

Err connDiskImpl::QueryAllocatedBlocks(uint64_t chunkSize, std::vector<Block>* allocatedBlocks) {
  if (Err e = checkVDDKState()) return e;
  // A chunk size of zero falls back to the library minimum.
  if (chunkSize == 0) chunkSize = VIXDISKLIB_MIN_CHUNK_SIZE;
  auto [info, err] = GetInfo();
  if (err) return err;
  const uint64_t totalSectors = info->Sectors;
  // The count rounds down: 1000 sectors with chunkSize 128 give 7 chunks covering 896 sectors,
  // leaving a tail of 104.
  uint64_t numChunk = totalSectors / chunkSize;
  Logger.Info("QueryAllocatedBlocks for disk %v, totalSectors:%v, chunkSize:%v, numChunk: %v", path, totalSectors,
              chunkSize, numChunk);

  const LibraryFunctions* f = lib();
  VixDiskLibHandle h = lowHandle.load();
  uint64_t startSector = 0;
  std::vector<Block> blocks;
  while (numChunk > 0) {
    // Each library call covers at most VIXDISKLIB_MAX_CHUNK_NUMBER chunks, and startSector
    // advances by the sectors just queried.
    uint64_t n = std::min(numChunk, VIXDISKLIB_MAX_CHUNK_NUMBER);
    uint64_t numSectors = n * chunkSize;
    VixDiskLibBlockList* list = nullptr;
    VixError r = f->VixDiskLib_QueryAllocatedBlocks(h, startSector, numSectors, chunkSize, &list);
    // A null list on success is treated as a failure.
    if (r == VIX_OK && list == nullptr) r = E_VDDK_FAIL;
    if (r != VIX_OK) {
      Err e = NewErrVDDK(r);
      Logger.Error("QueryAllocatedBlocks failed for disk %v. startSector:%v, numSectors:%v, chunkSize:%v. Error:%v",
                   String(), startSector, numSectors, chunkSize, e);
      // Blocks are gathered in a local vector, so a failure in a later batch leaves the caller's
      // vector untouched.
      return e;
    }
    const VixDiskLibBlock* b = list->blocks;
    for (uint32_t i = 0; i < list->numBlocks; ++i) blocks.push_back({b[i].offset, b[i].length});
    f->VixDiskLib_FreeBlockList(list);
    startSector += numSectors;
    numChunk -= n;
  }
  // The results are appended, so anything the caller already had in the vector stays.
  allocatedBlocks->insert(allocatedBlocks->end(), blocks.begin(), blocks.end());
  // The unqueried tail is reported as allocated. Continuing the example, it is {896, 104}; a disk
  // smaller than one chunk becomes the single block {0, totalSectors}.
  if (uint64_t tail = totalSectors % chunkSize; tail != 0) {
    allocatedBlocks->push_back({startSector, tail});
    Logger.Info("Unaligned part for disk %v: startSector:%v, numSectors:%v", String(), startSector, tail);
  }
  uint64_t allocatedSectors = 0;
  // The sum covers every entry in the vector, including any that were there before the call.
  for (const Block& b : *allocatedBlocks) allocatedSectors += b.Length;
  Logger.Info("Disk %v allocatedSectors:%v, totalSectors:%v, %.1f%%. totalSizeLogical: %v, totalSizePhysical: %v",
              String(), allocatedSectors, totalSectors,
              static_cast<double>(allocatedSectors) * 100 / static_cast<double>(totalSectors),
              totalSectors * info->LogicalSectorSize, totalSectors * info->PhysicalSectorSize);
  return nullptr;
}

}  // namespace zelvane::vddk
