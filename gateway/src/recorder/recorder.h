// The history as one more reader of the image's events: every read that
// changed a value, every state change, every search and every address given
// goes to the store, on the engine's thread that emitted it. The store only
// queues it (a lock, no file), so the scan never waits for the disk, and the
// totals are current before the protocol sides' listeners (subscribed after
// this one) send the unit's new values.
//
//   gw::Recorder recorder(image);
//   recorder.setStore(store);            // null: records nothing
//   gw::Subscription s = image.subscribe([&](const gw::Event& e) { recorder.take(e); });
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "history/store.h"
#include "image/image.h"

namespace gw {

class Recorder {
 public:
  explicit Recorder(Image& image) : image_(image) {}

  // The store to record into (null: none); any thread.
  void setStore(std::shared_ptr<history::Store> store);
  std::shared_ptr<history::Store> store() const { return std::atomic_load(&store_); }

  // One event of the image (a listener: returns quickly).
  void take(const Event& e);

  // The store's name of a unit: its MAC, or its name until the MAC is known.
  static history::UnitId idOf(const UnitSnapshot& u);

 private:
  // What was recorded of a unit, by the unit's id. A unit's events come one
  // after the other (a unit is driven by one thread at a time), so only the
  // map takes the lock.
  struct Seen {
    bool stateKnown = false;
    UnitState state = UnitState::Configured;
    int code = 0;
    std::chrono::system_clock::time_point valuesRead{};
  };
  Seen& seen(std::uint32_t id);
  void unit(history::Store& store, const UnitSnapshot& u);
  void address(history::Store& store, const Event& e);

  Image& image_;
  std::shared_ptr<history::Store> store_;
  std::mutex lock_;
  std::unordered_map<std::uint32_t, Seen> seen_;
};

}  // namespace gw
