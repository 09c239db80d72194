// The library's own log thread: every line the library reports reaches the caller's log
// callbacks from this thread, never from the thread of the call that caused it.
//
// Emit waits until its line has been delivered, so a line about a call is seen before the
// call returns. Lines emitted while the thread is not running are dropped.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "vddk/vixdisklib.h"

namespace zelvane::sim {

class LogThread {
 public:
  LogThread() = default;
  ~LogThread() { Stop(); }

  // Starts the thread with the three callbacks (any may be null: its lines are dropped).
  void Start(VixDiskLibGenericLogFunc* info, VixDiskLibGenericLogFunc* warn, VixDiskLibGenericLogFunc* panic);
  // Delivers what is queued, then ends the thread. REQUIRES: not called from a callback.
  void Stop();

  // Reports a line at level 1 (info), 2 (warning) or 3 (panic). `format` may use "%s" for up
  // to four text arguments; it is handed to the callback as printf format.
  void Emit(int level, const char* format, std::vector<std::string> args = {});

 private:
  struct Item {
    int level;
    std::string format;
    std::vector<std::string> args;
    bool done = false;
  };
  void run();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Item>> queue_;  // GUARDED_BY(mu_)
  bool running_ = false;                     // GUARDED_BY(mu_)
  bool stopping_ = false;                    // GUARDED_BY(mu_)
  VixDiskLibGenericLogFunc* callbacks_[4] = {nullptr, nullptr, nullptr, nullptr};
  std::thread thread_;
};

}  // namespace zelvane::sim
