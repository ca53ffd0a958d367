// The HTTP server's threads: started when a connection finds none idle, up
// to a limit, and ended after a while without work, so an idle gateway holds
// a few threads instead of one per possible page. (Each connection, an event
// stream among them, holds one thread while it lasts.)
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace gw::http {

class GrowingPool : public httplib::TaskQueue {
 public:
  GrowingPool(std::size_t maxThreads, int idleMs) : max_(maxThreads), idleMs_(idleMs) {}
  ~GrowingPool() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> ended;
    {
      std::lock_guard<std::mutex> g(lock_);
      jobs_.push_back(std::move(fn));
      if (idle_ < jobs_.size() && live_ < max_ && !stopping_) {
        live_++;
        threads_.emplace_back([this] { run(); });
      }
      ended = reap();
    }
    wake_.notify_one();
    for (std::thread& t : ended) t.join();
  }

  void shutdown() override {
    std::vector<std::thread> all;
    {
      std::lock_guard<std::mutex> g(lock_);
      stopping_ = true;
      all.swap(threads_);
    }
    wake_.notify_all();
    for (std::thread& t : all) {
      if (t.joinable()) t.join();
    }
  }

 private:
  void run() {
    std::unique_lock<std::mutex> lk(lock_);
    for (;;) {
      idle_++;
      bool work = wake_.wait_for(lk, std::chrono::milliseconds(idleMs_),
                                 [&] { return stopping_ || !jobs_.empty(); });
      idle_--;
      if (jobs_.empty()) {
        if (stopping_ || !work) break;
        continue;
      }
      std::function<void()> fn = std::move(jobs_.front());
      jobs_.pop_front();
      lk.unlock();
      fn();
      lk.lock();
    }
    live_--;
    ended_.push_back(std::this_thread::get_id());
  }

  // Threads that ended on their own, to be joined (lock held).
  std::vector<std::thread> reap() {
    std::vector<std::thread> out;
    for (std::thread::id id : ended_) {
      for (auto it = threads_.begin(); it != threads_.end(); ++it) {
        if (it->get_id() == id) {
          out.push_back(std::move(*it));
          threads_.erase(it);
          break;
        }
      }
    }
    ended_.clear();
    return out;
  }

  const std::size_t max_;
  const int idleMs_;
  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::vector<std::thread> threads_;
  std::vector<std::thread::id> ended_;
  std::size_t live_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace gw::http
