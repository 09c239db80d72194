// The per-disk copy tasks against the simulated disk library: what reaches the destination,
// the chunk walk, stops, read and write failures, and the one result every path ends with.
#include "backup/disk_copy.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <functional>
#include <map>
#include <new>
#include <regex>
#include <stdexcept>
#include <thread>

#include "aes/passphrase.h"
#include "aes/testing/encrypt.h"
#include "backup/planning.h"
#include "log/json.h"
#include "sim/taz/taz_server.h"
#include "tests/netns.h"
#include "vddk/testing.h"

namespace zelvane {
namespace {

using vddk::testing::LogCapture;

constexpr uint64_t kSector = 512;
constexpr uint64_t kCapacity = 4 << 20;  // 8192 sectors

std::string md5Hex(const std::string& data) {
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), sum, &len, EVP_md5(), nullptr);
  std::string out;
  for (unsigned int i = 0; i < len; i++) out += Sprintf("%02x", sum[i]);
  return out;
}

// A one-shot gate that one thread opens and another waits at, boundedly.
class Gate {
 public:
  void open() {
    std::lock_guard<std::mutex> l(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // False when the gate stayed shut for 30 s (the test then fails instead of hanging).
  bool wait() {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, std::chrono::seconds(30), [this] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Two 4 MiB flat disks on a hosted connection: "src" full of random data, "dst" empty (all
// zero), one disk entry for them in a standalone job, and the copy run on a task of its own.
class DiskCopy : public ::testing::Test {
 protected:
  void start(const std::string& simLines = "") {
    sim_ = std::make_unique<vddk::testing::SimLibrary>(simLines);
    ASSERT_FALSE(sim_->Start()) << LogCapture::Get().Dump();
    auto [c, err] = vddk::NewHostedConn(nullptr);
    ASSERT_FALSE(err) << err.Error();
    conn_ = c;
    std::string srcPath = vddk::testing::makeFlatDisk(dir_.path(), "src", kCapacity);
    std::string dstPath = vddk::testing::makeFlatDisk(dir_.path(), "dst", kCapacity);
    srcData_ = vddk::testing::randomBytes(kCapacity, 7);
    vddk::testing::pwriteFile(dir_ / "src-flat.vmdk", 0, srcData_);
    std::tie(src_, err) = conn_->Open(srcPath, vddk::FLAG_OPEN_READ_ONLY);
    ASSERT_FALSE(err) << err.Error();
    std::tie(dst_, err) = conn_->Open(dstPath, 0);
    ASSERT_FALSE(err) << err.Error();

    DiskSpec d;
    d.SourcePath = "[datastore1] vm/src.vmdk";
    d.SnapshotPath = srcPath;
    d.DestinationPath = dstPath;
    d.TotalBytes = kCapacity;
    spec_.Disks = {d};
    status_ = newBackupStatus(spec_, true);
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    LogCapture::Get().Clear();
    if (src_) src_->Close();
    if (dst_) dst_->Close();
    if (conn_) conn_->Close();
    sim_.reset();
  }

  DiskSpec& disk() { return spec_.Disks[0]; }
  diskStatus diskState() {
    std::lock_guard<ProfiledMutex> l(status_->mutex);
    return status_->Disks[0];
  }

  // Runs one copy to its end and returns its one result; `beforeStart` runs with the stop
  // channel before the task starts.
  diskBackupResult run(uint64_t bufferSectors, bool restore = false,
                       const std::function<void(Channel<bool>&)>& beforeStart = nullptr) {
    // A restore reads the backup copy and writes the virtual machine's disk: here "src" plays
    // the backup copy and "dst" the virtual machine's disk, so data flows the same way.
    Channel<bool> stop(1);
    Channel<diskBackupResult> done(1);
    if (beforeStart) beforeStart(stop);
    stop_ = &stop;
    std::thread task([&] {
      if (restore) {
        Config conf;
        conf.BufferSectors = bufferSectors;
        restoreDisk(status_.get(), &spec_, &conf, dst_.get(), src_.get(), &disk(), 0, &stop, &done);
      } else {
        backupDisk(status_.get(), &spec_, src_.get(), dst_.get(), bufferSectors, &disk(), 0, &stop, &done);
      }
    });
    std::optional<diskBackupResult> r = done.Recv();
    task.join();
    stop_ = nullptr;
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(done.Len(), 0u) << "exactly one result per disk";
    return r.value_or(diskBackupResult{NewErr("test", "no result"), -1});
  }

  // The destination's data file and what it should hold: the source's bytes in `sectors`
  // ([first, count] pairs), zero elsewhere.
  std::string dstData() { return vddk::testing::readFile(dir_ / "dst-flat.vmdk"); }
  std::string expectedDst(const std::vector<std::pair<uint64_t, uint64_t>>& sectors) {
    std::string want(kCapacity, '\0');
    for (auto [first, count] : sectors) {
      want.replace(first * kSector, count * kSector, srcData_, first * kSector, count * kSector);
    }
    return want;
  }
  // Sizes of the written blocks in order, from the progress reports of the writer.
  std::vector<uint64_t> blockSizes() {
    std::vector<uint64_t> out;
    uint64_t prev = 0;
    std::regex re("ProcessedBytes: (\\d+),");
    for (const auto& line : LogCapture::Get().Matching("UpdateProcessedSize:")) {
      std::smatch m;
      if (!std::regex_search(line, m, re)) continue;
      uint64_t total = std::stoull(m[1]);
      out.push_back(total - prev);
      prev = total;
    }
    return out;
  }

  vddk::testing::TempDir dir_;
  std::unique_ptr<vddk::testing::SimLibrary> sim_;
  vddk::ConnPtr conn_;
  vddk::ConnDiskPtr src_, dst_;
  std::string srcData_;
  BackupSpec spec_;
  std::unique_ptr<backupStatus> status_;
  Channel<bool>* stop_ = nullptr;  // the running copy's stop channel
};

// A disk whose reads or writes throw after `callsLeft` calls; everything else goes to `inner`.
class throwingDisk : public vddk::ConnDisk {
 public:
  throwingDisk(vddk::ConnDisk* inner, bool onRead, std::function<void()> thrower, int callsLeft)
      : inner_(inner), onRead_(onRead), thrower_(std::move(thrower)), callsLeft_(callsLeft) {}
  Err Attach(ConnDisk* c) override { return inner_->Attach(c); }
  Err Close() override { return inner_->Close(); }
  uint32_t GetFlags() override { return inner_->GetFlags(); }
  std::pair<std::shared_ptr<vddk::DiskInfo>, Err> GetInfo() override { return inner_->GetInfo(); }
  std::pair<std::map<std::string, std::string>, Err> GetMetadata() override { return inner_->GetMetadata(); }
  std::pair<std::vector<std::string>, Err> GetMetadataKeys() override { return inner_->GetMetadataKeys(); }
  std::string GetPath() override { return inner_->GetPath(); }
  std::string GetTransportMode() override { return inner_->GetTransportMode(); }
  Err IsAttachPossible(ConnDisk* c) override { return inner_->IsAttachPossible(c); }
  Err QueryAllocatedBlocks(uint64_t chunk, std::vector<vddk::Block>* b) override {
    return inner_->QueryAllocatedBlocks(chunk, b);
  }
  std::pair<std::string, Err> ReadMetadata(const std::string& k) override { return inner_->ReadMetadata(k); }
  Err ReadSector(uint64_t s, uint64_t n, std::span<uint8_t> d, int32_t rt, int32_t ri) override {
    if (onRead_ && callsLeft_-- == 0) thrower_();
    return inner_->ReadSector(s, n, d, rt, ri);
  }
  std::pair<uint64_t, Err> SpaceNeededForClone(uint32_t t) override { return inner_->SpaceNeededForClone(t); }
  Err WriteMetadata(const std::string& k, const std::string& v) override { return inner_->WriteMetadata(k, v); }
  Err WriteSector(uint64_t s, uint64_t n, std::span<const uint8_t> d, int32_t rt, int32_t ri) override {
    if (!onRead_ && callsLeft_-- == 0) thrower_();
    return inner_->WriteSector(s, n, d, rt, ri);
  }
  std::string String() const override { return inner_->String(); }
  bool isClosed() const override { return inner_->isClosed(); }

 private:
  vddk::ConnDisk* inner_;
  bool onRead_;
  std::function<void()> thrower_;
  int callsLeft_;
};

// A failure that throws inside the copy (memory that runs out, a library binding that throws)
// fails the disk like an error: the writer drains, the one result is sent, the process lives on.
TEST_F(DiskCopy, ThrownFailureFailsTheDisk) {
  start();
  struct Case {
    const char* name;
    bool onRead;
    std::function<void()> thrower;
    const char* desc;
  } cases[] = {
      {"out of memory while reading", true, [] { throw std::bad_alloc(); }, "Out of memory."},
      {"an exception while writing", false, [] { throw std::runtime_error("broken pipe"); }, "broken pipe"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status_ = newBackupStatus(spec_, true);
    disk().ChangedAreas = AreaList{{0, 64 * 512}};
    vddk::ConnDisk* from = src_.get();
    vddk::ConnDisk* to = dst_.get();
    throwingDisk faulty(c.onRead ? from : to, c.onRead, c.thrower, 2);
    Channel<bool> stop(1);
    Channel<diskBackupResult> done(1);
    std::thread task([&] {
      backupDisk(status_.get(), &spec_, c.onRead ? &faulty : from, c.onRead ? to : &faulty, 8, &disk(), 0, &stop, &done);
    });
    std::optional<diskBackupResult> r = done.Recv();
    task.join();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->err.Code(), "ebackup-copy-failed");
    EXPECT_EQ(r->err.Desc(), c.desc);
    EXPECT_EQ(diskState().Status, "failed");
    EXPECT_EQ(diskState().ProcessedBytes, 2u * 8 * 512) << "the two chunks before the failure";
  }
}

TEST(DiskCopyPlan, QueueHolds64MiBOfChunks) {
  EXPECT_EQ(dataChannelLen(256), 512u);
  EXPECT_EQ(dataChannelLen(1), 131072u);
  EXPECT_EQ(dataChannelLen(300), 436u);
  EXPECT_EQ(dataChannelLen(131072), 1u);
  EXPECT_EQ(dataChannelLen(131073), 0u) << "a chunk above 64 MiB is handed over, not queued";
  // Chunks whose bytes overflow 64 bits (2^55 sectors are 2^64 bytes) are handed over as well.
  EXPECT_EQ(dataChannelLen(uint64_t{1} << 55), 0u);
  EXPECT_EQ(dataChannelLen(UINT64_MAX), 0u);
}

// Every sector an area touches is copied, also when the area is not sector aligned.
TEST(DiskCopyPlan, AreasCoverEverySectorTheyTouch) {
  struct Case {
    DiskChangeExtent area;
    uint64_t first, count;
  } cases[] = {
      {{0, 512}, 0, 1},        {{512 * 10, 512 * 300}, 10, 300},
      {{1000, 1000}, 1, 3},    // bytes 1000..1999 lie in sectors 1, 2 and 3
      {{5000, 10}, 9, 1},      // shorter than a sector
      {{511, 2}, 0, 2},        // straddles one boundary
      {{4096, 0}, 0, 0},       {{4096, -512}, 0, 0},
      {{INT64_MAX - 100, 200}, (static_cast<uint64_t>(INT64_MAX) - 100) / 512, 2},
  };
  for (const auto& c : cases) {
    SectorRange r = areaSectors(c.area);
    EXPECT_EQ(r.startSector, c.first) << c.area.Start << "+" << c.area.Length;
    EXPECT_EQ(r.numSectors, c.count) << c.area.Start << "+" << c.area.Length;
  }
}

TEST_F(DiskCopy, CopiesEveryPlannedAreaInChunks) {
  start();
  struct Case {
    const char* name;
    AreaList areas;
    uint64_t bufferSectors;
    std::vector<std::pair<uint64_t, uint64_t>> sectors;  // what reaches the destination
    std::vector<uint64_t> blocks;                          // block sizes in bytes, in order
  } cases[] = {
      {"full chunks and a remainder", {{10 * 512, 300 * 512}}, 256, {{10, 300}}, {256 * 512, 44 * 512}},
      {"exact chunks, no remainder", {{0, 512 * 512}}, 256, {{0, 512}}, {256 * 512, 256 * 512}},
      {"unaligned areas", {{1000, 1000}, {5000, 10}}, 256, {{1, 3}, {9, 1}}, {3 * 512, 512}},
      {"several areas in list order", {{8000 * 512, 100 * 512}, {20 * 512, 8 * 512}}, 64, {{8000, 100}, {20, 8}},
       {64 * 512, 36 * 512, 8 * 512}},
      {"chunk above 64 MiB: one hand-over block", {{0, 1 << 20}}, 131073, {{0, 2048}}, {1 << 20}},
      // Buffers as large as the longest read, not as the chunk, which no memory could hold.
      {"chunk of 2^64 bytes", {{0, 1 << 20}, {2 << 20, 512}}, uint64_t{1} << 55, {{0, 2048}, {4096, 1}},
       {1 << 20, 512}},
      {"the largest chunk", {{512, 1 << 20}}, UINT64_MAX, {{1, 2048}}, {1 << 20}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vddk::testing::writeFile(dir_ / "dst-flat.vmdk", std::string(kCapacity, '\0'));
    status_ = newBackupStatus(spec_, true);
    LogCapture::Get().Clear();
    disk().ChangedAreas = c.areas;
    disk().ChangedBytes = getChangedBytes(c.areas);
    setPlannedBytes(status_.get(), 0, disk().ChangedBytes);
    spec_.ComputeDataMD5 = true;

    diskBackupResult r = run(c.bufferSectors);
    ASSERT_FALSE(r.err) << r.err.Error() << LogCapture::Get().Dump();
    EXPECT_EQ(r.diskIndex, 0);
    EXPECT_TRUE(dstData() == expectedDst(c.sectors)) << "destination differs from the planned source areas";
    EXPECT_EQ(blockSizes(), c.blocks);

    std::string read;
    for (auto [first, count] : c.sectors) read += srcData_.substr(first * kSector, count * kSector);
    EXPECT_EQ(disk().ChangedDataMD5, md5Hex(read)) << "the digest covers exactly what was read, in order";
    EXPECT_EQ(diskState().Status, "complete");
    EXPECT_EQ(diskState().ProcessedBytes, disk().ChangedBytes);
    EXPECT_EQ(diskState().SrcTransportMode, "file");
    EXPECT_EQ(diskState().DstTransportMode, "file");
    EXPECT_TRUE(LogCapture::Get().Has("[I] Disk " + disk().String() + " was backed up successfully. Total bytes "));
  }
}

// No areas (absent or an empty list) means the whole disk. A restore says which it was.
TEST_F(DiskCopy, CopiesTheWholeDiskWithoutAreas) {
  start();
  struct Case {
    std::optional<AreaList> areas;
    bool restore;
    const char* message;
  } cases[] = {
      {std::nullopt, false, nullptr},
      {AreaList{}, false, nullptr},
      {std::nullopt, true, "[I] restoreDisk 0: disk.ChangedAreas: nil, transfer all data"},
      {AreaList{}, true, "[I] restoreDisk 0: len(*disk.ChangedAreas): 0, transfer all data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Sprintf("restore %v, areas %v", c.restore, c.areas));
    LogCapture::Get().Clear();
    vddk::testing::writeFile(dir_ / "dst-flat.vmdk", std::string(kCapacity, '\0'));
    disk().ChangedAreas = c.areas;
    spec_.ComputeDataMD5 = false;
    disk().ChangedDataMD5 = "kept";
    {
      std::lock_guard<ProfiledMutex> l(status_->mutex);
      status_->Disks[0].SrcReadTime = status_->Disks[0].DstWriteTime = status_->Disks[0].TransferDuration = 999999;
    }

    diskBackupResult r = run(256, c.restore);
    ASSERT_FALSE(r.err) << r.err.Error();
    EXPECT_TRUE(dstData() == srcData_);
    EXPECT_EQ(disk().ChangedAreas, (AreaList{{0, static_cast<int64_t>(kCapacity)}}));
    EXPECT_EQ(disk().ChangedDataMD5, "kept");
    EXPECT_FALSE(LogCapture::Get().Has("changedData md5sum"));
    EXPECT_EQ(LogCapture::Get().Has("transfer all data"), c.message != nullptr);
    if (c.message) {
      EXPECT_TRUE(LogCapture::Get().Has(c.message)) << LogCapture::Get().Dump();
    }
    diskStatus ds = diskState();
    EXPECT_LT(ds.TransferDuration, 999999u) << "the transfer time is always set";
    // A restore reports no read or write time; a backup does.
    EXPECT_EQ(ds.SrcReadTime == 999999, c.restore);
    EXPECT_EQ(ds.DstWriteTime == 999999, c.restore);
    EXPECT_TRUE(LogCapture::Get().Has(c.restore ? "[I] Start to restore disk " : "[I] Start to back up disk "));
  }
}

TEST_F(DiskCopy, StopBeforeTheTransferCopiesNothing) {
  start();
  disk().ChangedAreas = AreaList{{0, static_cast<int64_t>(kCapacity)}};
  diskBackupResult r = run(256, false, [](Channel<bool>& stop) { stop.Close(); });
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Code(), "ebackup-terminated");
  EXPECT_TRUE(dstData() == std::string(kCapacity, '\0'));
  EXPECT_TRUE(blockSizes().empty());
  LogCapture& log = LogCapture::Get();
  EXPECT_TRUE(log.Has("[I] backupDisk 0: stop received before transferring data"));
  EXPECT_TRUE(log.Has("[I] Backing up disk " + disk().String() + " is stopped."));
  EXPECT_TRUE(log.Has("[I] Disk (" + dst_->String() + ") write time: 0 secs ("));
  EXPECT_EQ(status_->Status, "terminated");
  EXPECT_EQ(diskState().Status, "running") << "a stop leaves the disk's own status";
}

// A stop during the transfer: the writer, reporting its first block, sees the stop and writes
// nothing more; the reader stops at its next test.
TEST_F(DiskCopy, StopDuringTheTransferEndsAfterTheBlockInHand) {
  start();
  disk().ChangedAreas = AreaList{{0, static_cast<int64_t>(kCapacity)}};
  LogCapture::Get().OnLine([this](const LogCapture::Line& line) {
    if (stop_ && line.text.find("UpdateProcessedSize:") != std::string::npos) stop_->Close();
  });
  diskBackupResult r = run(64);
  LogCapture::Get().OnLine(nullptr);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Code(), "ebackup-terminated");
  EXPECT_EQ(blockSizes(), std::vector<uint64_t>{64 * 512});
  EXPECT_TRUE(dstData() == expectedDst({{0, 64}}));
  EXPECT_EQ(status_->Status, "terminated");
  EXPECT_TRUE(LogCapture::Get().Has("[I] Backing up disk " + disk().String() + " is stopped."));
}

// A write failure: the writer reports it once and drops every later block; the reader stops
// and the disk fails with the write error.
TEST_F(DiskCopy, WriteFailureDrainsTheQueue) {
  start("sim.writeError = 600");  // in the third chunk of 256 sectors
  disk().ChangedAreas = AreaList{{0, static_cast<int64_t>(kCapacity)}};
  diskBackupResult r = run(256);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Code(), "evddk-31011");
  EXPECT_EQ(blockSizes(), (std::vector<uint64_t>{256 * 512, 256 * 512}));
  EXPECT_TRUE(dstData() == expectedDst({{0, 512}})) << "nothing after the failed block was written";
  EXPECT_EQ(diskState().Status, "failed");
  EXPECT_TRUE(LogCapture::Get().Has("[E] Disk " + disk().String() + " could not be backed up. Error:" + r.err.Error()));
}

// The reader's own failure wins over a writer failure that comes later: the writer is held at
// its first progress report until the read has failed, then fails its next write.
TEST_F(DiskCopy, ReadFailureWinsOverALaterWriteFailure) {
  start("sim.readError = 1300\nsim.writeError = 300");  // read fails in chunk 5, write in chunk 1
  disk().ChangedAreas = AreaList{{0, static_cast<int64_t>(kCapacity)}};
  Gate readFailed;
  bool released = true;
  LogCapture::Get().OnLine([&](const LogCapture::Line& line) {
    if (line.text.find("could not be read") != std::string::npos) readFailed.open();
    if (line.text.find("UpdateProcessedSize:") != std::string::npos) released = readFailed.wait();
  });
  diskBackupResult r = run(256);
  LogCapture::Get().OnLine(nullptr);
  EXPECT_TRUE(released);
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Code(), "evddk-31010") << r.err.Error();
  EXPECT_TRUE(LogCapture::Get().Has("Data could not be written")) << "the later write failed too";
  EXPECT_EQ(blockSizes(), std::vector<uint64_t>{256 * 512});
  EXPECT_EQ(diskState().Status, "failed");
}

// A backup tries each write once; a restore retries writes as the job says.
TEST_F(DiskCopy, OnlyARestoreRetriesWrites) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    start("sim.writeError = 10:once");
    spec_.RetryTimes = 1;
    disk().ChangedAreas = AreaList{{0, 64 * 512}};
    disk().ChangedBytes = 64 * 512;
    diskBackupResult r = run(64, restore);
    EXPECT_EQ(bool(r.err), !restore) << r.err.Error();
    EXPECT_EQ(LogCapture::Get().Has("recovered from retry 1."), restore);
    TearDown();
    src_ = dst_ = nullptr;
    conn_ = nullptr;
  }
}

// Two disks copy at once while the status document, not standalone, is encoded and posted to
// the status service all the while: the controlling task plans a third disk and posts, and
// closes each finished disk while the other still copies. Under ThreadSanitizer every field
// that the tasks set (planned bytes, timing, progress, close states) must be set under the
// document's lock.
TEST(DiskCopyConcurrency, TwoDisksCopyWhileTheDocumentIsPosted) {
  constexpr int kCopies = 2;
  vddk::testing::TempDir dir;
  vddk::testing::SimLibrary sim;
  ASSERT_FALSE(sim.Start()) << LogCapture::Get().Dump();
  auto [conn, err] = vddk::NewHostedConn(nullptr);
  ASSERT_FALSE(err) << err.Error();
  BackupSpec spec;
  spec.UserSessionId = Encrypt(jobSpecPassphrase(), "sess-9");
  spec.VmSessionId = "vm-9";
  std::vector<vddk::ConnDiskPtr> src(kCopies), dst(kCopies);
  std::vector<std::string> data(kCopies);
  for (int i = 0; i < kCopies; ++i) {
    const std::string n = std::to_string(i);
    std::string s = vddk::testing::makeFlatDisk(dir.path(), "src" + n, kCapacity);
    std::string d = vddk::testing::makeFlatDisk(dir.path(), "dst" + n, kCapacity);
    data[i] = vddk::testing::randomBytes(kCapacity, 20 + i);
    vddk::testing::pwriteFile(dir / ("src" + n + "-flat.vmdk"), 0, data[i]);
    Err e;
    std::tie(src[i], e) = conn->Open(s, vddk::FLAG_OPEN_READ_ONLY);
    ASSERT_FALSE(e) << e.Error();
    std::tie(dst[i], e) = conn->Open(d, 0);
    ASSERT_FALSE(e) << e.Error();
    DiskSpec ds;
    ds.SourcePath = "[datastore1] vm/disk" + n + ".vmdk";
    ds.TotalBytes = kCapacity;
    spec.Disks.push_back(ds);
  }
  DiskSpec third;
  third.SourcePath = "[datastore1] vm/disk2.vmdk";
  third.TotalBytes = kCapacity;
  spec.Disks.push_back(third);

  setenv("QOR_RABBITMQ_SERVER", "localhost", 1);
  std::vector<sim::TazRequest> posts;
  ASSERT_FALSE(runInNetNamespace([&] {
    sim::TazServer taz;
    sim::TazOptions o;
    o.httpsPort = -1;
    ASSERT_FALSE(taz.Start(o));
    taz.SetDelay(std::chrono::milliseconds(2));  // a post holds the lock a little while
    auto status = newBackupStatus(spec, false);
    for (int i = 0; i < kCopies; ++i) setPlannedBytes(status.get(), i, kCapacity);
    // Log lines would order the tasks through the log's own lock; only errors are logged here.
    Logger.SetLevel(LevelError);
    Channel<bool> stop(1);
    Channel<diskBackupResult> done(kCopies);
    std::vector<std::thread> tasks;
    for (int i = 0; i < kCopies; ++i) {
      tasks.emplace_back([&, i] {
        backupDisk(status.get(), &spec, src[i].get(), dst[i].get(), 64, &spec.Disks[i], i, &stop, &done);
      });
    }
    // The controlling task meanwhile: plans the third disk again and again, each plan posted,
    // and closes every disk whose result came.
    int results = 0;
    for (uint64_t planned = 0; results < kCopies; planned += 512) {
      setPlannedBytes(status.get(), 2, planned % kCapacity);
      status->InitDisk(2);
      std::optional<diskBackupResult> r;
      if (done.TryRecv(&r) != RecvStatus::Value || !r) continue;
      ++results;
      EXPECT_FALSE(r->err) << r->err.Error();
      status->ClosingDisk(r->diskIndex, false);
      status->ClosingDisk(r->diskIndex, true);
      status->CloseDiskState(r->diskIndex, 0);
    }
    for (auto& t : tasks) t.join();
    Logger.SetLevel(LevelDebug);
    posts = taz.Requests();
  }));
  unsetenv("QOR_RABBITMQ_SERVER");

  for (int i = 0; i < kCopies; ++i) {
    EXPECT_EQ(vddk::testing::readFile(dir / ("dst" + std::to_string(i) + "-flat.vmdk")), data[i]) << i;
    src[i]->Close();
    dst[i]->Close();
  }
  conn->Close();
  // Every post is a whole document whose job totals are the sums of its disks'.
  ASSERT_GT(posts.size(), 6u);
  for (const auto& p : posts) {
    ojson j;
    ASSERT_FALSE(parseJson(p.body, j)) << p.body;
    uint64_t changed = 0, processed = 0;
    for (const ojson& d : j["disks"]) {
      changed += d["changedBytes"].get<uint64_t>();
      processed += d["processedBytes"].get<uint64_t>();
    }
    EXPECT_EQ(j["changedBytes"].get<uint64_t>(), changed) << p.body;
    EXPECT_EQ(j["processedBytes"].get<uint64_t>(), processed) << p.body;
  }
  ojson last;
  ASSERT_FALSE(parseJson(posts.back().body, last));
  for (int i = 0; i < kCopies; ++i) {
    EXPECT_EQ(last["disks"][i]["status"], "complete");
    EXPECT_EQ(last["disks"][i]["closeState"], "done");
    EXPECT_EQ(last["disks"][i]["processedBytes"], kCapacity);
  }
}

}  // namespace
}  // namespace zelvane
