/*
 * Tests the simulated-host functions and the simhost command-line tool by reading back the files
 * they write. Each test gets a fresh temporary folder and a host.json with one datastore "ds1"
 * from SetUp. makeVm then adds "vm-7", which has a sparse 4 GiB disk with 16 random 1 MiB pieces
 * and a 1 MiB disk with two small byte areas. The helpers read bytes at an offset, list the parts
 * of a sparse file that hold data, and parse descriptors. Tests compare those results with the
 * change logs, with a second host built from the same or another seed, and with snapshot copies.
 */
#include "sim/host/simhost.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "sim/vixdisklib/descriptor.h"
#include "sim/vixdisklib/flatdisk.h"

namespace zelvane::sim {
namespace {

// Owns a unique folder under the system temp folder and removes it recursively on destruction,
// ignoring errors.
class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zelvane-simhost-XXXXXX").string();
    // mkdtemp fills in the XXXXXX in place, so t holds the created path when it succeeds.
    path_ = mkdtemp(t.data()) ? t : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  // Joins a relative name onto the folder, for example dir_ / "host/host.json".
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// Returns at most n bytes from offset `at`; it is shorter near the end of the file and empty when
// the file cannot be opened or read.
std::string readAt(const std::string& file, int64_t at, size_t n) {
  std::string out(n, '\0');
  int fd = ::open(file.c_str(), O_RDONLY);
  ssize_t got = fd < 0 ? -1 : ::pread(fd, out.data(), n, at);
  if (fd >= 0) ::close(fd);
  out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return out;
}

// Turns the [a, b) data ranges of the file into start/length areas and merges them. For example,
// [4096, 8192) becomes {4096, 4096}, so the result compares directly with a change log's merged
// areas.
std::vector<Area> dataAreas(const std::string& file) {
  int fd = ::open(file.c_str(), O_RDONLY);
  struct stat st;
  ::fstat(fd, &st);
  std::vector<std::pair<int64_t, int64_t>> ranges;
  DataRanges(fd, 0, st.st_size, &ranges);
  ::close(fd);
  std::vector<Area> out;
  for (auto [a, b] : ranges) out.push_back({a, b - a});
  return MergeAreas(out);
}

// A parse failure is reported as a non-fatal test failure, and the Descriptor is still returned.
Descriptor descriptorAt(const std::string& path) {
  std::string text, why;
  ReadSmallFile(path, 1 << 20, &text);
  Descriptor d;
  EXPECT_TRUE(d.Parse(text, &why)) << path << ": " << why;
  return d;
}

TEST(ParseSize, Units) {
  struct Case {
    const char* text;
    bool ok;
    uint64_t bytes;
  } cases[] = {{"512", true, 512},       {"4GiB", true, uint64_t{4} << 30}, {"1M", true, 1 << 20},
               {"64kb", true, 64 << 10}, {"2T", true, uint64_t{2} << 40},   {"", false, 0},
               {"1.5G", false, 0},       {"-1", false, 0},                  {"99999999999T", false, 0}};
  // Only accepted sizes have their value checked. 99999999999T fails because 99999999999 × 2^40
  // does not fit in 64 bits.
  for (const auto& c : cases) {
    uint64_t v = 0;
    EXPECT_EQ(ParseSize(c.text, &v), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(v, c.bytes) << c.text;
    }
  }
}

class SimHostTool : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host subfolder does not exist yet, so this also requires CreateHost to succeed without
    // it.
    hostFile_ = dir_ / "host/host.json";
    ASSERT_TRUE(CreateHost(hostFile_, "admin", "pw", "AA:BB", {{"ds1", dir_ / "ds1"}}, &why_)) << why_;
  }
  // A VM with one 4 GiB disk holding 16 random 1 MiB pieces.
  void makeVm(const TempDir& dir, const std::string& hostFile, uint64_t seed) {
    // Key 0 lets CreateVm assign 2000 + index 0 = 2000.
    NewDisk d{"[ds1] web/web.vmdk", 0, uint64_t{4} << 30, {16, 1 << 20, {}, {}}};
    // The areas are given out of order and not sector-aligned; the log lists them sorted.
    NewDisk e{"[ds1] web/web_1.vmdk", 3001, 1 << 20, {0, 1 << 20, {{1000, 24}, {512, 10}}, {}}};
    ASSERT_TRUE(CreateVm(hostFile, "vm-7", "web", {d, e}, seed, &why_)) << why_;
  }

  TempDir dir_;
  std::string hostFile_;
  std::string why_;
};

TEST_F(SimHostTool, CreatesSparseDisksWithTheirChangeLog) {
  // SetUp already wrote this host file, so a second CreateHost must fail.
  EXPECT_FALSE(CreateHost(hostFile_, "admin", "pw", "AA:BB", {{"ds1", dir_ / "ds1"}}, &why_)) << "exists";
  makeVm(dir_, hostFile_, 5);
  Host h;
  ASSERT_TRUE(LoadHost(hostFile_, &h, &why_)) << why_;
  ASSERT_NE(h.FindVm("vm-7"), nullptr);
  EXPECT_EQ(h.FindVm("vm-7")->disks[0].key, 2000);
  EXPECT_EQ(h.FindVm("vm-7")->disks[1].key, 3001);

  std::string desc = dir_ / "ds1/web/web.vmdk", flat = dir_ / "ds1/web/web-flat.vmdk";
  Descriptor d = descriptorAt(desc);
  // 4 GiB / 512 = 8388608 = 8 << 20 sectors.
  EXPECT_EQ(d.CapacitySectors(), uint64_t{8} << 20);
  EXPECT_EQ(d.extent().file, "web-flat.vmdk");
  std::string v;
  ASSERT_TRUE(d.Get("geometry.cylinders", &v));
  EXPECT_EQ(v, "522");
  for (const char* k : {"adapterType", "geometry.heads", "geometry.sectors", "uuid", "virtualHWVersion",
                        "longContentID"}) {
    EXPECT_TRUE(d.Get(k, &v) && !v.empty()) << k;
  }
  d.Get("uuid", &v);
  EXPECT_EQ(v.size(), 47u);

  ChangeLog log;
  ASSERT_TRUE(LoadChangeLog(dir_ / "ds1/web/web.changelog.json", &log, &why_)) << why_;
  ASSERT_EQ(log.epochs.size(), 1u);
  EXPECT_EQ(log.epochs[0].changeId.substr(0, 3), "52 ");
  // The first epoch ends in "/1"; the change test expects the part before the last '/' to stay the
  // same.
  EXPECT_EQ(log.epochs[0].changeId.substr(log.epochs[0].changeId.size() - 2), "/1");
  uint64_t written = 0;
  for (const auto& a : log.epochs[0].areas) written += static_cast<uint64_t>(a.length);
  // 16 pieces × 1 MiB gives 16 MiB in total.
  EXPECT_EQ(written, 16u << 20);
  // Only the pieces hold data, exactly where the log says.
  EXPECT_EQ(dataAreas(flat), log.epochs[0].areas);
  // Exact equality means no other part of the flat file holds data.
  struct stat st;
  ASSERT_EQ(::stat(flat.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, int64_t{4} << 30);
  // The apparent size is the full 4 GiB, while allocated space stays under 20 MiB. st_blocks
  // counts 512-byte units.
  EXPECT_LT(st.st_blocks * 512, int64_t{20} << 20);

  ChangeLog small;
  ASSERT_TRUE(LoadChangeLog(dir_ / "ds1/web/web_1.changelog.json", &small, &why_));
  // Sorted by start after merging.
  EXPECT_EQ(small.epochs[0].areas, (std::vector<Area>{{512, 10}, {1000, 24}}));

  // The same seed makes the same disk; another seed another.
  TempDir other;
  std::string otherHost = other / "host.json";
  ASSERT_TRUE(CreateHost(otherHost, "admin", "pw", "AA:BB", {{"ds1", other / "ds1"}}, &why_));
  makeVm(other, otherHost, 5);
  ChangeLog again;
  ASSERT_TRUE(LoadChangeLog(other / "ds1/web/web.changelog.json", &again, &why_));
  // The change id, the areas, the bytes and the descriptor text all match, so they depend only on
  // the seed and the calls.
  EXPECT_EQ(again.epochs[0].changeId, log.epochs[0].changeId);
  EXPECT_EQ(again.epochs[0].areas, log.epochs[0].areas);
  const Area& a = log.epochs[0].areas[0];
  EXPECT_EQ(readAt(other / "ds1/web/web-flat.vmdk", a.start, 4096), readAt(flat, a.start, 4096));
  EXPECT_EQ(descriptorAt(other / "ds1/web/web.vmdk").Text(), d.Text());

  TempDir third;
  std::string thirdHost = third / "host.json";
  ASSERT_TRUE(CreateHost(thirdHost, "admin", "pw", "AA:BB", {{"ds1", third / "ds1"}}, &why_));
  makeVm(third, thirdHost, 6);
  ChangeLog different;
  ASSERT_TRUE(LoadChangeLog(third / "ds1/web/web.changelog.json", &different, &why_));
  // Seed 6 puts the pieces elsewhere.
  EXPECT_NE(different.epochs[0].areas, log.epochs[0].areas);
}

TEST_F(SimHostTool, ChangesAreRecordedUnderANewChangeId) {
  makeVm(dir_, hostFile_, 1);
  std::string flat = dir_ / "ds1/web/web-flat.vmdk";
  ChangeLog before;
  ASSERT_TRUE(LoadChangeLog(dir_ / "ds1/web/web.changelog.json", &before, &why_));
  std::vector<DiskChange> changes;
  // Four 64 KiB pieces plus the byte area [0, 4096).
  DataSpec data{4, 64 << 10, {{0, 4096}}, {}};
  // Save what the areas held, to see that they change.
  ASSERT_TRUE(ChangeVm(hostFile_, "vm-7", {"2000"}, 0, data, 9, &changes, &why_)) << why_;
  ASSERT_EQ(changes.size(), 1u);
  ChangeLog after;
  ASSERT_TRUE(LoadChangeLog(dir_ / "ds1/web/web.changelog.json", &after, &why_));
  ASSERT_EQ(after.epochs.size(), 2u);
  std::string base = before.epochs[0].changeId.substr(0, before.epochs[0].changeId.rfind('/'));
  EXPECT_EQ(after.epochs[1].changeId, base + "/2");
  EXPECT_EQ(changes[0].changeId, base + "/2");
  EXPECT_EQ(after.epochs[1].areas, changes[0].areas);
  // Merging kept five areas, so for seed 9 no piece lies next to another or to [0, 4096).
  EXPECT_EQ(after.epochs[1].areas.size(), 5u);  // four pieces and the first 4 KiB, none touching
  EXPECT_EQ(after.epochs[1].areas[0], (Area{0, 4096}));
  for (const auto& a : after.epochs[1].areas) {
    // Each written area begins with random data rather than zeros.
    EXPECT_NE(readAt(flat, a.start, 4096), std::string(4096, '\0')) << a.start;
  }
  // The other disk was not touched.
  ChangeLog untouched;
  ASSERT_TRUE(LoadChangeLog(dir_ / "ds1/web/web_1.changelog.json", &untouched, &why_));
  EXPECT_EQ(untouched.epochs.size(), 1u);

  // Growing a disk rewrites its extent and geometry.
  changes.clear();
  // Names web_1 by path and grows it from 1 MiB to 2 MiB before writing one 1 MiB piece.
  ASSERT_TRUE(ChangeVm(hostFile_, "vm-7", {"[ds1] web/web_1.vmdk"}, 2 << 20, DataSpec{1, 1 << 20, {}, {}}, 9, &changes,
                       &why_))
      << why_;
  Descriptor d = descriptorAt(dir_ / "ds1/web/web_1.vmdk");
  // 2 MiB / 512 = 4096 sectors.
  EXPECT_EQ(d.CapacitySectors(), 4096u);
  struct stat st;
  ::stat((dir_ / "ds1/web/web_1-flat.vmdk").c_str(), &st);
  EXPECT_EQ(st.st_size, 2 << 20);
  // This is web_1's second epoch, since its log had only the first.
  EXPECT_EQ(changes[0].changeId.substr(changes[0].changeId.size() - 2), "/2");

  // A released area holds no data afterwards and counts as changed.
  const Area first = dataAreas(flat).front();
  changes.clear();
  // Releases the first data area of web's flat file and writes nothing.
  ASSERT_TRUE(ChangeVm(hostFile_, "vm-7", {"2000"}, 0, DataSpec{0, 1 << 20, {}, {first}}, 9, &changes, &why_)) << why_;
  EXPECT_EQ(changes[0].areas, std::vector<Area>{first});
  // The area no longer holds data and reads back as zeros.
  EXPECT_NE(dataAreas(flat).front(), first);
  EXPECT_EQ(readAt(flat, first.start, 4096), std::string(4096, '\0'));
  // Starting at 4 GiB means starting at the disk's capacity, past its last byte.
  EXPECT_FALSE(ChangeVm(hostFile_, "vm-7", {"2000"}, 0, DataSpec{0, 1 << 20, {}, {{int64_t{4} << 30, 512}}}, 9,
                        &changes, &why_))
      << "a released area past the end";

  EXPECT_FALSE(ChangeVm(hostFile_, "vm-7", {"9999"}, 0, data, 1, &changes, &why_));
  // An empty `which` selects both disks, and 5000 × 1 MiB cannot fit in web_1's 2 MiB.
  EXPECT_FALSE(ChangeVm(hostFile_, "vm-7", {}, 0, DataSpec{5000, 1 << 20, {}, {}}, 1, &changes, &why_))
      << "more pieces than the small disk holds";
}

TEST_F(SimHostTool, SnapshotsAreFrozenSparseCopies) {
  makeVm(dir_, hostFile_, 2);
  std::vector<HostDisk> snapDisks;
  ASSERT_TRUE(TakeSnapshot(hostFile_, "vm-7", "snapshot-1", "nightly", &snapDisks, &why_)) << why_;
  ASSERT_EQ(snapDisks.size(), 2u);
  EXPECT_EQ(snapDisks[0].path, "[ds1] web/web-snapshot-1.vmdk");
  Host h;
  ASSERT_TRUE(LoadHost(hostFile_, &h, &why_));
  ASSERT_EQ(h.FindVm("vm-7")->snapshots.size(), 1u);
  EXPECT_EQ(h.FindVm("vm-7")->snapshots[0].disks[1].path, "[ds1] web/web_1-snapshot-1.vmdk");

  std::string flat = dir_ / "ds1/web/web-flat.vmdk", snapFlat = dir_ / "ds1/web/web-snapshot-1-flat.vmdk";
  EXPECT_EQ(descriptorAt(dir_ / "ds1/web/web-snapshot-1.vmdk").extent().file, "web-snapshot-1-flat.vmdk");
  std::vector<Area> areas = dataAreas(flat);
  // Same data areas, and the first 1 MiB of each area holds the same bytes.
  EXPECT_EQ(dataAreas(snapFlat), areas);
  for (const auto& a : areas) EXPECT_EQ(readAt(snapFlat, a.start, 1 << 20), readAt(flat, a.start, 1 << 20));

  // A later change leaves the snapshot as it was.
  std::string frozen = readAt(snapFlat, 0, 4096);
  std::vector<DiskChange> changes;
  // Overwrites the base disk's first 4 KiB with seed-3 data.
  ASSERT_TRUE(ChangeVm(hostFile_, "vm-7", {"2000"}, 0, DataSpec{0, 1 << 20, {{0, 4096}}, {}}, 3, &changes, &why_));
  EXPECT_NE(readAt(flat, 0, 4096), frozen);
  // The snapshot's bytes and its one-epoch log stay as they were.
  EXPECT_EQ(readAt(snapFlat, 0, 4096), frozen);
  ChangeLog snapLog;
  ASSERT_TRUE(LoadChangeLog(dir_ / "ds1/web/web-snapshot-1.changelog.json", &snapLog, &why_));
  EXPECT_EQ(snapLog.epochs.size(), 1u);

  // Taking a snapshot with an existing snapshot id fails.
  EXPECT_FALSE(TakeSnapshot(hostFile_, "vm-7", "snapshot-1", "", &snapDisks, &why_)) << "exists";
}

TEST_F(SimHostTool, CommandLine) {
  const char* build = std::getenv("ZELVANE_BUILD_DIR");
  // The tool is found under ZELVANE_BUILD_DIR, or under the current folder when that is unset.
  std::string tool = std::string(build ? build : ".") + "/sim/host/simhost";
  std::string host = dir_ / "cli/host.json";
  auto run = [&](const std::string& args, std::string* out) {
    // Runs through the shell with stderr merged into the output. It returns the exit status, or -1
    // when popen fails or the tool does not exit normally.
    FILE* p = ::popen((tool + " " + args + " 2>&1").c_str(), "r");
    char buf[4096];
    out->clear();
    while (p && fgets(buf, sizeof buf, p)) *out += buf;
    int rc = p ? ::pclose(p) : -1;
    return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
  };
  std::string out;
  ASSERT_EQ(run("create-host " + host + " --user u --password p --thumbprint AA --datastore d1=" + (dir_ / "cli/d1"),
                &out),
            0)
      << out;
  // Each --disk is followed by its own options. The first disk gets key 2000, and --area takes
  // start:length.
  ASSERT_EQ(run("create-vm " + host + " --vm vm-1 --name a --seed 3 --disk '[d1] a/a.vmdk' --capacity 8M "
                "--pieces 2 --disk '[d1] a/b.vmdk' --capacity 1M --key 2100 --area 0:4k",
                &out),
            0)
      << out;
  ASSERT_EQ(run("change " + host + " --vm vm-1 --disk 2100 --area 4k:4k", &out), 0) << out;
  // The change prints the disk key followed by its new change id.
  EXPECT_EQ(out.substr(0, 8), "2100 52 ");
  EXPECT_EQ(out.substr(out.size() - 3), "/2\n");
  ASSERT_EQ(run("snapshot " + host + " --vm vm-1 --snapshot snapshot-3", &out), 0) << out;
  EXPECT_EQ(out, "2000 [d1] a/a-snapshot-3.vmdk\n2100 [d1] a/b-snapshot-3.vmdk\n");
  // An unknown option exits with 2, and an unknown VM exits with 1.
  EXPECT_EQ(run("change " + host + " --vm vm-1 --bogus 1", &out), 2);
  EXPECT_EQ(run("change " + host + " --vm vm-404", &out), 1);
}

}  // namespace
}  // namespace zelvane::sim
