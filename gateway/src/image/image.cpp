#include "image/image.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "model/identity_text.h"
#include "os/system.h"

namespace gw {

struct Subscription::Entry {
  std::mutex callLock;  // held while the listener runs
  bool alive = true;
  Listener fn;
};

const char* jobStateName(JobInfo::State s) {
  switch (s) {
    case JobInfo::State::Queued: return "queued";
    case JobInfo::State::Running: return "running";
    case JobInfo::State::Done: return "done";
    case JobInfo::State::Failed: return "failed";
  }
  return "?";
}

const char* eventKindName(Event::Kind k) {
  switch (k) {
    case Event::Kind::UnitChanged: return "unit-changed";
    case Event::Kind::UnitOnline: return "unit-online";
    case Event::Kind::UnitOffline: return "unit-offline";
    case Event::Kind::UnitAdded: return "unit-added";
    case Event::Kind::UnitRemoved: return "unit-removed";
    case Event::Kind::JobProgress: return "job-progress";
    case Event::Kind::JobFinished: return "job-finished";
    case Event::Kind::SearchStarted: return "search-started";
    case Event::Kind::SearchFinished: return "search-finished";
    case Event::Kind::AddressAssigned: return "address-assigned";
  }
  return "?";
}

std::string UnitSnapshot::macHex() const { return macKnown ? gw::macHex(mac.data()) : ""; }

std::string UnitSnapshot::macText() const { return macKnown ? gw::macText(mac.data()) : ""; }

std::string UnitSnapshot::firmwareText() const {
  if (!identified && firmwareVersion == 0) return "";
  return gw::firmwareText(firmwareVersion);
}

long long UnitSnapshot::ageMs(std::chrono::steady_clock::time_point now) const {
  if (!hasRead) return -1;
  return std::chrono::duration_cast<std::chrono::milliseconds>(now - lastReadSteady).count();
}

std::string UnitSnapshot::lastReadIso() const {
  if (!hasRead) return "";
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(lastRead.time_since_epoch())
                .count();
  std::time_t secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  os::utcTime(secs, &tm);
  char t[64];
  std::snprintf(t, sizeof t, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  return t;
}

// ---- Subscription ----

Subscription::Subscription(Subscription&& o) noexcept
    : image_(o.image_), entry_(std::move(o.entry_)) {
  o.image_ = nullptr;
}

Subscription& Subscription::operator=(Subscription&& o) noexcept {
  if (this != &o) {
    reset();
    image_ = o.image_;
    entry_ = std::move(o.entry_);
    o.image_ = nullptr;
  }
  return *this;
}

void Subscription::reset() {
  if (entry_ && image_) image_->unsubscribe(entry_);
  entry_.reset();
  image_ = nullptr;
}

// ---- Image ----

std::vector<UnitView> Image::units() const {
  std::lock_guard<std::mutex> g(lock_);
  return units_;
}

UnitView Image::unit(std::uint32_t id) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const UnitView& u : units_) {
    if (u->id == id) return u;
  }
  return nullptr;
}

UnitView Image::byName(const std::string& name) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const UnitView& u : units_) {
    if (u->name == name) return u;
  }
  return nullptr;
}

UnitView Image::byMac(const std::string& macText) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const UnitView& u : units_) {
    if (!macText.empty() && u->macText() == macText) return u;
  }
  return nullptr;
}

UnitView Image::first() const {
  std::lock_guard<std::mutex> g(lock_);
  return units_.empty() ? nullptr : units_.front();
}

UnitView Image::byModbusUnit(int identifier) const {
  std::lock_guard<std::mutex> g(lock_);
  for (const UnitView& u : units_) {
    if (u->modbusUnit == identifier) return u;
  }
  return nullptr;
}

ScanStats Image::scanStats() const {
  std::lock_guard<std::mutex> g(lock_);
  ScanStats s = stats_;
  s.units = static_cast<int>(units_.size());
  s.online = 0;
  for (const UnitView& u : units_) s.online += u->online() ? 1 : 0;
  s.searching = searching_;
  return s;
}

bool Image::searching() const {
  std::lock_guard<std::mutex> g(lock_);
  return searching_;
}

Subscription Image::subscribe(Listener listener) {
  auto e = std::make_shared<Subscription::Entry>();
  e->fn = std::move(listener);
  std::lock_guard<std::mutex> g(listenersLock_);
  auto next = std::make_shared<Listeners>(*listeners_);
  next->push_back(e);
  listeners_ = std::move(next);
  return Subscription(this, e);
}

void Image::unsubscribe(const std::shared_ptr<Subscription::Entry>& e) {
  {
    std::lock_guard<std::mutex> g(listenersLock_);
    auto next = std::make_shared<Listeners>(*listeners_);
    next->erase(std::remove(next->begin(), next->end(), e), next->end());
    listeners_ = std::move(next);
  }
  std::lock_guard<std::mutex> g(e->callLock);  // a call in progress ends first
  e->alive = false;
}

void Image::setUnits(const std::vector<UnitView>& units) {
  std::lock_guard<std::mutex> g(lock_);
  units_ = units;
}

void Image::update(const UnitView& unit) {
  std::lock_guard<std::mutex> g(lock_);
  for (UnitView& u : units_) {
    if (u->id == unit->id) {
      u = unit;
      return;
    }
  }
}

void Image::recordSweep(double seconds, bool overrun) {
  std::lock_guard<std::mutex> g(lock_);
  stats_.sweeps++;
  stats_.lastSweepSeconds = seconds;
  if (seconds > stats_.maxSweepSeconds) stats_.maxSweepSeconds = seconds;
  stats_.sumSweepSeconds += seconds;
  for (std::size_t i = 0; i < ScanStats::bounds.size(); ++i) {
    if (seconds <= ScanStats::bounds[i]) stats_.counts[i]++;
  }
  if (overrun) stats_.overruns++;
}

void Image::setSearching(bool on) {
  std::lock_guard<std::mutex> g(lock_);
  searching_ = on;
}

std::optional<JobInfo> Image::job(std::uint64_t id) const {
  std::lock_guard<std::mutex> g(lock_);
  auto it = jobs_.find(id);
  if (it == jobs_.end()) return std::nullopt;
  return it->second;
}

std::vector<JobInfo> Image::jobs() const {
  std::lock_guard<std::mutex> g(lock_);
  std::vector<JobInfo> out;
  for (const auto& [id, j] : jobs_) out.push_back(j);
  return out;
}

void Image::putJob(const JobInfo& job) {
  std::lock_guard<std::mutex> g(lock_);
  jobs_[job.id] = job;
  while (jobs_.size() > kJobsKept) jobs_.erase(jobs_.begin());
}

void Image::emit(const Event& e) {
  std::shared_ptr<const Listeners> targets;
  {
    std::lock_guard<std::mutex> g(listenersLock_);
    targets = listeners_;
  }
  for (const auto& t : *targets) {
    std::lock_guard<std::mutex> g(t->callLock);
    if (t->alive) t->fn(e);
  }
}

}  // namespace gw
