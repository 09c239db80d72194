/*
 * Covers reading and writing a disk's metadata through a disk opened on the simulated library,
 * checked against the descriptor file itself. The fixture builds a flat disk whose descriptor
 * carries extra keys: a comment, a BIOS geometry value, a 300-byte value and 40 tool settings.
 * Reading these back forces both the value buffer and the key list to grow. open() starts a fresh
 * library with the given sim lines and opens that disk. reread() parses the descriptor file again
 * so the tests can compare it with what the binding returned or wrote.
 */
#include <gtest/gtest.h>

#include "sim/vixdisklib/descriptor.h"
#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;
using testing::makeFlatDisk;
using testing::SimLibrary;
using testing::TempDir;

class Metadata : public ::testing::Test {
 protected:
  void open(const std::string& simLines, uint32_t flags = 0) {
    sim_.reset();  // the previous library's shutdown first
    sim_ = std::make_unique<SimLibrary>(simLines);
    // A failed ASSERT here only returns from open(), which leaves disk_ unset for the test that
    // called it.
    ASSERT_FALSE(sim_->Start()) << LogCapture::Get().Dump();
    auto [c, err] = NewHostedConn(nullptr);
    ASSERT_FALSE(err);
    conn_ = c;
    auto [d, derr] = conn_->Open(desc_, flags);
    ASSERT_FALSE(derr) << derr.Error();
    disk_ = d;
  }
  void TearDown() override {
    // The disk is closed before its connection, and both before the library is stopped.
    if (disk_) disk_->Close();
    if (conn_) conn_->Close();
    sim_.reset();
  }
  sim::Descriptor reread() {
    sim::Descriptor d;
    std::string why;
    EXPECT_TRUE(d.Parse(testing::readFile(desc_), &why)) << why;
    return d;
  }

  TempDir dir_;
  // A value longer than the first value buffer, and more keys than the first key buffer holds.
  std::string longValue_ = std::string(300, 'v');
  // Members are initialized in declaration order, so dir_ and longValue_ already exist when this
  // lambda runs.
  std::string desc_ = [this] {
    sim::DiskIdentity id;
    id.extra = {{"comment", "made by hand"}, {"geometry.biosHeads", "255"}, {"longContentID", longValue_}};
    for (int i = 0; i < 40; ++i) id.extra.push_back({"tools.setting" + std::to_string(i), std::to_string(i)});
    return makeFlatDisk(dir_.path(), "m", 1 << 20, id);
  }();
  std::unique_ptr<SimLibrary> sim_;
  ConnPtr conn_;
  ConnDiskPtr disk_;
};

TEST_F(Metadata, EveryKeyWithItsValueThroughGrowingBuffers) {
  open("");
  auto [md, err] = disk_->GetMetadata();
  ASSERT_FALSE(err) << err.Error();
  sim::Descriptor d = reread();
  // The binding must return every key in the file with its exact value, including the 300-byte one
  // and the last of the 40 settings.
  EXPECT_EQ(md.size(), d.Keys().size());
  for (const auto& k : d.Keys()) {
    std::string v;
    d.Get(k, &v);
    EXPECT_EQ(md[k], v) << k;
  }
  EXPECT_EQ(md["longContentID"], longValue_);
  EXPECT_EQ(md["geometry.heads"], "255");
  EXPECT_EQ(md["tools.setting39"], "39");
  auto [keys, kerr] = disk_->GetMetadataKeys();
  ASSERT_FALSE(kerr);
  // The key list is compared as a sequence, so the order of the file must be kept.
  EXPECT_EQ(keys, d.Keys()) << "in the library's order";
}

TEST_F(Metadata, UnreadableValues) {
  struct Case {
    std::string keys;
    std::string code;  // empty: the map comes back without the keys
  } cases[] = {
      {"geometry.biosHeads, comment", ""},
      {"uuid", "evddk-31015"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.keys);
    // Each case starts a new library that marks the listed keys unreadable.
    open("sim.unreadableKeys = " + c.keys, FLAG_OPEN_READ_ONLY);
    LogCapture& log = LogCapture::Get();
    log.Clear();
    auto [md, err] = disk_->GetMetadata();
    if (c.code.empty()) {
      // Comment and BIOS geometry keys are tolerated. They are left out of the map and reported as
      // "Ignored" at info level, while ReadMetadata still logs its own error line for each of
      // them.
      ASSERT_FALSE(err) << err.Error();
      EXPECT_EQ(md.count("geometry.biosHeads"), 0u);
      EXPECT_EQ(md.count("comment"), 0u);
      EXPECT_EQ(md["uuid"], "60 00 c2 9a 4b 1e 8d 2f-71 0c 55 e3 92 aa 10 4f");
      EXPECT_TRUE(log.Has("[E] Metadata (comment) of disk " + disk_->String() + " could not be read. Error:"));
      EXPECT_TRUE(log.Has("[I] Could not get value for (geometry.biosHeads). Reason (The metadata value cannot be "
                          "read (evddk-31015)). Ignored."))
          << log.Dump();
    } else {
      // Any other unreadable key fails the whole call with its code and returns an empty map.
      ASSERT_TRUE(err);
      EXPECT_EQ(err.Code(), c.code);
      EXPECT_TRUE(md.empty());
      EXPECT_TRUE(log.Has("[E] Could not get value for (uuid). Reason (" + err.Error() + ")"));
    }
    EXPECT_TRUE(log.Has("[I] GetMetadata of disk (" + disk_->String() + ")"));
    EXPECT_TRUE(log.Has("[D] Getting value for metadata key (uuid) (75756964) of disk " + disk_->String() + "."));
    // Disk and connection are closed and dropped before the next open() replaces the library.
    disk_->Close();
    conn_->Close();
    disk_.reset();
    conn_.reset();
  }
}

TEST_F(Metadata, WritesRewriteTheDescriptor) {
  open("");
  std::string before = testing::readFile(desc_);
  LogCapture& log = LogCapture::Get();
  log.Clear();
  // An empty value and a value with a space and a slash are both accepted and read back unchanged.
  EXPECT_FALSE(disk_->WriteMetadata("geometry.biosHeads", ""));
  EXPECT_FALSE(disk_->WriteMetadata("backup.changeId", "52 1f/7"));
  EXPECT_TRUE(log.Has("[I] Metadata geometry.biosHeads of disk " + disk_->String() + " was written successfully."));
  auto [v, err] = disk_->ReadMetadata("backup.changeId");
  EXPECT_EQ(v, "52 1f/7");
  sim::Descriptor d = reread();
  std::string got;
  ASSERT_TRUE(d.Get("geometry.biosHeads", &got));
  EXPECT_EQ(got, "");
  ASSERT_TRUE(d.Get("backup.changeId", &got));
  EXPECT_EQ(got, "52 1f/7");
  // The rest of the file is as it was.
  std::string after = testing::readFile(desc_);
  // The text before the first ddb.adapterType must be identical in the rewritten file.
  EXPECT_EQ(after.substr(0, before.find("ddb.adapterType")), before.substr(0, before.find("ddb.adapterType")));

  // A key containing a space is refused, and the error line carries the full error text.
  Err bad = disk_->WriteMetadata("two words", "x");
  ASSERT_TRUE(bad);
  EXPECT_TRUE(log.Has("[E] Metadata two words of disk " + disk_->String() + " could not be written. Error:" +
                      bad.Error()));
}

TEST_F(Metadata, ReadOnlyDiskRefusesWrites) {
  open("", FLAG_OPEN_READ_ONLY);
  // A read-only disk refuses the write with 31013. A missing key gives 31014 together with an
  // empty value.
  Err e = disk_->WriteMetadata("uuid", "");
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31013");
  auto [v, err] = disk_->ReadMetadata("no.such.key");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-31014");
  EXPECT_EQ(v, "");
}

}  // namespace
}  // namespace zelvane::vddk
