#include "image/snapshot_pool.h"

#include <mutex>
#include <new>
#include <vector>

namespace gw {
namespace {

constexpr std::size_t kMaxFreeBlocks = 4096;  // some 2 MiB

// The free blocks, all of the one size that a snapshot with its shared
// pointer's control block takes.
class BlockList {
 public:
  BlockList() { free_.reserve(kMaxFreeBlocks); }

  void* take(std::size_t size) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (size_ == 0) size_ = size;
      if (size == size_ && !free_.empty()) {
        void* p = free_.back();
        free_.pop_back();
        return p;
      }
    }
    return ::operator new(size);
  }

  void give(void* p, std::size_t size) {
    {
      std::lock_guard<std::mutex> g(lock_);
      if (size == size_ && free_.size() < kMaxFreeBlocks) {
        free_.push_back(p);
        return;
      }
    }
    ::operator delete(p);
  }

  std::size_t count() {
    std::lock_guard<std::mutex> g(lock_);
    return free_.size();
  }

 private:
  std::mutex lock_;
  std::size_t size_ = 0;
  std::vector<void*> free_;
};

// Never destroyed: a snapshot may be let go after every other object of the
// program has ended (the image's, an adapter's queue).
BlockList& blocks() {
  static BlockList* list = new BlockList;
  return *list;
}

template <typename T>
struct PoolAllocator {
  using value_type = T;
  PoolAllocator() = default;
  template <typename U>
  PoolAllocator(const PoolAllocator<U>&) {}  // rebinding, as allocate_shared does
  T* allocate(std::size_t n) { return static_cast<T*>(blocks().take(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) { blocks().give(p, n * sizeof(T)); }
  template <typename U>
  bool operator==(const PoolAllocator<U>&) const { return true; }
  template <typename U>
  bool operator!=(const PoolAllocator<U>&) const { return false; }
};

}  // namespace

UnitView makeView(const UnitSnapshot& s) {
  return std::allocate_shared<const UnitSnapshot>(PoolAllocator<UnitSnapshot>(), s);
}

std::size_t pooledSnapshotBlocks() { return blocks().count(); }

}  // namespace gw
