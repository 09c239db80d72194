#include "backup/buffer_pool.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <thread>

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

}  // namespace
}  // namespace zelvane
