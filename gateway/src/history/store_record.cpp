// The recording side of the store: what the scan's threads, the protocol
// sides and the readers of live totals call. Nothing here waits for the
// file; audit() and sync() wait for the store's thread, bounded.
#include <algorithm>

#include "history/store.h"

namespace gw::history {

// Takes the queue's lock at a call's first record and keeps it for the rest
// of the call, so that the records of one read go in together and a read
// that changed nothing never takes it.
class Store::Pusher {
 public:
  explicit Pusher(Store& s) : store_(s), lock_(s.mu_, std::defer_lock) {}
  bool push(Record&& r) {
    if (!lock_.owns_lock()) lock_.lock();
    return store_.push(std::move(r));
  }

 private:
  Store& store_;
  std::unique_lock<std::mutex> lock_;
};

UnitEntry* Store::entryFor(const UnitId& unit, Millis t) {
  {
    std::shared_lock<std::shared_mutex> l(unitsLock_);
    auto it = entries_.find(unit.key);
    if (it != entries_.end()) return it->second.get();
  }
  std::unique_lock<std::shared_mutex> l(unitsLock_);
  auto it = entries_.find(unit.key);
  if (it != entries_.end()) return it->second.get();
  auto made = std::make_unique<UnitEntry>();
  made->key = unit.key;
  made->name = unit.name.empty() ? unit.key : unit.name;
  made->first = t;
  UnitEntry* e = made.get();
  entries_.emplace(unit.key, std::move(made));
  order_.push_back(e);
  return e;
}

void Store::rename(UnitEntry* e, const UnitId& unit) {
  if (!unit.name.empty() && e->name != unit.name) {
    e->name = unit.name;
    e->nameDirty = true;
  }
}

bool Store::push(Record&& r) {
  bool audit = r.type == Record::Type::Audit;
  bool full = audit ? auditQueued_ >= auditQueueSize_ : queue_.size() + pendingSize_ >= queueSize_;
  if (stop_ || full) {
    ++(audit ? health_.droppedAudit : health_.dropped);
    return false;
  }
  if (audit) ++auditQueued_;
  ++acceptedSeq_;
  queue_.push_back(std::move(r));
  return true;
}

void Store::pushEvent(Pusher& p, UnitEntry* e, Millis t, EventKind kind, int ch,
                      std::int64_t value, bool initial, int code, const std::string& text) {
  Record r;
  r.type = Record::Type::Event;
  r.kind = kind;
  r.unit = e;
  r.t = t;
  r.ch = ch;
  r.value = value;
  r.initial = initial;
  r.code = code;
  r.text = text;
  p.push(std::move(r));
}

const StoredTotal* Store::storedFor(const std::string& key, int slot) const {
  if (!loaded_) return nullptr;
  auto it = stored_.find(key);
  if (it == stored_.end() || !it->second.counters[static_cast<std::size_t>(slot)]) return nullptr;
  return &*it->second.counters[static_cast<std::size_t>(slot)];
}

void Store::takeCounter(Pusher& p, UnitEntry* e, int counter, std::uint32_t raw, Millis t) {
  int slot = counterSlot(counter);
  CounterState& c = e->counters[static_cast<std::size_t>(slot)];
  bool known = loaded_;
  if (!takeCount(c, raw, t, known, c.used || !known ? nullptr : storedFor(e->key, slot))) return;
  Record r;
  r.type = Record::Type::Count;
  r.unit = e;
  r.t = t;
  r.ch = counter;
  r.value = raw;
  r.total = c.total;
  r.provisional = !c.settled;
  p.push(std::move(r));
}

void Store::read(const UnitId& unit, const Read& r) {
  if (unit.key.empty()) return;
  int inputs = std::clamp(r.inputCount, 0, 32);
  int outputs = std::clamp(r.outputCount, 0, 32);
  UnitEntry* e = entryFor(unit, r.t);
  Pusher p(*this);
  std::lock_guard<std::mutex> l(e->lock);
  rename(e, unit);
  bool initial = !e->ioSeen || e->inputCount != inputs || e->outputCount != outputs;
  for (int k = 0; k < inputs; ++k) {
    bool v = (r.inputs >> k & 1u) != 0;
    if (initial || v != ((e->inputs >> k & 1u) != 0)) {
      pushEvent(p, e, r.t, EventKind::Input, k, v, initial, 0, {});
    }
  }
  for (int k = 0; k < outputs; ++k) {
    bool v = (r.outputs >> k & 1u) != 0;
    if (initial || v != ((e->outputs >> k & 1u) != 0)) {
      pushEvent(p, e, r.t, EventKind::Output, k, v, initial, 0, {});
    }
  }
  e->ioSeen = true;
  e->inputs = r.inputs;
  e->outputs = r.outputs;
  e->inputCount = inputs;
  e->outputCount = outputs;
  if (r.hasPulse) takeCounter(p, e, kPulseCounter, r.pulse, r.t);
  for (int k = 0; k < std::min(r.channelCount, kChannelCounters); ++k) {
    takeCounter(p, e, k, r.channels[static_cast<std::size_t>(k)], r.t);
  }
}

void Store::state(const UnitId& unit, Millis t, UnitStatus status, int code,
                  const std::string& text) {
  if (unit.key.empty()) return;
  UnitEntry* e = entryFor(unit, t);
  Pusher p(*this);
  std::lock_guard<std::mutex> l(e->lock);
  rename(e, unit);
  pushEvent(p, e, t, EventKind::State, 0, static_cast<std::int64_t>(status), false, code, text);
}

void Store::search(Millis t, int found, int code) {
  Pusher p(*this);
  pushEvent(p, nullptr, t, EventKind::Search, 0, found, false, code, {});
}

void Store::address(const UnitId& unit, Millis t, const std::string& ip, int code) {
  if (unit.key.empty()) return;
  UnitEntry* e = entryFor(unit, t);
  Pusher p(*this);
  std::lock_guard<std::mutex> l(e->lock);
  rename(e, unit);
  pushEvent(p, e, t, EventKind::Address, 0, 0, false, code, ip);
}

bool Store::queueAudit(const AuditEntry& entry, std::unique_lock<std::mutex>& l,
                       std::uint64_t* seq, AuditResult* now) {
  Record r;
  r.type = Record::Type::Audit;
  r.t = entry.asked;
  if (!entry.unit.key.empty()) {
    r.unit = entryFor(entry.unit, entry.asked);
    std::lock_guard<std::mutex> g(r.unit->lock);
    rename(r.unit, entry.unit);
  }
  r.audit = std::make_unique<AuditEntry>(entry);
  l.lock();
  if (!running_ || stop_) {
    *now = AuditResult::Off;
    return false;
  }
  if (!push(std::move(r))) {
    *now = AuditResult::Dropped;
    return false;
  }
  *seq = acceptedSeq_;
  if (health_.state == Health::State::Failing) {
    *now = AuditResult::Queued;
    return false;
  }
  urgent_ = true;
  wake_.notify_one();
  return true;
}

Store::AuditResult Store::audit(const AuditEntry& entry) {
  std::unique_lock<std::mutex> l(mu_, std::defer_lock);
  std::uint64_t seq = 0;
  AuditResult now;
  if (!queueAudit(entry, l, &seq, &now)) return now;
  committed_.wait_for(l, std::chrono::milliseconds(auditWaitMs_.load()), [&] {
    return committedSeq_ >= seq || health_.state == Health::State::Failing || stop_;
  });
  return committedSeq_ >= seq ? AuditResult::Committed : AuditResult::Queued;
}

bool Store::sync(int waitMs) {
  std::unique_lock<std::mutex> l(mu_);
  if (!running_ || stop_ || health_.state == Health::State::Failing) return false;
  // A flush that begins after this call takes every record and total made
  // before it.
  std::uint64_t target = flushesStarted_ + 1;
  urgent_ = true;
  wake_.notify_one();
  committed_.wait_for(l, std::chrono::milliseconds(waitMs), [&] {
    return flushesDone_ >= target || health_.state == Health::State::Failing || stop_;
  });
  return flushesDone_ >= target;
}

// ---- live totals ------------------------------------------------------------

bool Store::total(const std::string& key, int counter, std::uint64_t* out) const {
  int slot = counterSlot(counter);
  if (slot < 0 || slot >= kCounters) return false;
  UnitEntry* e = nullptr;
  {
    std::shared_lock<std::shared_mutex> l(unitsLock_);
    auto it = entries_.find(key);
    if (it != entries_.end()) e = it->second.get();
  }
  if (e != nullptr) {
    std::lock_guard<std::mutex> l(e->lock);
    const CounterState& c = e->counters[static_cast<std::size_t>(slot)];
    if (c.used) {
      if (!c.settled) return false;  // the stored part is not known yet
      *out = c.total;
      return true;
    }
  }
  const StoredTotal* s = storedFor(key, slot);
  if (s == nullptr) return false;
  *out = s->total;
  return true;
}

std::vector<TotalRow> Store::totals() const {
  std::vector<TotalRow> rows;
  auto add = [&](const std::string& key, const std::string& name, int slot,
                 const StoredTotal& v) {
    TotalRow row;
    row.unitKey = key;
    row.unitName = name;
    row.counter = slotCounter(slot);
    row.total = v.total;
    row.raw = v.raw;
    row.t = v.t;
    rows.push_back(row);
  };
  std::shared_lock<std::shared_mutex> units(unitsLock_);
  for (UnitEntry* e : order_) {
    std::lock_guard<std::mutex> l(e->lock);
    for (int slot = 0; slot < kCounters; ++slot) {
      const CounterState& c = e->counters[static_cast<std::size_t>(slot)];
      if (c.used && c.settled) {
        add(e->key, e->name, slot, {c.total, c.raw, c.t});
      } else if (!c.used && storedFor(e->key, slot) != nullptr) {
        add(e->key, e->name, slot, *storedFor(e->key, slot));
      }
    }
  }
  if (!loaded_) return rows;
  for (const auto& [key, unit] : stored_) {
    if (entries_.count(key) != 0) continue;  // listed above
    for (int slot = 0; slot < kCounters; ++slot) {
      const auto& v = unit.counters[static_cast<std::size_t>(slot)];
      if (v) add(key, unit.name, slot, *v);
    }
  }
  return rows;
}

Health Store::health() const {
  std::lock_guard<std::mutex> l(mu_);
  Health h = health_;
  h.queued = queue_.size() + pendingSize_;
  return h;
}

}  // namespace gw::history
