#include "http/event_hub.h"

#include <chrono>
#include <cstdlib>

#include "http/documents.h"

namespace gw::http {

using nlohmann::json;

namespace {

std::string sse(std::uint64_t id, const char* type, const std::string& data) {
  std::string t = "id: " + std::to_string(id) + "\nevent: " + type + "\ndata: ";
  t += data;
  t += "\n\n";
  return t;
}

std::string text(const json& j) { return j.dump(-1, ' ', false, json::error_handler_t::replace); }

// The largest text a stream takes in one go; the rest follows at once.
constexpr std::size_t kChunkBytes = 256 * 1024;

}  // namespace

EventHub::EventHub(Image& image, UnitTexts& texts, std::size_t ringSize)
    : image_(image), texts_(texts), ringSize_(ringSize) {}

EventHub::~EventHub() { stop(); }

void EventHub::start(std::function<void()> more) {
  more_ = std::move(more);
  thread_ = std::thread([this] { run(); });
  subscription_ = image_.subscribe([this](const Event& e) {
    {
      std::lock_guard<std::mutex> g(inLock_);
      incoming_.push_back(e);
    }
    inWake_.notify_one();
  });
}

void EventHub::stop() {
  subscription_.reset();
  {
    std::lock_guard<std::mutex> g(inLock_);
    stopping_ = true;
  }
  inWake_.notify_all();
  {
    std::lock_guard<std::mutex> g(ringLock_);
    ringStopping_ = true;
  }
  if (thread_.joinable()) thread_.join();
}

void EventHub::run() {
  std::unique_lock<std::mutex> lk(inLock_);
  for (;;) {
    inWake_.wait(lk, [&] { return stopping_ || !incoming_.empty(); });
    if (stopping_) return;
    std::deque<Event> batch;
    batch.swap(incoming_);
    lk.unlock();
    std::vector<std::pair<const char*, std::string>> texts;
    for (const Event& e : batch) {
      switch (e.kind) {
        case Event::Kind::UnitChanged:
        case Event::Kind::UnitAdded:
          if (e.unit) texts.emplace_back("unit", texts_.text(e.unit));
          break;
        case Event::Kind::UnitRemoved:
          if (e.unit) texts.emplace_back("removed", text(json{{"name", e.unit->name}}));
          break;
        case Event::Kind::JobProgress:
        case Event::Kind::JobFinished:
          texts.emplace_back("job", text(jobJson(e.job)));
          break;
        case Event::Kind::SearchStarted:
        case Event::Kind::SearchFinished:
          texts.emplace_back("search",
                             text(json{{"searching", e.kind == Event::Kind::SearchStarted}}));
          break;
        case Event::Kind::UnitOnline:
        case Event::Kind::UnitOffline:
          break;  // the unit's state (its UnitChanged) says it
        case Event::Kind::AddressAssigned:
          break;  // the history keeps it
      }
    }
    {
      std::lock_guard<std::mutex> g(ringLock_);
      for (auto& [type, data] : texts) {
        ring_.push_back(sse(++lastId_, type, data));
        if (ring_.size() > ringSize_) {
          ring_.pop_front();
          firstId_++;
        }
      }
    }
    if (!texts.empty() && more_) more_();
    lk.lock();
  }
}

std::shared_ptr<EventHub::Stream> EventHub::open(const std::string& lastEventId,
                                                 int maxStreams) {
  auto s = std::make_shared<Stream>();
  std::lock_guard<std::mutex> g(ringLock_);
  if (streams_ >= maxStreams) return nullptr;
  streams_++;
  s->next = lastId_ + 1;
  if (!lastEventId.empty()) {
    char* end = nullptr;
    unsigned long long id = std::strtoull(lastEventId.c_str(), &end, 10);
    // Missed events still in the ring: send them instead of a snapshot.
    if (end != lastEventId.c_str() && *end == '\0' && id <= lastId_ && id + 1 >= firstId_) {
      s->next = id + 1;
      s->snapshot = false;
    }
  }
  return s;
}

void EventHub::close(const std::shared_ptr<Stream>& s) {
  if (!s) return;
  std::lock_guard<std::mutex> g(ringLock_);
  streams_--;
}

int EventHub::openStreams() const {
  std::lock_guard<std::mutex> g(ringLock_);
  return streams_;
}

std::uint64_t EventHub::eventsSent() const {
  std::lock_guard<std::mutex> g(ringLock_);
  return sent_;
}

std::string EventHub::snapshotText(std::uint64_t id) const {
  json jobs = json::array();
  for (const JobInfo& j : image_.jobs()) jobs.push_back(jobJson(j));
  std::string data = "{\"jobs\":" + text(jobs) + ",\"searching\":" +
                     (image_.searching() ? "true" : "false") + ",\"units\":[";
  texts_.appendList(image_.units(), &data);
  data += "]}";
  return sse(id, "snapshot", data);
}

bool EventHub::pull(Stream& s, std::string* out) {
  if (!s.greeted) {
    s.greeted = true;
    *out += "retry: 2000\n\n";
  }
  std::unique_lock<std::mutex> lk(ringLock_);
  if (ringStopping_) return false;
  if (s.next < firstId_) s.snapshot = true;  // fell behind the ring
  if (s.snapshot) {
    // The snapshot carries the id of the last event it covers; what comes
    // after it may repeat a unit's state, which the page simply applies.
    std::uint64_t id = lastId_;
    s.snapshot = false;
    s.next = id + 1;
    lk.unlock();
    *out += snapshotText(id);
    lk.lock();
    sent_++;
    return true;
  }
  std::size_t start = out->size();
  while (s.next <= lastId_ && out->size() - start < kChunkBytes) {
    *out += ring_[s.next - firstId_];
    s.next++;
    sent_++;
  }
  return true;
}

}  // namespace gw::http
