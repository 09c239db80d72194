/*
 * Tests the binding's sector reads and writes, its allocated-block queries and its disk
 * information against the simulated library. Each test makes a sparse flat disk in a temporary
 * folder and opens it through OpenDisk, which starts the simulated library with the test's "sim."
 * fault lines, connects and opens the disk. The test then checks the returned errors, the data or
 * block lists, and the lines in the log capture. Retry pauses go through logSleep, so they show up
 * among the logged lines and no test waits.
 */
#include <gtest/gtest.h>

#include "vddk/impl.h"
#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;
using testing::makeFlatDisk;
using testing::SimLibrary;
using testing::TempDir;

// Pauses between retries become log lines, so their order among the binding's own lines
// shows; nothing sleeps.
void logSleep(int32_t seconds) { Logger.Info("SLEEP %v", seconds); }

// Holds the library, connection and disk for one case. sim is declared first, so its destructor,
// which shuts the library down, runs after the destructor body has closed the disk and the
// connection.
struct OpenDisk {
  OpenDisk(const std::string& simLines, const std::string& desc, uint32_t flags = 0) : sim(simLines) {
    start = sim.Start();
    // A failed start leaves conn and disk empty, and the destructor then skips them. The test
    // reads start and err to tell which step failed.
    if (start) return;
    std::tie(conn, err) = NewHostedConn(nullptr);
    // The disk is opened only on a live connection, so err holds whichever of the two steps
    // failed.
    if (!err) std::tie(disk, err) = conn->Open(desc, flags);
  }
  ~OpenDisk() {
    // The disk was opened through the connection, so it is closed first.
    if (disk) disk->Close();
    if (conn) conn->Close();
  }
  SimLibrary sim;
  Err start, err;
  ConnPtr conn;
  ConnDiskPtr disk;
};

TEST(Sectors, RetriesPauseDifferentlyForReadsAndWrites) {
  TempDir dir;
  std::string desc = makeFlatDisk(dir.path(), "d", 1 << 20);
  // The global pause function is swapped and not restored here. Later tests in the same process
  // keep logSleep.
  retrySleep = logSleep;
  // Logged disk names carry a handle that differs per run. Everything from the path to the ')'
  // closing the handle is replaced by "D" below.
  const std::string D = desc + "(read-write),(Handle:";  // the disk's text form up to its handle
  struct Case {
    const char* name;
    std::string faults;
    bool write;
    // Both values go unchanged into ReadSector and WriteSector. Negative and zero values are cases
    // of their own.
    int32_t retryTimes, retryInterval;
    bool fails;
    std::vector<std::string> lines;  // the relevant lines, in order, with "D" for the disk
  } cases[] = {
      {"read fails, two retries", "sim.readError = 8", false, 2, 3, true,
       {"[I] SLEEP 3", "[I] SLEEP 3", "[E] Disk D could not be read. Start Sector:8. Number of Sectors:1. Error:E"}},
      {"read fails, no retry", "sim.readError = 8", false, 0, 3, true,
       {"[E] Disk D could not be read. Start Sector:8. Number of Sectors:1. Error:E"}},
      {"read fails, negative retries", "sim.readError = 8", false, -1, 3, true,
       {"[E] Disk D could not be read. Start Sector:8. Number of Sectors:1. Error:E"}},
      {"read fails, no interval", "sim.readError = 8", false, 2, 0, true,
       {"[E] Disk D could not be read. Start Sector:8. Number of Sectors:1. Error:E"}},
      {"read recovers at once", "sim.readError = 8:once", false, 2, 3, false, {}},
      {"write fails, two retries", "sim.writeError = 8", true, 2, 3, true,
       {"[I] VixDiskLib_Write on disk D failed with E. Start Sector:8. Number of Sectors:1. Retry 1 of 2.",
        "[I] SLEEP 3",
        "[I] VixDiskLib_Write on disk D failed with E. Start Sector:8. Number of Sectors:1. Retry 2 of 2.",
        "[I] SLEEP 3",
        "[E] Data could not be written to disk D. Start Sector:8. Number of Sectors:1. Error:E"}},
      {"write fails, negative retries", "sim.writeError = 8", true, -2, 3, true,
       {"[I] VixDiskLib_Write on disk D failed with E. Start Sector:8. Number of Sectors:1. It will not be retried "
        "because retryTimes is -2.",
        "[E] Data could not be written to disk D. Start Sector:8. Number of Sectors:1. Error:E"}},
      {"write recovers", "sim.writeError = 8:once", true, 2, 3, false,
       {"[I] VixDiskLib_Write on disk D failed with E. Start Sector:8. Number of Sectors:1. Retry 1 of 2.",
        "[I] SLEEP 3", "[I] VixDiskLib_Write on disk D recovered from retry 1."}},
      {"write fails, no interval", "sim.writeError = 8", true, 1, -5, true,
       {"[I] VixDiskLib_Write on disk D failed with E. Start Sector:8. Number of Sectors:1. Retry 1 of 1.",
        "[E] Data could not be written to disk D. Start Sector:8. Number of Sectors:1. Error:E"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts its own library with its own fault lines, so an ":once" fault cannot leak
    // into the next case.
    OpenDisk d(c.faults, desc);
    ASSERT_FALSE(d.start || d.err);
    // One 512-byte sector at sector 8, where the fault lines make the simulated library fail.
    std::vector<uint8_t> buf(512);
    LogCapture& log = LogCapture::Get();
    // Dropping the lines written while opening leaves only those of the single read or write.
    log.Clear();
    Err e = c.write ? d.disk->WriteSector(8, 1, buf, c.retryTimes, c.retryInterval)
                    : d.disk->ReadSector(8, 1, buf, c.retryTimes, c.retryInterval);
    ASSERT_EQ(static_cast<bool>(e), c.fails);
    if (e) {
      // Reads fail with evddk-31010 and writes with evddk-31011.
      EXPECT_EQ(e.Code(), c.write ? "evddk-31011" : "evddk-31010");
    }
    // The library's full error text is shortened to "E" so the expected lines stay readable.
    std::string errText = c.write ? "Cannot write to the virtual disk (Input/output error) (evddk-31011)"
                                  : "Cannot read from the virtual disk (Input/output error) (evddk-31010)";
    std::vector<std::string> got;
    for (const auto& l : log.Lines()) {
      // Lines tagged "<VDDK>" are skipped, so only the binding's lines and the SLEEP lines are
      // compared.
      if (l.text.find("<VDDK>") != std::string::npos) continue;
      std::string t = l.text;
      size_t at = t.find(D);
      if (at != std::string::npos) {
        size_t end = t.find(')', at + D.size());
        // For example, "Disk <path>(read-write),(Handle:…) could not be read" becomes "Disk D
        // could not be read".
        t.replace(at, end + 1 - at, "D");
      }
      // Named e2 so it does not hide the error e above.
      if (size_t e2 = t.find(errText); e2 != std::string::npos) t.replace(e2, errText.size(), "E");
      got.push_back(t);
    }
    EXPECT_EQ(got, c.lines);
  }
}

// A data file that lost its end has lost data: reading there fails, as does reading past the
// disk's capacity. A hole inside the file reads as zeros.
TEST(Sectors, ReadsPastTheDataFileFailAndRangesAreChecked) {
  // The disk is 1 MiB, or 2048 sectors. The truncate that follows cuts the data file to 8192
  // bytes, or 16 sectors.
  TempDir dir;
  std::string desc = makeFlatDisk(dir.path(), "d", 1 << 20);
  ::truncate((dir / "d-flat.vmdk").c_str(), 8192);  // shorter than the disk
  OpenDisk d("", desc, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(d.start || d.err);
  // Filled with 0xee, so a read of zeros proves the buffer was written.
  std::vector<uint8_t> buf(8 * 512, 0xee);
  // Sectors 8 to 15 lie inside the shortened file, in a hole, so they read as zeros.
  ASSERT_FALSE(d.disk->ReadSector(8, 8, buf, 0, 0));
  EXPECT_EQ(buf, std::vector<uint8_t>(8 * 512, 0));
  // Sectors 12 to 19 cross the file's end at sector 16, which is a read error.
  Err e = d.disk->ReadSector(12, 8, buf, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31010");
  // Sectors 2040 to 2047 are within capacity but past the data file, which is still a read error.
  e = d.disk->ReadSector(2040, 8, buf, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31010");
  // Sectors 2044 to 2051 run past the 2048-sector capacity. The range check reports this with its
  // own code, 31012.
  e = d.disk->ReadSector(2044, 8, buf, 0, 0);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31012");
}

// Each call of disk() writes the same "a" files in the fixture's folder, replacing the disk made
// before.
class Allocated : public ::testing::Test {
 protected:
  // A disk of `sectors` with a 512-byte piece of data at each of `dataAt`.
  std::string disk(uint64_t sectors, std::vector<uint64_t> dataAt) {
    std::string desc = makeFlatDisk(dir_.path(), "a", sectors * 512);
    // Writing one sector of 'x' gives that spot in the sparse file real data.
    for (uint64_t s : dataAt) testing::pwriteFile(dir_ / "a-flat.vmdk", s * 512, std::string(512, 'x'));
    return desc;
  }
  TempDir dir_;
};

// Chunk 128 gives 1000000 / 128 = 7812 whole chunks, which end at 999936. The 64 sectors left over
// form the unaligned tail. Sectors 0 and 7 share chunk 0, and sector 500000 falls in the chunk at
// 3906 × 128 = 499968.
TEST_F(Allocated, OneWindowAndTheUnalignedTail) {
  std::string desc = disk(1000000, {0, 7, 500000});
  OpenDisk d("", desc, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(d.start || d.err);
  LogCapture& log = LogCapture::Get();
  log.Clear();
  // Results are appended after the caller's own entry.
  std::vector<Block> blocks = {{1, 1}};  // the caller's own entry stays first
  ASSERT_FALSE(d.disk->QueryAllocatedBlocks(128, &blocks));
  std::vector<Block> want = {{1, 1}, {0, 128}, {499968, 128}, {999936, 64}};
  EXPECT_EQ(blocks, want);
  std::string text = d.disk->String();
  EXPECT_TRUE(log.Has("[I] QueryAllocatedBlocks for disk " + desc +
                      ", totalSectors:1000000, chunkSize:128, numChunk: 7812"));
  EXPECT_TRUE(log.Has("[I] Unaligned part for disk " + text + ": startSector:999936, numSectors:64"));
  // 321 sectors is 128 + 128 + 64 plus the caller's one-sector entry. 321 / 1000000 is 0.0321%,
  // which shows as 0.0%.
  EXPECT_TRUE(log.Has("[I] Disk " + text + " allocatedSectors:321, totalSectors:1000000, 0.0%. totalSizeLogical: " +
                      "512000000, totalSizePhysical: 512000000"))
      << log.Dump();
}

// A chunk that holds any data counts whole, adjacent ones join, and data longer than a chunk
// marks every chunk it reaches.
TEST_F(Allocated, ChunksWithDataJoin) {
  // With 128-sector chunks, sectors 0, 130/255 and 300 fill chunks 0, 1 and 2, which join as {0,
  // 384}. Sector 900 fills chunk 7, {896, 128}. The 300 sectors from 2000 reach chunks 15 to 17,
  // {1920, 384}. 4096 sectors leave no tail.
  std::string desc = disk(4096, {0, 130, 255, 300, 900});
  testing::pwriteFile(dir_ / "a-flat.vmdk", 2000 * 512, std::string(300 * 512, 'y'));
  OpenDisk d("", desc, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(d.start || d.err);
  std::vector<Block> blocks;
  ASSERT_FALSE(d.disk->QueryAllocatedBlocks(128, &blocks));
  std::vector<Block> want = {{0, 384}, {896, 128}, {1920, 384}};
  EXPECT_EQ(blocks, want);
}

TEST_F(Allocated, LargeDiskIsAskedInWindowsOfTheMostChunks) {
  // 524288 chunks of 128 sectors each is 67108864 sectors per query window.
  const uint64_t window = VIXDISKLIB_MAX_CHUNK_NUMBER * 128;
  // Data in the first chunk, at both sides of the window border, and inside the second window.
  std::string desc = disk(2 * window + 100, {5, window - 1, window, window + 300});
  OpenDisk d("", desc, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(d.start || d.err);
  std::vector<Block> blocks;
  // A chunk size of 0 is asked here, and the expected blocks come back in 128-sector chunks.
  ASSERT_FALSE(d.disk->QueryAllocatedBlocks(0, &blocks)) << LogCapture::Get().Dump();
  // The chunks at both sides of the border touch but stay two blocks, because they come from
  // different windows. The 100 sectors past 2 × window are the tail.
  std::vector<Block> want = {{0, 128}, {window - 128, 128}, {window, 128}, {window + 256, 128}, {2 * window, 100}};
  EXPECT_EQ(blocks, want);
}

// The fault line fails every library query, so these cases succeed only if no query is made.
TEST_F(Allocated, SmallOrEmptyDisksAskTheLibraryNothing) {
  // Every query of the library would fail here.
  struct Case {
    uint64_t sectors;
    uint64_t chunk;
    std::vector<Block> want;
    std::string percent;
  } cases[] = {
      {1000, 4096, {{0, 1000}}, "100.0%"},
      {0, 128, {}, "NaN%"},
  };
  for (const auto& c : cases) {
    std::string desc = disk(c.sectors, {});
    OpenDisk d("sim.queryError = true", desc, FLAG_OPEN_READ_ONLY);
    ASSERT_FALSE(d.start || d.err);
    LogCapture::Get().Clear();
    std::vector<Block> blocks;
    ASSERT_FALSE(d.disk->QueryAllocatedBlocks(c.chunk, &blocks));
    EXPECT_EQ(blocks, c.want);
    EXPECT_TRUE(LogCapture::Get().Has(", " + c.percent + ". totalSizeLogical:")) << LogCapture::Get().Dump();
  }
}

TEST_F(Allocated, FailedQueryLeavesTheListAsItWas) {
  // 2048 sectors is 16 whole chunks, so the failed query below covers the whole disk at once.
  std::string desc = disk(2048, {0});
  OpenDisk d("sim.queryError = true", desc, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(d.start || d.err);
  LogCapture::Get().Clear();
  std::vector<Block> blocks = {{7, 7}};
  Err e = d.disk->QueryAllocatedBlocks(128, &blocks);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31017");
  EXPECT_EQ(blocks, std::vector<Block>({{7, 7}}));
  EXPECT_TRUE(LogCapture::Get().Has("[E] QueryAllocatedBlocks failed for disk " + d.disk->String() +
                                    ". startSector:0, numSectors:2048, chunkSize:128. Error:" + e.Error()));
}

// Ten MiB is 20480 sectors. Twenty cylinders is 20480 over 16 heads × 63 sectors, which is 1008
// per cylinder, rounded down. The BIOS geometry comes from the extra descriptor keys.
TEST(Info, FromTheDescriptor) {
  TempDir dir;
  sim::DiskIdentity id;
  id.heads = 16;
  id.uuid = "60 00 c2 9a";
  id.extra = {{"geometry.biosCylinders", "1024"}, {"geometry.biosHeads", "255"}, {"geometry.biosSectors", "63"}};
  std::string desc = makeFlatDisk(dir.path(), "g", 10 << 20, id);
  sim::DiskIdentity noUuid;
  noUuid.uuid = "";
  std::string bare = dir / "bare.vmdk";
  // A 3 MiB descriptor with no uuid that points at g's data file. Its text form is then the size
  // alone, "(3MB)".
  testing::writeFile(bare, sim::FormatDescriptor(noUuid, 3 << 20, "g-flat.vmdk", 1));

  OpenDisk d("", desc, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(d.start || d.err);
  LogCapture::Get().Clear();
  auto [info, err] = d.disk->GetInfo();
  ASSERT_FALSE(err);
  EXPECT_EQ(info->Sectors, 20480u);
  EXPECT_EQ(info->PhysGeo.String(), "cylinders(20),heads(16),sectors(63)");
  EXPECT_EQ(info->BiosGeo.String(), "cylinders(1024),heads(255),sectors(63)");
  EXPECT_EQ(info->AdapterType, ADAPTER_SCSI_LSILOGIC);
  EXPECT_EQ(info->LogicalSectorSize, 512u);
  EXPECT_EQ(info->String(), "60 00 c2 9a(10MB)");
  EXPECT_TRUE(LogCapture::Get().Has("[I] Disk " + d.disk->String() + " is 60 00 c2 9a(10MB)."));

  auto [d2, e2] = d.conn->Open(bare, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(e2);
  auto [info2, err2] = d2->GetInfo();
  ASSERT_FALSE(err2);
  EXPECT_EQ(info2->String(), "(3MB)");
  // d2 is closed here, because OpenDisk closes only its own disk, and this must happen before d's
  // destructor closes the connection.
  EXPECT_FALSE(d2->Close());
}

}  // namespace
}  // namespace zelvane::vddk
