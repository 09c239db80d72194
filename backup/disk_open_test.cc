/*
 * Tests the disk-open helpers against a simulated disk library inside a mount sandbox whose
 * dmidecode answers from files under /tmp/dmi. The suite enters the sandbox once. Before each test
 * the fixture clears the dmidecode answers and replaces the retry pause with a recorder. start()
 * then brings up the simulator, a hosted connection and a 1 MiB flat disk, and keeps its
 * descriptor text for repair(). Tests steer each attempt by planting a lock folder or garbling the
 * descriptor, often from onPause_ between attempts, and judge the outcome by error code, recorded
 * pauses and captured log lines.
 */
#include "backup/disk_open.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "sim/mount/mount_sandbox.h"
#include "vddk/testing.h"

namespace zelvane {
namespace {

using vddk::testing::LogCapture;

// The answer of the sandbox's dmidecode (backup/testdata/dmidecode) of `kind` ("product",
// "fail", "warning"): `text`, or none with nullptr.
void dmiAnswer(const char* kind, const char* text) {
  // A kind's answer is the file /tmp/dmi/<kind>: writing truncates so no earlier answer lingers,
  // and nullptr removes the file so the script gives no answer of that kind.
  const std::string path = std::string("/tmp/dmi/") + kind;
  std::filesystem::create_directories("/tmp/dmi");
  if (text) std::ofstream(path, std::ios::trunc) << text << "\n";
  else std::filesystem::remove(path);
}

// Runs in a sandbox where /usr/sbin/dmidecode is backup/testdata/dmidecode, which answers as
// dmiAnswer set it.
class DiskOpen : public ::testing::Test {
 protected:
  // Entered once for the whole suite, so every test of the suite runs inside the same sandbox.
  static void SetUpTestSuite() {
    sim::MountSandboxOptions o;
    o.privateNetwork = false;
    o.dmidecodeScript = std::string(std::getenv("ZELVANE_SOURCE_DIR")) + "/backup/testdata/dmidecode";
    error e = sim::enterMountSandbox(o);
    ASSERT_FALSE(e) << e.Error();
  }

  void SetUp() override {
    // Clearing all three answers first keeps one test's dmidecode answers from reaching the next.
    for (const char* kind : {"product", "fail", "warning"}) dmiAnswer(kind, nullptr);
    // The recorder keeps each pause's seconds and passes onPause_ the count so far, so a test can
    // change the disk between attempts n and n+1 without real sleeping.
    setOpenRetryPause([this](uint64_t seconds) {
      pauses_.push_back(seconds);
      if (onPause_) onPause_(pauses_.size());
    });
  }
  void TearDown() override {
    // The real sleep comes back before anything else is torn down; the connection then closes
    // while the simulated library still runs, and only afterwards is the simulator reset.
    setOpenRetryPause(nullptr);
    if (conn_) conn_->Close();
    sim_.reset();
  }

  // simLines configure the simulator, for example "sim.openDelay = 0.3"; the log is cleared last
  // so set-up lines never match a test's Has or Matching.
  void start(const std::string& simLines = "") {
    sim_ = std::make_unique<vddk::testing::SimLibrary>(simLines);
    ASSERT_FALSE(sim_->Start()) << LogCapture::Get().Dump();
    auto [c, err] = vddk::NewHostedConn(nullptr);
    ASSERT_FALSE(err) << err.Error();
    conn_ = c;
    desc_ = vddk::testing::makeFlatDisk(dir_.path(), "d0", 1 << 20);
    goodDescriptor_ = vddk::testing::readFile(desc_);
    LogCapture::Get().Clear();
  }

  // The lock is a folder named "<descriptor>.lck"; mkdir fails when it already exists, so lock()
  // also asserts it was absent.
  void lock() { ASSERT_EQ(mkdir((desc_ + ".lck").c_str(), 0755), 0); }
  bool locked() {
    struct stat st;
    // lstat counts the lock's own entry, so a link named like the lock counts even when its target
    // is missing.
    return lstat((desc_ + ".lck").c_str(), &st) == 0;
  }
  void garble() { vddk::testing::writeFile(desc_, "this is not a disk descriptor\n"); }
  void repair() { vddk::testing::writeFile(desc_, goodDescriptor_); }

  vddk::testing::TempDir dir_;
  std::unique_ptr<vddk::testing::SimLibrary> sim_;
  vddk::ConnPtr conn_;
  std::string desc_, goodDescriptor_;
  std::vector<uint64_t> pauses_;
  std::function<void(size_t)> onPause_;  // called with the pause's number, from 1
};

TEST_F(DiskOpen, HotAddIsPreferredOnlyWhenNamedFirstOnAVirtualProxy) {
  struct Case {
    const char* name;
    TransportModeList modes;
    const char* product;  // nullptr: the command prints nothing
    bool dmiFails;
    bool want;
    bool asksProxy;
  } cases[] = {
      {"no list", std::nullopt, "VMware Virtual Platform", false, false, false},
      {"empty list", std::vector<std::string>{}, "VMware Virtual Platform", false, false, false},
      {"no hotadd", std::vector<std::string>{"nbdssl:nbd"}, "VMware Virtual Platform", false, false, false},
      {"hotadd before nbdssl and nbd", std::vector<std::string>{"hotadd:nbdssl:nbd"}, "VMware Virtual Platform", false,
       true, true},
      {"product name in other letter case", std::vector<std::string>{"hotadd:nbdssl:nbd"}, "VMWARE7,1", false, true,
       true},
      {"physical proxy", std::vector<std::string>{"hotadd:nbdssl:nbd"}, "PowerEdge R740", false, false, true},
      {"nbdssl named first", std::vector<std::string>{"nbdssl:hotadd"}, "VMware Virtual Platform", false, false, true},
      {"hotadd alone", std::vector<std::string>{"hotadd"}, "VMware Virtual Platform", false, true, true},
      {"only the first element counts", std::vector<std::string>{"nbd", "hotadd"}, "VMware Virtual Platform", false,
       false, false},
      {"product name unreadable", std::vector<std::string>{"hotadd"}, nullptr, true, true, true},
      {"product name empty", std::vector<std::string>{"hotadd:nbd"}, nullptr, false, true, true},
  };
  LogCapture& log = LogCapture::Get();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    dmiAnswer("product", c.product);
    dmiAnswer("fail", c.dmiFails ? "1" : nullptr);
    log.Clear();
    EXPECT_EQ(isTransportModePreferred(c.modes, "hotadd"), c.want);
    // The proxy counts as asked when either the command's output line or its failure line was
    // logged.
    bool asked = log.Has("Command output (") || log.Has("Cannot determine if proxy is virtual");
    // Asking leaves a trace only when the command printed a name or failed; with an empty name and
    // no failure nothing is logged, so that case expects no trace even though it answers true.
    EXPECT_EQ(asked, c.asksProxy && (c.product || c.dmiFails)) << log.Dump();
    if (c.product && c.asksProxy) {
      // The logged output keeps the newline dmiAnswer appended, hence "\n)".
      EXPECT_TRUE(log.Has(std::string("[I] Command output (") + c.product + "\n)"));
    }
    if (c.dmiFails) {
      EXPECT_TRUE(log.Has("[I] Cannot determine if proxy is virtual, error (exit status 1)")) << log.Dump();
    }
  }
}

TEST_F(DiskOpen, ProductNameIsTheCommandsStandardOutputAlone) {
  dmiAnswer("product", "PowerEdge R740");
  // The warning contains the word the check looks for; the false result and its absence from the
  // log show that only the product name is read.
  dmiAnswer("warning", "# SMBIOS 3.3 tables of a VMware-compatible layout are not fully supported.");
  LogCapture& log = LogCapture::Get();
  log.Clear();
  EXPECT_FALSE(isTransportModePreferred(std::vector<std::string>{"hotadd"}, "hotadd"));
  EXPECT_TRUE(log.Has("[I] Command output (PowerEdge R740\n)")) << log.Dump();
  EXPECT_FALSE(log.Has("SMBIOS")) << log.Dump();
}

// The plain way uses the connection's own 600-second limit; the timed way the configured one.
TEST_F(DiskOpen, ChoosesThePlainOpenForPreferredHotAdd) {
  start();
  dmiAnswer("product", "VMware Virtual Platform");
  LogCapture& log = LogCapture::Get();
  struct Case {
    TransportModeList modes;
    const char* way;
    const char* limit;
  } cases[] = {
      {std::vector<std::string>{"hotadd:nbd"}, "[I] Calling opendiskwithretry", " with 600 sec timeout"},
      {std::vector<std::string>{"nbd:hotadd"}, "[I] Calling opendiskwithretry with timeout", " with 42 sec timeout"},
      {std::nullopt, "[I] Calling opendiskwithretry with timeout", " with 42 sec timeout"},
  };
  for (const auto& c : cases) {
    log.Clear();
    // Three retries, one second apart, no clean-up, a 42 s configured limit; only the transport
    // list differs between cases.
    auto [disk, err] = openDiskWithRetry(conn_.get(), desc_, vddk::FLAG_OPEN_READ_ONLY, 3, 1, false, 42, c.modes);
    ASSERT_FALSE(err) << err.Error();
    ASSERT_TRUE(disk);
    EXPECT_FALSE(disk->Close());
    std::vector<std::string> lines;
    for (const auto& l : log.Lines()) lines.push_back(l.text);
    ASSERT_FALSE(lines.empty());
    // The first line always names the configured 42 s, whichever way then runs.
    EXPECT_EQ(lines[0], "[I] Open disk " + desc_ + " with 42 sec timeout");
    EXPECT_EQ(log.Matching("Calling opendiskwithretry"), std::vector<std::string>{c.way});
    // Then the binding's own line names the limit the chosen way applies.
    EXPECT_EQ(log.Matching("[I] Open disk " + desc_ + " with"),
              (std::vector<std::string>{lines[0], "[I] Open disk " + desc_ + c.limit}));
    // Success on the first attempt leaves no pause.
    EXPECT_TRUE(pauses_.empty());
  }
}

TEST_F(DiskOpen, RetriesAFailingOpenAndReturnsTheLastError) {
  start();
  lock();  // every attempt: "evddk-15", and clean-up is not allowed
  LogCapture& log = LogCapture::Get();
  // retryTimes 3 with interval 7 gives four attempts and three pauses of 7 seconds; the last
  // attempt's "evddk-15" is returned.
  auto [disk, err] = openDiskWithRetrySync(conn_.get(), desc_, 0, 3, 7, false, 30);
  EXPECT_FALSE(disk);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-15");
  EXPECT_EQ(pauses_, (std::vector<uint64_t>{7, 7, 7}));
  EXPECT_EQ(log.Matching("retry "), (std::vector<std::string>{"[I] Failed to open disk " + desc_ + ", retry 1/3.",
                                                              "[I] Failed to open disk " + desc_ + ", retry 2/3.",
                                                              "[I] Failed to open disk " + desc_ + ", retry 3/3."}));
  // No "Found " line: with clean-up disallowed the lock is never looked for, and it stays.
  EXPECT_FALSE(log.Has("Found "));
  EXPECT_TRUE(locked());

  // No retries: one attempt, its error unchanged.
  pauses_.clear();
  // retryTimes 0: one attempt, no pause, the error as the library gave it.
  auto [disk0, err0] = openDiskWithRetryV0(conn_.get(), desc_, 0, 0, 7, false);
  EXPECT_FALSE(disk0);
  ASSERT_TRUE(err0);
  EXPECT_EQ(err0.Code(), "evddk-15");
  EXPECT_TRUE(pauses_.empty());
}

TEST_F(DiskOpen, InvalidDiskIsNotRetried) {
  start();
  garble();
  LogCapture& log = LogCapture::Get();
  // Both ways must return the invalid-disk error at once, even with three retries and clean-up
  // allowed.
  for (bool timed : {false, true}) {
    log.Clear();
    auto [disk, err] = timed ? openDiskWithRetrySync(conn_.get(), desc_, 0, 3, 1, true, 30)
                             : openDiskWithRetryV0(conn_.get(), desc_, 0, 3, 1, true);
    EXPECT_FALSE(disk);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), "evddk-16063");
    EXPECT_TRUE(pauses_.empty());
    // Exactly one warning, carrying the returned error's text.
    EXPECT_EQ(log.Matching("[W] Failed to open disk "),
              std::vector<std::string>{"[W] Failed to open disk " + desc_ + ", " + err.Error()});
  }
}

// A retry that meets the invalid-disk error is just another failed attempt.
TEST_F(DiskOpen, InvalidDiskOnARetryKeepsRetrying) {
  start();
  lock();
  // Trace: attempt 1 fails on the lock; pause 1 removes the lock and garbles the descriptor;
  // attempt 2 fails as invalid; pause 2 repairs it; attempt 3 opens.
  onPause_ = [this](size_t n) {
    if (n == 1) {
      rmdir((desc_ + ".lck").c_str());
      garble();
    } else {
      repair();
    }
  };
  auto [disk, err] = openDiskWithRetrySync(conn_.get(), desc_, 0, 5, 1, false, 30);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(disk);
  // Two pauses confirm the invalid-disk failure on attempt 2 was retried, not returned.
  EXPECT_EQ(pauses_.size(), 2u);
  EXPECT_TRUE(LogCapture::Get().Has("[I] Retry to open disk " + desc_ + " successfully."));
  EXPECT_FALSE(disk->Close());
}

TEST_F(DiskOpen, TimedOutOpenBecomesAnOpenFileError) {
  // Each open takes 0.3 s in the simulator, so the 0 s limit below always expires.
  start("sim.openDelay = 0.3");
  auto [disk, err] = openDiskWithRetrySync(conn_.get(), desc_, 0, 3, 1, false, 0);
  EXPECT_FALSE(disk);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "ebackup-open-file");
  EXPECT_EQ(err.Desc(), "Open of (" + desc_ + ") failed, reason (Open Disk Timeout or other error)");
  // A timeout is not retried although three retries are allowed.
  EXPECT_TRUE(pauses_.empty());
  EXPECT_TRUE(LogCapture::Get().Has("[W] Failed to open disk " + desc_ + ", ")) << LogCapture::Get().Dump();
}

TEST_F(DiskOpen, StaleLockIsRemovedOnceWhenCleanUpIsAllowed) {
  start();
  lock();
  LogCapture& log = LogCapture::Get();
  const std::string lck = desc_ + ".lck";
  // Two retries with clean-up: attempt 1 fails on the lock, the lock is removed once, and after
  // one pause attempt 2 opens.
  auto [disk, err] = openDiskWithRetrySync(conn_.get(), desc_, 0, 2, 1, true, 30);
  ASSERT_FALSE(err) << err.Error();
  ASSERT_TRUE(disk);
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(log.Matching("[I] Found " + lck), std::vector<std::string>{"[I] Found " + lck});
  EXPECT_EQ(log.Matching(lck + " is removed"), std::vector<std::string>{"[I] " + lck + " is removed successfully."});
  EXPECT_TRUE(log.Has("[I] Retry to open disk " + desc_ + " successfully."));
  EXPECT_FALSE(disk->Close());

  // Without retries the lock is still removed, but nothing opens the disk again.
  lock();
  pauses_.clear();
  // With no retries the lock is removed after the single attempt, but its "evddk-15" is still
  // returned.
  auto [none, err0] = openDiskWithRetryV0(conn_.get(), desc_, 0, 0, 1, true);
  EXPECT_FALSE(none);
  ASSERT_TRUE(err0);
  EXPECT_EQ(err0.Code(), "evddk-15");
  EXPECT_FALSE(locked());
}

// A copy on a volume goes to the library through a private folder; its lock stays on the volume.
// A writer holds it there while the disk is open, and a lock found there (another writer, or
// one killed before it closed the copy) refuses readers and writers alike, unless the job may
// clean it up.
TEST_F(DiskOpen, CopyOnAVolumeKeepsItsLockOnTheVolume) {
  start();
  // The volume is the disk's own folder, so its files lie beneath the mount point.
  const std::string volume = dir_.path();
  // Flags 0 open for writing, so this open takes the writer's lock on the volume.
  auto [writer, werr] = openDiskWithRetrySync(conn_.get(), desc_, 0, 0, 1, false, 30, volume);
  ASSERT_FALSE(werr) << werr.Error();
  EXPECT_TRUE(locked()) << "a writer's lock is on the volume";
  EXPECT_FALSE(writer->Close());
  EXPECT_FALSE(locked());

  lock();
  // A planted lock refuses read-only and writable opens alike when clean-up is not allowed, and is
  // left in place.
  for (uint32_t flags : {uint32_t(vddk::FLAG_OPEN_READ_ONLY), uint32_t(0)}) {
    SCOPED_TRACE(flags);
    auto [disk, err] = openDiskWithRetrySync(conn_.get(), desc_, flags, 0, 1, false, 30, volume);
    EXPECT_FALSE(disk);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Code(), "evddk-15");
    EXPECT_TRUE(locked());
  }
  // One retry with clean-up: the lock is removed after attempt 1, and attempt 2 opens.
  auto [reader, rerr] =
      openDiskWithRetrySync(conn_.get(), desc_, vddk::FLAG_OPEN_READ_ONLY, 1, 1, true, 30, volume);
  ASSERT_FALSE(rerr) << rerr.Error();
  EXPECT_EQ(pauses_.size(), 1u);
  EXPECT_TRUE(LogCapture::Get().Has("[I] " + desc_ + ".lck is removed successfully.")) << LogCapture::Get().Dump();
  EXPECT_FALSE(locked());
  EXPECT_FALSE(reader->Close());
}

// A copy whose descriptor names a parent disk is refused before anything of it reaches the
// library, unretried; the library would read the parent's data wherever it lies.
TEST_F(DiskOpen, CopyNamingAParentIsRefusedBeforeTheLibrarySeesIt) {
  start();
  std::string text = goodDescriptor_;
  ASSERT_NE(text.find("parentCID=ffffffff"), std::string::npos) << text;
  // 18 is the length of "parentCID=ffffffff" (10 + 8), so exactly that field is replaced by a
  // parent's id and file hint.
  text.replace(text.find("parentCID=ffffffff"), 18, "parentCID=5e6f7a8b\nparentFileNameHint=\"/tmp/base.vmdk\"");
  vddk::testing::writeFile(desc_, text);
  auto [disk, err] = openDiskWithRetrySync(conn_.get(), desc_, vddk::FLAG_OPEN_READ_ONLY, 3, 1, false, 30,
                                           dir_.path());
  EXPECT_FALSE(disk);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "ebackup-destination-location");
  // Refused on the first attempt, without pauses, although three retries are allowed.
  EXPECT_TRUE(pauses_.empty());
  LogCapture& log = LogCapture::Get();
  EXPECT_TRUE(log.Has("[E] Disk (" + desc_ + ") is not handed to the disk library, reason (the descriptor names a "
                      "parent disk (parentCID=\"5e6f7a8b\"))"))
      << log.Dump();
  // No "Start to open disk" line: the library was never asked to open the copy.
  EXPECT_FALSE(log.Has("Start to open disk")) << log.Dump();
}

// The disk of another machine keeps its lock on the server. A folder of this machine that bears
// the lock's name, relative to the working folder, is not the lock and stays.
TEST_F(DiskOpen, DiskOfAServerHasNoLockOnThisMachine) {
  vddk::testing::SimHost host(dir_);
  start("sim.host = " + host.hostFile + "\n");
  vddk::ConnParams params = host.params();
  auto [server, cerr] = vddk::NewConn(&params, false);
  ASSERT_FALSE(cerr) << cerr.Error();
  const std::string path = "[datastore1] db01/db01.vmdk";
  // The lock is held in the simulated server's storage, where this datastore path resolves.
  ASSERT_EQ(mkdir((dir_ / "ds1/db01/db01.vmdk.lck").c_str(), 0755), 0);  // held on the server
  vddk::testing::TempDir cwd;
  const std::string local = cwd / (path + ".lck");
  std::filesystem::create_directories(local);
  const auto before = std::filesystem::current_path();
  // From the temporary working folder the lock's relative name resolves to the local decoy folder.
  std::filesystem::current_path(cwd.path());
  auto [disk, err] = openDiskWithRetryV0(server.get(), path, 0, 0, 1, true);
  std::filesystem::current_path(before);
  EXPECT_FALSE(disk);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Code(), "evddk-15");
  // The decoy survives although clean-up was allowed, because a server's disk gets no lock removal
  // on this machine.
  EXPECT_TRUE(std::filesystem::exists(local));
  EXPECT_FALSE(LogCapture::Get().Has("Found " + path)) << LogCapture::Get().Dump();
  EXPECT_FALSE(server->Close());
}

}  // namespace
}  // namespace zelvane
