// Backup volumes, with the real mount, umount and mountpoint programs in a sandbox of private
// namespaces: shares are folders of the simulated storage server (sim/mount).
#include "backup/volumes.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "backup/logcapture_test.h"
#include "backup/mount_lock.h"
#include "backup/sandboxed_test.h"
#include "backup/volume_path.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;
using sim::addSimShare;
using sim::simMountCalls;

constexpr std::chrono::seconds kNoWait{0};
constexpr int64_t kBlock = 1048576;

bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

int sh(const std::string& line) {
  int st = std::system(line.c_str());
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

NfsInfo nfsShare(const std::string& host, const std::string& path) { return NfsInfo{host, path, {}}; }
NfsInfo smbShare(const std::string& host, const std::string& path, const std::string& user, const std::string& pw) {
  return NfsInfo{host, path, SMBCredential{"https://127.0.0.1:1/creds", "sid", "tok", user, pw}};
}

class VolumesTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    ASSERT_FALSE(findMountCommandPaths(cmds));
    log.clear();
  }

  error mountAll(const std::map<std::string, NfsInfo>& shares, MountPoints& out, uint64_t session = 99,
                 bool noNfs = false, const std::string& only = "") {
    return mountFilesystem(cmds.mount, cmds.mountpoint, session, shares, kBlock, 0, noNfs, "", only, out, kNoWait);
  }

  // A credentials endpoint that answers user smb-backup with password From-The-Server, trusted
  // through INSTALL_DIR, and the share //nas/share that takes them. Gives the endpoint's URL.
  std::string serveCredentials(sim::TazServer& taz, TestCert& cert) {
    signal(SIGPIPE, SIG_IGN);
    std::string url = startCredentialsEndpoint(taz, "/tmp", "smb-backup", "From-The-Server", "sid", "tok", &cert);
    fs::create_directories("/tmp/install/etc");
    fs::copy_file(cert.certFile, "/tmp/install/etc/taz-server-cert.pem");
    setenv("INSTALL_DIR", "/tmp/install/", 1);
    addSimShare("nas", "/share");
    sim::addSimSmbUser("smb-backup", "From-The-Server");
    return url;
  }

  MountCommands cmds;
  LogCapture log;
};

TEST_F(VolumesTest, FindsCommandsInTheDocumentedFoldersInOrder) {
  ASSERT_FALSE(findMountCommandPaths(cmds));
  EXPECT_EQ(cmds.mount, "/bin/mount");
  EXPECT_EQ(cmds.umount, "/bin/umount");
  EXPECT_EQ(cmds.mountpoint, "/bin/mountpoint");
  EXPECT_TRUE(log.has("[I] mount (/bin/mount), umount (/bin/umount), mountpoint (/bin/mountpoint)"));

  // A folder named like a command, or a file that is not executable, does not count.
  fs::create_directories("/tmp/c1/mountpoint");
  fs::create_directories("/tmp/c2");
  for (const char* f : {"/tmp/c1/umount", "/tmp/c2/mount", "/tmp/c2/umount", "/tmp/c2/mountpoint"})
    std::ofstream(f) << "#!/bin/sh\n";
  chmod("/tmp/c2/mount", 0755);
  chmod("/tmp/c2/umount", 0755);
  struct Case {
    std::vector<std::string> dirs;
    std::string err;
    MountCommands want;
  } cases[] = {
      {{"/tmp/c1", "/tmp/c2"}, "", {"/tmp/c2/mount", "/tmp/c2/umount", ""}},
      {{"/tmp/c1"}, "Could not find mount command in (/tmp/c1)", {"", "", ""}},
      {{"/tmp/c2", "/tmp/none"}, "", {"/tmp/c2/mount", "/tmp/c2/umount", ""}},
  };
  chmod("/tmp/c1/umount", 0644);
  for (const auto& c : cases) {
    log.clear();
    MountCommands got;
    error e = findMountCommandPathsIn(c.dirs, got);
    EXPECT_EQ(e ? e.Error() : "", c.err);
    EXPECT_EQ(got.mount, c.want.mount);
    EXPECT_EQ(got.umount, c.want.umount);
    EXPECT_EQ(got.mountpoint, c.want.mountpoint);
    EXPECT_TRUE(log.has("No mountpoint command found in ("));
  }
  chmod("/tmp/c2/umount", 0644);
  MountCommands got;
  error e = findMountCommandPathsIn({"/tmp/c1", "/tmp/c2"}, got);
  EXPECT_EQ(e ? e.Error() : "", "Could not find umount command in (/tmp/c1:/tmp/c2)");
  EXPECT_EQ(got.mount, "/tmp/c2/mount");
}

TEST_F(VolumesTest, HostFacts) {
  EXPECT_EQ(getExternalIps(), std::set<std::string>{"192.0.2.10"});

  struct Case {
    std::string host;
    bool local;
    bool fails;
  } cases[] = {
      {"192.0.2.10", true, false}, {"proxy-self", true, false}, {"127.0.0.9", true, false},
      {"localhost", true, false},  {"::1", true, false},        {"nas", false, false},
      {"10.0.0.5", false, false},  {"no-such-host.invalid", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    bool local = !c.local;
    error e = checkNfsHost(getExternalIps(), c.host, local);
    EXPECT_EQ(bool(e), c.fails);
    EXPECT_EQ(local, c.local);
  }
  EXPECT_TRUE(log.has("[E] Host no-such-host.invalid could not be resolved"));

  std::string id;
  ASSERT_FALSE(hostidLookup().wait(id));
  EXPECT_EQ(id.size(), 8u) << id;
  EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
}

// The host id names every marker: what the program says on standard error, on success or on
// failure, never becomes part of it. The lookup runs beside what the run does meanwhile, and its
// failure is logged where the run waits for it.
TEST_F(VolumesTest, HostidIsTheStandardOutputAlone) {
  struct Case {
    std::string script;
    std::string want;
    bool fails;
  } cases[] = {
      {"echo 'hostid: a warning' >&2\necho ' 0a0b0c0d '\n", "0a0b0c0d", false},
      {"echo '/usr/bin/hostid: cannot get the host id' >&2\nexit 1\n", "", true},
  };
  const std::string script = "/tmp/hostid-script";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    std::ofstream(script) << "#!/bin/sh\n" << c.script;
    chmod(script.c_str(), 0755);
    ASSERT_EQ(mount(script.c_str(), "/usr/bin/hostid", nullptr, MS_BIND, nullptr), 0) << strerror(errno);
    LogCapture log;
    std::string id = "left over";
    error e;
    {
      hostidLookup lookup;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));  // the program has ended
      Logger.Info("meanwhile");
      e = lookup.wait(id);
    }
    umount2("/usr/bin/hostid", MNT_DETACH);
    EXPECT_EQ(bool(e), c.fails);
    EXPECT_EQ(id, c.want);
    const std::string logged = log.text();
    const size_t failed = logged.find("[E] Failed to retrieve proxy server hostid (exit status 1)");
    EXPECT_EQ(failed != std::string::npos, c.fails);
    if (c.fails) {
      EXPECT_LT(logged.find("meanwhile"), failed);
    }
  }
}

TEST_F(VolumesTest, MountsEachKindOfShareWhereItBelongs) {
  std::ofstream(addSimShare("10.0.0.5", "/morrow/pool1/fs1") + "/nfs-data") << "n";
  std::ofstream(addSimShare("nas", "/pool1_fs1") + "/smb-data") << "s";
  sim::addSimSmbUser("backup", "pw,with=odd chars");

  std::map<std::string, NfsInfo> shares = {
      {"ds-nfs", nfsShare("10.0.0.5", "/morrow/pool1/fs1")},
      {"ds-nfs-again", nfsShare("10.0.0.5", "/morrow/pool1/fs1")},  // same volume, second key
      {"ds-smb", smbShare("nas", "/morrow/pool1/fs1", "backup", "pw,with=odd chars")},
      {"ds-smb-local", smbShare("proxy-self", "pool1_fs1", "backup", "pw,with=odd chars")},
      {"ds-nfs-local", nfsShare("192.0.2.10", "/morrow/pool2/fs9")},
  };
  MountPoints got;
  ASSERT_FALSE(mountAll(shares, got)) << log.text();
  const std::string nfsMp = "/voririr/voririr__morrow_pool1_fs1_10.0.0.5_99";
  const std::string smbMp = "/voririr/voririr_pool1_fs1_nas_99";
  MountPoints want = {
      {"ds-nfs", {nfsMp, false}},
      {"ds-nfs-again", {nfsMp, false}},  // found mounted by the first key
      {"ds-smb", {smbMp, true}},
      {"ds-smb-local", {"/morrow/pool1/fs1", false}},
      {"ds-nfs-local", {"/morrow/pool2/fs9", false}},
  };
  EXPECT_EQ(got, want);
  EXPECT_TRUE(exists(nfsMp + "/nfs-data"));
  EXPECT_TRUE(exists(smbMp + "/smb-data"));

  std::string calls = simMountCalls();
  EXPECT_EQ(calls,
            "mount.nfs 10.0.0.5:/morrow/pool1/fs1 " + nfsMp +
                " -o rw,hard,wsize=1048576,rsize=1048576,tcp,vers=3,timeo=600\n"
                "mount.cifs //nas/pool1_fs1 " + smbMp + " -o rw,domain=0.0.0.0 -t cifs,user=backup,exec,suid,dev\n");
  EXPECT_TRUE(log.has("[I] Calling 'mount -o user=backup,domain=0.0.0.0 -t cifs //nas/pool1_fs1 " + smbMp + "'"));
  EXPECT_TRUE(log.has("[I] We use SMB but the share is in NFS format /morrow/pool1/fs1"));
  EXPECT_TRUE(log.has("[I] New share path is: pool1_fs1"));
  EXPECT_TRUE(log.has("[I] Changed CIFS mountpoint back to local mount point /morrow/pool1/fs1"));
  EXPECT_TRUE(log.has("[I] Mountpoint " + nfsMp + " is already mounted\n"));
  EXPECT_FALSE(log.has("pw,with")) << "the password reached a log line";

  // A second run of the session reuses both mounts and records neither as its own SMB mount.
  log.clear();
  MountPoints again;
  ASSERT_FALSE(mountAll(shares, again));
  EXPECT_EQ(again.at("ds-smb"), (MountInfo{smbMp, false}));
  EXPECT_EQ(simMountCalls(), calls);
}

// Whoever writes to a share can plant links and device nodes on it. No link on a volume the run
// uses is followed and no device opens, whether the run mounted the volume or found it mounted.
TEST_F(VolumesTest, LinksAndDevicesOnAVolumeLeadNowhere) {
  fs::create_directories("/tmp/trap");
  std::ofstream("/tmp/trap/file") << "the proxy's own file";
  std::map<std::string, NfsInfo> shares;
  std::string backing;
  for (const std::string host : {"10.0.0.5", "10.0.0.6"}) {
    backing = addSimShare(host, "/morrow/pool1/fs1");
    std::ofstream(backing + "/real") << "r";
    fs::create_symlink("/tmp/trap/file", backing + "/out");
    fs::create_symlink("real", backing + "/in");
    ASSERT_EQ(::mknod((backing + "/null").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
    shares["ds-" + host] = nfsShare(host, "/morrow/pool1/fs1");
  }
  const std::string foundMounted = "/voririr/voririr__morrow_pool1_fs1_10.0.0.6_99";
  fs::create_directories(foundMounted);
  ASSERT_EQ(sh("mount --bind " + backing + " " + foundMounted), 0);
  ASSERT_TRUE(exists(foundMounted + "/real"));

  MountPoints got;
  ASSERT_FALSE(mountAll(shares, got)) << log.text();
  ASSERT_EQ(got.size(), 2u);
  for (const auto& [key, info] : got) {
    SCOPED_TRACE(info.Mountpoint);
    std::string text;
    std::getline(std::ifstream(info.Mountpoint + "/real"), text);
    EXPECT_EQ(text, "r");
    for (const char* link : {"/out", "/in"}) {
      errno = 0;
      const int fd = ::open((info.Mountpoint + link).c_str(), O_RDONLY | O_CLOEXEC);
      EXPECT_EQ(fd, -1) << link;
      EXPECT_EQ(errno, ELOOP) << link;
      if (fd >= 0) ::close(fd);
    }
    errno = 0;
    const int dev = ::open((info.Mountpoint + "/null").c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(dev, -1);
    EXPECT_EQ(errno, EACCES);
    if (dev >= 0) ::close(dev);
  }
}

// On the storage host a share is one of its own volumes; no other folder of this machine may
// stand in for one.
TEST_F(VolumesTest, LocalSharesMustBeVolumesOfTheStorageHost) {
  struct Case {
    const char* name;
    NfsInfo share;
    bool ok;
  } cases[] = {
      {"a volume", nfsShare("127.0.0.1", "/morrow/pool1/fs1/"), true},
      {"an SMB volume", smbShare("127.0.0.1", "pool1_fs1", "u", "p"), true},
      {"another folder", nfsShare("127.0.0.1", "/etc"), false},
      {"the root", nfsShare("192.0.2.10", "/"), false},
      {"the prefix itself", nfsShare("127.0.0.1", "/morrow"), false},
      {"relative", nfsShare("127.0.0.1", "morrow/pool1"), false},
      {"an option", nfsShare("127.0.0.1", "--help"), false},
      {"climbing out", nfsShare("127.0.0.1", "/morrow/../etc"), false},
      {"climbing within", nfsShare("127.0.0.1", "/morrow/a/../b"), false},
      {"an SMB share that climbs", smbShare("127.0.0.1", ".._.._etc", "u", "p"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    log.clear();
    MountPoints got;
    error e = mountAll({{"ds", c.share}}, got);
    EXPECT_EQ(!e, c.ok) << (e ? e.Error() : "");
    if (!c.ok) {
      EXPECT_TRUE(got.empty());
      EXPECT_NE(e.Error().find("a datastore on this machine must lie under /morrow/"), std::string::npos) << e.Error();
      EXPECT_TRUE(log.has("[E] Invalid share path ")) << log.text();
    }
  }
  EXPECT_EQ(simMountCalls(), "");
}

// A folder whose name looks like an option is still asked about as a folder.
TEST_F(VolumesTest, MountedTestTakesNoOption) {
  EXPECT_FALSE(isMounted(cmds.mountpoint, "--help"));
  EXPECT_FALSE(isMounted(cmds.mountpoint, "-q"));
  fs::create_directories("/tmp/-q");
  ASSERT_EQ(sh("mount -t tmpfs none /tmp/-q"), 0);
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_TRUE(isMounted(cmds.mountpoint, "-q"));
  ASSERT_EQ(chdir("/"), 0);
  sh("umount /tmp/-q");
}

TEST_F(VolumesTest, NfsOptionTexts) {
  addSimShare("10.0.0.5", "/e");
  struct Case {
    int64_t block;
    uint32_t version;
    std::string override_;
    std::string options;
  } cases[] = {
      {65536, 4, "", "rw,hard,wsize=65536,rsize=65536,tcp,vers=4,timeo=600"},
      {kBlock, 0, "ro,vers=4.1", "ro,vers=4.1"},
  };
  uint64_t session = 1;
  for (const auto& c : cases) {
    MountPoints got;
    ASSERT_FALSE(mountFilesystem(cmds.mount, cmds.mountpoint, session, {{"ds", nfsShare("10.0.0.5", "/e")}}, c.block,
                                 c.version, false, c.override_, "", got, kNoWait));
    EXPECT_NE(simMountCalls().find(Sprintf("/voririr/voririr__e_10.0.0.5_%v -o %v\n", session, c.options)),
              std::string::npos)
        << simMountCalls();
    ++session;
  }
  EXPECT_TRUE(log.has("[I] overwrite NFS mount option with the value from zelvane.conf, ro,vers=4.1"));
}

TEST_F(VolumesTest, NoNfsAndLocalSharesAreNotMountedButHostsMustResolve) {
  MountPoints got;
  ASSERT_FALSE(mountAll({{"a", nfsShare("10.0.0.5", "/data/x")}, {"b", smbShare("nas", "p_q", "u", "p")}}, got, 99, true));
  EXPECT_EQ(got, (MountPoints{{"a", {"/data/x", false}}, {"b", {"p_q", false}}}));
  EXPECT_EQ(simMountCalls(), "");
  EXPECT_TRUE(log.has("[I] NoNfs flag is true, skip mounting"));

  error e = mountAll({{"a", nfsShare("no-such-host.invalid", "/x")}}, got, 99, true);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error().rfind("Invalid host. lookup no-such-host.invalid: ", 0), 0u) << e.Error();
  EXPECT_TRUE(got.empty());

  // Without an up, non-loopback address nothing can be decided, not even for an empty table.
  ASSERT_EQ(sh("ip link set zvsb0 down"), 0);
  e = mountAll({}, got);
  sh("ip link set zvsb0 up");
  EXPECT_EQ(e ? e.Error() : "", "No external ip found");
  ASSERT_FALSE(mountAll({}, got));
  EXPECT_TRUE(got.empty());
}

TEST_F(VolumesTest, MountRetriesThenRescuesOrGivesUp) {
  addSimShare("10.0.0.5", "/flaky");
  addSimShare("10.0.0.5", "/broken");
  addSimShare("10.0.0.5", "/late");
  addSimShare("10.0.0.5", "/first");
  sim::failSimMounts("10.0.0.5:/flaky", 2);
  sim::failSimMounts("10.0.0.5:/broken", -1);
  sim::failSimMountsAfterMounting("10.0.0.5:/late");

  MountPoints got;
  ASSERT_FALSE(mountAll({{"ds", nfsShare("10.0.0.5", "/flaky")}}, got)) << log.text();
  EXPECT_TRUE(log.has("[I] Command mount finished with error: exit status 32, desc (mount.nfs: simulated failure of "
                      "10.0.0.5:/flaky), will retry in 0 seconds"));
  EXPECT_TRUE(log.has("[I] Command mount retry, 1/2 ..."));
  EXPECT_TRUE(log.has("[I] Command mount retry, 2/2 ..."));
  EXPECT_TRUE(isMounted(cmds.mountpoint, got.at("ds").Mountpoint));

  log.clear();
  ASSERT_FALSE(mountAll({{"ds", nfsShare("10.0.0.5", "/late")}}, got));
  EXPECT_TRUE(log.has("[I] Mountpoint /voririr/voririr__late_10.0.0.5_99 is already mounted, will continue"));
  EXPECT_FALSE(log.has("will retry"));

  // Three attempts, then the empty mount point goes; a share mounted earlier in the call stays.
  log.clear();
  error e = mountAll({{"a", nfsShare("10.0.0.5", "/first")}, {"b", nfsShare("10.0.0.5", "/broken")}}, got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "Command finished with error: exit status 32, desc (mount.nfs: simulated failure of 10.0.0.5:/broken)");
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(log.count("Calling 'mount -o rw,hard,wsize=1048576,rsize=1048576,tcp,vers=3,timeo=600 10.0.0.5:/broken"), 3u);
  EXPECT_FALSE(exists("/voririr/voririr__broken_10.0.0.5_99"));
  EXPECT_TRUE(isMounted(cmds.mountpoint, "/voririr/voririr__first_10.0.0.5_99"));
}

TEST_F(VolumesTest, SmbPasswordTravelsOnlyInTheEnvironment) {
  addSimShare("nas", "/share");
  sim::addSimSmbUser("backup", "Secr3t-pw");

  MountPoints got;
  log.clear();
  error e = mountAll({{"ds", smbShare("nas", "share", "backup", "wrong-pw")}}, got);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "Command finished with error: exit status 32, desc (mount error(13): Permission denied)");
  ASSERT_FALSE(mountAll({{"ds", smbShare("nas", "share", "backup", "Secr3t-pw")}}, got)) << log.text();
  EXPECT_EQ(got.at("ds"), (MountInfo{"/voririr/voririr_share_nas_99", true}));
  // The helper fails outright when it sees the password in an argument; the calls it logged
  // and our own log lines hold neither password.
  for (const std::string& text : {simMountCalls(), log.text()}) {
    EXPECT_EQ(text.find("Secr3t-pw"), std::string::npos) << text;
    EXPECT_EQ(text.find("wrong-pw"), std::string::npos) << text;
  }
}

TEST_F(VolumesTest, SmbCredentialsComeFromTheServerWhenTheJobNamesNone) {
  sim::TazServer taz;
  TestCert cert;
  const std::string url = serveCredentials(taz, cert);
  ASSERT_NE(url, "");

  NfsInfo share = smbShare("nas", "share", "", "");
  share.Credentials.Url = url;
  MountPoints got;
  ASSERT_FALSE(mountAll({{"ds", share}}, got)) << log.text();
  EXPECT_EQ(got.at("ds"), (MountInfo{"/voririr/voririr_share_nas_99", true}));
  EXPECT_EQ(taz.Requests().size(), 1u);
  EXPECT_FALSE(log.has("From-The-Server"));

  // A request that fails ends the call with its error; nothing is mounted.
  sim::resetMountSandbox(sandboxOptions());
  share.Credentials.Url = "https://127.0.0.1:1/creds";
  error e = mountAll({{"ds", share}}, got);
  unsetenv("INSTALL_DIR");
  ASSERT_TRUE(e);
  EXPECT_NE(e.Error().find("(creds-https-request-failed)"), std::string::npos) << e.Error();
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(exists("/voririr/voririr_share_nas_99"));
}

// While a run asks the server for a share's credentials (a request without a time limit), other
// runs of the session mount the volume without waiting for it; the asking run then finds it
// mounted.
TEST_F(VolumesTest, CredentialsRequestDoesNotHoldOthersUp) {
  sim::TazServer taz;
  TestCert cert;
  const std::string url = serveCredentials(taz, cert);
  ASSERT_NE(url, "");
  taz.SetCredentialsDelay(std::chrono::seconds(10));

  NfsInfo asking = smbShare("nas", "share", "", "");
  asking.Credentials.Url = url;
  std::atomic<bool> firstDone{false};
  MountPoints first, second;
  error firstErr;
  std::thread a([&] {
    firstErr = mountAll({{"ds", asking}}, first);
    firstDone = true;
  });
  for (int i = 0; i < 400 && !log.has("Using secure SMB communication"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_FALSE(mountAll({{"ds", smbShare("nas", "share", "smb-backup", "From-The-Server")}}, second)) << log.text();
  EXPECT_FALSE(firstDone) << "the second run waited for the first one's request";
  a.join();
  unsetenv("INSTALL_DIR");
  EXPECT_FALSE(firstErr) << firstErr.Error();
  EXPECT_EQ(second.at("ds"), (MountInfo{"/voririr/voririr_share_nas_99", true}));
  EXPECT_EQ(first.at("ds"), (MountInfo{"/voririr/voririr_share_nas_99", false}));
  EXPECT_EQ(log.count("Calling 'mount"), 1u) << log.text();
  EXPECT_EQ(taz.Requests().size(), 1u);
}

TEST_F(VolumesTest, SmbUserNameCannotAddMountOptions) {
  addSimShare("nas", "/share");
  // "%" would split "user=name%password" where the mount program reads it.
  for (const std::string& user :
       std::vector<std::string>{"backup,uid=0", "backup\nx", std::string("backup\0,uid=0", 13), "backup%secret"}) {
    MountPoints got;
    error e = mountAll({{"ds", smbShare("nas", "share", user, "pw")}}, got);
    ASSERT_TRUE(e);
    EXPECT_NE(e.Error().find("Invalid SMB user name"), std::string::npos) << e.Error();
    EXPECT_EQ(e.Error().find("secret"), std::string::npos) << "what follows a \"%\" may be a password";
    EXPECT_FALSE(exists("/voririr/voririr_share_nas_99"));
  }
  EXPECT_EQ(simMountCalls(), "");
  EXPECT_FALSE(log.has("Calling 'mount"));
}

TEST_F(VolumesTest, MountPointNamesStayOneFolderBelowVoririr) {
  struct Case {
    std::string share, host, want;
  } cases[] = {
      {"_morrow_pool1_fs1", "10.0.0.5", "/voririr/voririr__morrow_pool1_fs1_10.0.0.5_99"},
      {"pool1_fs1", "nas", "/voririr/voririr_pool1_fs1_nas_99"},
      {"../../../etc", "nas", "/voririr/voririr_.._.._.._etc_nas_99"},
      {"a/b", "h/../x", "/voririr/voririr_a_b_h_.._x_99"},
  };
  for (const auto& c : cases) EXPECT_EQ(volumeMountPoint(c.share, c.host, 99), c.want);

  addSimShare("nas", "/a/../../b");
  sim::addSimSmbUser("u", "p");
  MountPoints got;
  ASSERT_FALSE(mountAll({{"ds", smbShare("nas", "a/../../b", "u", "p")}}, got)) << log.text();
  EXPECT_EQ(got.at("ds").Mountpoint, "/voririr/voririr_a_.._.._b_nas_99");
  EXPECT_EQ(fs::path(got.at("ds").Mountpoint).parent_path(), "/voririr");
}

TEST_F(VolumesTest, MarkersBlockOnlyTheirOwnHostAndSession) {
  const std::string mp = "/voririr/voririr_m_h_99";
  fs::create_directories(mp);
  ASSERT_FALSE(touchFile(mp, "vm-42", "h1", 99, ""));
  EXPECT_TRUE(exists(mp + "/.vm-42.h1.99"));
  EXPECT_TRUE(log.has("[I] Backup started marker file created: " + mp + "/.vm-42.h1.99"));
  EXPECT_FALSE(isAllBackupDone(mp, "h1", 99));
  EXPECT_TRUE(isAllBackupDone(mp, "h2", 99));
  EXPECT_TRUE(isAllBackupDone(mp, "h1", 100));
  EXPECT_TRUE(isAllBackupDone(mp, "h1", 9));

  ASSERT_FALSE(touchFile(mp, "vm-42", "h1", 99, "done"));
  EXPECT_TRUE(isAllBackupDone(mp, "h1", 99));
  EXPECT_TRUE(log.has("[I] Backup started marker file cleaned up: " + mp + "/.vm-42.h1.99"));
  // Removing again only logs.
  EXPECT_FALSE(touchFile(mp, "vm-42", "h1", 99, "done"));
  EXPECT_TRUE(log.has("[E] Command to remove (" + mp + "/.vm-42.h1.99) failed: (remove " + mp +
                      "/.vm-42.h1.99: No such file or directory)"));

  // The virtual machine's id is one path element: no marker outside the volume's root.
  fs::create_directories(mp + "/sub");
  for (const std::string id : {"../../../tmp/evil", "..", "a/b"}) {
    ASSERT_FALSE(touchFile(mp + "/sub", id, "h1", 99, ""));
    std::string path = markerPath(mp + "/sub", id, "h1", 99);
    EXPECT_EQ(fs::path(path).parent_path(), mp + "/sub") << path;
    EXPECT_TRUE(exists(path));
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(mp + "/sub"), fs::directory_iterator()), 3);
  EXPECT_FALSE(exists("/tmp/evil.h1.99"));

  error e = touchFile("/voririr/missing", "vm-1", "h1", 99, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "Command touch finished with error: open /voririr/missing/.vm-1.h1.99: No such file or "
                       "directory, desc ()");

  // A marker planted as a link is neither followed nor its target touched; removing it removes
  // the link only.
  fs::create_directories("/tmp/trap");
  std::ofstream("/tmp/trap/file") << "trap";
  struct stat before, after;
  ASSERT_EQ(stat("/tmp/trap/file", &before), 0);
  fs::create_symlink("/tmp/trap/file", mp + "/.vm-9.h1.99");
  e = touchFile(mp, "vm-9", "h1", 99, "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(),
            "Command touch finished with error: open " + mp + "/.vm-9.h1.99: symbolic link refused, desc ()");
  ASSERT_FALSE(touchFile(mp, "vm-9", "h1", 99, "done"));
  EXPECT_FALSE(exists(mp + "/.vm-9.h1.99"));
  ASSERT_EQ(stat("/tmp/trap/file", &after), 0);
  EXPECT_EQ(readFile("/tmp/trap/file"), "trap");
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);

  // A folder that cannot be listed counts as free of markers.
  log.clear();
  EXPECT_TRUE(isAllBackupDone("/voririr/missing", "h1", 99));
  EXPECT_TRUE(log.has("[E] Command to list directory failed: ("));
}

TEST_F(VolumesTest, UnmountsOnlyFreeVolumesOfItsOwnOnce) {
  // A wrapper that records each unmount command line before running the real one.
  std::ofstream("/tmp/umount-rec") << "#!/bin/sh\necho \"$*\" >>/tmp/umount.log\nexec /bin/umount \"$@\"\n";
  chmod("/tmp/umount-rec", 0755);
  addSimShare("10.0.0.5", "/n");
  addSimShare("10.0.0.5", "/busy");
  addSimShare("nas", "/s");
  sim::addSimSmbUser("u", "p");
  std::map<std::string, NfsInfo> shares = {
      {"ds1", nfsShare("10.0.0.5", "/n")},
      {"ds2", nfsShare("10.0.0.5", "/n")},
      {"ds3", smbShare("nas", "s", "u", "p")},
      {"ds4", nfsShare("10.0.0.5", "/busy")},
  };
  MountPoints table;
  ASSERT_FALSE(mountAll(shares, table));
  fs::create_directories("/tmp/local-volume");
  table["local"] = MountInfo{"/tmp/local-volume", false};
  std::ofstream("/voririr/voririr__busy_10.0.0.5_99/.vm-7.h1.99");
  std::ofstream("/voririr/voririr__n_10.0.0.5_99/.vm-7.h2.99");    // another proxy
  std::ofstream("/voririr/voririr__n_10.0.0.5_99/.vm-7.h1.100");   // another session

  log.clear();
  unmountFilesystem("/tmp/umount-rec", cmds.mountpoint, "h1", 99, table);
  std::ifstream in("/tmp/umount.log");
  std::string calls((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(calls, "-f -l /voririr/voririr__n_10.0.0.5_99\n/voririr/voririr_s_nas_99\n");
  EXPECT_FALSE(exists("/voririr/voririr__n_10.0.0.5_99"));
  EXPECT_FALSE(exists("/voririr/voririr_s_nas_99"));
  EXPECT_TRUE(isMounted(cmds.mountpoint, "/voririr/voririr__busy_10.0.0.5_99"));
  EXPECT_TRUE(log.has("[I] Backup for other VMs is still in progress, skip unmount /voririr/voririr__busy_10.0.0.5_99"));
  EXPECT_TRUE(exists("/tmp/local-volume"));
  // The unmounted volumes keep their contents on the server.
  EXPECT_TRUE(exists(sim::kSimMountRoot + std::string("/exports/10.0.0.5/n/.vm-7.h2.99")));
}

TEST_F(VolumesTest, OnlyFoldersOneElementBelowVoririrAreUnmountedOrRemoved) {
  // A folder outside /voririr, mounted: a table entry that names it by ".." must not reach it.
  addSimShare("10.0.0.5", "/victim");
  fs::create_directories("/tmp/victim");
  const std::string backing = std::string(sim::kSimMountRoot) + "/exports/10.0.0.5/victim";
  ASSERT_EQ(system(("mount --bind " + backing + " /tmp/victim").c_str()), 0);
  std::ofstream("/tmp/umount-rec") << "#!/bin/sh\necho \"$*\" >>/tmp/umount.log\nexec /bin/umount \"$@\"\n";
  chmod("/tmp/umount-rec", 0755);
  const std::vector<std::string> notVolumeFolders = {
      "/voririr/voririr_x/../../tmp/victim", "/voririr/voririr_a/../../tmp/victim/", "/voririr/voririr_x/sub",
      "/voririr/other", "/tmp/victim", std::string("/voririr/voririr_y\0/../../tmp/victim", 36)};
  for (const std::string& mp : notVolumeFolders) {
    SCOPED_TRACE(printablePath(mp));
    std::string clean;
    EXPECT_FALSE(isVolumeFolder(mp, clean));
    unmountFilesystem("/tmp/umount-rec", cmds.mountpoint, "h1", 99, {{"ds", {mp, false}}});
    removeDirectory(mp);
    EXPECT_TRUE(isMounted(cmds.mountpoint, "/tmp/victim"));
  }
  EXPECT_FALSE(exists("/tmp/umount.log"));
  EXPECT_TRUE(exists("/tmp/victim"));
  // A path that cleans to a volume folder is acted on in its cleaned form.
  std::string clean;
  EXPECT_TRUE(isVolumeFolder("/voririr//voririr_z/", clean));
  EXPECT_EQ(clean, "/voririr/voririr_z");
  ASSERT_EQ(system("umount /tmp/victim"), 0);

  // The mount point of another job session (a noNfs path may name one) is not this session's.
  const std::string others = "/voririr/voririr__victim_10.0.0.5_7001";
  fs::create_directories(others);
  ASSERT_EQ(system(("mount --bind " + backing + " " + others).c_str()), 0);
  unmountFilesystem("/tmp/umount-rec", cmds.mountpoint, "h1", 99, {{"ds", {others, false}}});
  EXPECT_TRUE(isMounted(cmds.mountpoint, others));
  EXPECT_FALSE(exists("/tmp/umount.log"));
}

// Mounts stacked on one point (by runs that met at the mount before there was a lock) all go,
// and the folder with them; an unmount program that never unmounts is not called for ever.
TEST_F(VolumesTest, StackedMountsAreUnmountedUntilNoneIsLeft) {
  addSimShare("10.0.0.5", "/s");
  const std::string mp = "/voririr/voririr__s_10.0.0.5_99";
  const MountPoints table = {{"ds", {mp, false}}};
  fs::create_directories(mp);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(sh("mount -o rw 10.0.0.5:/s " + mp), 0);
  ASSERT_EQ(sim::mountsOn(mp), 3);
  unmountFilesystem(cmds.umount, cmds.mountpoint, "h1", 99, table);
  EXPECT_EQ(sim::mountsOn(mp), 0);
  EXPECT_FALSE(exists(mp));
  EXPECT_FALSE(exists(mountPointLockPath(mp)));
  EXPECT_EQ(log.count("[I] Unmounting " + mp + "..."), 3u);

  std::ofstream("/tmp/umount-noop") << "#!/bin/sh\necho \"$*\" >>/tmp/umount-noop.log\n";
  chmod("/tmp/umount-noop", 0755);
  fs::create_directories(mp);
  ASSERT_EQ(sh("mount -o rw 10.0.0.5:/s " + mp), 0);
  unmountFilesystem("/tmp/umount-noop", cmds.mountpoint, "h1", 99, table);
  std::string calls = readFile("/tmp/umount-noop.log");
  EXPECT_EQ(std::count(calls.begin(), calls.end(), '\n'), 1 + kMaxStackedMounts) << calls;
  EXPECT_EQ(sim::mountsOn(mp), 1);
  EXPECT_TRUE(exists(mountPointLockPath(mp))) << "the folder stays, and its lock file with it";
}

TEST_F(VolumesTest, RemoveDirectoryNeverDeletesContents) {
  const std::string full = "/voririr/voririr_full_h_99";
  fs::create_directories(full);
  std::ofstream(full + "/keep") << "data";
  removeDirectory(full);
  EXPECT_TRUE(exists(full + "/keep"));
  EXPECT_TRUE(log.has("[E] Command to remove directory (" + full + ") failed: (remove " + full +
                      ": Directory not empty)"));
  // A failed unmount still tries the removal, which then fails without harm.
  unmountFilesystem(cmds.umount, cmds.mountpoint, "h1", 99, {{"ds", {full, false}}});
  EXPECT_TRUE(exists(full + "/keep"));
  EXPECT_TRUE(log.has("[I] Command finished with status: (exit status 32), desc (umount: " + full + ": not mounted"));
}

TEST_F(VolumesTest, RecheckMountsDroppedVolumesAgainAndMarksThem) {
  addSimShare("10.0.0.5", "/n");
  std::map<std::string, NfsInfo> shares = {{"ds", nfsShare("10.0.0.5", "/n")}, {"other", nfsShare("10.0.0.5", "/n")}};
  MountPoints table;
  ASSERT_FALSE(mountAll(shares, table));
  const std::string mp = table.at("ds").Mountpoint;
  ASSERT_EQ(sh("umount " + mp), 0);
  ASSERT_FALSE(isMounted(cmds.mountpoint, mp));

  log.clear();
  ASSERT_FALSE(recheckMountPoints(table, "vm-42", "h1", cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, "", false,
                                  kNoWait))
      << log.text();
  EXPECT_TRUE(isMounted(cmds.mountpoint, mp));
  EXPECT_TRUE(exists(mp + "/.vm-42.h1.99"));
  EXPECT_TRUE(log.has("[I] Recheck found mountpoint {" + mp + " false} is not mounted, trying to mount again"));
  EXPECT_EQ(log.count("Calling 'mount"), 1u);

  // A local path that is not a mount point cannot be fixed by mounting.
  fs::create_directories("/tmp/data/x");
  table["local"] = MountInfo{"/tmp/data/x", false};
  error e = recheckMountPoints(table, "vm-42", "h1", cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, "", false,
                               kNoWait);
  EXPECT_EQ(e ? e.Error() : "", "The target volume /tmp/data/x is not a mount point.");
  EXPECT_TRUE(log.has("[E] The target volume /tmp/data/x is not a mount point."));
}

// Runs of one job session on one proxy share a volume: it stays mounted while any has its
// marker there, and the run that ends last unmounts it. A run whose volume was unmounted under
// it (by a run that ended before it marked) mounts it again at the re-check, or, when a third
// run mounted it anew meanwhile, marks it there.
TEST_F(VolumesTest, ConcurrentRunsOfOneSessionShareTheVolume) {
  std::string backing = addSimShare("10.0.0.5", "/shared");
  std::map<std::string, NfsInfo> shares = {{"ds", nfsShare("10.0.0.5", "/shared")}};
  std::string hostid;
  ASSERT_FALSE(hostidLookup().wait(hostid));
  const std::string mp = "/voririr/voririr__shared_10.0.0.5_99";

  struct Run {
    std::string vm;
    error err;
  };
  // Phases: 1 both mounted; 2 "vm-a" marked; 3 "vm-a" done and tried to unmount; 4 "vm-b"
  // marked and rechecked; 5 "vm-b" done.
  auto scenario = [&](bool bMarksBeforeAEnds) {
    std::barrier sync(2);
    Run a{"vm-a", {}}, b{"vm-b", {}};
    auto run = [&](Run& r, bool first) {
      MountPoints table;
      auto step = [&](error e) {
        if (e && !r.err) r.err = e;
      };
      if (!first) sync.arrive_and_wait();  // b starts once a has mounted
      step(mountFilesystem(cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, false, "", "", table, kNoWait));
      if (first) sync.arrive_and_wait();
      if (first || bMarksBeforeAEnds) {
        for (const auto& [k, m] : table) step(touchFile(m.Mountpoint, r.vm, hostid, 99, ""));
      }
      sync.arrive_and_wait();  // both mounted, and marked as the scenario says
      if (first) {
        std::ofstream(mp + "/" + r.vm + ".data") << r.vm;
        for (const auto& [k, m] : table) touchFile(m.Mountpoint, r.vm, hostid, 99, "done");
        unmountFilesystem(cmds.umount, cmds.mountpoint, hostid, 99, table);
        sync.arrive_and_wait();
        return;
      }
      sync.arrive_and_wait();  // a has ended
      if (!bMarksBeforeAEnds) {
        // As in a job, a marker that cannot be made (the volume went away) is only logged.
        for (const auto& [k, m] : table) touchFile(m.Mountpoint, r.vm, hostid, 99, "");
      }
      step(recheckMountPoints(table, r.vm, hostid, cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, "", false,
                              kNoWait));
      std::ofstream(mp + "/" + r.vm + ".data") << r.vm;
      for (const auto& [k, m] : table) touchFile(m.Mountpoint, r.vm, hostid, 99, "done");
      unmountFilesystem(cmds.umount, cmds.mountpoint, hostid, 99, table);
    };
    std::thread ta(run, std::ref(a), true), tb(run, std::ref(b), false);
    ta.join();
    tb.join();
    EXPECT_FALSE(a.err) << a.err.Error();
    EXPECT_FALSE(b.err) << b.err.Error();
  };

  scenario(true);
  EXPECT_TRUE(log.has("[I] Backup for other VMs is still in progress, skip unmount " + mp));
  EXPECT_EQ(log.count("[I] Unmounting " + mp), 1u);
  EXPECT_EQ(log.count("Calling 'mount"), 1u);
  EXPECT_FALSE(exists(mp));
  EXPECT_TRUE(exists(backing + "/vm-a.data"));
  EXPECT_TRUE(exists(backing + "/vm-b.data"));
  EXPECT_FALSE(exists(backing + "/.vm-a." + hostid + ".99"));
  EXPECT_FALSE(exists(backing + "/.vm-b." + hostid + ".99"));

  sim::resetMountSandbox(sandboxOptions());
  backing = addSimShare("10.0.0.5", "/shared");
  log.clear();
  scenario(false);
  EXPECT_EQ(log.count("[I] Unmounting " + mp), 2u);
  EXPECT_TRUE(log.has("[I] Recheck found mountpoint {" + mp + " false} is not mounted, trying to mount again"));
  EXPECT_EQ(log.count("Calling 'mount"), 2u);
  EXPECT_FALSE(exists(mp));
  EXPECT_TRUE(exists(backing + "/vm-b.data"));
  EXPECT_FALSE(exists(backing + "/.vm-b." + hostid + ".99"));

  // Three runs: "vm-a" finds the volume mounted, but "vm-b" ends before "vm-a" has its marker
  // there and takes the volume down, so the marker fails; "vm-c" mounts it anew and marks it.
  // "vm-a"'s re-check finds the volume mounted without its marker and marks it: "vm-c", ending,
  // leaves the volume to "vm-a", which ends last and takes it down.
  sim::resetMountSandbox(sandboxOptions());
  backing = addSimShare("10.0.0.5", "/shared");
  log.clear();
  auto ends = [&](const std::string& vm, const MountPoints& table) {
    touchFile(mp, vm, hostid, 99, "done");
    unmountFilesystem(cmds.umount, cmds.mountpoint, hostid, 99, table);
  };
  MountPoints a, b, c;
  ASSERT_FALSE(mountAll(shares, b));
  ASSERT_FALSE(touchFile(mp, "vm-b", hostid, 99, ""));
  ASSERT_FALSE(mountAll(shares, a));
  ends("vm-b", b);
  EXPECT_TRUE(touchFile(mp, "vm-a", hostid, 99, ""));
  ASSERT_FALSE(mountAll(shares, c));
  ASSERT_FALSE(touchFile(mp, "vm-c", hostid, 99, ""));
  ASSERT_FALSE(recheckMountPoints(a, "vm-a", hostid, cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, "", false,
                                  kNoWait));
  EXPECT_TRUE(log.has("[I] Recheck found no marker of this run on mountpoint {" + mp + " false}, marking it again"));
  EXPECT_TRUE(exists(mp + "/.vm-a." + hostid + ".99"));
  ends("vm-c", c);
  EXPECT_TRUE(log.has("[I] Backup for other VMs is still in progress, skip unmount " + mp));
  ASSERT_TRUE(isMounted(cmds.mountpoint, mp));
  std::ofstream(mp + "/vm-a.data") << "vm-a";
  ends("vm-a", a);
  EXPECT_TRUE(exists(backing + "/vm-a.data"));
  EXPECT_EQ(log.count("[I] Unmounting " + mp), 2u) << log.text();
  EXPECT_FALSE(exists(mp));

  // A run's decision on the mount and its marker are one hold of the lock: a run that ends
  // meanwhile waits for both, then finds the marker and leaves the volume mounted.
  log.clear();
  ASSERT_FALSE(mountAll(shares, b));
  std::thread ending;
  volumeUse use;
  use.mark = [&](const MountInfo& m) {
    ending = std::thread([&] { unmountFilesystem(cmds.umount, cmds.mountpoint, hostid, 99, b); });
    EXPECT_TRUE(waitUntil([&] { return sim::flockWaiters(mountPointLockPath(mp)) == 1; }));
    EXPECT_FALSE(markHeldVolume(m.Mountpoint, "vm-a", hostid, 99));
  };
  ASSERT_FALSE(mountFilesystem(cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, false, "", "", a, kNoWait, use));
  ASSERT_TRUE(ending.joinable());
  ending.join();
  EXPECT_TRUE(log.has("[I] Backup for other VMs is still in progress, skip unmount " + mp));
  EXPECT_TRUE(isMounted(cmds.mountpoint, mp));
  ends("vm-a", a);
  EXPECT_FALSE(exists(mp));
}

// Three runs of one session meet at the mount of their volume: one mounts it, the others wait
// and then find it mounted. They end at once: the run that decides last, or the first that
// finds no marker, unmounts; nothing stays behind.
TEST_F(VolumesTest, RunsThatMeetAtTheMountMountOnce) {
  addSimShare("10.0.0.5", "/shared");
  const std::map<std::string, NfsInfo> shares = {{"ds", nfsShare("10.0.0.5", "/shared")}};
  const std::string mp = "/voririr/voririr__shared_10.0.0.5_99";
  std::string hostid;
  ASSERT_FALSE(hostidLookup().wait(hostid));
  constexpr int kRuns = 3;
  std::vector<error> errs(kRuns);
  std::vector<MountPoints> tables(kRuns);
  auto together = [&](const std::function<void(int)>& step) {
    std::vector<std::thread> runs;
    for (int i = 0; i < kRuns; ++i) runs.emplace_back(step, i);
    return runs;
  };

  sim::holdSimMounts("10.0.0.5:/shared", true);
  std::vector<std::thread> runs = together([&](int i) {
    errs[i] = mountAll(shares, tables[i]);
    if (!errs[i]) errs[i] = touchFile(mp, Sprintf("vm-%d", i), hostid, 99, "");
  });
  EXPECT_TRUE(sim::waitForRunsAtMount(mountPointLockPath(mp), kRuns));
  sim::holdSimMounts("10.0.0.5:/shared", false);
  for (auto& t : runs) t.join();
  for (const error& e : errs) EXPECT_FALSE(e) << e.Error();
  EXPECT_EQ(log.count("Calling 'mount"), 1u);
  EXPECT_EQ(log.count("[I] Mountpoint " + mp + " is already mounted\n"), 2u);
  EXPECT_EQ(sim::mountsOn(mp), 1);

  runs = together([&](int i) {
    touchFile(mp, Sprintf("vm-%d", i), hostid, 99, "done");
    unmountFilesystem(cmds.umount, cmds.mountpoint, hostid, 99, tables[i]);
  });
  for (auto& t : runs) t.join();
  EXPECT_EQ(log.count("[I] Unmounting " + mp), 1u) << log.text();
  EXPECT_EQ(sim::mountsOn(mp), 0);
  EXPECT_FALSE(exists(mp));
  EXPECT_FALSE(exists(mountPointLockPath(mp)));
  EXPECT_FALSE(log.has("[E] ")) << log.text();
}

// A run that waits to try a failed mount again lets go of the mount point meanwhile: another
// run of the session mounts the volume without waiting for it, and the first run then finds
// the volume mounted instead of mounting it a second time.
TEST_F(VolumesTest, RunBetweenMountAttemptsDoesNotHoldOthersUp) {
  addSimShare("10.0.0.5", "/slow");
  sim::failSimMounts("10.0.0.5:/slow", 1);
  const std::map<std::string, NfsInfo> shares = {{"ds", nfsShare("10.0.0.5", "/slow")}};
  const std::string mp = "/voririr/voririr__slow_10.0.0.5_99";
  std::atomic<bool> firstDone{false};
  MountPoints first, second;
  error firstErr;
  std::thread a([&] {
    firstErr = mountFilesystem(cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, false, "", "", first,
                               std::chrono::seconds(10));
    firstDone = true;
  });
  for (int i = 0; i < 400 && !log.has("will retry in 10 seconds"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  ASSERT_TRUE(log.has("will retry in 10 seconds")) << log.text();
  EXPECT_FALSE(mountAll(shares, second));
  EXPECT_FALSE(firstDone) << "the second run waited for the first one's retry";
  a.join();
  EXPECT_FALSE(firstErr) << firstErr.Error();
  EXPECT_EQ(first, second);
  EXPECT_EQ(log.count("Calling 'mount"), 2u) << log.text();
  EXPECT_TRUE(log.has("[I] Mountpoint " + mp + " is already mounted, will continue")) << log.text();
  EXPECT_FALSE(log.has("Command mount retry")) << log.text();
  EXPECT_EQ(sim::mountsOn(mp), 1);
}

// A run that finds no marker left waits for a mount in progress before it decides; the folder
// is not removed under the mount (which would then fail, and wait out a retry interval).
TEST_F(VolumesTest, UnmountWaitsForAMountInProgress) {
  addSimShare("10.0.0.5", "/shared");
  const std::map<std::string, NfsInfo> shares = {{"ds", nfsShare("10.0.0.5", "/shared")}};
  const std::string mp = "/voririr/voririr__shared_10.0.0.5_99";
  sim::holdSimMounts("10.0.0.5:/shared", true);
  MountPoints table;
  error mounted;
  std::thread mounting([&] {
    mounted = mountFilesystem(cmds.mount, cmds.mountpoint, 99, shares, kBlock, 0, false, "", "", table,
                              std::chrono::seconds(600));
  });
  ASSERT_TRUE(waitUntil([&] { return !simMountCalls().empty(); }));
  std::thread ending([&] { unmountFilesystem(cmds.umount, cmds.mountpoint, "h1", 99, {{"ds", {mp, false}}}); });
  EXPECT_TRUE(sim::waitForRunsAtMount(mountPointLockPath(mp), 2));
  sim::holdSimMounts("10.0.0.5:/shared", false);
  mounting.join();
  ending.join();
  EXPECT_FALSE(mounted) << mounted.Error();
  EXPECT_FALSE(log.has("will retry")) << log.text();
  // The mount came first; the run without markers then took it down.
  const std::string text = log.text();
  EXPECT_LT(text.find("[I] Command mount succeeded for " + mp), text.find("[I] Unmounting " + mp)) << text;
  EXPECT_FALSE(exists(mp));
}

}  // namespace
}  // namespace zelvane
