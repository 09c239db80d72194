// Changed-area planning. The vSphere query is a recording stand-in (the seam the job binds to
// its session); allocated blocks come from a flat disk of the simulated disk library.
#include "backup/planning.h"

#include <gtest/gtest.h>

#include <functional>
#include <numeric>

#include "vddk/testing.h"

namespace zelvane {
namespace {

using vddk::testing::LogCapture;

constexpr uint64_t kCapacity = 4 << 20;
const AreaList kAllocated = {{0, 65536}, {1 << 20, 65536}};  // what the test disk holds

class Planning : public ::testing::Test {
 protected:
  void SetUp() override {
    LogCapture::Get().Clear();
    spec_ = BackupSpec{};
    for (int i = 0; i < 3; i++) {
      DiskSpec d;
      d.SourcePath = Sprintf("[ds] vm/disk%d.vmdk", i);
      d.SourceUuid = Sprintf("uuid-%d", i);
      d.SourceDeviceKey = 2000 + i;
      d.TotalBytes = kCapacity;
      d.ChangedBytes = 12345;  // the server's figure, not the whole disk
      spec_.Disks.push_back(d);
    }
    status_ = newBackupStatus(spec_, true);
  }
  void TearDown() override {
    if (disk_) disk_->Close();
    if (conn_) conn_->Close();
    sim_.reset();
  }

  changedAreaPlanner planner(bool withPrevious = false) {
    changedAreasQuery q = [this](const std::string& id, int32_t key, uint64_t total, AreaList* out) -> error {
      queries_.push_back(Sprintf("%s/%d/%d", id, key, total));
      auto it = answers_.find(id);
      if (it == answers_.end()) return Errorf("no change log for %s", id);
      *out = it->second;
      return nullptr;
    };
    previousChangeIdLookup prev;
    if (withPrevious) {
      prev = [this](const std::string& uuid) {
        auto it = previous_.find(uuid);
        return it == previous_.end() ? std::string("*") : it->second;
      };
    }
    return changedAreaPlanner(status_.get(), &config_, q, prev, spec_.Disks.size());
  }

  // Disk 0 of a run that narrows its areas to the allocated blocks where it can, with the
  // previous change id and changed areas given.
  DiskSpec& diskToPlan(const std::string& prevChangeId, const AreaList& changed) {
    config_.UseAllocatedBlocksForIncremental = true;
    config_.UseAllocatedBlocksAsOptional = true;
    DiskSpec& d = spec_.Disks[0];
    d.PrevChangeId = prevChangeId;
    d.ChangedAreas = changed;
    return d;
  }

  // A 4 MiB flat disk holding data only in kAllocated, opened read-only.
  void openSourceDisk(const std::string& simLines = "") {
    sim_ = std::make_unique<vddk::testing::SimLibrary>(simLines);
    ASSERT_FALSE(sim_->Start());
    auto [c, err] = vddk::NewHostedConn(nullptr);
    ASSERT_FALSE(err);
    conn_ = c;
    std::string path = vddk::testing::makeFlatDisk(dir_.path(), "src", kCapacity);
    for (const auto& a : kAllocated) {
      vddk::testing::pwriteFile(dir_ / "src-flat.vmdk", a.Start, vddk::testing::randomBytes(a.Length, 3));
    }
    std::tie(disk_, err) = conn_->Open(path, vddk::FLAG_OPEN_READ_ONLY);
    ASSERT_FALSE(err) << err.Error();
    LogCapture::Get().Clear();
  }

  // The status counts follow the plan: each disk's entry its planned bytes, the job the sum.
  void expectStatusCounts() {
    std::lock_guard<ProfiledMutex> l(status_->mutex);
    uint64_t sum = 0;
    for (size_t i = 0; i < spec_.Disks.size(); i++) sum += status_->Disks[i].ChangedBytes;
    EXPECT_EQ(status_->ChangedBytes, sum);
  }
  uint64_t statusBytes(int i) {
    std::lock_guard<ProfiledMutex> l(status_->mutex);
    return status_->Disks[static_cast<size_t>(i)].ChangedBytes;
  }

  BackupSpec spec_;
  std::unique_ptr<backupStatus> status_;
  Config config_;
  std::map<std::string, AreaList> answers_;
  std::map<std::string, std::string> previous_;  // source uuid -> change id of the last run
  std::vector<std::string> queries_;

  vddk::testing::TempDir dir_;
  std::unique_ptr<vddk::testing::SimLibrary> sim_;
  vddk::ConnPtr conn_;
  vddk::ConnDiskPtr disk_;
};

TEST_F(Planning, InitialPlan) {
  const AreaList changed = {{0, 4096}, {65536, 8192}};
  const AreaList all = {{0, 1 << 20}};
  const std::string whole = "[{0 4194304}]";
  struct Case {
    const char* name;
    std::string prevChangeId;
    uint64_t changedBytes;  // from the job file
    bool withPrevious;
    std::string previous;  // the metadata's change id for the disk ("" = no entry)
    bool queryFails;
    std::string wantChangeId;
    std::string wantQuery;          // "" = no query
    std::string wantAreas;          // %v of ChangedAreas
    std::string wantAll;            // %v of ChangedAreasAll
    std::vector<std::string> logs;  // lines that must appear
  } cases[] = {
      {"base backup", "*", 12345, false, "", false, "*", "*/2000/4194304", "[{0 1048576}]", "[{0 1048576}]",
       {"[I] Will do base backup for disk ([ds] vm/disk0.vmdk) as requested.",
        "[I] Effective prevChangeId is (*) for disk ([ds] vm/disk0.vmdk)."}},
      {"incremental from the job file", "52 aa/5", 12345, false, "", false, "52 aa/5", "52 aa/5/2000/4194304",
       "[{0 4096} {65536 8192}]", "<nil>", {"[I] Effective prevChangeId is (52 aa/5) for disk ([ds] vm/disk0.vmdk)."}},
      {"incremental from the previous metadata", "52 aa/5", 12345, true, "52 aa/7", false, "52 aa/7",
       "52 aa/7/2000/4194304", "[]", "<nil>", {}},
      {"previous metadata without the disk", "52 aa/5", 12345, true, "", false, "*", "*/2000/4194304", "[{0 1048576}]",
       "[{0 1048576}]",
       {"[I] backup metadata has no info, or disk status is not complete, for disk [ds] vm/disk0.vmdk. do base "
        "backup."}},
      {"no change id", "", 12345, false, "", false, "*", "*/2000/4194304", "[{0 1048576}]", "[{0 1048576}]",
       {"[I] No PrevChangeId found for disk ([ds] vm/disk0.vmdk), do base backup."}},
      {"whole disk asked for: no query, change id kept", "", kCapacity, true, "52 aa/7", false, "", "", whole, "<nil>",
       {"[I] Backup whole disk for disk ([ds] vm/disk0.vmdk).",
        "[I] ChangedAreas is null, Backup whole disk for disk ([ds] vm/disk0.vmdk)."}},
      {"query fails", "52 aa/5", 12345, false, "", true, "52 aa/5", "52 aa/5/2000/4194304", whole, "<nil>",
       {"[W] Query changed disk areas failed (no change log for 52 aa/5), transfer all disk data.",
        "[I] ChangedAreas is null, Backup whole disk for disk ([ds] vm/disk0.vmdk)."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    spec_.Disks[0].PrevChangeId = c.prevChangeId;
    spec_.Disks[0].ChangedBytes = c.changedBytes;
    if (!c.previous.empty()) previous_["uuid-0"] = c.previous;
    answers_ = {{"*", all}, {"52 aa/5", changed}, {"52 aa/7", {}}};
    if (c.queryFails) answers_.clear();
    queries_.clear();

    changedAreaPlanner p = planner(c.withPrevious);
    p.initialPlan(spec_.Disks[0], 0);
    const DiskSpec& d = spec_.Disks[0];
    EXPECT_EQ(d.PrevChangeId, c.wantChangeId.empty() ? c.prevChangeId : c.wantChangeId);
    EXPECT_EQ(queries_, c.wantQuery.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.wantQuery});
    EXPECT_EQ(Sprintf("%v", d.ChangedAreas), c.wantAreas);
    EXPECT_EQ(Sprintf("%v", d.ChangedAreasAll), c.wantAll);
    EXPECT_EQ(d.ChangedBytes, getChangedBytes(d.ChangedAreas));
    EXPECT_EQ(statusBytes(0), d.ChangedBytes);
    expectStatusCounts();
    for (const auto& line : c.logs) EXPECT_TRUE(LogCapture::Get().Has(line)) << line << "\n" << LogCapture::Get().Dump();
    previous_.clear();
    LogCapture::Get().Clear();
  }
}

// The job's total follows every disk's plan, first and re-planned.
TEST_F(Planning, StatusTotalIsTheSumOfTheDisksPlans) {
  answers_ = {{"*", {{0, 1024}}}, {"a", {{0, 512}, {1024, 2048}}}};
  spec_.Disks[0].PrevChangeId = "*";
  spec_.Disks[1].PrevChangeId = "a";
  spec_.Disks[2].ChangedBytes = kCapacity;
  changedAreaPlanner p = planner();
  for (int i = 0; i < 3; i++) p.initialPlan(spec_.Disks[static_cast<size_t>(i)], i);
  EXPECT_EQ(status_->ChangedBytes, 1024 + 2560 + kCapacity);
  expectStatusCounts();
  setPlannedBytes(status_.get(), 1, 7);
  EXPECT_EQ(status_->ChangedBytes, 1024 + 7 + kCapacity);
  expectStatusCounts();
}

TEST_F(Planning, AllocatedAreasNarrowThePlan) {
  openSourceDisk();
  const std::string allocated = "[{0 65536} {1048576 65536}]";
  struct Case {
    const char* name;
    std::string prevChangeId;
    bool forIncremental;
    AreaList changed;
    std::string wantAreas;
  } cases[] = {
      {"base: the allocated areas", "*", false, {{0, 1 << 20}}, allocated},
      {"incremental: the intersection", "b", true, {{32768, 65536}, {2 << 20, 4096}}, "[{32768 32768}]"},
      {"incremental without the setting: unchanged", "b", false, {{32768, 65536}}, "[{32768 65536}]"},
      {"incremental: nothing in common is an empty plan", "b", true, {{2 << 20, 4096}}, "[]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    config_.UseAllocatedBlocksForIncremental = c.forIncremental;
    DiskSpec& d = spec_.Disks[0];
    d.PrevChangeId = c.prevChangeId;
    d.ChangedAreas = c.changed;
    d.ChangedBytes = getChangedBytes(c.changed);
    setPlannedBytes(status_.get(), 0, d.ChangedBytes);
    changedAreaPlanner p = planner();
    ASSERT_FALSE(p.allocatedAreaStep(d, 0, disk_.get(), 128));
    EXPECT_EQ(Sprintf("%v", d.ChangedAreasAll), allocated);
    EXPECT_EQ(Sprintf("%v", d.ChangedAreas), c.wantAreas);
    EXPECT_EQ(d.ChangedBytes, getChangedBytes(d.ChangedAreas));
    EXPECT_EQ(statusBytes(0), d.ChangedBytes);
    expectStatusCounts();
    EXPECT_TRUE(queries_.empty());
  }
}

// Where the plan was narrowed to what the source holds, a destination that is not new gets the
// areas left out again where it holds data (they read as zeros from the source); when its
// blocks cannot be queried, every area left out. A base whose source blocks cannot be queried
// keeps the "*" query's areas, which leave out the same.
TEST_F(Planning, AreasTheDestinationHoldsArePlannedAgain) {
  const AreaList incremental = {{32768, 65536}, {2 << 20, 4096}, {3 << 20, 65536}};
  struct Case {
    const char* name;
    std::string simLines;
    std::string prevChangeId;
    AreaList changed;
    std::string wantAreas;
  } cases[] = {
      {"incremental", "", "b", incremental, "[{32768 32768} {2097152 4096}]"},
      {"base", "", "*", {{0, 1 << 20}}, "[{0 65536} {1048576 65536} {2097152 65536}]"},
      {"the destination cannot be queried", "sim.queryError = true\nsim.faultPath = dst.vmdk", "b", incremental,
       "[{32768 65536} {2097152 4096} {3145728 65536}]"},
      {"base, the source cannot be queried", "sim.queryError = true\nsim.faultPath = src.vmdk", "*", {{0, 1 << 20}},
       "[{0 1048576} {2097152 65536}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    openSourceDisk(c.simLines);
    // The destination holds data in the first 64 KiB past 2 MiB only.
    std::string dstPath = vddk::testing::makeFlatDisk(dir_.path(), "dst", kCapacity);
    vddk::testing::pwriteFile(dir_ / "dst-flat.vmdk", 2 << 20, vddk::testing::randomBytes(65536, 4));
    auto [dst, err] = conn_->Open(dstPath, 0);
    ASSERT_FALSE(err) << err.Error();
    DiskSpec& d = diskToPlan(c.prevChangeId, c.changed);
    changedAreaPlanner p = planner();
    ASSERT_FALSE(p.allocatedAreaStep(d, 0, disk_.get(), 128));
    ASSERT_FALSE(p.addAreasTheDestinationHolds(d, 0, dst.get(), 128));
    dst->Close();
    EXPECT_EQ(Sprintf("%v", d.ChangedAreas), c.wantAreas);
    EXPECT_EQ(statusBytes(0), getChangedBytes(d.ChangedAreas));
    expectStatusCounts();
    EXPECT_EQ(LogCapture::Get().Has("[W] Error in QueryAllocatedBlocks of destination disk"),
              c.simLines.find("dst.vmdk") != std::string::npos);
  }
}

// The copy's own metadata file names the last run that wrote into it. Only a run that built on
// the state this one builds on and never became it left writes that this run's changes may miss.
TEST_F(Planning, AreasAnUnfinishedRunPlannedArePlannedAgain) {
  const AreaList changed = {{0, 4096}};
  struct Case {
    const char* name;
    std::string prev;                  // this run's effective change id
    std::string lastPrev, lastChange;  // the last writing run's
    std::optional<AreaList> lastAreas;
    std::string wantAreas;
  } cases[] = {
      {"failed run on the same state", "a", "a", "b", AreaList{{1 << 20, 8192}}, "[{0 4096} {1048576 8192}]"},
      {"its areas past today's end are left out", "a", "a", "b", AreaList{{kCapacity - 4096, 8192}},
       "[{0 4096} {4190208 4096}]"},
      {"without a list it planned the whole disk", "a", "a", "b", std::nullopt, "[{0 4194304}]"},
      {"the run completed: this one builds on it", "b", "a", "b", AreaList{{1 << 20, 8192}}, "[{0 4096}]"},
      {"an older run, built on another state", "c", "a", "b", AreaList{{1 << 20, 8192}}, "[{0 4096}]"},
      {"a base run copies everything anyway", "*", "*", "b", AreaList{{1 << 20, 8192}}, "[{0 4096}]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    DiskSpec& d = spec_.Disks[0];
    d.PrevChangeId = c.prev;
    d.ChangedAreas = changed;
    DiskSpec last = d;
    last.PrevChangeId = c.lastPrev;
    last.ChangeId = c.lastChange;
    last.ChangedAreas = c.lastAreas;
    changedAreaPlanner p = planner();
    ASSERT_FALSE(p.addAreasAnUnfinishedRunWrote(d, 0, last));
    EXPECT_EQ(Sprintf("%v", d.ChangedAreas), c.wantAreas);
    const bool added = c.wantAreas != "[{0 4096}]";
    EXPECT_EQ(statusBytes(0), added ? getChangedBytes(d.ChangedAreas) : 0);  // the plan's new size is posted
    EXPECT_EQ(LogCapture::Get().Has("planned are copied again."), added);
  }
}

TEST_F(Planning, OutOfOrderAreasEndTheJob) {
  openSourceDisk();
  DiskSpec& d = spec_.Disks[0];
  d.PrevChangeId = "b";
  d.ChangedAreas = AreaList{{1 << 20, 10}, {0, 10}};
  Err e = planner().allocatedAreaStep(d, 0, disk_.get(), 128);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "Unexpected out of sequence ChangedArea.Start");
  EXPECT_TRUE(LogCapture::Get().Has("[E] Error in getAllocatedChangedAreas for disk ([ds] vm/disk0.vmdk), reason (" +
                                    e.Error() + ")"));
}

// An area with a negative start or length fails the disk wherever a plan is narrowed or merged:
// the arithmetic on lists would leave it out, and the copy would go on without it.
TEST_F(Planning, AreasThatCannotBeCopiedFailTheDisk) {
  const AreaList negativeLength = {{0, 4096}, {1 << 20, -512}}, negativeStart = {{-4096, 8192}};
  const std::string srcBlocksFail = "sim.queryError = true\nsim.faultPath = src.vmdk";
  using step = std::function<Err(changedAreaPlanner&, DiskSpec&)>;
  const step narrowed = [this](changedAreaPlanner& p, DiskSpec& d) {
    return p.allocatedAreaStep(d, 0, disk_.get(), 128);
  };
  const step destination = [this](changedAreaPlanner& p, DiskSpec& d) -> Err {
    if (Err e = p.allocatedAreaStep(d, 0, disk_.get(), 128)) return e;
    return p.addAreasTheDestinationHolds(d, 0, disk_.get(), 128);
  };
  auto unfinished = [](const AreaList& lastAreas) -> step {
    return [lastAreas](changedAreaPlanner& p, DiskSpec& d) {
      DiskSpec last = d;
      last.ChangeId = "c";
      last.ChangedAreas = lastAreas;
      return p.addAreasAnUnfinishedRunWrote(d, 0, last);
    };
  };
  struct Case {
    const char* name;
    std::string prevChangeId, simLines;
    AreaList changed;
    step run;
  } cases[] = {
      {"narrowed to the allocated areas, a negative length", "b", "", negativeLength, narrowed},
      // A base whose source blocks cannot be listed keeps the "*" query's areas.
      {"the destination's areas added, a negative length", "*", srcBlocksFail, negativeLength, destination},
      {"the destination's areas added, a negative start", "*", srcBlocksFail, negativeStart, destination},
      {"an unfinished run's areas added, a negative length in this plan", "b", "", negativeLength,
       unfinished({{0, 512}})},
      {"an unfinished run's areas added, a negative start in its plan", "b", "", {{0, 4096}}, unfinished(negativeStart)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    openSourceDisk(c.simLines);
    DiskSpec& d = diskToPlan(c.prevChangeId, c.changed);
    changedAreaPlanner p = planner();
    Err e = c.run(p, d);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Code(), "ebackup-invalid-area");
    EXPECT_EQ(e.Error().find("The area at byte "), 0u) << e.Error();
  }
}

// When the block query fails the configuration decides: end the job, or keep the first plan and
// learn the areas that hold data from vSphere.
TEST_F(Planning, FailedBlockQuery) {
  openSourceDisk("sim.queryError = true");
  DiskSpec& d = spec_.Disks[0];
  d.PrevChangeId = "*";
  d.ChangedAreas = AreaList{{0, 4096}};

  config_.UseAllocatedBlocksAsOptional = false;
  Err e = planner().allocatedAreaStep(d, 0, disk_.get(), 128);
  ASSERT_TRUE(e);
  EXPECT_EQ(e.Code(), "evddk-31017");

  config_.UseAllocatedBlocksAsOptional = true;
  answers_ = {{"*", {{0, 8192}}}};
  changedAreaPlanner p = planner();
  ASSERT_FALSE(p.allocatedAreaStep(d, 0, disk_.get(), 128));
  EXPECT_EQ(Sprintf("%v", d.ChangedAreas), "[{0 4096}]") << "the first plan stays";
  EXPECT_EQ(Sprintf("%v", d.ChangedAreasAll), "[{0 8192}]");
  EXPECT_EQ(queries_, std::vector<std::string>{"*/2000/4194304"});
  EXPECT_TRUE(LogCapture::Get().Has("[I] Error in QueryAllocatedBlocks (")) << LogCapture::Get().Dump();

  answers_.clear();
  ASSERT_FALSE(planner().allocatedAreaStep(d, 0, disk_.get(), 128));
  EXPECT_FALSE(d.ChangedAreasAll.has_value());
  EXPECT_TRUE(LogCapture::Get().Has(
      "[W] Query all changed disk areas failed (no change log for *), changedAreaAll not recorded for restore."));
}

TEST_F(Planning, ReplanAfterRecreationCopiesAllData) {
  openSourceDisk();
  DiskSpec& d = spec_.Disks[0];
  d.PrevChangeId = "b";
  d.ChangedAreas = AreaList{{32768, 65536}};
  config_.UseAllocatedBlocksForIncremental = true;
  changedAreaPlanner p = planner();
  ASSERT_FALSE(p.allocatedAreaStep(d, 0, disk_.get(), 128));
  EXPECT_EQ(d.ChangedBytes, 32768u);
  p.replanAfterRecreation(d, 0);
  EXPECT_EQ(d.ChangedAreas, kAllocated);
  EXPECT_EQ(d.ChangedBytes, 131072u);
  EXPECT_EQ(statusBytes(0), 131072u);
  expectStatusCounts();

  // A base backup keeps its plan.
  DiskSpec& base = spec_.Disks[1];
  base.PrevChangeId = "*";
  base.ChangedAreas = AreaList{{0, 512}};
  p.replanAfterRecreation(base, 1);
  EXPECT_EQ(base.ChangedAreas, (AreaList{{0, 512}}));
}

// A disk whose blocks could not be listed asks vSphere for everything in use; when that fails
// too the whole disk is copied.
TEST_F(Planning, ReplanWithoutAllocatedBlocks) {
  openSourceDisk("sim.queryError = true");
  DiskSpec& d = spec_.Disks[0];
  d.PrevChangeId = "b";
  d.ChangedAreas = AreaList{{0, 4096}};
  answers_ = {{"*", {{0, 8192}, {65536, 512}}}};
  changedAreaPlanner p = planner();
  ASSERT_FALSE(p.allocatedAreaStep(d, 0, disk_.get(), 128));
  p.replanAfterRecreation(d, 0);
  EXPECT_EQ(Sprintf("%v", d.ChangedAreas), "[{0 8192} {65536 512}]");
  EXPECT_EQ(d.ChangedBytes, 8704u);

  answers_.clear();
  p.replanAfterRecreation(d, 0);
  EXPECT_EQ(d.ChangedAreas, (AreaList{{0, static_cast<int64_t>(kCapacity)}}));
  EXPECT_EQ(d.ChangedBytes, kCapacity);
  EXPECT_EQ(statusBytes(0), kCapacity);
  expectStatusCounts();
}

}  // namespace
}  // namespace zelvane
