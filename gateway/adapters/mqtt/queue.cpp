#include "mqtt/queue.h"

#include <utility>

namespace gw::mqtt {

void Queue::push(const std::string& key, Message m, bool keep, Drops* drops) {
  auto it = items_.find(key);
  if (it != items_.end()) {
    if (it->second.m.payload != m.payload) drops->superseded++;
    it->second.m = std::move(m);
    it->second.keep = it->second.keep || keep;
    return;
  }
  if (items_.size() >= cap_ && !keep) {
    // Room for the newer message: the oldest one that may go.
    for (auto o = order_.begin(); o != order_.end(); ++o) {
      auto victim = items_.find(*o);
      if (victim == items_.end() || victim->second.keep) continue;
      items_.erase(victim);
      order_.erase(o);
      drops->overflow++;
      evicted_ = true;
      break;
    }
    if (items_.size() >= cap_) {  // every queued message is one to keep
      drops->overflow++;
      evicted_ = true;
      return;
    }
  }
  order_.push_back(key);
  items_.emplace(key, Item{std::move(m), keep});
}

bool Queue::pop(Message* out) {
  while (!order_.empty()) {
    std::string key = std::move(order_.front());
    order_.pop_front();
    auto it = items_.find(key);
    if (it == items_.end()) continue;
    *out = std::move(it->second.m);
    items_.erase(it);
    return true;
  }
  return false;
}

void Queue::unpop(const Message& m) {
  std::string key = m.level ? m.topic : m.topic + "\n" + std::to_string(++serial_);
  if (items_.count(key)) return;  // a newer one is queued
  order_.push_front(key);
  items_.emplace(key, Item{m, true});
}

}  // namespace gw::mqtt
