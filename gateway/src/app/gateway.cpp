#include "app/gateway.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "os/allocator.h"
#include "os/os.h"

namespace gw {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// From a stop request to the end of stop(): within the 2 s that a service
// manager is promised, with room for the process to exit.
constexpr int kStopBudgetMs = 1800;
// How long a stop waits for a reload in progress to end.
constexpr int kReloadWaitMs = 500;
// How often the allocator gives back what only freed blocks hold.
constexpr int kReleaseMemoryS = 60;

}  // namespace

Gateway::Gateway(std::vector<AdapterEntry> registry)
    : registry_(std::move(registry)),
      engine_(image_),
      historian_(image_, engine_),
      services_{image_, historian_.commands(), counters_, texts_, historian_} {
  texts_.setTotals([this](const UnitSnapshot& u) { return historian_.totals(u.macHex()); });
}

Gateway::~Gateway() {
  if (started_) stop();
}

bool Gateway::start(const Config& config, std::string* error) {
  config_ = config;
  log::Level level;
  if (log::parseLevel(config.log.level, &level)) log::setLevel(level);
  // Before the engine, so that its first reads are kept.
  historian_.start(config.history);
  if (!engine_.start(config, error)) {
    historian_.stop();
    return false;
  }
  started_ = true;
  for (const AdapterEntry& e : registry_) {
    std::unique_ptr<Adapter> a = e.make(services_, config);
    if (!a) continue;
    std::string why;
    if (!a->start(&why)) {
      if (error) *error = std::string(e.name) + ": " + why;
      stop();
      return false;
    }
    running_.push_back({&e, std::move(a)});
  }
  return true;
}

void Gateway::apply(const Config& config) {
  log::Level level;
  if (log::parseLevel(config.log.level, &level)) log::setLevel(level);
  historian_.reload(config.history);
  engine_.apply(config);
  std::vector<Running> next;
  for (const AdapterEntry& e : registry_) {
    Running* current = nullptr;
    for (Running& r : running_) {
      if (r.entry == &e) current = &r;
    }
    bool sameTable = !e.sameTable || e.sameTable(config_, config);
    if (current && sameTable && current->adapter->reload(config)) {
      next.push_back(std::move(*current));
      continue;
    }
    if (current) {
      log::info(nullptr, "%s: restarting with the new configuration", e.name);
      current->adapter->stop();
      current->adapter.reset();
    }
    std::unique_ptr<Adapter> a = e.make(services_, config);
    if (!a) continue;
    std::string why;
    if (!a->start(&why)) {
      log::error(nullptr, "%s: cannot start with the new configuration: %s", e.name, why.c_str());
      continue;
    }
    next.push_back({&e, std::move(a)});
  }
  running_ = std::move(next);
  config_ = config;
}

bool Gateway::reloadFromFile() {
  if (config_.file.empty()) {
    log::info(nullptr, "reload: no configuration file (demo); nothing to read");
    return false;
  }
  log::info(nullptr, "reload: reading %s", config_.file.c_str());
  ConfigResult r = loadConfig(config_.file);
  if (!r.ok()) {
    for (const ConfigError& e : r.errors) log::error(nullptr, "%s", e.text().c_str());
    log::error(nullptr, "reload: the file has errors; the gateway keeps its configuration");
    return false;
  }
  apply(r.config);
  return true;
}

bool Gateway::stop(int graceMs) {
  if (!started_) return true;
  started_ = false;
  Clock::time_point deadline = Clock::now() + milliseconds(graceMs);
  for (auto it = running_.rbegin(); it != running_.rend(); ++it) it->adapter->stop();
  running_.clear();
  auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  bool done = engine_.stop(static_cast<int>(std::max<long long>(100, left)));
  // The engine's last completions are audited; then what is queued is written.
  historian_.stop();
  return done;
}

int Gateway::run() {
  // Reloads run on a thread of their own, so that a stop request is seen
  // while one runs; requests that come during a reload make one more.
  std::mutex lock;
  std::condition_variable wake;
  bool wanted = false, busy = false, quit = false;
  std::thread reloader([&] {
    std::unique_lock<std::mutex> lk(lock);
    for (;;) {
      wake.wait(lk, [&] { return wanted || quit; });
      if (quit) return;
      wanted = false;
      busy = true;
      lk.unlock();
      reloadFromFile();
      lk.lock();
      busy = false;
      wake.notify_all();
    }
  });
  // Once a minute the allocator gives back the pages that only freed blocks
  // hold, so that the memory of a steady scan stays level.
  Clock::time_point releaseAt = Clock::now() + std::chrono::seconds(kReleaseMemoryS);
  for (;;) {
    os::Request r = os::waitRequest(1000);
    if (r == os::Request::Stop) break;
    if (r == os::Request::Reload) {
      std::lock_guard<std::mutex> g(lock);
      wanted = true;
      wake.notify_all();
    }
    if (Clock::now() >= releaseAt) {
      os::releaseFreeMemory();
      releaseAt = Clock::now() + std::chrono::seconds(kReleaseMemoryS);
    }
  }
  Clock::time_point stopAt = Clock::now();
  log::info(nullptr, "stopping");
  bool idle;
  {
    std::unique_lock<std::mutex> lk(lock);
    quit = true;
    wake.notify_all();
    idle = wake.wait_for(lk, milliseconds(kReloadWaitMs), [&] { return !busy; });
  }
  if (!idle) {
    // The reload holds the gateway's parts: the stop cannot take them from
    // it, and does not wait longer than it promised.
    log::error(nullptr, "stopping while a reload is still running: leaving without waiting "
                        "for it");
    std::fflush(nullptr);
    std::_Exit(0);
  }
  reloader.join();
  auto spent = std::chrono::duration_cast<milliseconds>(Clock::now() - stopAt).count();
  if (!stop(static_cast<int>(kStopBudgetMs - spent))) {
    // A thread is still inside a library call: leave without waiting for it.
    std::fflush(nullptr);
    std::_Exit(0);
  }
  return 0;
}

}  // namespace gw
