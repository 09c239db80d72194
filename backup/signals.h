// Delivery of the interrupt and terminate signals to the running job.
//
// SIGINT and SIGTERM are blocked in every thread of the process: the block is set before main
// runs (by this file's initialiser), so every thread started later, the disk library's own
// included, inherits it. One signal thread takes them with sigwait:
//   - while a job's queue is registered (notifySignals), each signal is put on that queue without
//     waiting; a signal that finds the queue full is dropped, so delivery never blocks;
//   - otherwise the signal has its default effect: the process ends by it (or, when the process
//     was started with the signal ignored, it stays ignored).
// So the two signals end the process before a job registers its queue and again after it
// unregisters, and in between they only reach the queue.
//
// Only signals sent to the process (kill, a terminal's interrupt) are taken; a signal raised at
// one particular thread stays pending on that thread.
//
// Child processes start with an empty mask and default handlers (the process runner sets both),
// so the commands the job runs can still be interrupted.
//
// Thread safety: every function may be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "backup/channel.h"

namespace zelvane {

// One operating-system signal.
struct Signal {
  int Number = 0;
};
inline bool operator==(const Signal& a, const Signal& b) { return a.Number == b.Number; }

// %v: the name in the system's signal table in lower case ("interrupt" for SIGINT, "terminated"
// for SIGTERM).
std::string fmtValue(const Signal& s, bool plus);

// Routes SIGINT and SIGTERM into q until stopSignals(q). A queue registered before is replaced.
// REQUIRES: q outlives its registration.
void notifySignals(Channel<Signal>* q);

// Ends the routing into q (when q is the registered queue); the two signals regain their default
// effect. When this returns, the signal thread no longer touches q.
void stopSignals(Channel<Signal>* q);

// What the signal thread has done since the process started: signals put on a queue, dropped
// because the queue was full, and handled in all. For tests and diagnostics.
struct signalCounts {
  uint64_t queued = 0;
  uint64_t dropped = 0;
  uint64_t handled = 0;
};
signalCounts signalRelayCounts();

// Waits until the signal thread has handled at least n signals since the process started.
// False when `limit` passed first.
bool awaitSignalsHandled(uint64_t n, std::chrono::milliseconds limit);

}  // namespace zelvane
