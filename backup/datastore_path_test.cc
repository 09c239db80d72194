/*
 * Runs the path helpers, the datastore-path parser and the destination-location rule against fixed
 * tables. Each case goes through the function under test and is compared field by field or by its
 * full error code and text. Refusals cover paths that leave the volume or hold control characters,
 * not only malformed brackets. SCOPED_TRACE or the streamed input names the failing case.
 */
#include "backup/datastore_path.h"

#include <gtest/gtest.h>

#include "backup/paths.h"
#include "backup/volume_path.h"

namespace zelvane {
namespace {

TEST(Paths, CleanAndJoin) {
  struct {
    std::string in, want;
  } clean[] = {
      {"", "."},          {"a//b/./c/..", "a/b"}, {"/../x", "/x"},         {"../a", "../a"},
      {"a/../..", ".."},  {"/m/", "/m"},          {"/", "/"},             {"vm1/./vm1.vmdk", "vm1/vm1.vmdk"},
  };
  for (const auto& c : clean) EXPECT_EQ(cleanPath(c.in), c.want) << c.in;

  // joinPath cleans after joining, so "/voririr/v" + "../../etc/x" becomes "/etc/x". This is why
  // the parser's refusals report the joined path, not the file part alone.
  EXPECT_EQ(joinPath("/voririr/v", "../../etc/x"), "/etc/x");
  // An absolute second part is appended below the first, not substituted: "/abs/f" stays under
  // "/m".
  EXPECT_EQ(joinPath("/m", "/abs/f"), "/m/abs/f");
  EXPECT_EQ(joinPath("/m", ""), "/m");
  EXPECT_EQ(joinPath("", ""), "");
  EXPECT_EQ(joinPath("/m", ".", "f-flat.vmdk"), "/m/f-flat.vmdk");
  // dirPath gives "." for a bare name and "/" for a file at the root. extPath reads only the last
  // element, so the dot in "d.x/vm1" is no extension.
  EXPECT_EQ(dirPath("vm1/vm1.vmdk"), "vm1");
  EXPECT_EQ(dirPath("vm1.vmdk"), ".");
  EXPECT_EQ(dirPath("/a"), "/");
  EXPECT_EQ(extPath("d.x/vm1"), "");
  EXPECT_EQ(extPath("a/b.tar.gz"), ".gz");
}

TEST(ParseDatastorePath, FieldsAndLookup) {
  // The key " ds2" keeps its leading blank because dsName is not trimmed, so lookup matches the
  // bracket text exactly.
  MountPoints mps = {{"ds1", {"/voririr/voririr_x_h_99", false}}, {" ds2", {"/morrow/p/f", false}}};
  struct Case {
    std::string full, storage;
    DatastorePath want;
  } cases[] = {
      {"[ds1] vm1/vm1.vmdk", "", {"[ds1] vm1/vm1.vmdk", "ds1", "vm1/vm1.vmdk", "vm1", ".vmdk", "vm1"}},
      {"[ds1]   vm1.vmx  ", "", {"[ds1]   vm1.vmx  ", "ds1", "vm1.vmx", ".", ".vmx", "vm1"}},
      {"[ ds2] a/b/disk", "", {"[ ds2] a/b/disk", " ds2", "a/b/disk", "a/b", "", "disk"}},
      {"[ds1] vm1/vm1.vmdk", "jobs/7/vm1_1.vmdk",
       {"[ds1] vm1/vm1.vmdk", "ds1", "jobs/7/vm1_1.vmdk", "jobs/7", ".vmdk", "vm1_1"}},
      {"[ds1] d/../vm.x.vmdk", "", {"[ds1] d/../vm.x.vmdk", "ds1", "d/../vm.x.vmdk", ".", ".vmdk", "vm.x"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full);
    DatastorePath p;
    Err e = parseDatastorePath(mps, c.full, c.storage, p);
    ASSERT_FALSE(e) << e.Error();
    EXPECT_EQ(p.fullPath, c.want.fullPath);
    EXPECT_EQ(p.dsName, c.want.dsName);
    EXPECT_EQ(p.filePath, c.want.filePath);
    EXPECT_EQ(p.dirpath, c.want.dirpath);
    EXPECT_EQ(p.ext, c.want.ext);
    EXPECT_EQ(p.fnameNoExt, c.want.fnameNoExt);
  }
  // The descriptor keeps the file part as it is, while the flat file puts "-flat" before the
  // extension: "vm1/vm1.vmdk" becomes "vm1/vm1-flat.vmdk".
  DatastorePath p;
  ASSERT_FALSE(parseDatastorePath(mps, "[ds1] vm1/vm1.vmdk", "", p));
  EXPECT_EQ(descriptorPath("/voririr/voririr_x_h_99", p), "/voririr/voririr_x_h_99/vm1/vm1.vmdk");
  EXPECT_EQ(flatFilePath("/voririr/voririr_x_h_99", p), "/voririr/voririr_x_h_99/vm1/vm1-flat.vmdk");
  // With no extension "-flat" goes at the end, and dirpath "." adds nothing: "/m/disk-flat".
  ASSERT_FALSE(parseDatastorePath(mps, "[ds1] disk", "", p));
  EXPECT_EQ(flatFilePath("/m", p), "/m/disk-flat");
}

TEST(ParseDatastorePath, Refusals) {
  // An empty mount point counts as no datastore. "[ds1] vm1/.." is refused because a file must lie
  // strictly below the mount point, not at it.
  MountPoints mps = {{"ds1", {"/voririr/voririr_x_h_99", false}}, {"empty", {"", false}}, {"local", {"/data/x", false}}};
  struct Case {
    std::string full, storage, code, desc;
  } cases[] = {
      {"ds1 vm1/vm1.vmdk", "", "ebackup-no-datastore", "Datastore path (ds1 vm1/vm1.vmdk) doesn't contain datastore name"},
      {"[ds1 vm1.vmdk", "", "ebackup-no-datastore", "Datastore path ([ds1 vm1.vmdk) doesn't contain datastore name"},
      {"]ds1[ vm1.vmdk", "", "ebackup-no-datastore", "Datastore path (]ds1[ vm1.vmdk) doesn't contain datastore name"},
      {"[ds9] vm1.vmdk", "", "ebackup-no-datastore", "Can not find datastore (ds9) in nfsInfo."},
      {"[ds1 ] vm1.vmdk", "", "ebackup-no-datastore", "Can not find datastore (ds1 ) in nfsInfo."},
      {"[empty] vm1.vmdk", "", "ebackup-no-datastore", "Can not find datastore (empty) in nfsInfo."},
      // File parts that climb out of the volume: every file of the disk would land elsewhere.
      {"[ds1] ../../etc/cron.d/x", "", "ebackup-destination-location",
       "Destination location (/etc/cron.d/x) should be local mount point."},
      {"[ds1] vm1/vm1.vmdk", "a/../../../../root/.ssh/authorized_keys", "ebackup-destination-location",
       "Destination location (/root/.ssh/authorized_keys) should be local mount point."},
      {"[local] ../y/disk.vmdk", "", "ebackup-destination-location",
       "Destination location (/data/y/disk.vmdk) should be local mount point."},
      {"[ds1] vm1/..", "", "ebackup-destination-location",
       "Destination location (/voririr/voririr_x_h_99) should be local mount point."},
      // A NUL would cut the path where the system reads it: "vm1/a" here, and climbing out with
      // the rest in the text the checks see.
      {std::string("[ds1] vm1/a\0/../../x.vmdk", 25), "", "ebackup-destination-location",
       "Destination location (\"[ds1] vm1/a\\x00/../../x.vmdk\") should be local mount point."},
      {"[ds1] vm1/vm1.vmdk", "jobs/7\n/x.vmdk", "ebackup-destination-location",
       "Destination location (\"jobs/7\\n/x.vmdk\") should be local mount point."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.full + " | " + c.storage);
    DatastorePath p;
    Err e = parseDatastorePath(mps, c.full, c.storage, p);
    // ASSERT_TRUE ends the whole test at the first path that parses when it should not, so later
    // cases are not run.
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Code(), c.code);
    EXPECT_EQ(e.Desc(), c.desc);
  }
}

// Paths are cleaned before the prefix check, so "/morrow/../etc" fails. A path under "/voririr/"
// that does not match the volume prefix fails too. A control character fails even when noNfs
// allows any location.
TEST(DestinationLocation, VolumesOnlyUnlessNoNfs) {
  struct Case {
    std::string path;
    bool noNfs, ok;
  } cases[] = {
      {"/voririr/voririr_x_h_99", false, true}, {"/morrow/pool1/fs1", false, true}, {"/morrow/", false, true},
      {"/data/x", false, false},                {"/data/x", true, true},            {"/voririr/other", false, false},
      {"/morrow/../etc", false, false},         {"/voririr/voririr_a/../../etc/x", false, false},
      {"/voririr/voririr_a\x01", false, false},  {std::string("/data/x\0y", 9), true, false},
  };
  for (const auto& c : cases) {
    Err e = checkDestinationLocation(c.path, c.noNfs);
    EXPECT_EQ(e.ok(), c.ok) << c.path;
    // The expected text builds the path with printablePath, matching the header's rule of quoting
    // and escaping only paths with control characters.
    if (e) {
      EXPECT_EQ(e.Error(), "Destination location (" + printablePath(c.path) +
                               ") should be local mount point. (ebackup-destination-location)");
    }
  }
}

}  // namespace
}  // namespace zelvane
