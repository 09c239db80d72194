/*
 * Checks that a panic-level line, logged by the library from one of its own threads while a disk
 * opens, sets the process-wide st_vddkPanic latch. After that, every guarded binding call fails
 * with code evddk-50001. Closing disks and the connection still reaches the library, and Shutdown
 * followed by Initialize does not bring the library back.
 */
#include <gtest/gtest.h>

#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;
using testing::makeFlatDisk;
using testing::SimLibrary;
using testing::TempDir;

// A panic line that the library reports from its own thread, while a disk opens, stops every
// guarded operation for the rest of the process. (The latch is process-wide: this program
// holds only this test.)
TEST(Panic, LatchesEveryGuardedOperation) {
  TempDir dir;
  std::string healthy = makeFlatDisk(dir.path(), "healthy", 1 << 20);
  std::string doomed = makeFlatDisk(dir.path(), "doomed", 1 << 20);
  // The simulated library is configured so that opening the disk named doomed logs this
  // NBD_ERR_GENERIC line at panic level; the healthy disk opens normally.
  SimLibrary sim("sim.faultPath = doomed\nsim.log = open panic NBD_ERR_GENERIC: the server went away\n");
  ASSERT_FALSE(sim.Start());
  auto [conn, err] = NewHostedConn(nullptr);
  ASSERT_FALSE(err);
  auto [disk, derr] = conn->Open(healthy, 0);
  ASSERT_FALSE(derr);
  // The latch is still clear after a normal open, so the later assertion shows that the doomed
  // open alone set it.
  ASSERT_FALSE(st_vddkPanic.load());

  LogCapture& log = LogCapture::Get();
  // Clearing the capture first means that only lines from the doomed open are searched below.
  log.Clear();
  auto [other, oerr] = conn->Open(doomed, FLAG_OPEN_READ_ONLY);
  ASSERT_TRUE(st_vddkPanic.load());
  auto lines = log.Lines();
  bool fromLibraryThread = false;
  for (const auto& l : lines) {
    if (l.text == "[E] <VDDK> NBD_ERR_GENERIC: the server went away") {
      // If the line appears more than once, the last match decides which thread logged it.
      fromLibraryThread = l.thread != std::this_thread::get_id();
    }
  }
  EXPECT_TRUE(fromLibraryThread) << log.Dump();
  EXPECT_EQ(GetVddkLogs()["<VDDK>NBD_ERR_GENERIC: the server went away"], VIX_LOG_PANIC);

  std::vector<uint8_t> buf(512);
  std::vector<Block> blocks;
  ConnParams params;
  // Each call runs once, while the vector is built, after the latch is set; the reads and writes
  // ask for 3 retries with no delay.
  std::vector<std::pair<const char*, Err>> guarded = {
      {"ReadSector", disk->ReadSector(0, 1, buf, 3, 0)},
      {"WriteSector", disk->WriteSector(0, 1, buf, 3, 0)},
      {"QueryAllocatedBlocks", disk->QueryAllocatedBlocks(128, &blocks)},
      {"GetInfo", disk->GetInfo().second},
      {"ReadMetadata", disk->ReadMetadata("uuid").second},
      {"WriteMetadata", disk->WriteMetadata("uuid", "x")},
      {"GetMetadata", disk->GetMetadata().second},
      {"OpenWithTimeout", conn->OpenWithTimeout(healthy, FLAG_OPEN_READ_ONLY, 5).second},
      {"Open", conn->Open(healthy, FLAG_OPEN_READ_ONLY).second},
      {"NewHostedConn", NewHostedConn(nullptr).second},
      {"NewConn", NewConn(&params, false).second},
  };
  for (const auto& [name, e] : guarded) {
    ASSERT_TRUE(e) << name;
    EXPECT_EQ(e.Code(), "evddk-50001") << name;
    EXPECT_EQ(e.Desc(), "VDDK Panic ever happened.") << name;
  }
  // QueryAllocatedBlocks stops before appending anything, so the vector stays empty.
  EXPECT_TRUE(blocks.empty());
  EXPECT_EQ(disk->GetTransportMode(), "");
  // After a panic, NewErrVDDK no longer gets a description from the library for a code.
  EXPECT_EQ(NewErrVDDK(16063).Desc(), "Unknown VDDK error.") << "no more texts from the library";

  // Closing still reaches the library.
  EXPECT_FALSE(disk->Close());
  // The doomed open may have returned no disk, so it is closed only if present.
  if (other) {
    EXPECT_FALSE(other->Close());
  }
  EXPECT_FALSE(conn->Close());
  EXPECT_TRUE(log.Has("was disconnected successfully."));

  // Nor does the library start again.
  Shutdown();
  log.Clear();
  Err again = Initialize();
  ASSERT_TRUE(again);
  EXPECT_EQ(again.Code(), "evddk-50001");
  EXPECT_FALSE(log.Has("[E] VDDK Panic ever happened.")) << "Initialize logs no line of its own for it";
  EXPECT_FALSE(log.Has("was initialized successfully"));
  // After Shutdown, checkVDDKState reports evddk-50000 rather than the panic code.
  EXPECT_EQ(checkVDDKState().Code(), "evddk-50000");
}

}  // namespace
}  // namespace zelvane::vddk
