// The lock of a mount point, in the mount sandbox (its own /voririr).
#include "backup/mount_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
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

// A machine is named by its server and its id: ids repeat across servers, and one server may
// be written in other letter cases.
TEST_F(MountLockTest, OneRunPerMachine) {
  EXPECT_EQ(vmRunLockPath("vc1.example", "vm-42"), "/voririr/.vm.vm-42@vc1.example.lock");
  EXPECT_EQ(vmRunLockPath("a/b", "../x/y"), "/voririr/.vm..._x_y@a_b.lock") << "one file directly below /voririr";
  struct Case {
    const char *server, *vm;
    bool refused;
  } cases[] = {
      {"vc1.example", "vm-42", true},
      {"VC1.Example", "vm-42", true},
      {"vc2.example", "vm-42", false},
      {"vc1.example", "vm-7", false},
  };
  {
    vmRunLock first;
    ASSERT_FALSE(first.acquire("vc1.example", "vm-42"));
    EXPECT_FALSE(first.unlocked());
    EXPECT_TRUE(lockedElsewhere(vmRunLockPath("vc1.example", "vm-42")));
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.server) + " " + c.vm);
      vmRunLock other;
      Err e = other.acquire(c.server, c.vm);
      EXPECT_EQ(e ? e.Code() : "", c.refused ? "ebackup-vm-in-use" : "");
      if (c.refused) {
        EXPECT_EQ(e.Error(), "Another run for virtual machine (" + std::string(c.vm) +
                                 ") is in progress on this proxy. (ebackup-vm-in-use)");
      }
    }
  }
  // The held lock is gone with its file, and so are the others; the machine can be taken again.
  for (const Case& c : cases) EXPECT_FALSE(fs::exists(vmRunLockPath(c.server, c.vm))) << c.server << " " << c.vm;
  vmRunLock again;
  EXPECT_FALSE(again.acquire("vc1.example", "vm-42"));
  again.release();
  EXPECT_FALSE(fs::exists(vmRunLockPath("vc1.example", "vm-42")));
}

// A wait for a busy mount point ends with a signal on the job's queue: the lock is not held,
// the signal is kept for the job, and the lock is free again once its holder lets go (the
// given-up wait does not keep it). A stopped job then does not wait for a busy lock at all.
TEST_F(MountLockTest, AStopEndsTheWaitForABusyLock) {
  const std::string mp = "/voririr/voririr_x_h_1";
  const std::string path = mountPointLockPath(mp);
  fs::create_directories(mp);
  Channel<Signal> signals(4);
  lockWaitStop stop;
  stop.signals = &signals;
  std::optional<mountPointLock> holder(std::in_place, mp);

  std::atomic<bool> ended{false};
  bool stopped = false;
  std::thread waiting([&] {
    mountPointLock lock(mp, &stop);
    stopped = lock.stopped();
    ended = true;
  });
  ASSERT_TRUE(waitUntil([&] { return sim::flockWaiters(path) == 1; }));
  EXPECT_FALSE(ended);
  signals.Send(Signal{SIGTERM});
  waiting.join();
  EXPECT_TRUE(stopped);
  EXPECT_TRUE(stop.stopped);
  EXPECT_EQ(stop.signal.Number, SIGTERM);
  Signal left;
  EXPECT_EQ(signals.TryRecv(&left), RecvStatus::Empty) << "the signal was taken by the wait";

  holder.reset();
  ASSERT_TRUE(waitUntil([&] { return sim::flockWaiters(path) == 0 && !lockedElsewhere(path); }));
  {
    mountPointLock again(mp, &stop);
    EXPECT_FALSE(again.stopped()) << "a free lock is taken also after a stop";
    EXPECT_TRUE(lockedElsewhere(path));
  }
  holder.emplace(mp);
  mountPointLock busy(mp, &stop);
  EXPECT_TRUE(busy.stopped());
}

}  // namespace
}  // namespace zelvane
