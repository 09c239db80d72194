// The lock of a mount point, in the mount sandbox (its own /voririr).
#include "backup/mount_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>

#include "backup/sandboxed_test.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// True when another holder has the lock of the file at `path`.
bool lockedElsewhere(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool busy = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  return busy;
}

using MountLockTest = SandboxedTest;

TEST_F(MountLockTest, LockFilesLieBesideTheMountPointsTheyGuard) {
  struct Case {
    std::string mountPoint, lockFile;
  } cases[] = {
      {"/voririr/voririr__morrow_p_fs_10.0.0.5_99", "/voririr/.voririr__morrow_p_fs_10.0.0.5_99.lock"},
      {"/voririr/voririr_a/b", ""},  // not directly below /voririr
      {"/voririr/other", ""},
      {"/morrow/pool1/fs1", ""},  // a local volume is never mounted
  };
  for (const auto& c : cases) EXPECT_EQ(mountPointLockPath(c.mountPoint), c.lockFile) << c.mountPoint;

  // A folder name too long to take the lock file's extra characters is cut, and still told
  // apart from its neighbours.
  const std::string a = "/voririr/voririr_" + std::string(243, 'a') + "a";
  const std::string b = "/voririr/voririr_" + std::string(243, 'a') + "b";
  EXPECT_NE(mountPointLockPath(a), mountPointLockPath(b));
  for (const std::string& mp : {a, b}) {
    ASSERT_TRUE(fs::create_directories(mp));
    { mountPointLock lock(mp); }
    EXPECT_EQ(fs::path(mountPointLockPath(mp)).parent_path(), "/voririr");
    EXPECT_TRUE(fs::exists(mountPointLockPath(mp))) << mountPointLockPath(mp);
  }
}

// The holder removes the mount point's folder and, with it, the lock file; a run that waited on
// that file meanwhile then holds the lock of the file that stands at the path now.
TEST_F(MountLockTest, AWaiterMovesToTheLockFileThatStandsNow) {
  const std::string mp = "/voririr/voririr_x_h_1";
  const std::string path = mountPointLockPath(mp);
  fs::create_directories(mp);
  std::optional<mountPointLock> first(std::in_place, mp);
  ASSERT_TRUE(fs::exists(path));
  EXPECT_TRUE(lockedElsewhere(path));

  std::atomic<bool> holding{false}, done{false};
  std::thread second([&] {
    mountPointLock lock(mp);
    holding = true;
    while (!done) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  });
  ASSERT_TRUE(waitUntil([&] { return sim::flockWaiters(path) == 1; }));
  EXPECT_FALSE(holding);
  fs::remove(mp);
  first.reset();
  ASSERT_TRUE(waitUntil([&] { return holding.load(); }));
  EXPECT_TRUE(fs::exists(path));
  EXPECT_TRUE(lockedElsewhere(path)) << "the second run holds the lock file that stands now";
  done = true;
  second.join();
  EXPECT_FALSE(fs::exists(path)) << "no folder, no lock file";

  // While the folder stands, so does its lock file.
  fs::create_directories(mp);
  { mountPointLock lock(mp); }
  EXPECT_TRUE(fs::exists(path));
  EXPECT_FALSE(lockedElsewhere(path));
}

TEST_F(MountLockTest, OneRunPerMachine) {
  EXPECT_EQ(vmRunLockPath("vm-42"), "/voririr/.vm.vm-42.lock");
  EXPECT_EQ(vmRunLockPath("../x/y"), "/voririr/.vm..._x_y.lock") << "one file directly below /voririr";
  {
    vmRunLock first;
    ASSERT_FALSE(first.acquire("vm-42"));
    EXPECT_TRUE(lockedElsewhere("/voririr/.vm.vm-42.lock"));
    vmRunLock second, other;
    Err e = second.acquire("vm-42");
    EXPECT_EQ(e.Code(), "ebackup-vm-in-use");
    EXPECT_EQ(e.Error(), "Another run for virtual machine (vm-42) is in progress on this proxy. (ebackup-vm-in-use)");
    EXPECT_FALSE(other.acquire("vm-7"));
  }
  // Both held locks are gone with their files; the machine can be taken again.
  EXPECT_FALSE(fs::exists("/voririr/.vm.vm-42.lock"));
  EXPECT_FALSE(fs::exists("/voririr/.vm.vm-7.lock"));
  vmRunLock again;
  EXPECT_FALSE(again.acquire("vm-42"));
}

}  // namespace
}  // namespace zelvane
