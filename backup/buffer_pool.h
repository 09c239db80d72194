// Chunk buffers for one disk copy, reused instead of allocated per chunk.
//
// The reader of a disk copy takes a buffer, has the disk library read into it and queues it;
// the writer hands the same memory to the library for the write and drops it, which returns
// it to the pool. No chunk is ever copied. The pool holds no more buffers than were in use at
// once: the blocks queue's capacity, the one the reader fills and the one the writer writes.
//
// A fresh process pays for every page of its buffers the first time it is touched. The buffers
// a pool expects to need therefore come from one reserved area that the kernel may back with
// huge pages, so that filling a 64 MiB queue costs a few dozen page faults instead of sixteen
// thousand; memory is still taken only as buffers are first used.
//
// Thread safety: Get and the return of a buffer may run on different threads at once.
// Lifetime: the pool must outlive every buffer it handed out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <span>
#include <vector>

namespace zelvane {

class BufferPool;

// A buffer on loan from a pool; returned when destroyed. Move-only.
class PooledBuffer {
 public:
  PooledBuffer() = default;
  PooledBuffer(PooledBuffer&& o) noexcept { *this = std::move(o); }
  PooledBuffer& operator=(PooledBuffer&& o) noexcept;
  PooledBuffer(const PooledBuffer&) = delete;
  PooledBuffer& operator=(const PooledBuffer&) = delete;
  ~PooledBuffer() { release(); }

  // The first `size()` bytes of the buffer: what was read into it.
  std::span<uint8_t> bytes() { return {data_, size_}; }
  std::span<const uint8_t> bytes() const { return {data_, size_}; }
  size_t size() const { return size_; }
  // REQUIRES: n <= the pool's buffer size.
  void resize(size_t n) { size_ = n; }
  bool empty() const { return data_ == nullptr; }

 private:
  friend class BufferPool;
  PooledBuffer(BufferPool* pool, uint8_t* data, size_t size) : pool_(pool), data_(data), size_(size) {}
  void release();

  BufferPool* pool_ = nullptr;
  uint8_t* data_ = nullptr;
  size_t size_ = 0;
};

class BufferPool {
 public:
  // Buffers of `bufferBytes` bytes, aligned to a page so that direct I/O could take them. The
  // first `expected` buffers handed out come from one reserved area (none when 0, or when
  // they would take more than 256 MiB); any beyond it are allocated one by one.
  explicit BufferPool(size_t bufferBytes, size_t expected = 0);
  BufferPool(const BufferPool&) = delete;
  BufferPool& operator=(const BufferPool&) = delete;
  ~BufferPool();

  // A buffer of bufferBytes (its size() set to that): a returned one, or a new one.
  PooledBuffer Get();

  size_t bufferBytes() const { return bytes_; }
  // How many buffers the pool has allocated so far (for tests and benchmarks).
  size_t allocated() const;

 private:
  friend class PooledBuffer;
  void put(uint8_t* p);

  bool fromArea(const uint8_t* p) const { return area_ != nullptr && p >= area_ && p < area_ + areaBytes_; }

  const size_t bytes_;
  const size_t stride_;  // bytes_ rounded up to whole pages
  uint8_t* area_ = nullptr;  // the reserved area, or null
  size_t areaBytes_ = 0;
  mutable std::mutex mu_;
  std::vector<uint8_t*> free_;  // GUARDED_BY(mu_)
  size_t allocated_ = 0;        // GUARDED_BY(mu_)
  size_t areaUsed_ = 0;         // GUARDED_BY(mu_): buffers carved from the area so far
};

}  // namespace zelvane
