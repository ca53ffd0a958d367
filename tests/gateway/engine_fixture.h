// A running engine over simulated units, with every event it emits recorded:
// the fixture of the scan engine's tests.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "engine/engine.h"
#include "gateway_fixture.h"

namespace gwtest {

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
