// The per-disk copy: a reader task and a writer task joined by a bounded queue of chunks.
//
// The reader walks the disk's planned areas chunk by chunk, reads each chunk from one open
// disk into a pooled buffer and queues it; the writer writes every chunk to the other open
// disk at the same sector and returns the buffer to the pool. The queue holds at most 64 MiB
// of chunks (67108864 / chunk bytes blocks), so per disk at most that plus the chunk being
// read and the one being written are in memory. When the job asks for checksums, a third
// task hashes the same chunks in the order read (its queue is as long, and shares the
// buffers, so memory stays within the same bound); no chunk is ever copied.
//
// The reader reports the disk's start, progress (through the writer) and outcome in the
// status document, and sends exactly one diskBackupResult on the job's result queue, on every
// path, and only after its writer has ended. The writer sends at most one error on its
// one-slot queue and afterwards only drains the chunks. Both test the job's stop channel
// without waiting; a stop is therefore noticed before the next chunk is read.
//
// The same pair copies in both directions: a backup reads the snapshot disk (source) and
// writes the backup copy (destination); a restore reads the backup copy and writes the
// virtual machine's disk. copyKind holds what differs.
//
// Threads: backupDisk and restoreDisk run on a thread the controlling task starts; they start
// and join the writer (and the checksum task) themselves. The caller joins that thread before
// it destroys `stop` or `done`, and closes the two disks only after it has received the result. The disk entry is
// this task's alone while it runs; the status document is shared and locked by its methods.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "backup/changed_areas.h"
#include "backup/channel.h"
#include "backup/config.h"
#include "backup/spec.h"
#include "backup/status.h"
#include "err/err.h"
#include "vddk/disk.h"

namespace zelvane {

// The one message a disk copy sends on the job's result queue.
struct diskBackupResult {
  Err err;            // empty when the disk was copied completely
  int diskIndex = 0;  // index in the job's "disks", equal to the status document's
};

// The error of the exception being handled, for a copy task that cannot go on: code
// "ebackup-copy-failed" with the exception's text ("Out of memory." when memory ran out).
// REQUIRES: called inside a catch block.
Err copyTaskFailure();

// Starts `copy` (a disk's backupDisk or restoreDisk) on a thread of its own, added to `tasks`.
// When no thread can be started, the disk fails and its result goes on `done` right here, as
// its task would have sent it, so the job waits for it and closes the disk's two handles as
// usual. REQUIRES: `done` has room for the result.
void startCopyTask(std::vector<std::thread>& tasks, std::function<void()> copy, backupStatus* status, int diskIndex,
                   Channel<diskBackupResult>* done);

// The bytes of a chunk of `bufferSectors` sectors, and how many chunks the blocks queue holds:
// 64 MiB worth, the fraction dropped (0 for a chunk above 64 MiB: a hand-over queue).
size_t dataChannelLen(uint64_t bufferSectors);

// Copies `disk` from the snapshot disk `srcDisk` to the backup copy `dstDisk` in chunks of
// `bufferSectors` sectors (never 0): every sector each area touches (areaSectors). A list
// holding an area that is not areaCopyable fails the disk ("ebackup-invalid-area") before
// anything is read. Sets the disk entry's "changedDataMD5" when the job asks
// for it, and the status document's transfer, read and write times.
void backupDisk(backupStatus* status, const BackupSpec* spec, vddk::ConnDisk* srcDisk, vddk::ConnDisk* dstDisk,
                uint64_t bufferSectors, DiskSpec* disk, int diskIndex, Channel<bool>* stop,
                Channel<diskBackupResult>* done);

// Copies `disk` from the backup copy `dstDisk` back into the virtual machine's disk `srcDisk`,
// in chunks of copyChunkSectors(config) sectors; writes are retried as the job says.
// Sets the transfer time only.
void restoreDisk(backupStatus* status, const BackupSpec* spec, const Config* config, vddk::ConnDisk* srcDisk,
                 vddk::ConnDisk* dstDisk, DiskSpec* disk, int diskIndex, Channel<bool>* stop,
                 Channel<diskBackupResult>* done);

}  // namespace zelvane
