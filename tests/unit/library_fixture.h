// Fixture for tests of internal operations: an initialised library in a
// temporary directory, with slots that can be pointed at loopback peers.
#pragma once

#include <cstring>

#include "Quorvex.h"
#include "core/pause.h"
#include "core/state.h"
#include "test_support.h"

namespace qvx::test {

// The unit tests run with the library's fixed pauses at this percentage of
// their length (set for the whole program in pause_test.cpp); a test that
// measures a pause compares with pauseLengthMs(). The end-to-end tests drive
// the shared library, whose pauses nothing can shorten, and wait them out.
inline constexpr int kUnitTestPausePercent = 10;

// The real pauses for the lifetime of the guard, for tests that measure a
// wait made of several pauses against a peer's own clock.
class RealPauses {
 public:
  RealPauses() : saved_(pauseScalePercent()) { setPauseScalePercent(100); }
  ~RealPauses() { setPauseScalePercent(saved_); }
  RealPauses(const RealPauses&) = delete;
  RealPauses& operator=(const RealPauses&) = delete;

 private:
  int saved_;
};

class LibraryTest : public TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    gState.logMask = 0;
    ASSERT_EQ(QuorvexInit(), 1);
  }
  void TearDown() override {
    QuorvexEnd();
    TempDirTest::TearDown();
  }

  // Makes slot i a found unit at 127.0.0.1 (ports as given).
  static DeviceRecord& foundSlot(int i, std::uint16_t dataPort = 10001) {
    if (gState.foundCount <= i) gState.foundCount = i + 1;
    DeviceRecord& r = gTable[i];
    r.connected = 0;
    r.address = net::makeAddress(127, 0, 0, 1, 30718);
    std::strcpy(r.ipText, "127.0.0.1");
    r.dataPort = dataPort;
    r.dataPortSource = kDataPortFirstBlock;
    r.cpPort = 30704;
    r.timeoutMs = 1000;
    r.model = 0;
    r.unitId = 255;
    r.generation = 0;
    return r;
  }

  // Connects slot i's tunnel to a peer's port through the library's own
  // connect body.
  static void connectSlot(int i, std::uint16_t port) {
    DeviceRecord& r = foundSlot(i, port);
    net::Socket s = net::openTcp();
    ASSERT_EQ(net::connectBounded(s, net::makeAddress(127, 0, 0, 1, port), 1000), 0);
    net::setReceiveTimeout(s, r.timeoutMs);
    net::setSendTimeout(s, r.timeoutMs);
    r.dataSocket = s;
    r.connected = 1;
  }

  // Enables every log category without a line of its own.
  static void logAll() { gState.logMask = 15; }
};

}  // namespace qvx::test
