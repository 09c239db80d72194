#include "backup/signals.h"

#include <pthread.h>
#include <signal.h>
#include <string.h>

#include <cctype>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "log/format.h"

namespace zelvane {

namespace {

struct relay {
  std::mutex mu;
  std::condition_variable handledCv;  // a signal handled, or the thread running its loop
  bool running = false;              // GUARDED_BY(mu); the thread is in its loop
  Channel<Signal>* queue = nullptr;  // GUARDED_BY(mu)
  signalCounts counts;               // GUARDED_BY(mu)
  sigset_t set;                      // fixed before the thread starts
  bool ignoredAtStart[2] = {false, false};  // SIGINT, SIGTERM; fixed before the thread starts
};

// Never destroyed: the signal thread runs until the process ends.
relay& theRelay() {
  static relay* r = new relay;
  return *r;
}

// The signal's effect when no job listens: what the process would have done without us.
void defaultEffect(relay& r, int sig) {
  if (r.ignoredAtStart[sig == SIGTERM ? 1 : 0]) return;
  struct sigaction dfl;
  memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  sigaction(sig, &dfl, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);  // ends the process here
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void relayLoop() {
  relay& r = theRelay();
  {
    std::lock_guard<std::mutex> l(r.mu);
    r.running = true;
    r.handledCv.notify_all();
  }
  for (;;) {
    int sig = 0;
    if (sigwait(&r.set, &sig) != 0) continue;
    std::unique_lock<std::mutex> l(r.mu);
    Channel<Signal>* q = r.queue;
    if (q) {
      if (q->TrySend(Signal{sig})) r.counts.queued++;
      else r.counts.dropped++;
    }
    r.counts.handled++;
    r.handledCv.notify_all();
    l.unlock();
    if (!q) defaultEffect(r, sig);
  }
}

// Runs before main, in the only thread there is then, so that every later thread inherits the
// block. Linked into every program that can make a job.
//
// Returns once the thread runs its loop: a thread still starting may hold locks of the C
// library or of a sanitizer's allocator, and a process forked meanwhile (a test's child, which
// runs on without exec) would inherit them held and hang at its first allocation.
bool startRelay() {
  relay& r = theRelay();
  sigemptyset(&r.set);
  sigaddset(&r.set, SIGINT);
  sigaddset(&r.set, SIGTERM);
  for (int i = 0; i < 2; ++i) {
    struct sigaction old;
    if (sigaction(i == 0 ? SIGINT : SIGTERM, nullptr, &old) == 0) r.ignoredAtStart[i] = old.sa_handler == SIG_IGN;
  }
  pthread_sigmask(SIG_BLOCK, &r.set, nullptr);
  std::thread(relayLoop).detach();
  std::unique_lock<std::mutex> l(r.mu);
  r.handledCv.wait(l, [&r] { return r.running; });
  return true;
}

[[maybe_unused]] const bool relayStarted = startRelay();

}  // namespace

std::string fmtValue(const Signal& s, bool) {
  const char* d = sigdescr_np(s.Number);
  if (!d) return Sprintf("signal %d", s.Number);
  std::string name = d;
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

void notifySignals(Channel<Signal>* q) {
  relay& r = theRelay();
  std::lock_guard<std::mutex> l(r.mu);
  r.queue = q;
}

void stopSignals(Channel<Signal>* q) {
  relay& r = theRelay();
  std::lock_guard<std::mutex> l(r.mu);
  if (r.queue == q) r.queue = nullptr;
}

signalCounts signalRelayCounts() {
  relay& r = theRelay();
  std::lock_guard<std::mutex> l(r.mu);
  return r.counts;
}

bool awaitSignalsHandled(uint64_t n, std::chrono::milliseconds limit) {
  relay& r = theRelay();
  std::unique_lock<std::mutex> l(r.mu);
  return r.handledCv.wait_for(l, limit, [&] { return r.counts.handled >= n; });
}

}  // namespace zelvane
