// Fixture of the end-to-end tests: the library's real exports against
// simulated units on 127.0.0.x, inside a private network namespace, each
// test in a temporary directory of its own (for the trace log), with a check
// that no socket is left open afterwards.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "Quorvex.h"
#include "sim/sim.h"
#include "test_support.h"

namespace qvx::test {

using sim::Bytes;

class E2eTest : public TempDirTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The simulated network, created on first use; units start at 127.0.0.10.
  sim::Network& network();
  // Adds a unit whose settings the caller adjusts (before start()).
  sim::Unit addUnit(const std::function<void(sim::UnitState&)>& configure = {});
  // Starts the units; fails the test when a socket cannot be bound.
  void startUnits();
  // One unit, found and connected as slot 0, its records cleared after the
  // connect's own identification.
  sim::Unit connectOne(const std::function<void(sim::UnitState&)>& configure = {});
  // Search with log mask 0 for its duration unless keepLog, then returns
  // the count. The quiet time is one that a busy machine (Wine, Valgrind,
  // many cases side by side) still answers within.
  int search(int waitMs = 400);

  static int code() { return QuorvexGetLastError(); }
  static std::string message();
  // Enables every log category (the call line of QuorvexSetLogLevel is not
  // written: the mask before it was 0).
  static void logAll() { QuorvexSetLogLevel(15); }
  // Log texts with the "QuorvexSetLogLevel:2" line of logAll() removed.
  std::vector<std::string> logLines() const;
  void clearLog();

  // Descriptors open at the start, for the leak check (-1: not checked).
  int descriptorsAtStart_ = -1;
  // Descriptors a test may leave open on purpose (connected tunnels are
  // closed by QuorvexEnd, so normally 0).
  int allowedExtraDescriptors_ = 0;

 private:
  std::unique_ptr<sim::Network> network_;
};

}  // namespace qvx::test
