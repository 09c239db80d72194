// Blocking profile: where threads waited, and for how long.
//
// Off by default. When the driver turns it on, the engine's locks and queues report every
// wait into it (ProfiledMutex below, and Channel in the engine). WriteBlockProfile writes one
// line per wait site: total wait, count and site name, the longest total first.
#pragma once

#include <chrono>
#include <mutex>
#include <string>

#include "err/err.h"

namespace zelvane {

void EnableBlockProfile(bool on);
bool BlockProfileEnabled();

// Records one wait of `waited` at `site` (a static text naming the lock or queue).
// Safe from any thread; does nothing when profiling is off.
void RecordBlock(const char* site, std::chrono::steady_clock::duration waited);

// Writes the recorded waits as text to `path`.
error WriteBlockProfile(const std::string& path);

// A std::mutex that reports contended lock waits to the blocking profile.
class ProfiledMutex {
 public:
  explicit ProfiledMutex(const char* site) : site_(site) {}
  void lock() {
    if (mu_.try_lock()) return;
    if (!BlockProfileEnabled()) {
      mu_.lock();
      return;
    }
    auto start = std::chrono::steady_clock::now();
    mu_.lock();
    RecordBlock(site_, std::chrono::steady_clock::now() - start);
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }
  std::mutex& native() { return mu_; }

 private:
  const char* site_;
  std::mutex mu_;
};

// Measures one wait from construction to destruction (for condition-variable waits).
class BlockTimer {
 public:
  explicit BlockTimer(const char* site)
      : site_(site), start_(BlockProfileEnabled() ? std::chrono::steady_clock::now()
                                                  : std::chrono::steady_clock::time_point{}) {}
  ~BlockTimer() {
    if (start_ != std::chrono::steady_clock::time_point{}) RecordBlock(site_, std::chrono::steady_clock::now() - start_);
  }

 private:
  const char* site_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace zelvane
