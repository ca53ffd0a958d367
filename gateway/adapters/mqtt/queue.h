// The MQTT side's queue of messages waiting for the broker: one message per
// key (a level's topic; a result has a key of its own), in the order first
// queued, of bounded size. A newer value of a level replaces the queued one;
// when the queue is full, messages that may go are dropped oldest first for
// the newer one, and those to keep (state, availability, status, clearing)
// never are.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

#include "mqtt/messages.h"

namespace gw::mqtt {

class Queue {
 public:
  explicit Queue(std::size_t cap) : cap_(cap) {}
  struct Drops {
    std::uint64_t superseded = 0;
    std::uint64_t overflow = 0;
  };

  // `keep`: never dropped for room (state, availability, status, clearing).
  void push(const std::string& key, Message m, bool keep, Drops* drops);

  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  // The queued payload of a level topic, or nullptr.
  const std::string* queued(const std::string& topic) const {
    auto it = items_.find(topic);
    return it == items_.end() ? nullptr : &it->second.m.payload;
  }
  bool pop(Message* out);
  // Puts a message back at the front (it could not be handed over).
  void unpop(const Message& m);
  // Whether anything was dropped for room since the last call.
  bool takeEvicted() {
    bool e = evicted_;
    evicted_ = false;
    return e;
  }
  std::uint64_t nextSerial() { return ++serial_; }

 private:
  struct Item {
    Message m;
    bool keep = false;
  };
  std::size_t cap_;
  std::deque<std::string> order_;
  std::unordered_map<std::string, Item> items_;
  bool evicted_ = false;
  std::uint64_t serial_ = 0;
};

}  // namespace gw::mqtt
