// Waiting for disk results and closing the finished disks, with real job objects, real disks of
// the simulated library and the job's real signal queue. The results are sent here the way
// the disk tasks send them.
#include "backup/disk_wait.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "backup/errors.h"
#include "backup/job.h"
#include "vddk/testing.h"

namespace zelvane {
namespace {

using vddk::testing::LogCapture;

// Each disk has two references: src_ and dst_ are the test's own, and they outlive the wait so a
// disk can still be checked as closed. srcSlots_ and dstSlots_ are the copies that the wait and
// the closer empty. done_ is remade by reset() so that a result one case leaves behind never
// reaches the next case.
class DiskWait : public ::testing::Test {
 protected:
  // `disks` pairs of 1 MiB disks, all open for writing, and a standalone job over them.
  void start(const std::string& simLines, int disks, bool restore = false) {
    // The simulated library takes its settings, such as sim.closeError and sim.faultPath, from
    // simLines; an error from Start stops the case before any disk is made.
    sim_ = std::make_unique<vddk::testing::SimLibrary>(simLines);
    ASSERT_FALSE(sim_->Start());
    auto [c, err] = vddk::NewHostedConn(nullptr);
    ASSERT_FALSE(err);
    conn_ = c;
    // Each pair is a 1 MiB (1 << 20 = 1048576 bytes) flat source disk and destination disk in the
    // temporary folder, both opened with flags 0 and kept open for the wait to close.
    for (int i = 0; i < disks; i++) {
      DiskSpec d;
      d.SnapshotPath = vddk::testing::makeFlatDisk(dir_.path(), Sprintf("src%d", i), 1 << 20);
      d.DestinationPath = vddk::testing::makeFlatDisk(dir_.path(), Sprintf("dst%d", i), 1 << 20);
      spec_.Disks.push_back(d);
      vddk::ConnDiskPtr s, t;
      std::tie(s, err) = conn_->Open(d.SnapshotPath, 0);
      ASSERT_FALSE(err);
      std::tie(t, err) = conn_->Open(d.DestinationPath, 0);
      ASSERT_FALSE(err);
      src_.push_back(s);
      dst_.push_back(t);
      // One empty metadata entry per disk, so the restore's wait can index the metadata by disk
      // number; a case that needs BIOS geometry fills its entry itself.
      metadata_.push_back({});
    }
    if (restore) {
      // NewRestore makes a restoreImpl, so the static_cast of the released job gives back its real
      // type; standalone is true and there is no library start-up error.
      auto [job, e] = NewRestore(&spec_, &conf_, true, nullptr);
      ASSERT_FALSE(e);
      restoreJob_.reset(static_cast<restoreImpl*>(job.release()));
    } else {
      auto [job, e] = NewBackup(&spec_, &conf_, true, nullptr);
      ASSERT_FALSE(e);
      backupJob_.reset(static_cast<backupImpl*>(job.release()));
    }
    // The slots are copied only after both disk lists are complete, so the job's slots are vectors
    // of their own and emptying one leaves the test's reference in place.
    srcSlots_ = src_;
    dstSlots_ = dst_;
    // Start-up logging is dropped, so the log checks see only what the wait or the closer wrote.
    LogCapture::Get().Clear();
  }
  void TearDown() override {
    // The jobs close first, which unregisters their signal queues; then every disk is closed
    // through the test's own references, including those the wait already closed.
    if (backupJob_) backupJob_->Close();
    if (restoreJob_) restoreJob_->Close();
    for (auto& d : src_) d->Close();
    for (auto& d : dst_) d->Close();
    if (conn_) conn_->Close();
    sim_.reset();
  }
  // Back to the state before start(), for tables that start anew per case.
  void reset() {
    // Used between table cases: each case then starts with a fresh simulated library, job, disks,
    // specification and result queue.
    TearDown();
    backupJob_.reset();
    restoreJob_.reset();
    conn_ = nullptr;
    src_.clear();
    dst_.clear();
    srcSlots_.clear();
    dstSlots_.clear();
    metadata_.clear();
    spec_ = BackupSpec{};
    done_ = std::make_unique<Channel<diskBackupResult>>(4);
  }

  // Whichever job start() made; only one of the two pointers is set at a time.
  jobBase& job() { return backupJob_ ? static_cast<jobBase&>(*backupJob_) : *restoreJob_; }
  waitOutcome wait(int count) {
    // Each job has its own waitingForDisks; only the restore's takes the metadata, since only it
    // clears BIOS geometry before closing.
    if (backupJob_) return backupJob_->waitingForDisks(srcSlots_, dstSlots_, count, done_.get());
    return restoreJob_->waitingForDisks(srcSlots_, dstSlots_, metadata_, count, done_.get());
  }
  diskStatus disk(int i) {
    // The disk entry is copied out under the status document's mutex, so the checks that follow do
    // not hold the lock.
    std::lock_guard<ProfiledMutex> l(job().status->mutex);
    return job().status->Disks[static_cast<size_t>(i)];
  }
  // TrySend, not Send, so a full queue fails the assertion instead of blocking the test thread.
  void result(int i, Err err = nullptr) { ASSERT_TRUE(done_->TrySend(diskBackupResult{err, i})); }

  vddk::testing::TempDir dir_;
  std::unique_ptr<vddk::testing::SimLibrary> sim_;
  vddk::ConnPtr conn_;
  BackupSpec spec_;
  Config conf_;
  std::unique_ptr<backupImpl> backupJob_;
  std::unique_ptr<restoreImpl> restoreJob_;
  std::vector<vddk::ConnDiskPtr> src_, dst_;  // the test's own references, to see them closed
  DiskSlots srcSlots_, dstSlots_;             // the job's slots
  std::vector<DiskMetadata> metadata_;
  std::unique_ptr<Channel<diskBackupResult>> done_ = std::make_unique<Channel<diskBackupResult>>(4);
};

// A count of 0 returns before either queue is read, so the queued signal and the queued result
// both stay where they are and no disk is closed.
TEST_F(DiskWait, NothingToWaitForReturnsAtOnce) {
  start("", 1);
  ASSERT_TRUE(job().cancelChan->TrySend(Signal{SIGTERM}));
  result(0);
  waitOutcome w = wait(0);
  EXPECT_EQ(w.remaining, 0);
  EXPECT_FALSE(w.closeFailed);
  EXPECT_FALSE(w.err);
  EXPECT_EQ(job().cancelChan->Len(), 1u) << "the signal waits for the next wait";
  EXPECT_EQ(done_->Len(), 1u);
  EXPECT_TRUE(srcSlots_[0] && dstSlots_[0]);
}

// Three copies, with results for disks 1 and 0 arriving out of order; wait(2) takes both, and disk
// 2 stays open because its result never comes.
TEST_F(DiskWait, ClosesBothDisksOfEachFinishedCopy) {
  start("", 3);
  result(1);
  result(0);
  waitOutcome w = wait(2);
  EXPECT_EQ(w.remaining, 0);
  EXPECT_FALSE(w.closeFailed);
  EXPECT_FALSE(w.err);
  for (int i : {0, 1}) {
    EXPECT_FALSE(srcSlots_[i] || dstSlots_[i]);
    EXPECT_TRUE(src_[i]->isClosed() && dst_[i]->isClosed());
    // "done" records that both sides closed; DstCloseState stays empty because nothing went wrong
    // on the destination side.
    EXPECT_EQ(disk(i).CloseState, "done");
    EXPECT_EQ(disk(i).DstCloseState, "");
  }
  EXPECT_TRUE(srcSlots_[2] && dstSlots_[2]) << "a copy still in flight keeps its disks";
  EXPECT_EQ(disk(2).CloseState, "");
}

// A failed task's result ends the wait with its error, after its disks are closed.
TEST_F(DiskWait, TaskErrorEndsTheWaitAfterClosing) {
  start("", 2);
  // Disk 0's result carries an error and comes first, so the wait takes it, closes disk 0 and
  // stops: of the 2 results asked for, 1 is still awaited.
  result(0, NewErr("evddk-31010", "read failed"));
  result(1);
  waitOutcome w = wait(2);
  EXPECT_EQ(w.remaining, 1);
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Code(), "evddk-31010");
  EXPECT_FALSE(srcSlots_[0] || dstSlots_[0]);
  EXPECT_EQ(disk(0).CloseState, "done");
  EXPECT_EQ(done_->Len(), 1u) << "the other result is left for the caller";
}

// Each case gives the simulated faults, the job kind, whether the source slot is open, the task's
// error, and the expected close state, closeFailed and disk entry status.
TEST_F(DiskWait, CloseFailures) {
  struct Case {
    const char* name;
    const char* simLines;
    bool restore;
    bool srcOpen;
    Err taskErr;
    const char* closeState;
    bool closeFailed;
    const char* diskStatus;
  } cases[] = {
      {"source only", "sim.closeError = true\nsim.faultPath = /src0", false, true, nullptr, "source_failed", false,
       "pending"},
      {"both, backup: disk failed with the close error, task error dropped", "sim.closeError = true", false, true,
       NewErr("evddk-31010", "read failed"), "both_failed", true, "failed"},
      {"both, restore: disk entry untouched", "sim.closeError = true", true, true, NewErr("evddk-31010", "read failed"),
       "both_failed", true, "pending"},
      {"source never opened", "sim.closeError = true", false, false, nullptr, "destination_failed", true, "failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.simLines, 1, c.restore);
    // An empty source slot stands for a source disk that was never opened, so only the destination
    // side is closed.
    if (!c.srcOpen) srcSlots_[0] = nullptr;
    result(0, c.taskErr);
    waitOutcome w = wait(1);
    EXPECT_EQ(w.remaining, 0);
    EXPECT_EQ(w.closeFailed, c.closeFailed);
    // In the cases with a task error, the failed destination close wins and the task's error does
    // not reach the outcome.
    EXPECT_FALSE(w.err) << "a failed destination close returns no error; a source close failure is no error";
    EXPECT_FALSE(srcSlots_[0] || dstSlots_[0]) << "a failed close is not tried again";
    EXPECT_EQ(disk(0).CloseState, c.closeState);
    EXPECT_EQ(disk(0).Status, c.diskStatus);
    LogCapture& log = LogCapture::Get();
    // The warning for the source disk is expected exactly when the state starts with "source" or
    // is "both_failed".
    EXPECT_EQ(log.Has("[W] Failed to close source disk " + spec_.Disks[0].SnapshotPath + "."),
              std::string(c.closeState).find("source") == 0 || std::string(c.closeState) == "both_failed");
    if (c.closeFailed) {
      EXPECT_TRUE(log.Has("[E] Failed to close destination disk " + spec_.Disks[0].DestinationPath + "."));
    }
    reset();
  }
}

// The tails close with the same sequence: first every disk whose copy never opened, source side
// only, then each finished copy; the backup tail logs every step and fails the disk entry of a
// copy that does not close, the restore tail does neither.
TEST_F(DiskWait, TailsCloseHalfOpenThenFinishedDisks) {
  for (bool restore : {false, true}) {
    SCOPED_TRACE(restore ? "restore" : "backup");
    // The close error is limited to disk 1's destination path, so every other close in this case
    // works.
    start("sim.closeError = true\nsim.faultPath = /dst1", 2, restore);
    const std::string src0 = spec_.Disks[0].SnapshotPath, src1 = spec_.Disks[1].SnapshotPath;
    const std::string dst1 = spec_.Disks[1].DestinationPath;
    // Disk 0 is now half open: its source is open and its destination is not, which is the state
    // closeHalfOpen handles.
    dstSlots_[0] = nullptr;  // disk 0's copy never opened
    // The closer is built the way the tails build it; metadata is passed only for the restore,
    // whose close kind blanks out BIOS geometry.
    diskCloser closer(restore ? restoreClose : backupClose, *job().status, spec_, srcSlots_, dstSlots_,
                      restore ? &metadata_ : nullptr);
    closer.closeHalfOpen();
    EXPECT_FALSE(srcSlots_[0]);
    EXPECT_TRUE(src_[0]->isClosed());
    EXPECT_EQ(disk(0).CloseState, "done");
    EXPECT_TRUE(srcSlots_[1] && dstSlots_[1]) << "a copy with both sides open waits for its result";

    // In the tail (inTail true), closeFinished returns the destination's close error; the backup
    // fails the disk entry with it and the restore leaves it "pending".
    Err e = closer.closeFinished(1, true);
    ASSERT_TRUE(e);
    EXPECT_FALSE(srcSlots_[1] || dstSlots_[1]);
    EXPECT_EQ(disk(1).CloseState, "destination_failed");
    EXPECT_EQ(disk(1).Status, restore ? "pending" : "failed");

    std::vector<std::string> lines;
    // Only the narrated steps and the failure lines are kept. The restore tail narrates nothing,
    // so its expected list is just the error line.
    for (const auto& l : LogCapture::Get().Lines())
      if (l.text.find("[I] To ") == 0 || l.text.find("Failed to close") != std::string::npos) lines.push_back(l.text);
    std::vector<std::string> want = {"[E] Failed to close destination disk " + dst1 + "."};
    if (!restore) {
      want = {"[I] To close disk (" + src0 + ")",
              "[I] To close diskstate (" + src0 + ")",
              "[I] To updateStatus to close source disk",
              "[I] To close source disk (" + src1 + ")",
              "[I] To updateStatus to close destination disk",
              "[I] To close destination disk (" + dst1 + ")",
              "[E] Failed to close destination disk " + dst1 + "."};
    }
    EXPECT_EQ(lines, want);
    reset();
  }
}

// A signal ends the wait at once; nothing is closed and the counts stay.
TEST_F(DiskWait, SignalEndsTheWait) {
  struct Case {
    bool restore;
    int sig;
    const char* message;
  } cases[] = {
      {false, SIGTERM, "[I] A SIGTERM signal was received, let's terminate the backup job."},
      {false, SIGINT, "[I] Linux signal interrupt was received, let's cancel the backup job."},
      {true, SIGINT, "[I] Linux signal interrupt was received, let's cancel the restore job."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    start("", 2, c.restore);
    ASSERT_TRUE(job().cancelChan->TrySend(Signal{c.sig}));
    // No results are queued, so the signal alone ends the wait: both counted results are still
    // awaited and every slot stays open.
    waitOutcome w = wait(2);
    EXPECT_EQ(w.remaining, 2);
    EXPECT_FALSE(w.closeFailed);
    ASSERT_TRUE(w.err);
    // Every signal, whatever its number, gives the one fixed E_terminated value, so same() matches
    // it.
    EXPECT_TRUE(w.err.same(E_terminated));
    EXPECT_TRUE(LogCapture::Get().Has(c.message)) << LogCapture::Get().Dump();
    EXPECT_TRUE(srcSlots_[0] && dstSlots_[0] && srcSlots_[1] && dstSlots_[1]);
    EXPECT_EQ(disk(0).CloseState, "");
    reset();
  }
}

// A terminate signal sent to the process while the wait blocks reaches it through the job's
// signal queue.
TEST_F(DiskWait, ProcessSignalWakesABlockedWait) {
  start("", 1);
  // The thread spins until done_ reports a waiting receiver, so the signal is sent while the wait
  // is blocked rather than before it starts.
  std::thread sender([this] {
    while (done_->Waiting() == 0) std::this_thread::yield();
    // The job registered its queue for this signal, so SIGTERM sent to the process goes to
    // cancelChan instead of ending the test run.
    kill(getpid(), SIGTERM);
  });
  waitOutcome w = wait(1);
  sender.join();
  ASSERT_TRUE(w.err);
  EXPECT_EQ(w.err.Code(), "ebackup-terminated");
  EXPECT_EQ(w.remaining, 1);
}

// Results that arrive while the wait blocks are taken one by one.
TEST_F(DiskWait, ResultsArrivingLaterAreTaken) {
  start("", 2);
  // The results for disks 1 and 0 are each sent only once the wait is blocked again, so the wait
  // takes them one at a time as they arrive.
  std::thread tasks([this] {
    for (int i : {1, 0}) {
      while (done_->Waiting() == 0) std::this_thread::yield();
      ASSERT_TRUE(done_->Send(diskBackupResult{nullptr, i}));
    }
  });
  waitOutcome w = wait(2);
  tasks.join();
  EXPECT_EQ(w.remaining, 0);
  EXPECT_FALSE(w.err);
  EXPECT_TRUE(src_[0]->isClosed() && src_[1]->isClosed());
}

// A restore clears the BIOS geometry of the virtual machine's disk before closing it, also
// after a failed copy.
TEST_F(DiskWait, RestoreClearsBiosGeometryBeforeClosing) {
  start("", 1, true);
  // In a restore the source side is the virtual machine's disk; a BIOS head count of 255 is
  // written there first, so that clearing it can be seen.
  ASSERT_FALSE(srcSlots_[0]->WriteMetadata("geometry.biosHeads", "255"));
  // The recorded metadata has biosHeads at "255" and biosSectors empty; only the non-empty entry
  // is expected to be blanked.
  metadata_[0] = {{"geometry.biosHeads", "255"}, {"geometry.biosSectors", ""}, {"adapterType", "lsilogic"}};
  // The copy's failure does not stop the BIOS geometry from being cleared when the disk closes.
  result(0, NewErr("evddk-31011", "write failed"));
  waitOutcome w = wait(1);
  ASSERT_TRUE(w.err);
  std::string desc = vddk::testing::readFile(spec_.Disks[0].SnapshotPath);
  EXPECT_NE(desc.find("ddb.geometry.biosHeads = \"\""), std::string::npos) << desc;
  LogCapture& log = LogCapture::Get();
  EXPECT_TRUE(log.Has("[I] blanked out metadata for disk (" + spec_.Disks[0].SnapshotPath + "): ddb.geometry.biosHeads"));
  EXPECT_FALSE(log.Has("biosSectors")) << "an entry that was empty is left alone";
}

}  // namespace
}  // namespace zelvane
