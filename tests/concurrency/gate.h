// A gate for threads that share the library's units: unit users enter it
// shared; a search, which closes every tunnel and refills the table, enters
// it alone, and a waiting search goes first so that it is not starved.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qvx::test {

class Gate {
 public:
  void enterShared() {
    std::unique_lock<std::mutex> l(mutex_);
    changed_.wait(l, [&] { return !exclusive_ && waiting_ == 0; });
    ++shared_;
  }
  void leaveShared() {
    std::lock_guard<std::mutex> l(mutex_);
    if (--shared_ == 0) changed_.notify_all();
  }
  void enterExclusive() {
    std::unique_lock<std::mutex> l(mutex_);
    ++waiting_;
    changed_.wait(l, [&] { return !exclusive_ && shared_ == 0; });
    --waiting_;
    exclusive_ = true;
  }
  void leaveExclusive() {
    std::lock_guard<std::mutex> l(mutex_);
    exclusive_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int shared_ = 0;
  int waiting_ = 0;
  bool exclusive_ = false;
};

}  // namespace qvx::test
