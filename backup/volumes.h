// Backup volumes: mounting the job's storage shares, in-use markers, and unmounting.
//
// The job's share table ("nfsInfo": key -> NfsInfo) becomes its mount table (key -> MountInfo):
// each share is mounted over NFS or SMB with the system's mount program on a mount point under
// kVolumeMountPrefix named from share, host and job session, or found already mounted, or, when
// it lives on this machine (or the job says noNfs), reached through its local path.
//
// Several runs of one job session (one per virtual machine) share the volumes on one proxy.
// They coordinate through in-use marker files in each volume's root: a run marks every volume
// when it starts, unmarks at its end, and unmounts a volume only when no marker of this proxy
// (host id) and job session is left. The decisions that read a mount point's state and change
// it (mount it, mark it, unmount it) are taken under the mount point's lock (mount_lock.h), one
// run at a time, so runs that meet there neither stack mounts nor remove a folder in use.
//
// The SMB password reaches the mount program only through its environment (PASSWD, which
// mount.cifs reads); it never stands in an argument, a log line or a file.
//
// All functions run in the job's controlling task, one after the other; they log through
// Logger and return plain errors that the job wraps.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "backup/mount_lock.h"
#include "backup/spec.h"
#include "err/err.h"

namespace zelvane {

// One entry of the mount table.
struct MountInfo {
  std::string Mountpoint;  // where the share's contents are reached
  // True only when this very call mounted the share over SMB. Decides the unmount: an SMB
  // mount made here is unmounted plainly, anything else forced and lazily ("-f -l").
  bool Smb = false;
  bool operator==(const MountInfo&) const = default;
};

// "{<mount point> <true|false>}", as log lines print an entry.
std::string fmtValue(const MountInfo& m, bool plus);

// The mount table: share-table key (a datastore name in a backup) -> MountInfo. Several keys
// may share one mount point.
using MountPoints = std::map<std::string, MountInfo>;

// Every mount point made here begins with this and is one element below /voririr; nothing else
// is ever unmounted or removed (see isVolumeFolder).
inline constexpr const char* kVolumeMountPrefix = "/voririr/voririr_";
// Path prefix of the storage server's volumes as seen on the storage host itself.
inline constexpr const char* kLocalVolumePrefix = "/morrow/";
// Between two attempts of a failing mount.
inline constexpr std::chrono::seconds kMountRetryInterval{60};
// Extra attempts of a failing mount (three in all).
inline constexpr int kMountRetryTimes = 2;
// Unmounts beyond the first when mounts are found stacked on one mount point.
inline constexpr int kMaxStackedMounts = 16;

struct MountCommands {
  std::string mount;
  std::string umount;
  std::string mountpoint;  // empty when not found: then nothing ever counts as mounted
};

// Looks for mount, umount and mountpoint in /bin, /usr/bin, /sbin, /usr/local/bin (in this
// order; the first executable regular file wins). Fails only when mount or umount is missing;
// `out` holds what was found in every case.
error findMountCommandPaths(MountCommands& out);
// The same search in other folders (tests).
error findMountCommandPathsIn(const std::vector<std::string>& dirs, MountCommands& out);

// True for a folder below kLocalVolumePrefix, reached without "..": a volume of the storage
// server as seen on the storage host itself.
bool isLocalVolumePath(const std::string& path);

// True when mountpointCmd is set and `mountpointCmd DIR` exits with status 0.
bool isMounted(const std::string& mountpointCmd, const std::string& mountpoint);

// The host id: what /usr/bin/hostid prints on standard output, trimmed. The program starts with
// the lookup and runs while the volumes are mounted (the host id depends on nothing a mount
// does); `wait` gives the text and the error, and logs a failure only then, after whatever the
// run logged meanwhile. Callers go on with whatever text there was. Without a thread to spare
// the program runs in `wait`. Destroying an unwaited lookup waits for the program silently.
class hostidLookup {
 public:
  hostidLookup();
  ~hostidLookup();
  hostidLookup(const hostidLookup&) = delete;
  hostidLookup& operator=(const hostidLookup&) = delete;
  error wait(std::string& hostid);

 private:
  void run();
  std::thread thread_;
  error err_;
  std::string output_;
};

// The dotted IPv4 addresses of this machine's interfaces that are up and not loopback. A
// listing failure gives an empty set.
std::set<std::string> getExternalIps();

// Resolves `host`; it is local when one of its addresses is a loopback address or one of
// `localIps`. A resolution failure is logged and returned.
error checkNfsHost(const std::set<std::string>& localIps, const std::string& host, bool& isLocal);

// Runs `mountCmd -o OPTIONS SOURCE MOUNTPOINT`, up to 1 + retryTimes attempts, `retryInterval`
// apart, making the mount point again before each retry. An attempt that fails while the
// mount point ends up mounted counts as success. `smbPassword` set: the mount program gets it
// as PASSWD in its environment (an empty password too); unset: no PASSWD is added. With `lock`,
// the mount point's lock is let go for each wait between attempts, and a mount point that
// another run mounted meanwhile ends the retries with success; a stop of the job while the
// lock is waited for again ends them with an error, the lock not held.
error execMountCmdWithRetry(const std::string& mountCmd, const std::string& options, const std::string& mountServerPath,
                            int retryTimes, const std::string& mountpointCmd, const std::string& mountPoint,
                            std::chrono::seconds retryInterval,
                            const std::optional<std::string>& smbPassword = std::nullopt,
                            mountPointLock* lock = nullptr);

// The mount-point name of a share: kVolumeMountPrefix followed by the share-name part, the
// host and the job session, joined by "_", as one path element below /voririr.
std::string volumeMountPoint(const std::string& sharePart, const std::string& host, uint64_t jobSessionId);

// Mounts the shares of `nfsInfo` and fills `out` with the mount table. nfsBlockSize is in
// bytes; nfsVersion 0 means 3; a non-empty nfsMountOptions replaces the whole NFS option
// text. mountPt empty: every share; otherwise only the share whose mount-point name equals it
// (the re-check), with no local-host test. A share path holding a control character, and an SMB
// user name holding a comma, a "%" or a control character, are refused before their share is
// mounted. On failure `out` is left empty; shares mounted by this call before the failure stay
// mounted.
//
// `use.mark`, when set, is called for each entry of the table as soon as its volume is in use
// (found mounted, mounted, or a local path), in the same hold of the mount point's lock as the
// decision: a run that ends meanwhile either sees what `mark` made there or has unmounted
// before the decision. The waits for the locks end when the job is stopped (`use.stop`); the
// call then fails, and `mark` may have been called for entries before.
struct volumeUse {
  std::function<void(const MountInfo&)> mark;  // called with the mount point's lock held
  lockWaitStop* stop = nullptr;
};
error mountFilesystem(const std::string& mountCmd, const std::string& mountpointCmd, uint64_t jobsessionID,
                      const std::map<std::string, NfsInfo>& nfsInfo, int64_t nfsBlockSize, uint32_t nfsVersion,
                      bool noNfs, const std::string& nfsMountOptions, const std::string& mountPt, MountPoints& out,
                      std::chrono::seconds retryInterval = kMountRetryInterval, const volumeUse& use = {});

// The in-use marker of a run in `mountPoint`: "<mountPoint>/.<vmMoId>.<hostid>.<session>",
// the virtual machine's id made one path element.
std::string markerPath(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                       uint64_t jobsessionID);

// done empty: creates the marker, or updates its times, as touch does, beneath the volume and
// never through a link, under the mount point's lock; the error is that of a failed creation.
// done non-empty: removes it; a failure is only logged.
error touchFile(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                uint64_t jobsessionID, const std::string& done);
// touchFile's creation for a caller that holds the mount point's lock already.
// REQUIRES: the lock of mountPoint held (mount_lock.h).
error markHeldVolume(const std::string& mountPoint, const std::string& vmMoID, const std::string& hostid,
                     uint64_t jobsessionID);

// Looks at every entry of the table under its mount point's lock: a volume that is mounted and
// lacks this run's marker is marked again; a volume folder (isVolumeFolder) of this program
// that is no longer mounted is mounted again and marked in the same hold of its lock. With
// noNfs, and for any other path, an entry that is not a mount point is an error. The table is
// unchanged. The waits for the locks end when the job is stopped (`stop`), with an error.
error recheckMountPoints(const MountPoints& mountPoints, const std::string& vmMoID, const std::string& hostid,
                         const std::string& mountCmd, const std::string& mountpointCmd, uint64_t jobsessionID,
                         const std::map<std::string, NfsInfo>& nfsInfo, int64_t nfsBlockSize, uint32_t nfsVersion,
                         const std::string& nfsMountOptions, bool noNfs,
                         std::chrono::seconds retryInterval = kMountRetryInterval, lockWaitStop* stop = nullptr);

// True when `mountPoint` holds no marker of this host and job session (an unlistable folder
// counts as holding none).
bool isAllBackupDone(const std::string& mountPoint, const std::string& hostid, uint64_t jobsessionID);

// Unmounts, and removes the folder of, every volume folder of the table (isVolumeFolder) that
// this program names for the job session (volumeMountPoint) and that holds no marker of this
// host and job session; each at most once per call. A folder of another session (a noNfs path
// may name one) is left alone. Mounts found
// stacked on a folder are unmounted one by one until mountpointCmd no longer reports it
// mounted (at most kMaxStackedMounts more). A folder that another run has removed already is
// left alone. Failures are logged.
void unmountFilesystem(const std::string& umountCmd, const std::string& mountpointCmd, const std::string& hostid,
                       uint64_t JobSessionID, const MountPoints& mountPoints);

// True when `mountPoint`, cleaned, is a folder this program mounts: exactly one element below
// /voririr, named "voririr_..." (no control character). `clean` is then the cleaned path, the
// one that is unmounted and removed; "/voririr/voririr_x/../../tmp/y" is no such folder.
bool isVolumeFolder(const std::string& mountPoint, std::string& clean);

// Removes one empty folder (never its contents) when isVolumeFolder says it is one; any other
// path, and a failure, is logged.
void removeDirectory(const std::string& dname);

}  // namespace zelvane
