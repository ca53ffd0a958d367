// A value that several threads may read and write without a lock. Loads and
// stores are relaxed atomics: no ordering, but no torn or racy accesses. The
// layout is that of the plain value, so structures keep their field order.
#pragma once

namespace qvx {

template <class T>
class Shared {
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

  T load() const { return __atomic_load_n(&value_, __ATOMIC_RELAXED); }
  void store(T v) { __atomic_store_n(&value_, v, __ATOMIC_RELAXED); }

 private:
  T value_;
};

}  // namespace qvx
