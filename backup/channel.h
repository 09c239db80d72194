// Channel<T>: a bounded, closeable queue between threads.
//
// The engine's tasks talk only through channels: the data blocks from a disk reader to its
// writer, the writer's one error, the job's stop signal (a channel that is only ever closed),
// the per-disk results and the operating-system signals. Waits block on condition variables;
// nothing polls. Every wait reports into the blocking profile under the channel's site name.
//
// Semantics:
//   - Capacity n > 0: Send waits while n values are queued. A sender that found the channel
//     full goes on once a quarter of it has been taken (with n < 4, once one value has), so a
//     producer that runs ahead of its consumer is woken once per n/4 values, not for every one.
//     Capacity 0: Send hands its value over and returns only once a receiver has taken it (or
//     the channel was closed).
//   - Close is idempotent. After Close, Send and TrySend refuse (return false) and drop the
//     value; receivers still get every value queued before Close, then see the close.
//   - Select waits on two channels at once (possibly of different element types) and takes
//     from whichever is ready first; a closed channel counts as ready.
//
// Thread safety: every operation may be called from any thread. The channel must outlive every
// call on it (owners join their tasks before destroying it).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "log/blockprof.h"

namespace zelvane {

// What a receive that does not wait found.
enum class RecvStatus { Value, Empty, Closed };

namespace channel_detail {

// One thread waiting in Select. Channels wake it on every send and on close; the flag keeps a
// wake-up that lands between the waiter's checks and its wait from being lost.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool woken = false;  // GUARDED_BY(mu)

  void wake() {
    std::lock_guard<std::mutex> l(mu);
    woken = true;
    cv.notify_one();
  }
  // REQUIRES: `l` holds mu.
  void wait(std::unique_lock<std::mutex>& l) {
    cv.wait(l, [this] { return woken; });
    woken = false;
  }
};

}  // namespace channel_detail

template <class T>
class Channel {
 public:
  // `site` names the channel in the blocking profile; it must be a static text.
  explicit Channel(size_t capacity, const char* site = "channel") : cap_(capacity), site_(site) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Queues v, waiting while the channel is full. False (v dropped) when the channel is closed
  // before v could be queued.
  bool Send(T v) {
    std::unique_lock<std::mutex> l(mu_);
    if (!hasRoom()) {
      BlockTimer t(site_);
      Blocked b(this);
      notFull_.wait(l, [this] { return closed_ || q_.size() <= resumeAt_; });
    }
    if (closed_) return false;
    q_.push_back(std::move(v));
    uint64_t mine = ++sent_;
    notEmpty_.notify_one();
    wakeWaiters();
    if (cap_ == 0 && taken_ < mine && !closed_) {
      BlockTimer t(site_);
      Blocked b(this);
      handedOver_.wait(l, [&] { return closed_ || taken_ >= mine; });
    }
    return true;
  }

  // Queues v only if that needs no wait. False when full, closed, or of capacity 0.
  bool TrySend(T v) {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_ || cap_ == 0 || q_.size() >= cap_) return false;
    q_.push_back(std::move(v));
    ++sent_;
    notEmpty_.notify_one();
    wakeWaiters();
    return true;
  }

  // The next value, waiting until one is queued; nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock<std::mutex> l(mu_);
    if (q_.empty() && !closed_) {
      BlockTimer t(site_);
      Blocked b(this);
      notEmpty_.wait(l, [this] { return closed_ || !q_.empty(); });
    }
    if (q_.empty()) return std::nullopt;
    return takeLocked();
  }

  // Takes the next value into *out without waiting.
  RecvStatus TryRecv(T* out) {
    std::optional<T> v;
    RecvStatus s = TryRecv(&v);
    if (s == RecvStatus::Value) *out = std::move(*v);
    return s;
  }
  RecvStatus TryRecv(std::optional<T>* out) {
    std::lock_guard<std::mutex> l(mu_);
    if (!q_.empty()) {
      out->emplace(takeLocked());
      return RecvStatus::Value;
    }
    return closed_ ? RecvStatus::Closed : RecvStatus::Empty;
  }

  // True when a receive would not wait for a value: closed with nothing queued. Does not take.
  bool ClosedAndEmpty() const {
    std::lock_guard<std::mutex> l(mu_);
    return closed_ && q_.empty();
  }

  // Refuses further sends and wakes every waiting sender and receiver. Idempotent.
  void Close() {
    std::lock_guard<std::mutex> l(mu_);
    if (closed_) return;
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    handedOver_.notify_all();
    wakeWaiters();
  }

  // Threads blocked in a wait on this channel right now (for tests and diagnostics).
  size_t Waiting() const {
    std::lock_guard<std::mutex> l(mu_);
    return waiting_;
  }

  size_t Capacity() const { return cap_; }
  size_t Len() const {
    std::lock_guard<std::mutex> l(mu_);
    return q_.size();
  }

 private:
  template <class A, class B>
  friend int Select(Channel<A>& a, std::optional<A>* va, Channel<B>& b, std::optional<B>* vb);

  // Counts the calling thread in waiting_ for the scope. REQUIRES: mu_ held at construction
  // and destruction (the wait in between releases it).
  struct Blocked {
    explicit Blocked(Channel* c) : c(c) { ++c->waiting_; }
    ~Blocked() { --c->waiting_; }
    Channel* c;
  };

  // REQUIRES: mu_ held. A capacity-0 channel holds one value in hand-over at a time.
  bool hasRoom() const { return q_.size() < std::max<size_t>(cap_, 1); }

  // REQUIRES: mu_ held, !q_.empty().
  T takeLocked() {
    T v = std::move(q_.front());
    q_.pop_front();
    ++taken_;
    if (cap_ == 0) {
      handedOver_.notify_all();
      notFull_.notify_all();
    } else if (q_.size() <= resumeAt_) {
      notFull_.notify_one();
    }
    return v;
  }

  // REQUIRES: mu_ held.
  void wakeWaiters() {
    for (auto* w : waiters_) w->wake();
  }

  void addWaiter(channel_detail::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.push_back(w);
  }
  void addWaiting(int d) {
    std::lock_guard<std::mutex> l(mu_);
    waiting_ += d;
  }
  void removeWaiter(channel_detail::Waiter* w) {
    std::lock_guard<std::mutex> l(mu_);
    waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
  }

  const size_t cap_;
  // The most values queued at which a sender that found the channel full goes on.
  const size_t resumeAt_ = std::max<size_t>(cap_, 1) - std::max<size_t>(cap_ / 4, 1);
  const char* const site_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_;    // a value was queued, or closed
  std::condition_variable notFull_;     // room was made, or closed
  std::condition_variable handedOver_;  // capacity 0: a receiver took a value, or closed
  std::deque<T> q_;                                // GUARDED_BY(mu_)
  bool closed_ = false;                            // GUARDED_BY(mu_)
  uint64_t sent_ = 0;                              // GUARDED_BY(mu_)
  uint64_t taken_ = 0;                             // GUARDED_BY(mu_)
  size_t waiting_ = 0;                             // GUARDED_BY(mu_)
  std::vector<channel_detail::Waiter*> waiters_;  // GUARDED_BY(mu_)
};

// Waits until `a` or `b` is ready and takes from it. Returns 0 when `a` was taken (*va holds
// the value, or nullopt when `a` is closed and empty), 1 likewise for `b`. When both are ready
// `a` is taken. The wait is recorded in the blocking profile under `a`'s site.
template <class A, class B>
int Select(Channel<A>& a, std::optional<A>* va, Channel<B>& b, std::optional<B>* vb) {
  channel_detail::Waiter w;
  a.addWaiter(&w);
  b.addWaiter(&w);
  std::optional<BlockTimer> timer;
  int which = -1;
  va->reset();
  vb->reset();
  while (which < 0) {
    if (a.TryRecv(va) != RecvStatus::Empty) {
      which = 0;
      break;
    }
    if (b.TryRecv(vb) != RecvStatus::Empty) {
      which = 1;
      break;
    }
    if (!timer) timer.emplace(a.site_);
    // Counted as waiting outside w.mu: the channels take their lock before w.mu.
    a.addWaiting(1);
    b.addWaiting(1);
    {
      std::unique_lock<std::mutex> l(w.mu);
      w.wait(l);
    }
    a.addWaiting(-1);
    b.addWaiting(-1);
  }
  a.removeWaiter(&w);
  b.removeWaiter(&w);
  return which;
}

}  // namespace zelvane
