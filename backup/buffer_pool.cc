#include "backup/buffer_pool.h"

#include <sanitizer/asan_interface.h>
#include <sys/mman.h>

#include <cstdlib>
#include <new>

namespace zelvane {
namespace {

constexpr size_t kAlign = 4096;
constexpr size_t kHugePage = size_t{2} << 20;
constexpr size_t kMaxArea = size_t{256} << 20;

size_t roundUp(size_t n, size_t to = kAlign) { return (n + to - 1) / to * to; }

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

BufferPool::BufferPool(size_t bufferBytes, size_t expected)
    : bytes_(bufferBytes), stride_(roundUp(bufferBytes == 0 ? 1 : bufferBytes)) {
  if (expected == 0 || expected > kMaxArea / stride_) return;
  // Reserved, not committed: pages are taken when first touched. The area starts on a huge-page
  // boundary so that the kernel can back it with huge pages where it is allowed to.
  const size_t want = roundUp(expected * stride_, kHugePage);
  void* m = ::mmap(nullptr, want + kHugePage, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                   -1, 0);
  if (m == MAP_FAILED) return;  // buffers are then allocated one by one
  uint8_t* base = static_cast<uint8_t*>(m);
  uint8_t* aligned = reinterpret_cast<uint8_t*>(roundUp(reinterpret_cast<uintptr_t>(base), kHugePage));
  if (aligned > base) ::munmap(base, static_cast<size_t>(aligned - base));
  if (size_t tail = static_cast<size_t>(base + want + kHugePage - (aligned + want))) ::munmap(aligned + want, tail);
  (void)::madvise(aligned, want, MADV_HUGEPAGE);  // a hint: without it the area works with small pages
  area_ = aligned;
  areaBytes_ = expected * stride_;
  // Under the address sanitizer only the buffers on loan may be touched, as with allocations.
  ASAN_POISON_MEMORY_REGION(area_, areaBytes_);
}

BufferPool::~BufferPool() {
  for (uint8_t* p : free_) {
    if (!fromArea(p)) std::free(p);
  }
  if (area_ != nullptr) {
    ASAN_UNPOISON_MEMORY_REGION(area_, areaBytes_);
    ::munmap(area_, roundUp(areaBytes_, kHugePage));
  }
}

PooledBuffer BufferPool::Get() {
  {
    std::lock_guard<std::mutex> l(mu_);
    uint8_t* p = nullptr;
    if (!free_.empty()) {
      p = free_.back();
      free_.pop_back();
    } else if (area_ != nullptr && (areaUsed_ + 1) * stride_ <= areaBytes_) {
      p = area_ + areaUsed_++ * stride_;
      allocated_++;
    }
    if (p != nullptr) {
      if (fromArea(p)) ASAN_UNPOISON_MEMORY_REGION(p, bytes_);
      return PooledBuffer(this, p, bytes_);
    }
    allocated_++;
  }
  void* p = std::aligned_alloc(kAlign, stride_);
  if (p == nullptr) throw std::bad_alloc();
  return PooledBuffer(this, static_cast<uint8_t*>(p), bytes_);
}

void BufferPool::put(uint8_t* p) {
  if (fromArea(p)) ASAN_POISON_MEMORY_REGION(p, stride_);
  std::lock_guard<std::mutex> l(mu_);
  free_.push_back(p);
}

size_t BufferPool::allocated() const {
  std::lock_guard<std::mutex> l(mu_);
  return allocated_;
}

}  // namespace zelvane
