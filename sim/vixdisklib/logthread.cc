/*
 * Delivers log lines to the caller's callbacks from one dedicated thread. Emit queues an item
 * under mu_ and blocks until run marks it done. run takes items in order and calls the callback
 * for each item's level with the lock released. Start stops any earlier thread before starting a
 * new one, and Stop lets run drain the queue before joining it.
 */
#include "sim/vixdisklib/logthread.h"

#include <cstdarg>

namespace zelvane::sim {
namespace {

// The callbacks take a format and a va_list, so the four strings are packed into one here.
void callWithArgs(VixDiskLibGenericLogFunc* f, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  f(format, ap);
  va_end(ap);
}

}  // namespace

void LogThread::Start(VixDiskLibGenericLogFunc* info, VixDiskLibGenericLogFunc* warn,
                      VixDiskLibGenericLogFunc* panic) {
  Stop();
  std::lock_guard<std::mutex> l(mu_);
  // Indexed by level, so slot 0 stays unused.
  callbacks_[1] = info;
  callbacks_[2] = warn;
  callbacks_[3] = panic;
  running_ = true;
  stopping_ = false;
  thread_ = std::thread(&LogThread::run, this);
}

void LogThread::Stop() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!running_) return;
    stopping_ = true;
    cv_.notify_all();
  }
  thread_.join();
  std::lock_guard<std::mutex> l(mu_);
  running_ = false;
}

void LogThread::Emit(int level, const char* format, std::vector<std::string> args) {
  if (level < 1 || level > 3) return;
  // Shared so the item stays valid for both the waiting Emit and run.
  auto item = std::make_shared<Item>();
  item->level = level;
  item->format = format;
  item->args = std::move(args);
  std::unique_lock<std::mutex> l(mu_);
  // Items queued before stopping are still delivered; later ones are dropped unqueued.
  if (!running_ || stopping_) return;
  queue_.push_back(item);
  cv_.notify_all();
  // One condition variable serves both run and every waiting Emit, hence notify_all on each side.
  cv_.wait(l, [&] { return item->done; });
}

void LogThread::run() {
  std::unique_lock<std::mutex> l(mu_);
  for (;;) {
    cv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping, and everything delivered
    std::shared_ptr<Item> item = queue_.front();
    queue_.pop_front();
    VixDiskLibGenericLogFunc* f = callbacks_[item->level];
    // Unlocked so other threads can queue while the callback runs.
    l.unlock();
    if (f != nullptr) {
      const char* a[4] = {"", "", "", ""};
      // Missing arguments become empty strings, and arguments past the fourth are ignored.
      for (size_t i = 0; i < item->args.size() && i < 4; ++i) a[i] = item->args[i].c_str();
      callWithArgs(f, item->format.c_str(), a[0], a[1], a[2], a[3]);
    }
    l.lock();
    item->done = true;
    cv_.notify_all();
  }
}

}  // namespace zelvane::sim
