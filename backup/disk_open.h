// Opening a virtual disk for a job, with retries.
//
// Every disk the engine opens goes through openDiskWithRetry. It chooses the plain open of
// the connection (the connection's own 600 s limit) when hot-add is the preferred transport
// on a virtual proxy, and the open under the configured time limit otherwise. Around it:
//   - "evddk-16063" (the library calls the disk invalid) is returned at once, unretried;
//   - in the timed way "evddk-24006" (open timed out) becomes "ebackup-open-file", unretried;
//   - "evddk-15" or "evddk-20006" (disk locked) removes a stale "<path>.lck" when the job
//     allows clean-up, once, after the first attempt; only for disks of this machine (a disk
//     reached through a server has its lock there);
//   - any failure is retried retryTimes times, retryInterval seconds apart.
// On success the caller owns the open disk and closes it; on failure nothing is left open.
//
// The disk library opens a disk's files by their paths itself. For a disk on a backup volume
// the caller names the volume's mount point (`volume`): every attempt then first checks the
// disk's files (checkDiskFilesInVolume; its refusal is returned at once, unretried) and hands
// them to the library as checked: the library reads the checked descriptor text from a private
// folder of this process ("/tmp/zelvane-disk-<pid>-…", where it also takes a writer's lock), and
// its extents name the data files by descriptors opened beneath the volume. These stay as they
// are until the library's open has returned (also one abandoned at its time limit) and, once
// open, until the disk closes. The open disk answers GetPath with the copy's own path, and
// every line, the library's included, names the copy's own files. A stale lock is removed only
// beneath the volume, never through a link.
//
// Called from the job's controlling task; one open at a time. The pauses hold no lock.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "err/err.h"
#include "vddk/conn.h"
#include "vddk/disk.h"

namespace zelvane {

using TransportModeList = std::optional<std::vector<std::string>>;

std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetry(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                    uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup,
                                                    uint64_t openTimeoutSec, const TransportModeList& transportModes,
                                                    const std::string& volume = "");

// The plain way: Conn::Open.
std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetryV0(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                      uint64_t retryTimes, uint64_t retryInterval, bool safeToCleanup,
                                                      const std::string& volume = "");

// The timed way: Conn::OpenWithTimeout(openTimeoutSec).
std::pair<vddk::ConnDiskPtr, Err> openDiskWithRetrySync(vddk::Conn* conn, const std::string& path, uint32_t flags,
                                                        uint64_t retryTimes, uint64_t retryInterval,
                                                        bool safeToCleanup, uint64_t openTimeoutSec,
                                                        const std::string& volume = "");

// True when the first mode text names `preferredTransport` ahead of any "nbd" mode ("nbdssl"
// included) and this proxy is a virtual machine. Only the first element is looked at; the
// proxy is asked only when that element names the preferred transport.
bool isTransportModePreferred(const TransportModeList& transportModes, const std::string& preferredTransport);

// Whether this proxy runs as a virtual machine: the system product name (dmidecode) contains
// "vmware" in any letter case. When the name cannot be read the proxy counts as virtual.
// Asks anew on every call.
bool isVirtualProxy();

// The pause between open attempts. Tests replace it so that retries need no real time;
// nullptr restores the real sleep. Set only while no open runs.
using OpenRetryPause = std::function<void(uint64_t seconds)>;
void setOpenRetryPause(OpenRetryPause pause);

}  // namespace zelvane
