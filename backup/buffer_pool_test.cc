#include "backup/buffer_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "backup/channel.h"

namespace zelvane {
namespace {

TEST(BufferPool, ReusesReturnedBuffers) {
  BufferPool pool(128 * 1024);
  uint8_t* first;
  {
    PooledBuffer b = pool.Get();
    ASSERT_EQ(b.size(), 128u * 1024);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(b.bytes().data()) % 4096, 0u);
    first = b.bytes().data();
    b.resize(512);
    EXPECT_EQ(b.bytes().size(), 512u);
  }
  PooledBuffer again = pool.Get();
  EXPECT_EQ(again.bytes().data(), first);
  EXPECT_EQ(again.size(), 128u * 1024) << "a reused buffer starts at full size again";
  PooledBuffer second = pool.Get();
  EXPECT_NE(second.bytes().data(), first);
  EXPECT_EQ(pool.allocated(), 2u);

  PooledBuffer moved = std::move(second);
  EXPECT_TRUE(second.empty());
  moved = PooledBuffer();  // returns it
  EXPECT_FALSE(pool.Get().empty());
  EXPECT_EQ(pool.allocated(), 2u);
}

// A reader and a writer passing buffers through a queue of capacity n never need more than
// n + 2 buffers: n queued, one being filled, one being written.
TEST(BufferPool, PipelineNeedsQueueCapacityPlusTwo) {
  constexpr size_t kQueue = 4;
  BufferPool pool(4096);
  Channel<PooledBuffer> q(kQueue);
  std::thread writer([&] {
    uint64_t expect = 0;
    while (auto b = q.Recv()) {
      uint64_t v;
      memcpy(&v, b->bytes().data(), sizeof v);
      EXPECT_EQ(v, expect++);
    }
    EXPECT_EQ(expect, 10000u);
  });
  for (uint64_t i = 0; i < 10000; i++) {
    PooledBuffer b = pool.Get();
    memcpy(b.bytes().data(), &i, sizeof i);
    ASSERT_TRUE(q.Send(std::move(b)));
  }
  q.Close();
  writer.join();
  EXPECT_LE(pool.allocated(), kQueue + 2);
}

// The buffers a pool expects come from its reserved area, the rest one by one (and all of them
// one by one when the area would be too large); all are whole, page-aligned, apart from each
// other, writable to their last byte, and reused once returned.
TEST(BufferPool, ExpectedBuffersAndMore) {
  struct Case {
    size_t bytes, expected;
  };
  for (const Case& c : {Case{128 * 1024, 6}, Case{1000, 3}, Case{4096, 0}, Case{size_t{100} << 20, 3}}) {
    SCOPED_TRACE(testing::Message() << c.bytes << " bytes, " << c.expected << " expected");
    BufferPool pool(c.bytes, c.expected);
    std::vector<PooledBuffer> held;
    std::vector<std::pair<uintptr_t, uintptr_t>> ranges;
    const size_t n = c.expected + 2;
    for (size_t i = 0; i < n; i++) {
      held.push_back(pool.Get());
      PooledBuffer& b = held.back();
      ASSERT_EQ(b.size(), c.bytes);
      const uintptr_t at = reinterpret_cast<uintptr_t>(b.bytes().data());
      EXPECT_EQ(at % 4096, 0u);
      ranges.push_back({at, at + b.size()});
      b.bytes().front() = static_cast<uint8_t>(i + 1);
      b.bytes().back() = static_cast<uint8_t>(i + 1);
    }
    std::sort(ranges.begin(), ranges.end());
    for (size_t i = 1; i < n; i++) EXPECT_LE(ranges[i - 1].second, ranges[i].first) << "buffers overlap";
    for (size_t i = 0; i < n; i++) {
      EXPECT_EQ(held[i].bytes().front(), static_cast<uint8_t>(i + 1));
      EXPECT_EQ(held[i].bytes().back(), static_cast<uint8_t>(i + 1));
    }
    held.clear();
    for (size_t i = 0; i < n; i++) held.push_back(pool.Get());
    EXPECT_EQ(pool.allocated(), n);
  }
}

}  // namespace
}  // namespace zelvane
