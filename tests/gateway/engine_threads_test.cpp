// The engine's threads over its life: searches, address assignments and
// reloads that shrink and grow the pool end their threads and give back
// what those held.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/engine.h"
#include "engine_fixture.h"
#include "gateway_fixture.h"
#include "test_support.h"

namespace {

using gwtest::EngineTest;
using gwtest::SimUnits;
using gwtest::waitFor;

struct ProcessFigures {
  int threads = 0;   // Threads: of /proc/self/status
  int mappings = 0;  // lines of /proc/self/maps (each thread's stack is one or two)
};

ProcessFigures self() {
  ProcessFigures f;
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) f.threads = std::atoi(line.c_str() + 8);
  }
  std::ifstream maps("/proc/self/maps");
  while (std::getline(maps, line)) f.mappings++;
  return f;
}

TEST_F(EngineTest, SearchesAddressAssignmentsAndReloadsLeaveNoThreadBehind) {
  QVX_REQUIRE_PRIVATE_NAMESPACE();
  SimUnits sim("127.0.0.190", std::vector<int>(12, 0));
  ASSERT_TRUE(sim.start()) << sim.error();
  gw::Config large = sim.config();
  large.scan.threads = 0;  // one worker per unit: a reload resizes the pool
  large.scan.searchWaitMs = 10;
  gw::Config small = large;
  small.units.resize(4);
  startEngine(large);
  ASSERT_TRUE(allOnline(12));
  const std::uint8_t absentMac[6] = {0x02, 0x51, 0x56, 0x00, 0x09, 0x09};
  auto round = [&](int i) {
    gw::Result r = engine_.search().get();
    EXPECT_TRUE(r.ok()) << r.text;
    std::promise<gw::Result> assigned;
    engine_.setIp(absentMac, "127.0.0.250", {}, [&](const gw::Result& x) { assigned.set_value(x); });
    assigned.get_future().get();
    engine_.apply(i % 2 == 0 ? small : large);
    EXPECT_TRUE(allOnline(i % 2 == 0 ? 4 : 12)) << "round " << i;
  };
  // Caches that fill once (thread stacks glibc keeps for reuse, the
  // simulator's, the library's) fill in the first rounds.
  for (int i = 0; i < 4; ++i) round(i);
  const ProcessFigures before = self();
  const int rounds = 30;
  for (int i = 0; i < rounds; ++i) round(i);
  ASSERT_TRUE(allOnline(12));
  // A thread that has returned its result may still be ending.
  EXPECT_TRUE(waitFor([&] { return self().threads <= before.threads; }, 2000))
      << self().threads << " threads, " << before.threads << " before";
  // Every round ended a search thread, an assignment thread and 8 workers;
  // a thread that is not joined keeps its stack mapped (10 mappings a round
  // and more). The allocator may map a region now and then (AddressSanitizer's
  // does): one a round at most.
  ProcessFigures after = self();
  EXPECT_LE(after.mappings, before.mappings + rounds)
      << rounds << " rounds: " << after.mappings << " mappings, " << before.mappings << " before";
  EXPECT_EQ(engine_.threadCount(), 12);
}

}  // namespace
