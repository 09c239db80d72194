// Configuration files on a backup volume, in a sandbox where /voririr is a tmpfs of the test's
// own.
#include "backup/vm_files.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "backup/logcapture_test.h"
#include "backup/sandboxed_test.h"

namespace zelvane {
namespace {

namespace fs = std::filesystem;

// Each test runs in a fresh sandbox; the two /voririr folders stand in for backup volumes, while
// "plain" lies outside /voririr and is accepted as a destination only with noNfs.
class VmFilesTest : public SandboxedTest {
 protected:
  void SetUp() override {
    SandboxedTest::SetUp();
    // backupVmFile writes beneath an existing mount point, so every mount point is created before
    // each test.
    for (const auto& [k, m] : mps) fs::create_directories(m.Mountpoint);
    log.clear();
  }
  MountPoints mps = {{"ds1", {"/voririr/voririr_x_h_99", false}},
                     {"ds2", {"/voririr/voririr_y_h_99", false}},
                     {"plain", {"/tmp/data", false}}};
  LogCapture log;
};

TEST_F(VmFilesTest, PlacedByDatastorePathOrStorageMap) {
  const std::map<std::string, std::string> none;
  // With a storage map, the file lands at the mount point joined with the map's entry instead of
  // the datastore path. For example, "[ds2] vm1/vm1.vmxf" becomes
  // /voririr/voririr_y_h_99/jobs/7/vm1.vmxf.
  const std::map<std::string, std::string> storage = {
      {"vmxStoragePath", ""}, {"vmxfStoragePath", "jobs/7/vm1.vmxf"}, {"nvramStoragePath", "jobs/7/vm1.nvram"}};
  struct Case {
    std::string type, fullPath;
    const std::map<std::string, std::string>* storage;
    // `data` is the base64 text that the job decodes into `bytes`; an empty `data` yields an empty
    // file, as the Nvram case shows.
    std::string data, target, bytes;
  } cases[] = {
      {"Vmx", "[ds1] vm1/vm1.vmx", &none, "Y29uZmln", "/voririr/voririr_x_h_99/vm1/vm1.vmx", "config"},
      {"Vmxf", "[ds2] vm1/vm1.vmxf", &storage, "eG1s", "/voririr/voririr_y_h_99/jobs/7/vm1.vmxf", "xml"},
      {"Nvram", "[ds1] vm1/vm1.nvram", &storage, "", "/voririr/voririr_x_h_99/jobs/7/vm1.nvram", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    Err e = backupVmFile(c.type, mps, c.fullPath, *c.storage, c.data, false);
    ASSERT_FALSE(e) << e.Error();
    EXPECT_EQ(readFile(c.target), c.bytes);
    // Both the file and the folder made for it end up with mode 0755.
    EXPECT_EQ(fs::status(c.target).permissions(), fs::perms(0755));
    EXPECT_EQ(fs::status(fs::path(c.target).parent_path()).permissions(), fs::perms(0755));
    EXPECT_TRUE(log.has("[I] " + c.type + " Dest path: " + c.target));
  }
  // Only jobs/7 was missing before the Vmxf case, so its creation is the one logged.
  EXPECT_TRUE(log.has("[I] Creating directory (/voririr/voririr_y_h_99/jobs/7)"));

  // An existing file is replaced.
  ASSERT_FALSE(backupVmFile("Vmx", mps, "[ds1] vm1/vm1.vmx", none, "bmV3", false));
  EXPECT_EQ(readFile("/voririr/voririr_x_h_99/vm1/vm1.vmx"), "new");
}

TEST_F(VmFilesTest, Refusals) {
  const std::map<std::string, std::string> none;
  // An entry that is present but empty (nvram) and an entry that is absent (vmxf) both fail with
  // the same "Empty storagePath" text.
  const std::map<std::string, std::string> partial = {{"vmxStoragePath", "x/vm.vmx"}, {"nvramStoragePath", ""}};
  // A regular file where a folder is needed makes the folder creation fail with "Not a directory".
  std::ofstream("/voririr/voririr_x_h_99/blocker");
  struct Case {
    const char* name;
    std::string type, fullPath;
    const std::map<std::string, std::string>* storage;
    std::string data;
    bool noNfs;
    std::string error;
  } cases[] = {
      {"empty storage entry", "Nvram", "[ds1] vm1/vm1.nvram", &partial, "", false,
       "Empty storagePath in storage (nvramStoragePath) (ebackup-invalid-spec)"},
      {"missing storage entry", "Vmxf", "[ds1] vm1/vm1.vmxf", &partial, "", false,
       "Empty storagePath in storage (vmxfStoragePath) (ebackup-invalid-spec)"},
      {"no datastore", "Vmx", "vm1/vm1.vmx", &none, "", false,
       "Datastore path (vm1/vm1.vmx) doesn't contain datastore name (ebackup-no-datastore)"},
      {"datastore not mounted", "Vmx", "[ds9] vm1/vm1.vmx", &none, "", false,
       "Can not find datastore (ds9) in nfsInfo. (ebackup-no-datastore)"},
      {"leads out of the volume", "Vmx", "[ds1] ../../../etc/cron.d/job", &none, "", false,
       "Destination location (/etc/cron.d/job) should be local mount point. (ebackup-destination-location)"},
      {"folder cannot be made", "Vmx", "[ds1] blocker/vm1.vmx", &none, "", false,
       "Creating directory (/voririr/voririr_x_h_99/blocker) failed, reason (mkdir /voririr/voririr_x_h_99/blocker: Not a "
       "directory) (ebackup-create-dir)"},
      {"not on a backup volume", "Vmx", "[plain] vm1/vm1.vmx", &none, "", false,
       "Destination location (/tmp/data/vm1/vm1.vmx) should be local mount point. (ebackup-destination-location) "
       "(createFileFromBase64Data failed)"},
      {"not base64", "Vmx", "[ds1] vm1/vm1.vmx", &none, "!!", false,
       "Base64 decoding failed, reason (illegal base64 data at input byte 0) (ebackup-base64-decode) "
       "(createFileFromBase64Data failed)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err e = backupVmFile(c.type, mps, c.fullPath, *c.storage, c.data, c.noNfs);
    // An empty expected text means the call must succeed.
    EXPECT_EQ(e ? e.Error() : "", c.error);
  }
  EXPECT_FALSE(fs::exists("/etc/cron.d/job"));
  // The decoding failure of the "not base64" case leaves vm1.vmx behind, which shows that the file
  // is made before the data is decoded.
  EXPECT_EQ(readFile("/voririr/voririr_x_h_99/vm1/vm1.vmx"), "");  // the failed decoding left it empty
  // With noNfs a local folder is a volume like any other.
  ASSERT_FALSE(backupVmFile("Vmx", mps, "[plain] vm1/vm1.vmx", none, "YQ==", true));
  EXPECT_EQ(readFile("/tmp/data/vm1/vm1.vmx"), "a");
}

}  // namespace
}  // namespace zelvane
