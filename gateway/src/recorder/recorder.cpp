#include "recorder/recorder.h"

#include <algorithm>

namespace gw {
namespace {

history::Millis millis(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

// The states the history keeps: a unit connecting between two of them (a
// reconnect, a search) is not one, so an absent unit's retries do not fill
// the file.
bool kept(UnitState s) {
  return s == UnitState::Online || s == UnitState::Failing || s == UnitState::Offline;
}

history::UnitStatus statusOf(UnitState s) {
  switch (s) {
    case UnitState::Configured: return history::UnitStatus::Configured;
    case UnitState::Connecting: return history::UnitStatus::Connecting;
    case UnitState::Online: return history::UnitStatus::Online;
    case UnitState::Failing: return history::UnitStatus::Failing;
    case UnitState::Offline: return history::UnitStatus::Offline;
  }
  return history::UnitStatus::Configured;
}

}  // namespace

history::UnitId Recorder::idOf(const UnitSnapshot& u) {
  return {history::unitKey(u.macHex(), u.name), u.name};
}

void Recorder::setStore(std::shared_ptr<history::Store> store) {
  std::atomic_store(&store_, std::move(store));
}

Recorder::Seen& Recorder::seen(std::uint32_t id) {
  std::lock_guard<std::mutex> g(lock_);
  return seen_[id];  // references stay valid while other units come and go
}

void Recorder::take(const Event& e) {
  std::shared_ptr<history::Store> store = this->store();
  switch (e.kind) {
    case Event::Kind::UnitChanged:
    case Event::Kind::UnitOnline:
    case Event::Kind::UnitOffline:
      if (store && e.unit) unit(*store, *e.unit);
      break;
    case Event::Kind::SearchFinished:
      if (store) store->search(history::nowMs(), e.found, e.code);
      break;
    case Event::Kind::AddressAssigned:
      if (store) address(*store, e);
      break;
    case Event::Kind::UnitAdded:
    case Event::Kind::UnitRemoved:  // its entry stays: a unit's id is never given again
    case Event::Kind::JobProgress:
    case Event::Kind::JobFinished:
    case Event::Kind::SearchStarted:
      break;
  }
}

void Recorder::unit(history::Store& store, const UnitSnapshot& u) {
  Seen& s = seen(u.id);
  if (kept(u.state) && (!s.stateKnown || s.state != u.state || s.code != u.errorCode)) {
    store.state(idOf(u), history::nowMs(), statusOf(u.state), u.errorCode, u.errorText);
    s.stateKnown = true;
    s.state = u.state;
    s.code = u.errorCode;
  }
  if (!u.hasRead || !u.macKnown || u.valuesRead == s.valuesRead) return;
  s.valuesRead = u.valuesRead;
  history::Read r;
  r.t = millis(u.valuesRead);
  r.inputCount = u.caps.inputs;
  r.inputs = u.inputs;
  r.outputCount = u.caps.outputs;
  r.outputs = u.outputs;
  r.hasPulse = u.caps.pulseCount;
  r.pulse = u.pulseCount;
  r.channelCount = std::min(u.caps.channelCounts, history::kChannelCounters);
  for (int ch = 0; ch < r.channelCount; ++ch) {
    r.channels[static_cast<std::size_t>(ch)] = u.channelCounts[static_cast<std::size_t>(ch)];
  }
  store.read(idOf(u), r);
}

void Recorder::address(history::Store& store, const Event& e) {
  // Kept under the unit whose MAC it is, or under the MAC of a module the
  // configuration does not name.
  history::UnitId id;
  if (UnitView v = image_.byMac(e.mac)) id = idOf(*v);
  if (id.key.empty()) {
    id.key = e.mac;
    id.key.erase(std::remove(id.key.begin(), id.key.end(), ':'), id.key.end());
    id.name = id.key;
  }
  store.address(id, history::nowMs(), e.ip, e.code);
}

}  // namespace gw
