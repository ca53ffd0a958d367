// The demo: simulated units inside the gateway's own process, reached
// directly by their loopback addresses (no search, so no broadcast: it runs
// in the normal network namespace and the user's own clients reach it), and
// the core's configuration for them (the program adds its sides: Modbus on
// 127.0.0.1:1502, MQTT, the dashboard). The units' inputs change now and
// then, and their pulse counts climb.
#pragma once

#include <memory>
#include <string>

#include "config/config.h"

namespace gw {

class Demo {
 public:
  struct Options {
    std::string firstAddress = "127.0.0.80";
    int units = 4;          // 1..32
    int changeEveryMs = 1500;
  };
  Demo();
  ~Demo();
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;

  // Starts the units; false with a reason (an address already in use).
  bool start(const Options& options, std::string* error);
  void stop();
  // The units by host, and a scan for them.
  CoreConfig config() const;
  // One line per unit, for the console.
  std::string describe() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace gw
