// A running engine over simulated units, with every event it emits recorded:
// the fixture of the scan engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "gateway_fixture.h"
#include "log/log.h"

namespace gwtest {

// The gateway's log lines while it lives (every level).
class LogLines {
 public:
  LogLines() {
    previous_ = gw::log::level();
    gw::log::setLevel(gw::log::Level::Debug);
    gw::log::setSink([this](gw::log::Level, const std::string& line) {
      std::lock_guard<std::mutex> g(lock_);
      lines_.push_back(line);
    });
  }
  ~LogLines() {
    gw::log::setSink(nullptr);
    gw::log::setLevel(previous_);
  }
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;
  // The lines that contain every one of parts.
  std::vector<std::string> with(std::initializer_list<std::string> parts) const {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const std::string& l : lines_) {
      bool all = true;
      for (const std::string& p : parts) all = all && l.find(p) != std::string::npos;
      if (all) out.push_back(l);
    }
    return out;
  }

 private:
  mutable std::mutex lock_;
  std::vector<std::string> lines_;
  gw::log::Level previous_;
};

class EngineTest : public ::testing::Test {
 protected:
  void startEngine(const gw::Config& c) {
    sub_ = image_.subscribe([this](const gw::Event& e) { events_(e); });
    std::string why;
    ASSERT_TRUE(engine_.start(c, &why)) << why;
  }
  void TearDown() override { engine_.stop(); }
  bool allOnline(std::size_t n) {
    return waitFor(
        [&] {
          auto units = image_.units();
          if (units.size() != n) return false;
          for (const auto& u : units) {
            if (u->state != gw::UnitState::Online || !u->hasRead) return false;
          }
          return true;
        },
        3000);
  }

  gw::Image image_;
  gw::Engine engine_{image_};
  EventLog events_;
  gw::Subscription sub_;
};

}  // namespace gwtest
