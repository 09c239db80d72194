// The configuration-file job with the real mount programs in a sandbox of private namespaces:
// shares are folders of the simulated storage server (sim/mount), the output folder lies in the
// sandbox's own /tmp.
#include "backup/vm_files_job.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/logcapture_test.h"
#include "backup/volumes.h"
#include "sim/mount/mount_sandbox.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

sim::MountSandboxOptions sandboxOptions() {
  sim::MountSandboxOptions o;
  o.hosts = {{"nas", "198.51.100.7"}};
  return o;
}

void put(const std::string& path, const std::string& text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path) << text;
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool exists(const std::string& p) { return fs::exists(fs::symlink_status(p)); }

NfsInfo nfsShare(const std::string& path) { return NfsInfo{"nas", path, {}}; }

// Mount points left under /voririr (the job unmounts and removes what it mounted).
std::vector<std::string> leftMounts() {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator("/voririr")) out.push_back(e.path().string());
  return out;
}

class VmFilesJobTest : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    error e = sim::enterMountSandbox(sandboxOptions());
    ASSERT_FALSE(e) << e.Error();
  }
  void SetUp() override {
    sim::resetMountSandbox(sandboxOptions());
    log.clear();
  }

  GetVMConfigFiles request(std::map<std::string, NfsInfo> shares) {
    GetVMConfigFiles r;
    r.VmId = "vm-17";
    r.JobSessionId = 42;
    r.NfsInfo = std::move(shares);
    r.VmxPath = "[ds1] vm1/vm1.vmx";
    r.VmxfPath = "[ds1] vm1/vm1.vmxf";
    r.NvramPath = "[ds1] vm1/vm1.nvram";
    return r;
  }

  // Runs the job on the share /pool/a with all three paths set to `path`, into a fresh output
  // folder and log.
  void runWithEveryPath(const std::string& path) {
    log.clear();
    fs::remove_all("/tmp/vm-17-42");
    GetVMConfigFiles r = request({{"ds", nfsShare("/pool/a")}});
    r.VmxPath = r.VmxfPath = r.NvramPath = path;
    ASSERT_EQ(GetVmFiles(r), 0);
  }

  LogCapture log;
};

TEST_F(VmFilesJobTest, EveryShareIsTriedForEveryFile) {
  std::string a = sim::addSimShare("nas", "/pool/a");
  std::string b = sim::addSimShare("nas", "/pool/b");
  put(a + "/vm1/vm1.vmx", "vmx from a");
  put(a + "/vm1/vm1.vmxf", "vmxf from a");
  put(b + "/vm1/vm1.nvram", "nvram from b");
  put(b + "/vm1/vm1.vmx", "vmx from b");

  ASSERT_EQ(GetVmFiles(request({{"ds-a", nfsShare("/pool/a")}, {"ds-b", nfsShare("/pool/b")}})), 0);

  const std::string out = "/tmp/vm-17-42";
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
  // The share visited last wins for a file that both hold.
  EXPECT_EQ(slurp(out + "/vm1.vmx"), "vmx from b");
  EXPECT_EQ(slurp(out + "/vm1.vmxf"), "vmxf from a");
  EXPECT_EQ(slurp(out + "/vm1.nvram"), "nvram from b");
  EXPECT_EQ(log.count("[E] Copy of file: "), 2u) << log.text();
  EXPECT_TRUE(log.has("[E] Copy of file: /voririr/voririr__pool_a_nas_42/vm1/vm1.nvram failed with error open "
                      "/voririr/voririr__pool_a_nas_42/vm1/vm1.nvram: No such file or directory"))
      << log.text();
  EXPECT_TRUE(log.has("[E] Copy of file: /voririr/voririr__pool_b_nas_42/vm1/vm1.vmxf failed"));
  EXPECT_TRUE(log.has("[I] Proxy server hostid: "));
  // Fixed mount settings, whatever the configuration says; both volumes unmounted afterwards.
  EXPECT_NE(sim::simMountCalls().find("-o rw,hard,wsize=1048576,rsize=1048576,tcp,vers=4,timeo=600"),
            std::string::npos)
      << sim::simMountCalls();
  EXPECT_EQ(leftMounts(), std::vector<std::string>{});
}

TEST_F(VmFilesJobTest, DatastorePathForms) {
  std::string a = sim::addSimShare("nas", "/pool/a");
  put(a + "/vm1/vm1.vmx", "vmx");
  put(a + "/vm1.vmxf", "vmxf at the root");
  put(a + "/x.nvram", "nvram");
  // A file outside the share, reachable with "..": it must never be copied.
  put("/voririr/secret", "secret");

  struct Case {
    std::string path;
    std::string target;  // file name in the output folder; "" when nothing may be written
    std::string content;
    std::string failure;  // part of the failure line; "" when the copy succeeds
  } cases[] = {
      // Blanks around the file part are trimmed for the source; the name keeps the trailing one.
      {"[ds1]   vm1/vm1.vmx ", "vm1.vmx ", "vmx", ""},
      // No folder: the relative path is the file, the target name the whole text.
      {"[ds1] vm1.vmxf", "[ds1] vm1.vmxf", "vmxf at the root", ""},
      // Climbing out of the volume is refused and logged as a failed copy.
      {"[ds1] ../../voririr/secret", "", "",
       "[E] Copy of file: /voririr/voririr__pool_a_nas_42/../../voririr/secret failed with error open "
       "/voririr/voririr__pool_a_nas_42/../../voririr/secret: leads out of its volume"},
      {"[ds1] ..", "", "", "leads out of its volume"},
      // No "]": no file part at all.
      {"x.nvram", "", "", "[E] Copy of file: x.nvram failed with error datastore path x.nvram names no file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    runWithEveryPath(c.path);
    std::vector<std::string> files;
    for (const auto& e : fs::directory_iterator("/tmp/vm-17-42")) files.push_back(e.path().filename().string());
    if (c.target.empty()) {
      EXPECT_EQ(files, std::vector<std::string>{});
    } else {
      EXPECT_EQ(files, std::vector<std::string>{c.target});
      EXPECT_EQ(slurp("/tmp/vm-17-42/" + c.target), c.content);
    }
    if (c.failure.empty()) {
      EXPECT_FALSE(log.has("Copy of file")) << log.text();
    } else {
      EXPECT_EQ(log.count(c.failure), 3u) << log.text();
    }
  }
  EXPECT_EQ(slurp("/voririr/secret"), "secret");
}

// Whoever writes to the share may plant links; the request's paths come from outside. A source
// is read only beneath its volume, and a trap folder outside stays as it was.
TEST_F(VmFilesJobTest, SourcesAreReadOnlyBeneathTheirVolume) {
  std::string a = sim::addSimShare("nas", "/pool/a");
  put("/voririr/trap/secret", "the proxy's own file");
  put(a + "/vm1/real.vmx", "vmx inside");
  fs::create_symlink("real.vmx", a + "/vm1/inside.vmx");
  fs::create_symlink("/voririr/trap/secret", a + "/vm1/abs.vmx");
  fs::create_symlink("../../../../../voririr/trap/secret", a + "/vm1/climb.vmx");
  fs::create_directory_symlink("/voririr/trap", a + "/vm2");
  fs::create_directory_symlink("vm1", a + "/vm3");
  const std::string mp = "/voririr/voririr__pool_a_nas_42";

  struct Case {
    std::string path;
    std::string content;  // copied to the output folder; "" when nothing may be written
    std::string failure;  // part of the failure line
  } cases[] = {
      {"[ds1] vm1/real.vmx", "vmx inside", ""},
      // No link on a mounted volume is followed, not even one that stays on it.
      {"[ds1] vm1/inside.vmx", "", "/vm1/inside.vmx: symbolic link refused"},
      {"[ds1] vm3/real.vmx", "", "/vm3/real.vmx: symbolic link refused"},
      {"[ds1] vm1/abs.vmx", "", "[E] Copy of file: " + mp + "/vm1/abs.vmx failed with error open " + mp +
                                    "/vm1/abs.vmx: symbolic link refused"},
      {"[ds1] vm1/climb.vmx", "", "/vm1/climb.vmx: symbolic link refused"},
      {"[ds1] vm2/secret", "", "/vm2/secret: symbolic link refused"},
      // A NUL cuts the text where the system reads it: refused before anything is mounted.
      {std::string("[ds1] ../secret\0/../voririr__pool_a_nas_42/z", 44), "",
       "[E] Copy of file: \"[ds1] ../secret\\x00/../voririr__pool_a_nas_42/z\" failed with error datastore path "
       "\"[ds1] ../secret\\x00/../voririr__pool_a_nas_42/z\" holds a control character"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    runWithEveryPath(c.path);
    const std::string out = "/tmp/vm-17-42/" + fs::path(c.path).filename().string();
    if (c.content.empty()) {
      EXPECT_FALSE(exists(out));
      EXPECT_EQ(log.count(c.failure), 3u) << log.text();
    } else {
      EXPECT_EQ(slurp(out), c.content);
      EXPECT_FALSE(log.has("Copy of file")) << log.text();
    }
    EXPECT_EQ(log.text().find(std::string(1, '\0')), std::string::npos);
  }
  EXPECT_EQ(slurp("/voririr/trap/secret"), "the proxy's own file");
  EXPECT_EQ(std::distance(fs::directory_iterator("/voririr/trap"), fs::directory_iterator()), 1);
}

TEST_F(VmFilesJobTest, OutputFolderStaysInTmpAndIsReused) {
  std::string a = sim::addSimShare("nas", "/pool/a");
  put(a + "/vm1/vm1.vmx", "new vmx");
  put(a + "/vm1/vm1.vmxf", "new vmxf");
  put(a + "/vm1/vm1.nvram", "new nvram");

  // A "/" or ".." in the virtual machine id stays inside one folder name below /tmp.
  GetVMConfigFiles r = request({{"ds", nfsShare("/pool/a")}});
  r.VmId = "../etc/vm";
  EXPECT_EQ(vmFilesFolder(r), "/tmp/.._etc_vm-42");
  ASSERT_EQ(GetVmFiles(r), 0);
  EXPECT_EQ(slurp("/tmp/.._etc_vm-42/vm1.vmx"), "new vmx");
  EXPECT_FALSE(exists("/etc/vm-42"));

  // An earlier run's folder is reused and its files overwritten; other files stay.
  put("/tmp/vm-17-42/vm1.vmx", "an old, longer vmx text");
  put("/tmp/vm-17-42/other", "kept");
  ASSERT_EQ(GetVmFiles(request({{"ds", nfsShare("/pool/a")}})), 0);
  EXPECT_EQ(slurp("/tmp/vm-17-42/vm1.vmx"), "new vmx");
  EXPECT_EQ(slurp("/tmp/vm-17-42/other"), "kept");

  // Links planted in /tmp are never written through: neither a linked folder nor a linked file.
  put("/tmp/elsewhere/keep", "");
  fs::remove_all("/tmp/vm-17-42");
  fs::create_directory_symlink("/tmp/elsewhere", "/tmp/vm-17-42");
  log.clear();
  ASSERT_EQ(GetVmFiles(request({{"ds", nfsShare("/pool/a")}})), 0);
  EXPECT_FALSE(exists("/tmp/elsewhere/vm1.vmx"));
  EXPECT_EQ(log.count("is not a folder of this user"), 3u) << log.text();

  fs::remove("/tmp/vm-17-42");
  fs::create_directory("/tmp/vm-17-42");
  put("/tmp/elsewhere/target", "untouched");
  fs::create_symlink("/tmp/elsewhere/target", "/tmp/vm-17-42/vm1.nvram");
  log.clear();
  ASSERT_EQ(GetVmFiles(request({{"ds", nfsShare("/pool/a")}})), 0);
  EXPECT_EQ(slurp("/tmp/elsewhere/target"), "untouched");
  EXPECT_EQ(slurp("/tmp/vm-17-42/vm1.vmx"), "new vmx");
  EXPECT_TRUE(log.has("vm1.nvram failed with error open /tmp/vm-17-42/vm1.nvram: "));
}

TEST_F(VmFilesJobTest, FailedMountEndsTheJobAtOnce) {
  sim::addSimShare("nas", "/pool/a");
  std::string b = sim::addSimShare("nas", "/pool/b");
  GetVMConfigFiles r = request({{"ds-a", nfsShare("/pool/a")}, {"ds-b", NfsInfo{"no-such-host.invalid", "/x", {}}}});
  ASSERT_EQ(GetVmFiles(r), 0);
  EXPECT_TRUE(log.has("[E] Invalid host. lookup no-such-host.invalid: ")) << log.text();
  EXPECT_TRUE(log.has(" (Mounting failed)\n"));
  EXPECT_FALSE(exists("/tmp/vm-17-42"));
  EXPECT_FALSE(log.has("Proxy server hostid"));
}

TEST_F(VmFilesJobTest, CopyKeepsTheTargetWhenTheSourceIsMissing) {
  put("/tmp/t/dst", "before");
  auto src = [](const std::string& path) { return VolumePath{"/tmp/t", path}; };
  error e = Copy(src("/tmp/t/missing"), "/tmp/t/dst");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "open /tmp/t/missing: No such file or directory");
  EXPECT_EQ(slurp("/tmp/t/dst"), "before");

  std::string big(300000, 'x');
  for (size_t i = 0; i < big.size(); i += 7) big[i] = static_cast<char>(i);
  put("/tmp/t/src", big);
  ASSERT_FALSE(Copy(src("/tmp/t/src"), "/tmp/t/dst"));
  EXPECT_EQ(slurp("/tmp/t/dst"), big);

  // A source past the bound is refused before the target is made; one whose size says less
  // than it holds (as a file that grows while copied: a file of /proc has size 0) fails the copy
  // once the bound is passed.
  ASSERT_FALSE(Copy(src("/tmp/t/src"), "/tmp/t/dst", static_cast<int64_t>(big.size())));
  e = Copy(src("/tmp/t/src"), "/tmp/t/dst2", static_cast<int64_t>(big.size()) - 1);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "read /tmp/t/src: longer than 299999 bytes, too long for a configuration file");
  EXPECT_FALSE(exists("/tmp/t/dst2"));
  const std::string proc = "/proc/" + std::to_string(getpid());
  e = Copy(VolumePath{proc, proc + "/status"}, "/tmp/t/dst3", 100);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "read " + proc + "/status: longer than 100 bytes, too long for a configuration file");

  e = Copy(src("/tmp/t/src"), "/tmp/t/no-folder/dst");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "open /tmp/t/no-folder/dst: No such file or directory");
  e = Copy(src("/tmp/t"), "/tmp/t/dst2");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Error(), "open /tmp/t: not a regular file");
  EXPECT_FALSE(exists("/tmp/t/dst2"));
}

}  // namespace
}  // namespace zelvane
