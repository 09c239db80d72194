#include "backup/buffer_pool.h"

#include <cstdlib>
#include <new>

namespace zelvane {
namespace {

constexpr size_t kAlign = 4096;

size_t roundUp(size_t n) { return (n + kAlign - 1) / kAlign * kAlign; }

}  // namespace

PooledBuffer& PooledBuffer::operator=(PooledBuffer&& o) noexcept {
  if (this != &o) {
    release();
    pool_ = o.pool_;
    data_ = o.data_;
    size_ = o.size_;
    o.pool_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

void PooledBuffer::release() {
  if (data_ != nullptr) pool_->put(data_);
  pool_ = nullptr;
  data_ = nullptr;
  size_ = 0;
}

BufferPool::BufferPool(size_t bufferBytes) : bytes_(bufferBytes) {}

BufferPool::~BufferPool() {
  for (uint8_t* p : free_) std::free(p);
}

PooledBuffer BufferPool::Get() {
  {
    std::lock_guard<std::mutex> l(mu_);
    if (!free_.empty()) {
      uint8_t* p = free_.back();
      free_.pop_back();
      return PooledBuffer(this, p, bytes_);
    }
    allocated_++;
  }
  void* p = std::aligned_alloc(kAlign, roundUp(bytes_ == 0 ? 1 : bytes_));
  if (p == nullptr) throw std::bad_alloc();
  return PooledBuffer(this, static_cast<uint8_t*>(p), bytes_);
}

void BufferPool::put(uint8_t* p) {
  std::lock_guard<std::mutex> l(mu_);
  free_.push_back(p);
}

size_t BufferPool::allocated() const {
  std::lock_guard<std::mutex> l(mu_);
  return allocated_;
}

}  // namespace zelvane
