// HostLookup (os/net.h): a name looked up on a thread of its own.
#include <mutex>
#include <thread>

#include "os/net.h"

namespace gw::net {

struct HostLookup::Shared {
  std::string host;
  int port = 0;
  std::function<void()> done;
  mutable std::mutex lock;
  bool finished = false;
  std::string error;
};

struct HostLookup::Thread {
  std::thread t;
};

HostLookup::HostLookup(const std::string& host, int port, std::function<void()> done)
    : s_(std::make_shared<Shared>()), thread_(std::make_unique<Thread>()) {
  s_->host = host;
  s_->port = port;
  s_->done = std::move(done);
  // The thread holds the shared part: an abandoned lookup writes its answer
  // there, never into this object.
  thread_->t = std::thread([s = s_] {
    std::string error = lookUp(s->host, s->port);
    {
      std::lock_guard<std::mutex> g(s->lock);
      s->error = std::move(error);
      s->finished = true;
    }
    if (s->done) s->done();
  });
}

HostLookup::~HostLookup() {
  if (finished()) {
    thread_->t.join();  // at its end, or about to be
  } else {
    thread_->t.detach();
  }
}

bool HostLookup::finished() const {
  std::lock_guard<std::mutex> g(s_->lock);
  return s_->finished;
}

std::string HostLookup::error() const {
  std::lock_guard<std::mutex> g(s_->lock);
  return s_->error;
}

}  // namespace gw::net
