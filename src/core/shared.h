// A value that several threads may read and write without a lock. Loads and
// stores are relaxed atomics: no ordering, but no torn or racy accesses. The
// layout is that of the plain value, so structures keep their field order.
#pragma once

#include <atomic>

namespace qvx {

template <class T>
class Shared {
  static_assert(std::atomic<T>::is_always_lock_free, "a Shared value must need no lock");
  static_assert(sizeof(std::atomic<T>) == sizeof(T) && alignof(std::atomic<T>) == alignof(T),
                "a Shared value must have the layout of the plain value");

 public:
  Shared() = default;
  constexpr Shared(T v) : value_(v) {}  // NOLINT(google-explicit-constructor)
  Shared(const Shared& other) : value_(other.load()) {}
  Shared& operator=(const Shared& other) {
    store(other.load());
    return *this;
  }
  Shared& operator=(T v) {
    store(v);
    return *this;
  }
  operator T() const { return load(); }  // NOLINT(google-explicit-constructor)

  T load() const { return value_.load(std::memory_order_relaxed); }
  void store(T v) { value_.store(v, std::memory_order_relaxed); }

 private:
  std::atomic<T> value_;
};

}  // namespace qvx
