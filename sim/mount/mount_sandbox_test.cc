// The simulated shares behave as the program expects of a storage server's: the real mount
// program reaches them through the helper, which refuses what a server refuses.
#include "sim/mount/mount_sandbox.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

namespace zelvane::sim {
namespace {

class MountSandboxTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_FALSE(enterMountSandbox()) << enterMountSandbox().Error(); }
  void SetUp() override { resetMountSandbox(); }
};

// Runs a shell line in the sandbox; gives its exit status.
int sh(const std::string& line) {
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

TEST_F(MountSandboxTest, HelperMountsSharesAndRefusesWhatAServerRefuses) {
  std::string nfs = addSimShare("10.0.0.5", "/morrow/pool1/fs1");
  std::string smb = addSimShare("nas", "/pool1_fs1");
  std::ofstream(nfs + "/on-nfs") << "x";
  std::ofstream(smb + "/on-smb") << "x";
  addSimSmbUser("backup", "pa,ss word");

  struct Case {
    const char* name;
    std::string cmd;
    int status;           // of mount
    const char* visible;  // file seen through the mount point when it worked
  } cases[] = {
      {"nfs export", "mount -o rw,hard,vers=3 10.0.0.5:/morrow/pool1/fs1 /voririr/m", 0, "on-nfs"},
      {"nfs export missing", "mount -o rw 10.0.0.5:/nope /voririr/m", 32, nullptr},
      {"smb with PASSWD", "PASSWD='pa,ss word' mount -o 'user=backup,domain=0.0.0.0 -t cifs' //nas/pool1_fs1 /voririr/m", 0,
       "on-smb"},
      {"smb wrong PASSWD", "PASSWD=other mount -o 'user=backup,domain=0.0.0.0 -t cifs' //nas/pool1_fs1 /voririr/m", 32,
       nullptr},
      {"smb unknown user", "PASSWD='pa,ss word' mount -o 'user=eve -t cifs' //nas/pool1_fs1 /voririr/m", 32, nullptr},
      {"smb password in arguments",
       "PASSWD=secret9 mount -o 'user=backup,pass=secret9 -t cifs' //nas/pool1_fs1 /voririr/m", 2, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(sh("mkdir -p /voririr/m"), 0);
    EXPECT_EQ(sh(c.cmd + " 2>/dev/null"), c.status);
    EXPECT_EQ(sh("mountpoint -q /voririr/m"), c.status == 0 ? 0 : 32);
    if (c.visible) {
      EXPECT_TRUE(exists(std::string("/voririr/m/") + c.visible));
    }
    sh("umount /voririr/m 2>/dev/null");
  }
  std::string calls = simMountCalls();
  EXPECT_NE(calls.find("mount.nfs 10.0.0.5:/morrow/pool1/fs1 /voririr/m -o rw,hard,vers=3\n"), std::string::npos) << calls;
  EXPECT_EQ(calls.find("pa,ss word"), std::string::npos);
}

TEST_F(MountSandboxTest, InjectedFailures) {
  addSimShare("h", "/e");
  failSimMounts("h:/e", 2);
  for (int want : {32, 32, 0}) EXPECT_EQ(sh("mkdir -p /voririr/f && mount -o rw h:/e /voririr/f 2>/dev/null"), want);
  sh("umount /voririr/f");

  failSimMountsAfterMounting("h:/e");
  EXPECT_EQ(sh("mount -o rw h:/e /voririr/f 2>/dev/null"), 32);
  EXPECT_EQ(sh("mountpoint -q /voririr/f"), 0);
}

TEST_F(MountSandboxTest, ProxyNetworkAndNames) {
  // One up, non-loopback IPv4 address; /etc/hosts of the sandbox's own.
  EXPECT_EQ(sh("ip -4 -o addr show up | grep -v ' lo ' | grep -q ' 192.0.2.10/24 '"), 0);
  EXPECT_EQ(sh("getent hosts localhost >/dev/null"), 0);
}

}  // namespace
}  // namespace zelvane::sim
