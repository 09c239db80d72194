// The implementations of Conn and ConnDisk. Internal to the binding (and its tests).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "log/blockprof.h"
#include "vddk/alias.h"
#include "vddk/conn.h"
#include "vddk/disk.h"
#include "vddk/vixdisklib.h"

namespace zelvane::vddk {

// "0x..." for a library pointer, "<nil>" for none.
std::string pointerText(const void* p);

// The failure of a call this binding does not offer.
Err notSupported(const char* what);

// Pauses between read and write retries. Tests replace it to watch the pauses.
extern void (*retrySleep)(int32_t seconds);

// How long a connection's Close waits for abandoned opens still in the library (60 s). Tests
// shorten it; a negative value restores the default. Set while no connection closes.
void setAbandonedOpenGrace(std::chrono::milliseconds grace);

class connImpl : public Conn, public std::enable_shared_from_this<connImpl> {
 public:
  connImpl(const ConnParams& params, VixDiskLibConnectParams* lowParams, VixDiskLibConnection lowConn,
           bool preparedOK);
  ~connImpl() override;

  Err CheckRepair(const std::string& path, bool repair) override;
  Err Close() override;
  Err Create(const std::string& path, const DiskCreateParams* params, std::function<void(int)> progress) override;
  ConnParams GetParams() override { return params; }
  std::pair<ConnDiskPtr, Err> Open(const std::string& path, uint32_t flags) override;
  std::pair<ConnDiskPtr, Err> OpenWithTimeout(const std::string& path, uint32_t flags, uint64_t timeoutSec) override;
  Err Unlink(const std::string& path) override;
  std::string String() const override;

  // The connection lock: disk opens and closes on this connection, and Close.
  ProfiledMutex mutex{"vddk connection"};

 private:
  // Runs one library open for OpenWithTimeout in a thread of its own.
  struct openTask;
  // `alias` (null for a disk opened by its own name) is let go when the library's open has
  // returned.
  static void runOpen(std::shared_ptr<connImpl> self, std::shared_ptr<openTask> task,
                      std::shared_ptr<DiskAlias> alias);
  // An open counted in pendingOpens has left the library (or never entered it).
  void openEnded();
  // The library part of Close: ends the access, disconnects, cleans up.
  Err disconnect();

  const ConnParams params;
  VixDiskLibConnectParams* lowParams;          // GUARDED_BY(mutex); null after Close
  std::atomic<VixDiskLibConnection> lowConn;   // written under mutex; null after Close
  bool preparedOK;                             // GUARDED_BY(mutex)

  // Open threads still inside the library. Close waits for them (for a while) before it
  // disconnects; when they are still there it leaves the disconnect to the last of them, so
  // the library never sees a connection vanish under a running open.
  std::mutex pendingMu;
  std::condition_variable pendingCv;
  int pendingOpens = 0;      // GUARDED_BY(pendingMu)
  bool leftToOpens = false;  // GUARDED_BY(pendingMu): Close left the disconnect to them
};

class connDiskImpl : public ConnDisk {
 public:
  // `path` is the disk's path as shown; `alias`, when the library got it by a private name, is
  // kept until Close.
  connDiskImpl(std::shared_ptr<connImpl> conn, std::string path, uint32_t flags, VixDiskLibHandle handle,
               std::shared_ptr<DiskAlias> alias)
      : conn(std::move(conn)), path(std::move(path)), flags(flags), lowHandle(handle), alias(std::move(alias)) {}
  // A disk dropped without Close still gives its handle back.
  ~connDiskImpl() override {
    if (!isClosed()) Close();
  }

  Err Attach(ConnDisk* child) override;
  Err Close() override;
  uint32_t GetFlags() override { return flags; }
  std::pair<std::shared_ptr<DiskInfo>, Err> GetInfo() override;
  std::pair<std::map<std::string, std::string>, Err> GetMetadata() override;
  std::pair<std::vector<std::string>, Err> GetMetadataKeys() override;
  std::string GetPath() override { return path; }
  std::string GetTransportMode() override;
  Err IsAttachPossible(ConnDisk* child) override;
  Err QueryAllocatedBlocks(uint64_t chunkSize, std::vector<Block>* allocatedBlocks) override;
  std::pair<std::string, Err> ReadMetadata(const std::string& key) override;
  Err ReadSector(uint64_t startSector, uint64_t numSectors, std::span<uint8_t> data, int32_t retryTimes,
                 int32_t retryInterval) override;
  std::pair<uint64_t, Err> SpaceNeededForClone(uint32_t diskType) override;
  Err WriteMetadata(const std::string& key, const std::string& value) override;
  Err WriteSector(uint64_t startSector, uint64_t numSectors, std::span<const uint8_t> data, int32_t retryTimes,
                  int32_t retryInterval) override;
  std::string String() const override;
  bool isClosed() const override { return lowHandle.load() == nullptr; }

 private:
  // The key list of the disk, fetched with a growing buffer. Logs nothing.
  Err fetchMetadataKeys(std::vector<std::string>* keys);

  std::shared_ptr<connImpl> conn;  // dropped by Close
  const std::string path;
  const uint32_t flags;
  std::atomic<VixDiskLibHandle> lowHandle;  // null after Close
  std::atomic<bool> closing{false};         // the first Close claims the disk
  std::shared_ptr<DiskAlias> alias;         // dropped by Close
};

}  // namespace zelvane::vddk
