// Connections of the disk library: to the disks of one virtual machine on a vCenter or ESXi
// server (NewConn), or to disk files of this host (NewHostedConn).
//
// Each connection has one lock. A disk open holds it for its whole wait, a disk close around
// the library call, and Close of the connection throughout, so a connection never closes
// while one of its disks opens or closes. Reads, writes and queries of open disks never take
// it. Every disk opened on a connection is closed before the connection.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "err/err.h"

namespace zelvane::vddk {

class ConnDisk;
using ConnDiskPtr = std::shared_ptr<ConnDisk>;

// What a connection needs. The text form never shows the password.
struct ConnParams {
  std::string VmMoId;          // the connection spec is "moRef=" + VmMoId
  std::string VmName;          // only in the text form
  std::string ServerName;
  std::string ThumbPrint;      // handed to the library unchanged
  uint32_t Port = 0;           // handed to the library unchanged
  std::string UserName;
  std::string Password;        // clear text; never in any text form or log line
  bool ReadOnly = false;
  std::string SnapshotRef;     // empty: no snapshot
  std::string TransportModes;  // empty: the library chooses
  std::string Identity;        // prepare-for-access identity; empty: no such step

  // "vm-42@vc.example:443(db01),(Snapshot:snapshot-7),(User:admin)"; the snapshot part only
  // when SnapshotRef is set.
  std::string String() const;
};
std::string fmtValue(const ConnParams& p, bool plus);

// Disk types, adapter types and hardware versions for Create.
inline constexpr uint32_t DISK_MONOLITHIC_SPARSE = 1;
inline constexpr uint32_t DISK_MONOLITHIC_FLAT = 2;
inline constexpr uint32_t DISK_SPLIT_SPARSE = 3;
inline constexpr uint32_t DISK_SPLIT_FLAT = 4;
inline constexpr uint32_t DISK_VMFS_FLAT = 5;
inline constexpr uint32_t DISK_STREAM_OPTIMIZED = 6;
inline constexpr uint32_t DISK_VMFS_THIN = 7;
inline constexpr uint32_t DISK_VMFS_SPARSE = 8;
inline constexpr uint32_t DISK_UNKNOWN = 256;
inline constexpr uint32_t ADAPTER_IDE = 1;
inline constexpr uint32_t ADAPTER_SCSI_BUSLOGIC = 2;
inline constexpr uint32_t ADAPTER_SCSI_LSILOGIC = 3;
inline constexpr uint32_t ADAPTER_UNKNOWN = 256;
inline constexpr uint16_t HWVERSION_WORKSTATION_5 = 4;
inline constexpr uint16_t HWVERSION_WORKSTATION_6 = 6;
inline constexpr uint16_t HWVERSION_ESX30 = 4;
inline constexpr uint16_t HWVERSION_ESX4X = 7;
inline constexpr uint16_t HWVERSION_ESX50 = 8;
inline constexpr uint16_t HWVERSION_ESX51 = 9;
inline constexpr uint16_t HWVERSION_ESX55 = 10;

struct DiskCreateParams {
  uint32_t DiskType = 0;
  uint32_t AdapterType = 0;
  uint16_t HwVersion = 0;
  uint64_t Sectors = 0;
  std::string String() const;  // "<Sectors / 2048>MB"
};

// An open connection. Thread-safe; see the file comment for the lock.
class Conn {
 public:
  virtual ~Conn() = default;
  // Not supported by this binding: always an error.
  virtual Err CheckRepair(const std::string& path, bool repair) = 0;
  // Ends the access, disconnects and frees the library's parameters. A second Close returns
  // no error. Only the disconnect's failure is returned. Runs no guard. Opens abandoned at their
  // time limit and still inside the library are waited for up to a minute; when they are still
  // there, the last of them closes the connection when it returns (the library must not see a
  // connection go under a running open).
  virtual Err Close() = 0;
  // Not supported by this binding: always an error.
  virtual Err Create(const std::string& path, const DiskCreateParams* params, std::function<void(int)> progress) = 0;
  virtual ConnParams GetParams() = 0;
  // OpenWithTimeout with 600 seconds.
  virtual std::pair<ConnDiskPtr, Err> Open(const std::string& path, uint32_t flags) = 0;
  // Opens a disk in a thread of its own and waits at most timeoutSec seconds for it. At the
  // limit it returns "evddk-24006"; an open that answers later is closed by its own thread.
  // Exactly one result is set.
  virtual std::pair<ConnDiskPtr, Err> OpenWithTimeout(const std::string& path, uint32_t flags, uint64_t timeoutSec) = 0;
  // Not supported by this binding: always an error.
  virtual Err Unlink(const std::string& path) = 0;
  virtual std::string String() const = 0;
};

// How OpenWithTimeout starts the thread of an open: by default a detached std::thread. Tests
// replace it to see a thread that cannot start; an empty function restores the default. Set it
// while no open runs.
using OpenThreadStarter = std::function<void(std::function<void()>)>;
void setOpenThreadStarter(OpenThreadStarter start);

using ConnPtr = std::shared_ptr<Conn>;

// Connects to the virtual machine of params. vmc widens what the prepare-for-access step
// tolerates. Exactly one result is set.
std::pair<ConnPtr, Err> NewConn(const ConnParams* params, bool vmc);

// Connects to disk files of this host. params is only kept.
std::pair<ConnPtr, Err> NewHostedConn(const ConnParams* params);

}  // namespace zelvane::vddk
