// The engine's threads and bookkeeping: the read schedule, the worker pool, the
// connector, searches, reloads and the orderly stop.
#include "engine/engine.h"

#include <Quorvex.h>

#include <algorithm>
#include <cstring>

#include "engine/unit_rt.h"
#include "image/snapshot_pool.h"
#include "log/log.h"
#include "model/identity_text.h"

namespace gw {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr int kDropReadsAfterStopMs = 500;  // reads still queued then are skipped

bool needsSearch(const UnitConfig& u) { return u.way == UnitWay::Mac || u.way == UnitWay::IdModel; }

}  // namespace

Engine::Engine(Image& image) : image_(image) {}

Engine::~Engine() {
  if (started_) stop();
}

ScanConfig Engine::scanConfig() const {
  std::lock_guard<std::mutex> g(lock_);
  return scan_;
}

int Engine::targetThreads() const {
  if (scan_.threads > 0) return scan_.threads;
  int n = static_cast<int>(units_.size());
  return std::max(1, std::min(n, 256));
}

int Engine::libraryVersion() { return QuorvexGetDllVersion(); }

int Engine::threadCount() const {
  std::lock_guard<std::mutex> g(lock_);
  return liveWorkers_;
}

std::shared_ptr<detail::UnitRt> Engine::makeUnit(const UnitConfig& c) {
  auto u = std::make_shared<detail::UnitRt>();
  u->id = nextId_++;
  u->cfg = c;
  u->snap.id = u->id;
  u->snap.position = c.position;
  u->snap.modbusUnit = c.modbusUnit;
  u->snap.way = wayName(c.way);
  if (c.way == UnitWay::Mac) {
    u->snap.address = macText(c.mac);
    std::memcpy(u->snap.mac.data(), c.mac, 6);
    u->snap.macKnown = true;
  } else if (c.way == UnitWay::IdModel) {
    u->snap.address = "id " + std::to_string(c.id.value_or(-1)) + ", model " +
                      std::to_string(c.model.value_or(-1));
  } else {
    u->snap.address = c.address;
  }
  u->snap.state = UnitState::Configured;
  u->snap.version = 1;
  UnitOps::refreshName(u->snap, c);
  u->due = Clock::now();
  return u;
}

void Engine::publishUnits() {
  std::vector<UnitView> views;
  for (const auto& u : units_) {
    std::lock_guard<std::mutex> g(u->m);
    views.push_back(makeView(u->snap));
  }
  image_.setUnits(views);
}

bool Engine::start(const CoreConfig& config, std::string* error) {
  if (!QuorvexInit()) {
    if (error) *error = "QuorvexInit failed: the socket layer cannot be started";
    return false;
  }
  bool search = config.scan.discover;
  {
    std::lock_guard<std::mutex> g(lock_);
    scan_ = config.scan;
    for (const UnitConfig& c : config.units) {
      units_.push_back(makeUnit(c));
      search = search || needsSearch(c);
    }
    publishUnits();
    started_ = true;
    paused_ = search;  // the search below runs before the first connect
    liveThreads_ = 2;
  }
  scheduler_ = std::thread([this] { schedulerLoop(); });
  connector_ = std::thread([this] { connectorLoop(); });
  {
    std::lock_guard<std::mutex> g(lock_);
    resizePool();
  }
  log::info(nullptr, "scan: %zu units, period %d ms, %d threads, timeout %d ms, back-off %d..%d ms",
            config.units.size(), config.scan.periodMs, threadCount(), config.scan.timeoutMs,
            config.scan.backoffFirstMs, config.scan.backoffMaxMs);
  if (search) {
    std::lock_guard<std::mutex> g(lock_);
    spawn([this] { runSearch(nullptr); });
  }
  return true;
}

void Engine::spawn(std::function<void()> body) {
  const std::uint64_t key = nextThread_++;
  liveThreads_++;
  // The thread takes lock_ only after the caller, who holds it, has stored
  // its handle.
  threads_.emplace(key, std::thread([this, key, body = std::move(body)] {
    body();
    std::lock_guard<std::mutex> g(lock_);
    auto it = threads_.find(key);
    if (it != threads_.end()) {  // not when a stop gave up waiting and let it go
      ended_.push_back(std::move(it->second));
      threads_.erase(it);
    }
    liveThreads_--;
    schedWake_.notify_all();
    idleWake_.notify_all();
  }));
}

void Engine::joinEnded(std::unique_lock<std::mutex>& lk) {
  if (ended_.empty()) return;
  std::vector<std::thread> ended;
  ended.swap(ended_);
  lk.unlock();
  for (std::thread& t : ended) t.join();  // each is past its last use of the engine
  lk.lock();
}

void Engine::resizePool() {
  wantWorkers_ = targetThreads();
  while (liveWorkers_ < wantWorkers_) {
    liveWorkers_++;
    spawn([this] { workerLoop(); });
  }
  wake_.notify_all();
}

void Engine::pushTask(Task t, bool front) {
  if (front) {
    tasks_.push_front(std::move(t));
  } else {
    tasks_.push_back(std::move(t));
  }
  wake_.notify_one();
}

void Engine::workerLoop() {
  std::unique_lock<std::mutex> lk(lock_);
  for (;;) {
    if (liveWorkers_ > wantWorkers_ && !stopping_) break;  // the pool shrank
    if (tasks_.empty()) {
      if (stopping_) break;
      wake_.wait(lk);
      continue;
    }
    Task t = std::move(tasks_.front());
    tasks_.pop_front();
    if (t.read && paused_) {
      lk.unlock();
      readDone(t, false);
      lk.lock();
      continue;
    }
    lk.unlock();
    runTask(t);
    lk.lock();
  }
  liveWorkers_--;
}

void Engine::runTask(const Task& t) {
  detail::UnitRt& u = *t.unit;
  bool skip;
  {
    std::lock_guard<std::mutex> g(u.m);
    // A unit driven by another thread has its queue served by that thread.
    skip = u.removed || u.claimed || (t.read && !u.snap.connected);
    if (!skip) u.claimed = true;
  }
  bool claimed = !skip;
  if (claimed) {
    // Nothing starts once a search has begun to wait for the scan to rest.
    std::lock_guard<std::mutex> g(lock_);
    if (paused_) {
      skip = true;
    } else {
      busy_++;
    }
  }
  if (skip) {
    if (claimed) {
      std::lock_guard<std::mutex> g(u.m);
      u.claimed = false;
    }
    if (t.read) readDone(t, false);
    return;
  }
  ScanConfig sc = scanConfig();
  UnitOps ops(*this, u);
  if (t.read) ops.readCycle(sc);
  if (t.read) readDone(t, true);
  ops.serveAndRelease(sc);
  {
    std::lock_guard<std::mutex> g(lock_);
    busy_--;
  }
  idleWake_.notify_all();
}

void Engine::readDone(const Task& t, bool ran) {
  {
    std::lock_guard<std::mutex> g(t.unit->m);
    t.unit->readQueued = false;
  }
  if (!ran) return;
  double secs = std::chrono::duration<double>(Clock::now() - t.due).count();
  image_.recordSweep(secs, secs * 1000.0 > scanConfig().periodMs);
}

void Engine::schedulerLoop() {
  std::unique_lock<std::mutex> lk(lock_);
  while (!stopping_) {
    joinEnded(lk);
    if (paused_) {
      schedWake_.wait(lk);
      continue;
    }
    const Clock::time_point now = Clock::now();
    const milliseconds period(scan_.periodMs);
    Clock::time_point earliest = now + period;
    for (const auto& u : units_) {
      std::unique_lock<std::mutex> g(u->m);
      if (!u->snap.connected || u->removed || u->readQueued) continue;
      if (u->nextRead > now) {
        earliest = std::min(earliest, u->nextRead);
        continue;
      }
      Task t{u, true, u->nextRead};
      // Reads stay a period apart; a unit that fell behind starts again from now.
      u->nextRead += period;
      if (u->nextRead <= now) u->nextRead = now + period;
      earliest = std::min(earliest, u->nextRead);
      u->readQueued = true;
      g.unlock();
      pushTask(std::move(t), false);
    }
    schedWake_.wait_until(lk, earliest);
  }
  liveThreads_--;
  idleWake_.notify_all();
}

void Engine::connectorLoop() {
  std::unique_lock<std::mutex> lk(lock_);
  while (!stopping_) {
    if (paused_) {
      connWake_.wait(lk);
      continue;
    }
    Clock::time_point now = Clock::now();
    Clock::time_point earliest = now + milliseconds(1000);
    std::shared_ptr<detail::UnitRt> pick;
    Clock::time_point pickDue{};
    for (const auto& u : units_) {
      std::lock_guard<std::mutex> g(u->m);
      UnitState s = u->snap.state;
      bool waiting = s == UnitState::Configured || s == UnitState::Connecting ||
                     s == UnitState::Offline;
      if (!waiting || u->claimed || u->removed || u->slot >= 0) continue;
      if (u->due <= now) {
        if (!pick || u->due < pickDue) {
          pick = u;
          pickDue = u->due;
        }
      } else if (u->due < earliest) {
        earliest = u->due;
      }
    }
    if (!pick) {
      connWake_.wait_until(lk, earliest);
      continue;
    }
    {
      std::lock_guard<std::mutex> g(pick->m);
      pick->claimed = true;
    }
    busy_++;
    ScanConfig sc = scan_;
    int count = searchCount_;
    lk.unlock();
    UnitOps ops(*this, *pick);
    bool online = ops.connect(sc, count);
    ops.serveAndRelease(sc);
    lk.lock();
    busy_--;
    idleWake_.notify_all();
    if (online && !stopping_) {
      // Read back at once, then every period from now.
      Clock::time_point at = Clock::now();
      {
        std::lock_guard<std::mutex> g(pick->m);
        pick->nextRead = at + milliseconds(scan_.periodMs);
        pick->readQueued = true;
      }
      pushTask(Task{pick, true, at}, true);
      schedWake_.notify_all();
    }
  }
  liveThreads_--;
  idleWake_.notify_all();
}

std::uint64_t Engine::submit(std::uint32_t unit, Command command, Origin origin,
                             Completion done) {
  std::shared_ptr<detail::UnitRt> u;
  Result failure;
  bool failed = true;
  std::uint64_t job = 0;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || !started_) {
      failure = stoppingResult();
    } else if (paused_) {
      failure = Result::failure(Status::Busy, "a search is running; try again when it has ended");
    } else {
      for (const auto& x : units_) {
        if (x->id == unit) u = x;
      }
      if (!u) failure = Result::failure(Status::NoUnit, "no such unit");
    }
    if (u) {
      std::lock_guard<std::mutex> ug(u->m);
      if (u->removed) {
        failure = Result::failure(Status::NoUnit, "no such unit");
      } else if (!u->snap.connected) {
        failure = offlineResult(u->snap);
      } else {
        failed = false;
        if (command.kind == Command::Kind::Firmware) {
          job = nextJob_++;
          JobInfo j;
          j.id = job;
          j.unit = u->id;
          j.unitName = u->snap.name;
          j.kind = "firmware";
          image_.putJob(j);
        }
        u->queue.push_back(
            detail::Pending{std::move(command), std::move(origin), std::move(done), job});
        if (!u->claimed) pushTask(Task{u, false, {}}, true);
      }
    }
  }
  if (failed && done) done(failure);
  return job;
}

void Engine::jobUpdate(const JobInfo& j, bool finished) {
  JobInfo k;
  {
    std::lock_guard<std::mutex> g(lock_);
    std::optional<JobInfo> known = image_.job(j.id);
    if (!known) return;
    k = *known;
    k.state = j.state;
    if (j.total > 0) {
      k.done = j.done;
      k.total = j.total;
    }
    if (finished) {
      k.code = j.code;
      k.text = j.text;
      if (k.state == JobInfo::State::Done && k.total > 0) k.done = k.total;
    }
    image_.putJob(k);
  }
  Event e;
  e.kind = finished ? Event::Kind::JobFinished : Event::Kind::JobProgress;
  e.job = k;
  image_.emit(e);
}

void Engine::apply(const CoreConfig& config) {
  std::vector<std::shared_ptr<detail::UnitRt>> added, removed, kept;
  {
    std::lock_guard<std::mutex> g(lock_);
    if (!started_ || stopping_) return;
    scan_ = config.scan;
    std::vector<std::shared_ptr<detail::UnitRt>> old = units_;
    std::vector<std::shared_ptr<detail::UnitRt>> next;
    std::vector<bool> taken(old.size(), false);
    for (const UnitConfig& c : config.units) {
      std::shared_ptr<detail::UnitRt> match;
      for (std::size_t i = 0; i < old.size(); ++i) {
        if (taken[i]) continue;
        std::lock_guard<std::mutex> ug(old[i]->m);
        if (old[i]->cfg.key() == c.key()) {
          match = old[i];
          taken[i] = true;
          break;
        }
      }
      if (match) {
        {
          std::lock_guard<std::mutex> ug(match->m);
          match->cfg = c;
        }
        kept.push_back(match);
        next.push_back(match);
      } else {
        auto u = makeUnit(c);
        added.push_back(u);
        next.push_back(u);
      }
    }
    for (std::size_t i = 0; i < old.size(); ++i) {
      if (!taken[i]) removed.push_back(old[i]);
    }
    units_ = next;
    resizePool();
  }
  // Kept units: their name, number and place follow the new file.
  for (const auto& u : kept) {
    UnitOps ops(*this, *u);
    ops.commit([&](UnitSnapshot& s) {
      std::string before = s.name;
      bool changed = s.modbusUnit != u->cfg.modbusUnit || s.position != u->cfg.position;
      s.modbusUnit = u->cfg.modbusUnit;
      s.position = u->cfg.position;
      UnitOps::refreshName(s, u->cfg);
      return changed || s.name != before;
    });
  }
  for (const auto& u : removed) {
    bool closeHere = false;
    UnitView last;
    {
      std::lock_guard<std::mutex> ug(u->m);
      u->removed = true;
      if (!u->claimed) {
        u->claimed = true;
        closeHere = true;
      }
      last = makeView(u->snap);
    }
    std::deque<detail::Pending> pending;
    if (closeHere) {
      UnitOps ops(*this, *u);
      ops.closeSlot("removed from the configuration");
      std::lock_guard<std::mutex> ug(u->m);
      pending.swap(u->queue);
    }
    for (auto& p : pending) {
      if (p.done) p.done(Result::failure(Status::NoUnit, "the unit was removed from the configuration"));
    }
    log::info(last->name.c_str(), "removed from the configuration");
    Event e;
    e.kind = Event::Kind::UnitRemoved;
    e.unit = last;
    image_.emit(e);
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    publishUnits();
  }
  for (const auto& u : added) {
    UnitView v;
    {
      std::lock_guard<std::mutex> ug(u->m);
      v = makeView(u->snap);
    }
    log::info(v->name.c_str(), "added to the configuration (%s %s)", v->way.c_str(),
              v->address.c_str());
    Event e;
    e.kind = Event::Kind::UnitAdded;
    e.unit = v;
    image_.emit(e);
  }
  schedWake_.notify_all();
  connWake_.notify_all();
  log::info(nullptr, "configuration applied: %zu units (%zu added, %zu removed), period %d ms",
            config.units.size(), added.size(), removed.size(), config.scan.periodMs);
}

bool Engine::stop(int graceMs) {
  std::unique_lock<std::mutex> lk(lock_);
  if (!started_) return true;
  if (!stopping_) {
    stopping_ = true;
    wake_.notify_all();
    schedWake_.notify_all();
    connWake_.notify_all();
    idleWake_.notify_all();
  }
  Clock::time_point stopAt = Clock::now();
  Clock::time_point deadline = stopAt + milliseconds(graceMs);
  // Reads already due still run for a moment; then the rest is skipped so
  // that many silent units cannot hold the stop.
  Clock::time_point dropAt = stopAt + milliseconds(std::min(kDropReadsAfterStopMs, graceMs / 2));
  while (liveThreads_ > 0 && Clock::now() < deadline) {
    if (Clock::now() >= dropAt && !tasks_.empty()) {
      std::deque<Task> dropped;
      dropped.swap(tasks_);
      lk.unlock();
      for (const Task& t : dropped) {
        if (t.read) readDone(t, false);
      }
      lk.lock();
      continue;
    }
    idleWake_.wait_until(lk, std::min(deadline, Clock::now() + milliseconds(20)));
  }
  bool clean = liveThreads_ == 0;
  std::vector<std::thread> threads;
  threads.swap(ended_);
  threads.push_back(std::move(scheduler_));
  threads.push_back(std::move(connector_));
  for (auto& [key, t] : threads_) threads.push_back(std::move(t));
  threads_.clear();
  std::vector<std::shared_ptr<detail::UnitRt>> units = units_;
  started_ = false;
  lk.unlock();
  if (!clean) {
    // A thread is still inside a library call; the process ends without it.
    for (auto& t : threads) {
      if (t.joinable()) t.detach();
    }
    log::warn(nullptr, "stop: a unit exchange is still in progress after %d ms; not waiting for it",
              graceMs);
    return false;
  }
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
  int closed = 0;
  for (const auto& u : units) {
    std::deque<detail::Pending> pending;
    {
      std::lock_guard<std::mutex> g(u->m);
      pending.swap(u->queue);
    }
    for (auto& p : pending) {
      if (p.done) {
        p.done(stoppingResult());
      }
    }
    int slot;
    {
      std::lock_guard<std::mutex> g(u->m);
      slot = u->slot;
      u->slot = -1;
    }
    if (slot >= 0) {
      QuorvexClose(slot);
      closed++;
    }
  }
  QuorvexEnd();
  log::info(nullptr, "stopped: %d units closed", closed);
  return true;
}

}  // namespace gw
