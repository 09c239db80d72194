#include "backup/channel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace zelvane {
namespace {

TEST(Channel, BoundedFifoWithoutWaiting) {
  Channel<int> ch(2);
  int v = 0;
  EXPECT_EQ(ch.TryRecv(&v), RecvStatus::Empty);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_TRUE(ch.TrySend(2));
  EXPECT_FALSE(ch.TrySend(3)) << "a full channel must refuse a send that may not wait";
  EXPECT_EQ(ch.Len(), 2u);
  ASSERT_EQ(ch.TryRecv(&v), RecvStatus::Value);
  EXPECT_EQ(v, 1);
  EXPECT_TRUE(ch.TrySend(3));
  ASSERT_EQ(ch.TryRecv(&v), RecvStatus::Value);
  EXPECT_EQ(v, 2);
  ASSERT_EQ(ch.TryRecv(&v), RecvStatus::Value);
  EXPECT_EQ(v, 3);
  EXPECT_EQ(ch.TryRecv(&v), RecvStatus::Empty);
}

TEST(Channel, CloseDrainsQueuedValuesThenReportsClosed) {
  Channel<std::unique_ptr<int>> ch(3);  // move-only values pass through unchanged
  ASSERT_TRUE(ch.Send(std::make_unique<int>(7)));
  ASSERT_TRUE(ch.Send(std::make_unique<int>(8)));
  ch.Close();
  ch.Close();  // idempotent
  EXPECT_FALSE(ch.Send(std::make_unique<int>(9)));
  EXPECT_FALSE(ch.TrySend(std::make_unique<int>(9)));
  EXPECT_FALSE(ch.ClosedAndEmpty());
  auto a = ch.Recv();
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(**a, 7);
  std::unique_ptr<int> b;
  ASSERT_EQ(ch.TryRecv(&b), RecvStatus::Value);
  EXPECT_EQ(*b, 8);
  EXPECT_TRUE(ch.ClosedAndEmpty());
  EXPECT_EQ(ch.TryRecv(&b), RecvStatus::Closed);
  EXPECT_FALSE(ch.Recv().has_value());
}

TEST(Channel, CloseWakesBlockedSendersAndReceivers) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty(1);
  std::atomic<int> sendResult{-1};
  std::atomic<int> recvResult{-1};
  std::thread sender([&] { sendResult = full.Send(2) ? 1 : 0; });
  std::thread receiver([&] { recvResult = empty.Recv().has_value() ? 1 : 0; });
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
  // The sender either queued nothing (closed first) or was woken by the close; it never
  // queues after the close, so the queued 1 is still the only value.
  EXPECT_EQ(sendResult, 0);
  EXPECT_EQ(recvResult, 0);
  EXPECT_EQ(full.Recv(), std::optional<int>(1));
  EXPECT_FALSE(full.Recv().has_value());
}

// A producer that runs ahead of its consumer is woken once a quarter of the channel has been
// taken, not for every value (a wake-up per value costs a context switch per chunk of a disk).
TEST(Channel, ASenderThatFoundItFullGoesOnOnceAQuarterIsTaken) {
  struct Case {
    size_t capacity, takenBeforeGoingOn;
  };
  for (Case c : {Case{1, 1}, Case{3, 1}, Case{8, 2}, Case{512, 128}}) {
    SCOPED_TRACE(c.capacity);
    Channel<size_t> ch(c.capacity);
    for (size_t i = 0; i < c.capacity; i++) ASSERT_TRUE(ch.TrySend(i));
    std::atomic<bool> sent{false};
    std::thread sender([&] { sent = ch.Send(c.capacity); });
    while (ch.Waiting() == 0) std::this_thread::yield();
    for (size_t i = 0; i + 1 < c.takenBeforeGoingOn; i++) ASSERT_EQ(ch.Recv(), std::optional<size_t>(i));
    usleep(20000);
    EXPECT_FALSE(sent) << "went on before a quarter was taken";
    EXPECT_EQ(ch.Len(), c.capacity - (c.takenBeforeGoingOn - 1));
    ASSERT_EQ(ch.Recv(), std::optional<size_t>(c.takenBeforeGoingOn - 1));
    sender.join();
    EXPECT_TRUE(sent);
    EXPECT_EQ(ch.Len(), c.capacity - c.takenBeforeGoingOn + 1);
  }
}

// Many producers and one consumer through a small buffer: every value arrives exactly once
// and in each producer's order.
TEST(Channel, ProducersAndConsumerExchangeEveryValueOnce) {
  constexpr int kProducers = 4, kEach = 5000;
  Channel<int> ch(3);
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      for (int i = 0; i < kEach; i++) ASSERT_TRUE(ch.Send(p * kEach + i));
    });
  }
  std::vector<int> last(kProducers, -1);
  int n = 0;
  std::thread closer([&] {
    for (auto& t : producers) t.join();
    ch.Close();
  });
  while (auto v = ch.Recv()) {
    int p = *v / kEach, i = *v % kEach;
    EXPECT_GT(i, last[p]);
    last[p] = i;
    n++;
  }
  closer.join();
  EXPECT_EQ(n, kProducers * kEach);
}

// Capacity 0: a send returns only after a receiver has taken the value.
TEST(Channel, UnbufferedSendWaitsForTheReceiver) {
  Channel<int> ch(0);
  EXPECT_FALSE(ch.TrySend(1));
  std::atomic<int> taken{0};
  std::thread receiver([&] {
    for (int i = 1; i <= 100; i++) {
      auto v = ch.Recv();
      ASSERT_TRUE(v);
      EXPECT_EQ(*v, i);
      taken = i;
    }
  });
  for (int i = 1; i <= 100; i++) {
    ASSERT_TRUE(ch.Send(i));
    // The value was handed over before Send returned, so the receiver has it in hand now.
    EXPECT_GE(taken.load() + 1, i);
    EXPECT_LE(ch.Len(), 0u);
  }
  receiver.join();
  EXPECT_EQ(taken, 100);
}

TEST(ChannelSelect, TakesWhicheverChannelIsReady) {
  Channel<int> signals(4);
  Channel<std::string> results(4);
  std::optional<int> sig;
  std::optional<std::string> res;

  ASSERT_TRUE(results.TrySend("disk 0"));
  EXPECT_EQ(Select(signals, &sig, results, &res), 1);
  EXPECT_FALSE(sig.has_value());
  EXPECT_EQ(res, std::optional<std::string>("disk 0"));

  ASSERT_TRUE(signals.TrySend(15));
  EXPECT_EQ(Select(signals, &sig, results, &res), 0);
  EXPECT_EQ(sig, std::optional<int>(15));
  EXPECT_FALSE(res.has_value());

  // Both ready: the first channel is taken, the second keeps its value.
  ASSERT_TRUE(signals.TrySend(2));
  ASSERT_TRUE(results.TrySend("disk 1"));
  EXPECT_EQ(Select(signals, &sig, results, &res), 0);
  EXPECT_EQ(results.Len(), 1u);

  // A closed channel counts as ready, with no value.
  Channel<int> closed(1);
  closed.Close();
  EXPECT_EQ(Select(closed, &sig, results, &res), 0);
  EXPECT_FALSE(sig.has_value());
}

// A waiter blocked on two channels wakes for whichever one a thread sends on, and never misses
// a send that races with its checks.
TEST(ChannelSelect, WakesForSendsOnEitherChannel) {
  constexpr int kRounds = 2000;
  Channel<int> a(1), b(1);
  std::thread sender([&] {
    for (int i = 0; i < kRounds; i++) {
      if (i % 2 == 0) ASSERT_TRUE(a.Send(i));
      else ASSERT_TRUE(b.Send(i));
    }
    a.Close();
    b.Close();
  });
  std::set<int> got;
  bool aOpen = true, bOpen = true;
  while (aOpen || bOpen) {
    std::optional<int> va, vb;
    int which = aOpen ? Select(a, &va, b, &vb) : Select(b, &vb, a, &va) == 0 ? 1 : 0;
    std::optional<int>& v = which == 0 ? va : vb;
    if (v) {
      EXPECT_EQ(*v % 2, which) << "value came out of the wrong channel";
      got.insert(*v);
    } else if (which == 0) {
      aOpen = false;
    } else {
      bOpen = false;
    }
  }
  sender.join();
  EXPECT_EQ(got.size(), static_cast<size_t>(kRounds));
}

// Spins until `n` threads are blocked on `ch`, so a test acts only once a wait has begun.
template <class T>
void awaitWaiting(const Channel<T>& ch, size_t n) {
  while (ch.Waiting() < n) std::this_thread::yield();
}

TEST(Channel, WaitsAreRecordedInTheBlockingProfile) {
  EnableBlockProfile(true);
  Channel<int> ch(1, "test channel wait");
  std::thread closer([&] {
    awaitWaiting(ch, 1);
    ch.Close();
  });
  EXPECT_FALSE(ch.Recv().has_value());
  closer.join();
  Channel<int> a(1, "test select wait"), b(1, "unused site");
  std::thread sender([&] {
    awaitWaiting(b, 1);
    ASSERT_TRUE(b.Send(1));
  });
  std::optional<int> va, vb;
  EXPECT_EQ(Select(a, &va, b, &vb), 1);
  sender.join();
  Channel<int> idle(1, "test never waited");
  ASSERT_TRUE(idle.TrySend(1));
  ASSERT_TRUE(idle.Recv().has_value());
  EnableBlockProfile(false);

  std::string path = testing::TempDir() + "/blockprof." + std::to_string(getpid());
  ASSERT_FALSE(WriteBlockProfile(path));
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  unlink(path.c_str());
  EXPECT_NE(text.str().find("  test channel wait\n"), std::string::npos) << text.str();
  EXPECT_NE(text.str().find("  test select wait\n"), std::string::npos) << text.str();
  EXPECT_EQ(text.str().find("unused site"), std::string::npos) << "a select wait is filed under its first channel";
  EXPECT_EQ(text.str().find("test never waited"), std::string::npos) << "a receive that found a value did not wait";
}

}  // namespace
}  // namespace zelvane
