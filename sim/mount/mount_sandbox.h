// Test support: a sandbox in which the program may mount, unmount and write under the fixed
// paths it uses (/voririr, /tmp) without touching the machine.
//
// The calling process moves into a private mount namespace (and, by default, a network
// namespace of its own) and into a root folder made of binds of the machine's top-level
// folders. The listed folders get fresh tmpfs mounts there. The simulated mount helper
// (sim/mount/mount-helper) is bound over /sbin/mount.nfs and /sbin/mount.cifs, so the real
// mount, umount and mountpoint programs work as on a proxy, against folders of the store
// SIM_MOUNT_ROOT names (see the helper's header for the store's layout). Every child process
// inherits the sandbox; nothing of it outlives the process.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "err/err.h"

namespace zelvane::sim {

struct MountSandboxOptions {
  // Folders that get a fresh, empty tmpfs (made when missing).
  std::vector<std::string> tmpfsDirs = {"/voririr", "/tmp"};
  // A network namespace of its own: loopback up, and a veth pair whose first end is up with
  // `localAddress`, the up, non-loopback IPv4 address every proxy has.
  bool privateNetwork = true;
  std::string localAddress = "192.0.2.10/24";
  // Extra /etc/hosts entries: (name, address).
  std::vector<std::pair<std::string, std::string>> hosts;
  // When not empty: a script bound over /usr/sbin/dmidecode.
  std::string dmidecodeScript;
};

// The store of the simulated shares inside the sandbox; SIM_MOUNT_ROOT is set to it, and the
// helper takes it where that is unset (the program under test passes it on to no child).
inline constexpr const char* kSimMountRoot = "/simmount";

// Enters the sandbox. Only the first call of a process does anything; later calls return its
// result again. REQUIRES: running as root; no other thread in the process yet.
error enterMountSandbox(const MountSandboxOptions& opts = {});

// Makes the folder that plays the NFS export HOST:PATH or the SMB share //HOST/SHARE (pass
// "/SHARE" as path) and returns its path.
std::string addSimShare(const std::string& host, const std::string& path);
// Lets USER mount SMB shares with PASSWORD.
void addSimSmbUser(const std::string& user, const std::string& password);
// The next `count` mounts of SOURCE fail; count < 0: every one does.
void failSimMounts(const std::string& source, int count);
// Mounts of SOURCE succeed but report a failure.
void failSimMountsAfterMounting(const std::string& source);
// While held, every mount of SOURCE waits (at most a minute) once the helper has logged its
// call, until released.
void holdSimMounts(const std::string& source, bool hold);
// Every call of the mount helper so far, one line each: "mount.KIND SOURCE DIR -o OPTIONS".
std::string simMountCalls();
// How many mounts stand on `dir` now: more than one when mounts were stacked on it.
int mountsOn(const std::string& dir);
// How many tasks (of any process) wait now for a flock(2) of the file at `path`.
int flockWaiters(const std::string& path);
// Waits (at most a minute) until `runs` runs stand at a mount: each either has called the mount
// helper (and, with holdSimMounts, is held there) or waits for the flock of `lockFile`. False
// when they never did.
bool waitForRunsAtMount(const std::string& lockFile, int runs);
// Unmounts everything below each tmpfs folder, empties those folders and the store.
void resetMountSandbox(const MountSandboxOptions& opts = {});

}  // namespace zelvane::sim
