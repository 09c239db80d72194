#include "backup/disk_copy.h"

#include <algorithm>
#include <memory>
#include <new>
#include <thread>

#include "backup/buffer_pool.h"
#include "backup/errors.h"
#include "backup/job.h"
#include "backup/md5.h"
#include "backup/units.h"
#include "log/duration.h"
#include "log/logger.h"

namespace zelvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::nanoseconds;

constexpr uint64_t kQueueBytes = 67108864;  // 64 MiB of queued chunks per disk

// What differs between the backup pair and the restore pair.
struct copyKind {
  const char* readerPrefix;
  const char* startMessage;
  const char* stoppedMessage;
  const char* failedMessage;
  const char* successMessage;
  bool restore;  // logs how absent areas are replaced, retries writes, sets no read/write times
};

const copyKind backupKind = {
    "backupDisk %v:",
    "Start to back up disk %v.",
    "Backing up disk %v is stopped.",
    "Disk %v could not be backed up. Error:%v",
    "Disk %v was backed up successfully. Total bytes transferred %s in %s. Speed: %s/sec.",
    false,
};

const copyKind restoreKind = {
    "restoreDisk %v:",
    "Start to restore disk %v.",
    "Restoring disk %v is stopped.",
    "Disk %v could not be restored. Error:%v",
    "Disk %v was restored successfully. Total bytes transferred %s in %s. Speed: %s/sec.",
    true,
};

// A chunk read, shared by the writer and (with checksums on) the digester; its buffer goes back
// to the pool when both have dropped it. Nobody writes it after the read.
using chunkRef = std::shared_ptr<const PooledBuffer>;

// One chunk on its way from the reader to the writer.
struct dataBlock {
  chunkRef data;  // whole sectors, never empty
  uint64_t startSector = 0;
};

uint64_t millis(nanoseconds d) { return static_cast<uint64_t>(d.count() / 1000000); }

// The timing fields of a disk's status entry; set under the document's lock because other
// tasks may be encoding the document for a post meanwhile.
enum class timing { transfer, read, write };
void setTiming(backupStatus* status, int diskIndex, timing which, nanoseconds d) {
  std::lock_guard<ProfiledMutex> l(status->mutex);
  if (diskIndex < 0 || static_cast<size_t>(diskIndex) >= status->Disks.size()) return;
  diskStatus& ds = status->Disks[static_cast<size_t>(diskIndex)];
  uint64_t& field = which == timing::transfer ? ds.TransferDuration
                    : which == timing::read   ? ds.SrcReadTime
                                              : ds.DstWriteTime;
  field = millis(d);
}
int64_t wholeSeconds(nanoseconds d) { return d.count() / 1000000000; }

// The stop channel is never written; closing it is the stop.
bool stopped(Channel<bool>* stop) { return stop->ClosedAndEmpty(); }

// Made before it is needed: when memory runs out, making the error could fail as well.
const Err E_copyOutOfMemory = NewErr("ebackup-copy-failed", "Out of memory.");

struct copyTask {
  const copyKind& kind;
  backupStatus* status;
  const BackupSpec* spec;
  vddk::ConnDisk* srcDisk;  // the job's source side (transport mode reported first)
  vddk::ConnDisk* dstDisk;
  vddk::ConnDisk* from;     // read from
  vddk::ConnDisk* to;       // written to
  uint64_t bufferSectors;
  DiskSpec* disk;
  int diskIndex;
  Channel<bool>* stop;
  Channel<diskBackupResult>* done;
};

// The most sectors one read of the disk's copy takes: a whole chunk, or the longest area when
// none is that long. The buffers are that large, so a chunk far above the disk's areas costs
// no memory beyond them (and one that cannot be had fails the disk as memory running out).
uint64_t largestRead(const DiskSpec& disk, uint64_t chunk) {
  uint64_t most = 0;
  if (!disk.ChangedAreas || disk.ChangedAreas->empty()) {
    most = areaSectors(wholeDisk(disk.TotalBytes).front()).numSectors;
  } else {
    for (const DiskChangeExtent& area : *disk.ChangedAreas) {
      if (areaCopyable(area)) most = std::max(most, areaSectors(area).numSectors);
    }
  }
  return std::max<uint64_t>(1, std::min(most, chunk));
}

// The writer: writes every queued chunk at its sector until the queue is closed and empty.
// After its first failure (or a stop it noticed) it sends that one error and only drains.
void writeDisk(const copyTask& t, Channel<dataBlock>* dataBlocks, Channel<Err>* writeDone) {
  const std::string logPrefix = Sprintf("writeDisk %v:", t.diskIndex);
  const int32_t retryTimes = t.kind.restore ? t.spec->RetryTimes : 0;
  const int32_t retryInterval = t.kind.restore ? t.spec->RetryInterval : 0;
  bool failed = false;
  nanoseconds writeElapsed{0};
  while (auto block = dataBlocks->Recv()) {
    if (failed) continue;  // dropping the block returns its buffer
    auto begin = Clock::now();
    const size_t bytes = block->data->size();
    Err e;
    try {
      e = t.to->WriteSector(block->startSector, bytes / vddk::SECTOR_SIZE, block->data->bytes(), retryTimes,
                            retryInterval);
      if (!e) e = t.status->UpdateProcessedSize(t.diskIndex, bytes);
    } catch (...) {
      e = copyTaskFailure();
    }
    if (e) {
      writeDone->Send(e);
      failed = true;
    }
    writeElapsed += Clock::now() - begin;
    if (!failed && stopped(t.stop)) {
      writeDone->Send(NewErr("ebackup-terminated", "stop received when trasferring data - writing"));
      Logger.Info("%v stop received", logPrefix);
      failed = true;
    }
  }
  Logger.Info("Disk (%v) write time: %d secs (%v)", t.to->String(), wholeSeconds(writeElapsed),
              durationText(writeElapsed));
  if (!t.kind.restore) setTiming(t.status, t.diskIndex, timing::write, writeElapsed);
  writeDone->Close();
}

// The checksum of a copy, computed on a task of its own so that hashing overlaps reading and
// writing. It takes the chunks in the order the reader queued them, so the digest is that of
// everything read, in order, whatever the writer did with them.
class digester {
 public:
  explicit digester(uint64_t bufferSectors)
      : chunks_(dataChannelLen(bufferSectors), "disk copy: checksum chunks"), thread_([this] { run(); }) {}
  ~digester() { finish(); }

  // Waits while `dataChannelLen` chunks are waiting to be hashed.
  void add(chunkRef chunk) { chunks_.Send(std::move(chunk)); }
  // Hashes what is queued and stops. Idempotent.
  void finish() {
    chunks_.Close();
    if (thread_.joinable()) thread_.join();
  }
  // REQUIRES: finish() called.
  std::string hex() { return md5_.hex(); }
  nanoseconds elapsed() const { return elapsed_; }

 private:
  void run() {
    while (auto chunk = chunks_.Recv()) {
      auto begin = Clock::now();
      md5_.add((*chunk)->bytes());
      elapsed_ += Clock::now() - begin;
    }
  }

  Channel<chunkRef> chunks_;
  Md5 md5_;                 // the digester task's until finish()
  nanoseconds elapsed_{0};  // likewise
  std::thread thread_;
};

// The reader's transfer: everything up to closing the blocks queue. Returns the error that
// ended it, empty when every area was read and queued.
class reader {
 public:
  reader(const copyTask& t, BufferPool* pool, Channel<dataBlock>* dataBlocks, Channel<Err>* writeDone,
         digester* digest)
      : t_(t),
        logPrefix_(Sprintf(t.kind.readerPrefix, t.diskIndex)),
        pool_(pool),
        dataBlocks_(dataBlocks),
        writeDone_(writeDone),
        digest_(digest) {}

  Err transfer() {
    if (stopped(t_.stop)) {
      Logger.Info("%v stop received before transferring data", logPrefix_);
      return E_terminated;
    }
    DiskSpec& disk = *t_.disk;
    if (!disk.ChangedAreas || disk.ChangedAreas->empty()) {
      if (t_.kind.restore) {
        if (!disk.ChangedAreas) Logger.Info("%v disk.ChangedAreas: nil, transfer all data", logPrefix_);
        else Logger.Info("%v len(*disk.ChangedAreas): 0, transfer all data", logPrefix_);
      }
      disk.ChangedAreas = wholeDisk(disk.TotalBytes);
    }
    if (Err e = uncopyableArea(disk.ChangedAreas)) return e;
    const uint64_t chunk = t_.bufferSectors;
    for (const DiskChangeExtent& area : *disk.ChangedAreas) {
      const SectorRange r = areaSectors(area);
      const uint64_t fullChunks = r.numSectors / chunk;
      for (uint64_t count = 0; count < fullChunks; count++) {
        if (Err e = interrupted(" - buffering")) return e;
        if (Err e = readChunk(r.startSector + count * chunk, chunk)) return e;
      }
      if (Err e = interrupted("")) return e;
      const uint64_t remainder = r.numSectors % chunk;
      if (remainder != 0) {
        if (Err e = readChunk(r.startSector + fullChunks * chunk, remainder)) return e;
      }
    }
    return nullptr;
  }

  nanoseconds readElapsed() const { return readElapsed_; }

 private:
  // The tests between chunks, neither of which waits: the writer's error, then the stop.
  Err interrupted(const char* where) {
    Err e;
    if (writeDone_->TryRecv(&e) == RecvStatus::Value && e) return e;
    if (stopped(t_.stop)) {
      Logger.Info("%v stop received when transferring data%s", logPrefix_, where);
      return E_terminated;
    }
    return nullptr;
  }

  // Reads `n` sectors at `sector` into a pooled buffer and queues it for the writer and the
  // digester, waiting while either queue is full.
  Err readChunk(uint64_t sector, uint64_t n) {
    PooledBuffer buf = pool_->Get();
    buf.resize(n * vddk::SECTOR_SIZE);
    auto begin = Clock::now();
    Err e = t_.from->ReadSector(sector, n, buf.bytes(), t_.spec->RetryTimes, t_.spec->RetryInterval);
    readElapsed_ += Clock::now() - begin;
    if (e) return e;
    chunkRef chunk = std::make_shared<const PooledBuffer>(std::move(buf));
    if (digest_) digest_->add(chunk);
    dataBlocks_->Send(dataBlock{std::move(chunk), sector});
    return nullptr;
  }

  const copyTask& t_;
  const std::string logPrefix_;
  BufferPool* pool_;
  Channel<dataBlock>* dataBlocks_;
  Channel<Err>* writeDone_;
  digester* digest_;  // null without checksums
  nanoseconds readElapsed_{0};
};

// The writer's thread. Leaving the scope on an exception closes the blocks queue, so the
// writer ends, and waits for it.
class writerThread {
 public:
  writerThread(const copyTask& t, Channel<dataBlock>* dataBlocks, Channel<Err>* writeDone)
      : dataBlocks_(dataBlocks), thread_(writeDisk, std::cref(t), dataBlocks, writeDone) {}
  ~writerThread() { join(); }
  void join() {
    if (!thread_.joinable()) return;
    dataBlocks_->Close();
    thread_.join();
  }

 private:
  Channel<dataBlock>* dataBlocks_;
  std::thread thread_;
};

// The reader task's work: starts the writer, transfers, waits for the writer and reports.
// Returns the disk's result. Every thread it starts has ended when it returns or throws.
Err copyAndReport(const copyTask& t) {
  Err ret;
  {
    const auto startTime = Clock::now();
    // Declared before the queue so that it outlives every buffer handed out. It expects the
    // queue's worth of buffers and the ones the reader, the writer and the digester hold.
    BufferPool pool(largestRead(*t.disk, t.bufferSectors) * vddk::SECTOR_SIZE, dataChannelLen(t.bufferSectors) + 3);
    Channel<Err> writeDone(1, "disk copy: writer error");
    Channel<dataBlock> dataBlocks(dataChannelLen(t.bufferSectors), "disk copy: data blocks");
    DiskSpec& disk = *t.disk;

    Logger.Info(t.kind.startMessage, disk);
    t.status->StartDisk(t.diskIndex, t.srcDisk->GetTransportMode());
    std::optional<digester> digest;
    if (t.spec->ComputeDataMD5) digest.emplace(t.bufferSectors);
    reader r(t, &pool, &dataBlocks, &writeDone, digest ? &*digest : nullptr);
    writerThread writer(t, &dataBlocks, &writeDone);
    try {
      ret = r.transfer();
    } catch (...) {
      ret = copyTaskFailure();
    }

    dataBlocks.Close();
    // Wait for the writer to deal with every queued block; its error counts only when the
    // reader has none of its own.
    while (auto e = writeDone.Recv()) {
      if (*e && !ret) ret = *e;
    }
    writer.join();
    if (digest) digest->finish();

    const nanoseconds duration = Clock::now() - startTime;
    setTiming(t.status, t.diskIndex, timing::transfer, duration);
    Logger.Info("Disk %v read time: %d secs (%v)", disk, wholeSeconds(r.readElapsed()), durationText(r.readElapsed()));
    if (!t.kind.restore) setTiming(t.status, t.diskIndex, timing::read, r.readElapsed());
    if (digest) {
      disk.ChangedDataMD5 = digest->hex();
      Logger.Info("Disk %v changedData md5sum %s, time: %d secs (%v)", disk, disk.ChangedDataMD5,
                  wholeSeconds(digest->elapsed()), durationText(digest->elapsed()));
    }

    if (ret) {
      if (ret.Code() == "ebackup-terminated") Logger.Info(t.kind.stoppedMessage, disk);
      else Logger.Error(t.kind.failedMessage, disk, ret);
      t.status->FailDisk(ret, t.diskIndex);
    } else {
      // A transfer too short to measure shows the bytes themselves as the speed.
      const double seconds = static_cast<double>(duration.count()) / 1e9;
      const uint64_t speed =
          seconds > 0 ? static_cast<uint64_t>(static_cast<double>(disk.ChangedBytes) / seconds) : disk.ChangedBytes;
      Logger.Info(t.kind.successMessage, disk, byteToSize(disk.ChangedBytes), formatDuration(duration),
                  byteToSize(speed));
      t.status->CompleteDisk(t.diskIndex, t.srcDisk->GetTransportMode(), t.dstDisk->GetTransportMode());
    }
  }
  return ret;
}

// The reader task: the copy, then the disk's one result, whatever happened. A failure that
// escapes the copy (a thread that cannot start, memory that runs out while reporting) fails
// the disk, so that the job goes on to its clean-up.
void copyDisk(const copyTask& t) {
  Err ret;
  try {
    ret = copyAndReport(t);
  } catch (...) {
    ret = copyTaskFailure();
    try {
      Logger.Error(t.kind.failedMessage, *t.disk, ret);
      t.status->FailDisk(ret, t.diskIndex);
    } catch (...) {
      // The result below still tells the job.
    }
  }
  // Everything the task owned is gone; the send is its last touch of shared state.
  t.done->Send(diskBackupResult{ret, t.diskIndex});
}

}  // namespace

Err copyTaskFailure() { return caughtFailure(E_copyOutOfMemory, "ebackup-copy-failed"); }

void startCopyTask(std::vector<std::thread>& tasks, std::function<void()> copy, backupStatus* status, int diskIndex,
                   Channel<diskBackupResult>* done) {
  Err e;
  try {
    tasks.emplace_back(std::move(copy));
    return;
  } catch (...) {
    e = copyTaskFailure();
  }
  Logger.Error("The copy of disk %v could not be started. Error:%v", diskIndex, e);
  status->FailDisk(e, diskIndex);
  done->Send(diskBackupResult{e, diskIndex});
}

size_t dataChannelLen(uint64_t bufferSectors) {
  // A chunk above the queue's bytes (its own bytes may not even fit 64 bits) is handed over.
  if (bufferSectors > kQueueBytes / vddk::SECTOR_SIZE) return 0;
  return static_cast<size_t>(kQueueBytes / (bufferSectors * vddk::SECTOR_SIZE));
}

void backupDisk(backupStatus* status, const BackupSpec* spec, vddk::ConnDisk* srcDisk, vddk::ConnDisk* dstDisk,
                uint64_t bufferSectors, DiskSpec* disk, int diskIndex, Channel<bool>* stop,
                Channel<diskBackupResult>* done) {
  copyDisk(copyTask{backupKind, status, spec, srcDisk, dstDisk, srcDisk, dstDisk, bufferSectors, disk, diskIndex,
                    stop, done});
}

void restoreDisk(backupStatus* status, const BackupSpec* spec, const Config* config, vddk::ConnDisk* srcDisk,
                 vddk::ConnDisk* dstDisk, DiskSpec* disk, int diskIndex, Channel<bool>* stop,
                 Channel<diskBackupResult>* done) {
  copyDisk(copyTask{restoreKind, status, spec, srcDisk, dstDisk, dstDisk, srcDisk, copyChunkSectors(*config), disk,
                    diskIndex, stop, done});
}

void backupImpl::backupDisk(vddk::ConnDisk* srcDisk, vddk::ConnDisk* dstDisk, uint64_t bufferSectors, DiskSpec* disk,
                            int diskIndex, Channel<bool>* stop, Channel<diskBackupResult>* done) {
  zelvane::backupDisk(status.get(), backupSpec, srcDisk, dstDisk, bufferSectors, disk, diskIndex, stop, done);
}

void restoreImpl::restoreDisk(vddk::ConnDisk* srcDisk, vddk::ConnDisk* dstDisk, DiskSpec* disk, int diskIndex,
                              Channel<bool>* stop, Channel<diskBackupResult>* done) {
  zelvane::restoreDisk(status.get(), backupSpec, config, srcDisk, dstDisk, disk, diskIndex, stop, done);
}

}  // namespace zelvane
