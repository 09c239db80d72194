#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <system_error>

#include "vddk/impl.h"
#include "vddk/library.h"
#include "vddk/testing.h"

namespace zelvane::vddk {
namespace {

using testing::LogCapture;
using testing::makeFlatDisk;
using testing::SimLibrary;
using testing::TempDir;

// The library started with `simLines`, a hosted connection, and a 4 MiB disk "d0".
class HostedDisk : public ::testing::Test {
 protected:
  void start(const std::string& simLines = "") {
    sim_ = std::make_unique<SimLibrary>(simLines);
    ASSERT_FALSE(sim_->Start()) << LogCapture::Get().Dump();
    auto [c, err] = NewHostedConn(nullptr);
    ASSERT_FALSE(err) << err.Error();
    conn_ = c;
    desc_ = makeFlatDisk(dir_.path(), "d0", 4 << 20);
  }
  void TearDown() override {
    if (conn_) conn_->Close();
    sim_.reset();
  }

  TempDir dir_;
  std::unique_ptr<SimLibrary> sim_;
  ConnPtr conn_;
  std::string desc_;
};

// Registers `shown` as the name of the disk the library gets as `path`; the second result
// tells whether the registration's hold (what its private names refer to) is still kept.
std::pair<std::shared_ptr<DiskAlias>, std::weak_ptr<int>> registerName(const std::string& path,
                                                                       const std::string& shown) {
  auto keep = std::make_shared<int>(0);
  std::weak_ptr<int> held = keep;
  auto alias = DiskAlias::Register({{path, shown}}, std::move(keep));
  LogCapture::Get().Clear();
  return {alias, held};
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Waits (boundedly) for a condition that another thread makes true.
template <class F>
bool eventually(F cond) {
  for (int i = 0; i < 2000; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return cond();
}

TEST_F(HostedDisk, OpenReadWriteClose) {
  start();
  LogCapture& log = LogCapture::Get();
  log.Clear();
  auto [disk, err] = conn_->Open(desc_, 0);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_EQ(disk->GetPath(), desc_);
  EXPECT_EQ(disk->GetTransportMode(), "file");
  EXPECT_TRUE(log.Has("[I] Open disk " + desc_ + " with 600 sec timeout"));
  EXPECT_TRUE(log.Has("[I] Disk " + desc_ + "(read-write),(Handle:0x")) << log.Dump();
  EXPECT_TRUE(log.Has("[I] Transport mode of disk " + desc_ + "(read-write),(Handle:0x"));
  EXPECT_TRUE(log.Has(") is file."));
  EXPECT_TRUE(exists(desc_ + ".lck")) << "a writer holds the disk's lock";

  // Data written through the binding lands in the data file, and reads back.
  std::string data = testing::randomBytes(64 * 1024, 1);
  ASSERT_FALSE(disk->WriteSector(100, 128, {reinterpret_cast<const uint8_t*>(data.data()), data.size()}, 0, 0));
  EXPECT_EQ(testing::preadFile(dir_ / "d0-flat.vmdk", 100 * 512, data.size()), data);
  std::string back(data.size(), '\0');
  ASSERT_FALSE(disk->ReadSector(100, 128, {reinterpret_cast<uint8_t*>(back.data()), back.size()}, 0, 0));
  EXPECT_EQ(back, data);

  // A buffer shorter than the sectors asked for never reaches the library.
  Err shortBuf = disk->ReadSector(0, 2, {reinterpret_cast<uint8_t*>(back.data()), 1000}, 0, 0);
  ASSERT_TRUE(shortBuf);
  EXPECT_EQ(shortBuf.Code(), "evddk-1");

  std::string text = disk->String();
  log.Clear();
  EXPECT_FALSE(disk->Close());
  EXPECT_TRUE(disk->isClosed());
  EXPECT_FALSE(exists(desc_ + ".lck"));
  EXPECT_TRUE(log.Has("[I] Start to close disk " + text + " ..."));
  EXPECT_TRUE(log.Has("[I] Closing disk " + text + " ..."));
  EXPECT_TRUE(log.Has("[I] Disk " + text + " was closed successfully. Time: 0 secs (")) << log.Dump();
  EXPECT_EQ(disk->String(), desc_ + "(read-write),(Handle:<nil>)");

  log.Clear();
  EXPECT_FALSE(disk->Close());
  EXPECT_TRUE(log.Lines().empty()) << "a second close does nothing";
}

TEST_F(HostedDisk, ReadOnlyShowsInEveryLineAndRefusesWrites) {
  start();
  LogCapture& log = LogCapture::Get();
  log.Clear();
  auto [disk, err] = conn_->OpenWithTimeout(desc_, FLAG_OPEN_READ_ONLY | FLAG_OPEN_UNBUFFERED, 30);
  ASSERT_FALSE(err) << err.Error();
  EXPECT_FALSE(exists(desc_ + ".lck")) << "readers take no lock";
  std::string buf(512, 'x');
  Err w = disk->WriteSector(0, 1, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, 0, 0);
  ASSERT_TRUE(w);
  EXPECT_EQ(w.Code(), "evddk-31013");
  disk->Close();
  for (const auto& line : log.Matching("Disk " + desc_)) {
    EXPECT_NE(line.find("(read-only)"), std::string::npos) << line;
  }
  EXPECT_FALSE(log.Matching("(read-only)").empty());
}

TEST_F(HostedDisk, OpenFailures) {
  start();
  makeFlatDisk(dir_.path(), "noflat", 1 << 20);
  std::filesystem::remove(dir_ / "noflat-flat.vmdk");
  testing::writeFile(dir_ / "garbled.vmdk", "# Disk DescriptorFile\nversion=1\nthis is no descriptor\n");
  makeFlatDisk(dir_.path(), "locked", 1 << 20);
  std::filesystem::create_directory(dir_ / "locked.vmdk.lck");
  struct Case {
    std::string path;
    std::string code;
  } cases[] = {
      {dir_ / "missing.vmdk", "evddk-4"},
      {dir_ / "noflat.vmdk", "evddk-16063"},
      {dir_ / "garbled.vmdk", "evddk-16063"},
      {dir_ / "locked.vmdk", "evddk-15"},
  };
  LogCapture& log = LogCapture::Get();
  for (const auto& c : cases) {
    log.Clear();
    auto [disk, err] = conn_->Open(c.path, 0);
    EXPECT_EQ(disk, nullptr) << c.path;
    ASSERT_TRUE(err) << c.path;
    EXPECT_EQ(err.Code(), c.code) << c.path;
    EXPECT_TRUE(log.Has("[W] Disk " + c.path + " could not be opened. Error:" + err.Error())) << log.Dump();
  }
}

TEST_F(HostedDisk, OpenWithoutHandleIsAnError) {
  start("sim.openNoHandle = true");
  LogCapture& log = LogCapture::Get();
  log.Clear();
  auto [disk, err] = conn_->Open(desc_, 0);
  EXPECT_EQ(disk, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-14003");
  EXPECT_TRUE(log.Has("[E] <VDDK> Disk could not be opened. The returned handle is <null>.")) << log.Dump();
  auto kept = GetVddkLogs();
  EXPECT_EQ(kept["<VDDK>Disk could not be opened. The returned handle is <null>."], VIX_LOG_ERROR);
}

TEST_F(HostedDisk, FailedCloseStillClosesTheDisk) {
  start("sim.closeError = true");
  auto [disk, err] = conn_->Open(desc_, 0);
  ASSERT_FALSE(err) << err.Error();
  LogCapture& log = LogCapture::Get();
  log.Clear();
  Err e = disk->Close();
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31016");
  EXPECT_TRUE(disk->isClosed());
  EXPECT_TRUE(log.Has(") could not be closed. Error:" + e.Error() + ". Time: 0 secs (")) << log.Dump();
  EXPECT_FALSE(disk->Close()) << "closed all the same";
}

// The open answers only once the test creates the hold file, long after the time limit.
TEST_F(HostedDisk, LateOpenIsClosedByItsThreadAndTheLockIsFreeAtTheLimit) {
  TempDir gate;
  std::string hold = gate / "go";
  start("sim.openHoldFile = " + hold + "\nsim.faultPath = slow");
  std::string slow = makeFlatDisk(dir_.path(), "slow", 1 << 20);
  LogCapture& log = LogCapture::Get();
  log.Clear();

  auto [disk, err] = conn_->OpenWithTimeout(slow, 0, 0);
  EXPECT_EQ(disk, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-24006");
  EXPECT_EQ(err.Desc(), "Cannot open the virtual disk");
  EXPECT_TRUE(log.Has("[E] Failed to open disk " + slow + ", " + err.Error())) << log.Dump();

  // The connection lock was released at the limit: another open on the same connection
  // goes through while the first is still held in the library.
  auto other = std::async(std::launch::async, [&] { return conn_->OpenWithTimeout(desc_, 0, 30); });
  ASSERT_EQ(other.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  auto [d0, err0] = other.get();
  ASSERT_FALSE(err0) << err0.Error();
  EXPECT_FALSE(exists(slow + ".lck")) << "the slow open has not reached the disk yet";
  EXPECT_FALSE(d0->Close());

  // Let the library answer: the open's own thread closes the handle nobody will see.
  testing::writeFile(hold, "");
  EXPECT_TRUE(eventually([&] { return log.Has("<VDDK> VixDiskLib: closed disk " + slow); })) << log.Dump();
  EXPECT_TRUE(log.Has("<VDDK> VixDiskLib: opened disk " + slow));
  EXPECT_TRUE(eventually([&] { return !exists(slow + ".lck"); }));
  EXPECT_FALSE(log.Has("Disk " + slow + "(read-write),(Handle:0x")) << "the late handle reached no caller";
  // The late open is done: the connection closes without waiting for it.
  EXPECT_FALSE(conn_->Close());
  conn_.reset();
}

// A disk given to the library by a private name: every line names it as registered, the
// library's lines and the kept ones included, and the names (with what they refer to) stay
// until the disk closes.
TEST_F(HostedDisk, DiskOpenedByAPrivateNameIsNamedAsItsOwnInEveryLine) {
  start("sim.writeError = 8");
  const std::string shown = "/voririr/vol/vm/d0.vmdk";
  auto [alias, names] = registerName(desc_, shown);
  LogCapture& log = LogCapture::Get();

  auto [disk, err] = conn_->OpenWithTimeout(desc_, 0, 30);
  ASSERT_FALSE(err) << err.Error();
  alias.reset();
  EXPECT_FALSE(names.expired()) << "the open disk keeps its names";
  EXPECT_EQ(disk->GetPath(), shown);
  std::string buf(512, 'x');
  ASSERT_TRUE(disk->WriteSector(8, 1, {reinterpret_cast<const uint8_t*>(buf.data()), buf.size()}, 0, 0));
  EXPECT_FALSE(disk->Close());
  EXPECT_TRUE(names.expired()) << "the names go with the disk";
  for (const std::string& line : {"[I] Start to open disk " + shown + " of virtual machine ",
                                  "[I] Open disk " + shown + " with 30 sec timeout",
                                  "[I] Disk " + shown + "(read-write),(Handle:0x",
                                  "[I] <VDDK> VixDiskLib: opened disk " + shown + " (read-write",
                                  "[E] Data could not be written to disk " + shown + "(read-write),(Handle:0x",
                                  "[I] <VDDK> VixDiskLib: closed disk " + shown}) {
    EXPECT_TRUE(log.Has(line)) << line << "\n" << log.Dump();
  }

  // A refusal of the library, kept for the failure report, names the disk as well.
  auto again = DiskAlias::Register({{desc_, shown}}, nullptr);
  ASSERT_EQ(mkdir((desc_ + ".lck").c_str(), 0755), 0);
  auto [locked, lockedErr] = conn_->OpenWithTimeout(desc_, 0, 30);
  ASSERT_TRUE(lockedErr);
  EXPECT_EQ(lockedErr.Code(), "evddk-15");
  EXPECT_EQ(GetVddkLogs().count("<VDDK>VixDiskLib: " + shown + " is locked (" + shown + ".lck exists)"), 1u)
      << log.Dump();
  EXPECT_TRUE(log.Has("[W] Disk " + shown + " could not be opened. Error:" + lockedErr.Error()));
  for (const auto& [line, level] : GetVddkLogs()) EXPECT_EQ(line.find(dir_.path()), std::string::npos) << line;
  EXPECT_TRUE(log.Matching(dir_.path()).empty()) << log.Dump();
}

// An open abandoned at its time limit keeps its private names, its connection and the library
// until the library's open has returned: after the grace period the connection's close leaves
// the disconnect to it, and the shutdown leaves the library running (the simulated library
// ends the process on either call under a running open).
TEST_F(HostedDisk, AbandonedOpenKeepsItsNamesConnectionAndLibraryUntilItReturns) {
  TempDir gate;
  std::string hold = gate / "go";
  start("sim.openHoldFile = " + hold + "\nsim.faultPath = slow");
  std::string slow = makeFlatDisk(dir_.path(), "slow", 1 << 20);
  const std::string shown = "/voririr/vol/vm/slow.vmdk";
  auto [alias, names] = registerName(slow, shown);
  LogCapture& log = LogCapture::Get();

  auto [disk, err] = conn_->OpenWithTimeout(slow, 0, 0);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-24006");
  EXPECT_TRUE(log.Has("[E] Failed to open disk " + shown + ", " + err.Error())) << log.Dump();
  alias.reset();
  EXPECT_FALSE(names.expired()) << "the library may still resolve the private names";

  setAbandonedOpenGrace(std::chrono::milliseconds(50));
  EXPECT_FALSE(conn_->Close());
  setAbandonedOpenGrace(std::chrono::milliseconds(-1));
  EXPECT_TRUE(log.Has("[W] 1 disk opens on virtual machine @:0(),(User:) are still running; the connection closes "
                      "when they end."))
      << log.Dump();
  EXPECT_FALSE(log.Has("Start to disconnect virtual machine"));
  Shutdown();
  EXPECT_TRUE(log.Has("[W] VDDK is left running: 1 disk opens are still in progress in it.")) << log.Dump();
  EXPECT_FALSE(log.Has("VDDK was uninitialized successfully."));
  EXPECT_FALSE(names.expired());

  // The library answers: the late handle is closed, the names go, the connection closes, and
  // the library stops as usual.
  testing::writeFile(hold, "");
  EXPECT_TRUE(eventually([&] { return st_opensInLibrary.load() == 0; }));
  EXPECT_TRUE(names.expired());
  EXPECT_TRUE(log.Has("[I] <VDDK> VixDiskLib: closed disk " + shown)) << log.Dump();
  EXPECT_TRUE(log.Has("[I] Virtual machine @:0(),(User:) was disconnected successfully.")) << log.Dump();
  conn_.reset();
  sim_.reset();
  EXPECT_TRUE(log.Has("[I] VDDK was uninitialized successfully.")) << log.Dump();
}

// The simulated library catches a caller that disconnects, or stops the library, under a
// running open: it ends the process, as a real library may.
TEST(SimulatedLibrary, StoppingUnderARunningOpenEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto underAnOpen = [](bool exit) {
    TempDir dir, gate;
    SimLibrary sim("sim.openHoldFile = " + gate / "go");
    if (sim.Start()) return;
    const std::string desc = makeFlatDisk(dir.path(), "d0", 1 << 20);
    const LibraryFunctions* f = lib();
    VixDiskLibConnectParams* params = f->VixDiskLib_AllocateConnectParams();
    VixDiskLibConnection conn = nullptr;
    if (f->VixDiskLib_ConnectEx(params, 0, nullptr, nullptr, &conn) != VIX_OK) return;
    std::thread([f, conn, desc] {
      VixDiskLibHandle h = nullptr;
      f->VixDiskLib_Open(conn, desc.c_str(), 0, &h);
    }).detach();
    if (!eventually([] { return LogCapture::Get().Has("waits for"); })) return;
    if (exit) f->VixDiskLib_Exit();
    else f->VixDiskLib_Disconnect(conn);
  };
  EXPECT_DEATH(underAnOpen(false), "VixDiskLib_Disconnect while a disk open is still running in the library");
  EXPECT_DEATH(underAnOpen(true), "VixDiskLib_Exit while a disk open is still running in the library");
}

// With no thread to open in, the open fails at once as one that never answered, and leaves
// nothing pending: the connection opens again and closes without waiting.
TEST_F(HostedDisk, OpenWithoutAThreadFailsAndLeavesNothingPending) {
  start();
  LogCapture& log = LogCapture::Get();
  log.Clear();
  setOpenThreadStarter([](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "Resource temporarily unavailable");
  });
  auto [disk, err] = conn_->OpenWithTimeout(desc_, 0, 30);
  setOpenThreadStarter(nullptr);
  EXPECT_EQ(disk, nullptr);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-24006");
  EXPECT_TRUE(log.Has("[E] Failed to open disk " + desc_ + ", " + err.Error())) << log.Dump();
  EXPECT_TRUE(log.Has("[E] The open of disk " + desc_ + " could not be started: Resource temporarily unavailable"))
      << log.Dump();

  auto [d0, err0] = conn_->OpenWithTimeout(desc_, 0, 30);
  ASSERT_FALSE(err0) << err0.Error();
  EXPECT_FALSE(d0->Close());
  EXPECT_FALSE(conn_->Close());
  EXPECT_FALSE(log.Has("Waiting for")) << log.Dump();
  conn_.reset();
}

// An open holds its connection's lock for its whole wait: a close of another disk and a second
// open on the same connection go on only after the first open has answered.
TEST_F(HostedDisk, OpenHoldsTheConnectionThroughItsWait) {
  TempDir gate;
  std::string hold = gate / "go";
  start("sim.openHoldFile = " + hold + "\nsim.faultPath = slow");
  std::string slow = makeFlatDisk(dir_.path(), "slow", 1 << 20);
  std::string other = makeFlatDisk(dir_.path(), "other", 1 << 20);
  auto [open, openErr] = conn_->Open(other, FLAG_OPEN_READ_ONLY);
  ASSERT_FALSE(openErr) << openErr.Error();
  LogCapture& log = LogCapture::Get();
  log.Clear();
  // Index of the first line holding `part`; the number of lines when none does.
  auto at = [&log](const std::string& part) {
    auto lines = log.Lines();
    size_t i = 0;
    while (i < lines.size() && lines[i].text.find(part) == std::string::npos) ++i;
    return i;
  };

  auto first = std::async(std::launch::async, [&] { return conn_->OpenWithTimeout(slow, 0, 60); });
  ASSERT_TRUE(eventually([&] { return log.Has("Open disk " + slow + " with 60 sec timeout"); })) << log.Dump();
  auto* impl = dynamic_cast<connImpl*>(conn_.get());
  ASSERT_NE(impl, nullptr);
  const bool free = impl->mutex.try_lock();
  if (free) impl->mutex.unlock();
  EXPECT_FALSE(free) << "the lock is free while the open waits";
  auto close = std::async(std::launch::async, [&] { return open->Close(); });
  ASSERT_TRUE(eventually([&] { return log.Has("Start to close disk " + other); })) << log.Dump();
  auto second = std::async(std::launch::async, [&] { return conn_->OpenWithTimeout(desc_, 0, 60); });
  testing::writeFile(hold, "");

  auto [slowDisk, slowErr] = first.get();
  ASSERT_FALSE(slowErr) << slowErr.Error();
  EXPECT_FALSE(close.get());
  auto [d0, err0] = second.get();
  ASSERT_FALSE(err0) << err0.Error();
  const size_t answered = at("Disk " + slow + "(read-write),(Handle:0x");
  EXPECT_LT(answered, at("Closing disk " + other)) << log.Dump();
  EXPECT_LT(answered, at("Start to open disk " + desc_)) << log.Dump();
  EXPECT_FALSE(slowDisk->Close());
  EXPECT_FALSE(d0->Close());
}

// Several disks opened and copied at once on different threads, with the library's log lines
// arriving from its own thread all the while.
TEST_F(HostedDisk, DisksCopyConcurrently) {
  start("sim.log = read warning slow read on a busy datastore\nsim.log = write info write accepted");
  constexpr int kDisks = 4;
  constexpr uint64_t kCapacity = 2 << 20;
  std::vector<ConnDiskPtr> sources, targets;
  for (int i = 0; i < kDisks; ++i) {
    std::string src = makeFlatDisk(dir_.path(), "src" + std::to_string(i), kCapacity);
    testing::pwriteFile(dir_ / ("src" + std::to_string(i) + "-flat.vmdk"), 0,
                        testing::randomBytes(kCapacity, static_cast<uint32_t>(i + 10)));
    std::string dst = makeFlatDisk(dir_.path(), "dst" + std::to_string(i), kCapacity);
    auto [s, e1] = conn_->Open(src, FLAG_OPEN_READ_ONLY);
    auto [d, e2] = conn_->Open(dst, 0);
    ASSERT_FALSE(e1 || e2);
    sources.push_back(s);
    targets.push_back(d);
  }
  std::atomic<int> failures{0};
  std::vector<std::thread::id> copiers(kDisks);
  std::vector<std::thread> threads;
  for (int i = 0; i < kDisks; ++i) {
    threads.emplace_back([&, i] {
      copiers[i] = std::this_thread::get_id();
      std::vector<uint8_t> buf(64 * 512);
      for (uint64_t s = 0; s < kCapacity / 512; s += 64) {
        if (sources[i]->ReadSector(s, 64, buf, 0, 0) || targets[i]->WriteSector(s, 64, buf, 0, 0)) ++failures;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (int i = 0; i < kDisks; ++i) {
    EXPECT_FALSE(sources[i]->Close());
    EXPECT_FALSE(targets[i]->Close());
    EXPECT_EQ(testing::readFile(dir_ / ("dst" + std::to_string(i) + "-flat.vmdk")),
              testing::readFile(dir_ / ("src" + std::to_string(i) + "-flat.vmdk")));
  }
  EXPECT_EQ(GetVddkLogs()["<VDDK>slow read on a busy datastore"], VIX_LOG_WARN);
  // Every library line came from the library's own thread, not from a copying thread.
  for (const auto& l : LogCapture::Get().Lines()) {
    if (l.text.find("slow read on a busy datastore") == std::string::npos) continue;
    for (const auto& id : copiers) EXPECT_NE(l.thread, id);
  }
}

}  // namespace
}  // namespace zelvane::vddk
