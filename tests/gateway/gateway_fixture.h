// Simulated units and a running engine for the gateway's tests: units
// reached by host (direct connection, no broadcast), short periods and
// timeouts so that failures and back-offs take milliseconds.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/config.h"
#include "engine/engine.h"
#include "image/image.h"
#include "log/log.h"
#include "sim/sim.h"

namespace gwtest {

// Polls pred every 2 ms until it holds or timeoutMs passes.
inline bool waitFor(const std::function<bool()>& pred, int timeoutMs) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return pred();
}

inline gw::UnitConfig hostUnit(const std::string& ip, const std::string& name, int position) {
  gw::UnitConfig u;
  u.way = gw::UnitWay::Host;
  u.address = ip;
  u.name = name;
  u.position = position;
  u.modbusUnit = position;
  return u;
}

inline gw::ScanConfig fastScan() {
  gw::ScanConfig s;
  s.periodMs = 50;
  s.timeoutMs = 200;
  s.backoffFirstMs = 100;
  s.backoffMaxMs = 400;
  s.threads = 4;
  return s;
}

// Records events in order.
class EventLog {
 public:
  void operator()(const gw::Event& e) {
    std::lock_guard<std::mutex> g(lock_);
    events_.push_back(e);
  }
  std::vector<gw::Event> events() const {
    std::lock_guard<std::mutex> g(lock_);
    return events_;
  }
  int count(gw::Event::Kind k, const std::string& unit = "") const {
    std::lock_guard<std::mutex> g(lock_);
    int n = 0;
    for (const auto& e : events_) {
      if (e.kind == k && (unit.empty() || (e.unit && e.unit->name == unit))) n++;
    }
    return n;
  }

 private:
  mutable std::mutex lock_;
  std::vector<gw::Event> events_;
};

// `count` simulated units of the given models from 127.0.0.<first> on, and
// the configuration that names them unit1, unit2, ...
class SimUnits {
 public:
  SimUnits(const std::string& firstAddress, const std::vector<int>& models,
           const std::string& type = "X6")
      : net_(firstAddress) {
    net_.setBroadcastListener(false);
    for (std::size_t i = 0; i < models.size(); ++i) {
      qvx::sim::UnitState s;
      s.model = models[i];
      s.unitId = static_cast<int>(i % 16);
      s.firmType = type;
      units_.push_back(net_.addUnit(s));
    }
  }
  bool start() { return net_.start(); }
  std::string error() const { return net_.error(); }
  qvx::sim::Unit& unit(std::size_t i) { return units_[i]; }
  qvx::sim::Network& network() { return net_; }
  gw::Config config() {
    gw::Config c;
    c.scan = fastScan();
    for (std::size_t i = 0; i < units_.size(); ++i) {
      c.units.push_back(hostUnit(units_[i].ipText(), "unit" + std::to_string(i + 1),
                                 static_cast<int>(i) + 1));
    }
    return c;
  }

 private:
  qvx::sim::Network net_;
  std::vector<qvx::sim::Unit> units_;
};

inline gw::UnitView byName(gw::Image& image, const std::string& name) {
  return image.byName(name);
}

inline bool isOnline(gw::Image& image, const std::string& name) {
  gw::UnitView u = image.byName(name);
  return u && u->state == gw::UnitState::Online;
}

// Log lines of the gateway, kept for the checks.
class LogCapture {
 public:
  LogCapture() {
    gw::log::setSink([this](gw::log::Level, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { gw::log::setSink({}); }
  bool has(const std::string& text) const {
    std::lock_guard<std::mutex> g(lock_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  std::string all() const {
    std::lock_guard<std::mutex> g(lock_);
    std::string s;
    for (const auto& l : lines_) s += l;
    return s;
  }
  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> g(lock_);
    return lines_;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
};

}  // namespace gwtest
