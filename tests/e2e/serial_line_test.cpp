// Simulated units whose serial line between module and microcontroller takes
// its time: an exchange through the library lasts what the unit's serial
// settings imply, and units on their own lines answer side by side.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "e2e_fixture.h"

namespace qvx::test {
namespace {

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// Sets the character format and rate of the unit's serial block in use.
void setLine(sim::UnitState& s, std::uint8_t mode, std::uint8_t baudCode, int packingMs) {
  sim::SerialBlock b = s.block(s.activeBlock());
  b.mode = mode;
  b.baud = baudCode;
  s.setBlock(s.activeBlock(), b);
  s.lineTiming = true;
  s.packingDelayMs = packingMs;
}

// Bounds of the checks: the line time is a floor no answer can beat; above
// it an exchange adds the library's 1 ms wait and the loop's turn, and this
// generous allowance keeps a loaded machine (sanitizers, Wine) from failing.
constexpr double kRoundingMs = 0.05;
constexpr double kAllowanceMs = 6.0;

class SerialLineE2eTest : public E2eTest {};

TEST_F(SerialLineE2eTest, AnExchangeTakesTheLineTimeOfTheUnitsSettings) {
  // QuorvexGetOutAll: 1 byte to the microcontroller, 2 bytes back.
  const struct {
    const char* what;
    std::uint8_t mode;
    std::uint8_t baudCode;
    int packingMs;
    double lineMs;  // 3 characters at the rate, plus the packing delay
  } cases[] = {
      {"8N1 at 9600 bit/s, 3 ms packing", 0x4C, 2, 3, 3 * 10 / 9.6 + 3},
      {"8E2 at 9600 bit/s, no packing", 0xFC, 2, 0, 3 * 12 / 9.6},
      {"7N1 at 4800 bit/s, no packing", 0x48, 3, 0, 3 * 9 / 4.8},
      {"8N1 at 115200 bit/s, 5 ms packing", 0x4C, 8, 5, 3 * 10 / 115.2 + 5},
  };
  for (const auto& c : cases) {
    addUnit([&](sim::UnitState& s) {
      s.setDataPort(sim::ports::kDataIdentified);
      s.outputs = 0x0B;
      setLine(s, c.mode, c.baudCode, c.packingMs);
    });
  }
  startUnits();
  const int n = static_cast<int>(std::size(cases));
  ASSERT_EQ(search(), n);
  for (int i = 0; i < n; ++i) {
    char ip[16] = {};
    QuorvexGetIpAddress(i, ip);
    const int k = ip[std::strlen(ip) - 1] - '0';  // units at 127.0.0.10 + k
    ASSERT_EQ(QuorvexConnect(i), i) << code();
    double fastest = 1e9;
    double slowest = 0;
    for (int round = 0; round < 5; ++round) {
      int bits = 0;
      const auto start = std::chrono::steady_clock::now();
      ASSERT_EQ(QuorvexGetOutAll(i, &bits), 1) << code();
      const double ms = millisSince(start);
      EXPECT_EQ(bits, 0x0B);
      fastest = std::min(fastest, ms);
      slowest = std::max(slowest, ms);
    }
    EXPECT_GE(fastest, cases[k].lineMs - kRoundingMs) << cases[k].what;
    EXPECT_LE(fastest, cases[k].lineMs + 1.0 + kAllowanceMs) << cases[k].what;
  }
}

TEST_F(SerialLineE2eTest, UnitsOnTheirOwnLinesAnswerSideBySide) {
  // Eight units at 9600 bit/s: one QuorvexGetOutAll each from eight threads
  // at once takes about the time of one, not of eight.
  constexpr int kUnits = 8;
  constexpr double kLineMs = 3 * 10 / 9.6 + 3;
  for (int i = 0; i < kUnits; ++i) {
    addUnit([&](sim::UnitState& s) {
      s.setDataPort(sim::ports::kDataIdentified);
      setLine(s, 0x4C, 2, 3);
    });
  }
  startUnits();
  ASSERT_EQ(search(), kUnits);
  for (int i = 0; i < kUnits; ++i) ASSERT_EQ(QuorvexConnect(i), i) << code();
  double best = 1e9;
  for (int round = 0; round < 5; ++round) {
    // The threads are started first and released together, so that their
    // start-up is not measured.
    std::vector<std::thread> threads;
    std::vector<int> ok(kUnits, 0);
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    for (int i = 0; i < kUnits; ++i) {
      threads.emplace_back([&, i] {
        ready.fetch_add(1);
        while (!go.load()) std::this_thread::yield();
        int bits = 0;
        ok[i] = QuorvexGetOutAll(i, &bits);
      });
    }
    while (ready.load() < kUnits) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    go = true;
    for (auto& t : threads) t.join();
    best = std::min(best, millisSince(start));
    EXPECT_EQ(ok, std::vector<int>(kUnits, 1));
  }
  EXPECT_GE(best, kLineMs - kRoundingMs);
  // Lines served one after the other would take kUnits line times; half of
  // that leaves room for a loaded machine (and Wine's one wineserver).
  EXPECT_LT(best, kUnits * kLineMs / 2) << "one line at a time would take " << kUnits * kLineMs;
}

}  // namespace
}  // namespace qvx::test
