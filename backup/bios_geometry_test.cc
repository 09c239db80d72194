// Clearing the BIOS geometry of a restored disk, on flat disks of the simulated disk library.
#include "backup/bios_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "sim/vixdisklib/descriptor.h"
#include "vddk/testing.h"

namespace zelvane {
namespace {

using vddk::testing::LogCapture;

// The BIOS entries every test disk starts with.
const DiskMetadata kBios = {{"geometry.biosHeads", "64"}, {"geometry.biosSectors", "32"},
                            {"geometry.biosCylinders", "1024"}};

class BiosGeometry : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(sim_.Start()) << LogCapture::Get().Dump();
    auto [c, err] = vddk::NewHostedConn(nullptr);
    ASSERT_FALSE(err) << err.Error();
    conn_ = c;
  }
  void TearDown() override {
    if (conn_) conn_->Close();
  }

  // A disk whose descriptor holds the three BIOS entries, opened with `flags`.
  vddk::ConnDiskPtr open(uint32_t flags) {
    sim::DiskIdentity id;
    id.extra.assign(kBios.begin(), kBios.end());
    desc_ = vddk::testing::makeFlatDisk(dir_.path(), "vm", 1 << 20, id);
    auto [d, err] = conn_->Open(desc_, flags);
    EXPECT_FALSE(err) << err.Error();
    LogCapture::Get().Clear();
    return d;
  }
  std::string entry(const std::string& key) {
    sim::Descriptor d;
    std::string why, v = "<missing>";
    EXPECT_TRUE(d.Parse(vddk::testing::readFile(desc_), &why)) << why;
    d.Get(key, &v);
    return v;
  }

  vddk::testing::TempDir dir_;
  vddk::testing::SimLibrary sim_;
  vddk::ConnPtr conn_;
  std::string desc_;
};

TEST_F(BiosGeometry, ClearsOnlyTheEntriesTheDiskReportedSet) {
  struct Case {
    DiskMetadata reported;
    std::vector<std::string> cleared;
  } cases[] = {
      {{{"geometry.biosHeads", "64"}, {"geometry.biosSectors", "32"}, {"geometry.biosCylinders", "1024"},
        {"geometry.heads", "255"}},
       {"geometry.biosHeads", "geometry.biosSectors", "geometry.biosCylinders"}},
      // An empty or missing value needs no write, even when the disk itself still has one:
      // the map read at open is what counts.
      {{{"geometry.biosHeads", ""}, {"geometry.biosCylinders", "1024"}}, {"geometry.biosCylinders"}},
      {{}, {}},
  };
  for (const auto& c : cases) {
    vddk::ConnDiskPtr d = open(0);
    ASSERT_TRUE(d);
    blankOutGeometryBiosMetadata(*d, c.reported);
    for (const auto& [key, value] : kBios) {
      bool cleared = std::find(c.cleared.begin(), c.cleared.end(), key) != c.cleared.end();
      EXPECT_EQ(entry(key), cleared ? "" : value) << key;
      EXPECT_EQ(LogCapture::Get().Has("[I] blanked out metadata for disk (" + desc_ + "): ddb." + key), cleared) << key;
    }
    EXPECT_EQ(entry("geometry.heads"), "255");
    ASSERT_FALSE(d->Close());
  }
}

TEST_F(BiosGeometry, AFailedWriteIsLoggedAndTheOthersAreStillTried) {
  vddk::ConnDiskPtr d = open(vddk::FLAG_OPEN_READ_ONLY);
  ASSERT_TRUE(d);
  blankOutGeometryBiosMetadata(*d, kBios);
  EXPECT_EQ(LogCapture::Get().Matching("[E] Error in writing metadata for disk (" + desc_ + "), reason (").size(), 3u)
      << LogCapture::Get().Dump();
  EXPECT_FALSE(LogCapture::Get().Has("blanked out"));
  EXPECT_EQ(entry("geometry.biosHeads"), "64");
  d->Close();
}

}  // namespace
}  // namespace zelvane
