// Loopback peers standing in for a unit in the tests of digital I/O and the
// unit features: a scripted microcontroller on the slot's tunnel, and the
// module's pin service in either dialect.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "library_fixture.h"

namespace qvx::test {

using Bytes = std::vector<std::uint8_t>;

// One step of a microcontroller's script: read `expect` command bytes, then
// answer `reply` (in two pieces 50 ms apart when splitAt >= 0), or close the
// connection when `close` is set.
struct Exchange {
  int expect;
  Bytes reply;
  int splitAt = -1;
  bool close = false;
};

// Runs the steps in order on each connection and records every byte
// that arrives, also beyond the script, until it is destroyed.
class ScriptedUnit {
 public:
  explicit ScriptedUnit(std::vector<Exchange> steps = {})
      : steps_(std::move(steps)), peer_([this](net::Socket s) { serve(s); }) {}
  ~ScriptedUnit() { stop_ = true; }
  ScriptedUnit(const ScriptedUnit&) = delete;
  ScriptedUnit& operator=(const ScriptedUnit&) = delete;

  std::uint16_t port() const { return peer_.port(); }
  Bytes received() {
    std::lock_guard<std::mutex> g(mutex_);
    return received_;
  }

 private:
  void serve(net::Socket s) {
    std::size_t step = 0;
    Bytes pending;
    while (!stop_) {
      while (step < steps_.size() && static_cast<int>(pending.size()) >= steps_[step].expect) {
        const Exchange& e = steps_[step++];
        pending.erase(pending.begin(), pending.begin() + e.expect);
        if (e.close) return;
        answer(s, e);
      }
      if (net::waitReadable(s, 0, 10000) != 1) continue;
      std::uint8_t buffer[256];
      const int n = net::receiveBytes(s, buffer, sizeof buffer);
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(mutex_);
      received_.insert(received_.end(), buffer, buffer + n);
      pending.insert(pending.end(), buffer, buffer + n);
    }
  }
  static void answer(net::Socket s, const Exchange& e) {
    const int size = static_cast<int>(e.reply.size());
    if (e.splitAt < 0) {
      if (size > 0) sendAll(s, e.reply.data(), size);
      return;
    }
    sendAll(s, e.reply.data(), e.splitAt);
    sleepMs(50);
    sendAll(s, e.reply.data() + e.splitAt, size - e.splitAt);
  }

  std::vector<Exchange> steps_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  Bytes received_;
  LoopbackPeer peer_;  // last: stopped and joined first
};

// The module's pin service. Short dialect: a 4-byte greeting on connect,
// 0x03 -> 00 pins 00 00, 0x02 s -> pins = s & 7 and the same reply. Long
// dialect: 13 00*8 -> 13 pins 00 00 00, 1B 07 00 00 00 s 00 00 00 -> pins =
// s & 7 and 1B pins 00 00 00. Records each command it parsed.
class PinService {
 public:
  enum Dialect { kShort, kLong };
  PinService(Dialect dialect, int pins)
      : dialect_(dialect), pins_(pins), peer_([this](net::Socket s) { serve(s); }) {}
  ~PinService() { stop_ = true; }
  PinService(const PinService&) = delete;
  PinService& operator=(const PinService&) = delete;

  std::uint16_t port() const { return peer_.port(); }
  int connections() const { return peer_.accepted(); }
  int pins() const { return pins_; }
  std::vector<Bytes> commands() {
    std::lock_guard<std::mutex> g(mutex_);
    return commands_;
  }
  // Points a slot at this service, with a firmware version of its dialect.
  void attach(DeviceRecord& r) {
    r.cpPort = port();
    r.firmMajor = dialect_ == kShort ? 1 : 6;
    r.firmMinor = dialect_ == kShort ? 4 : 1;
  }

 private:
  void serve(net::Socket s) {
    if (dialect_ == kShort) sendText(s, "CP\x01\x04");
    Bytes pending;
    while (!stop_) {
      while (parse(s, pending)) {
      }
      if (net::waitReadable(s, 0, 10000) != 1) continue;
      std::uint8_t buffer[64];
      const int n = net::receiveBytes(s, buffer, sizeof buffer);
      if (n <= 0) return;
      pending.insert(pending.end(), buffer, buffer + n);
    }
  }
  // Handles one command at the front of pending; false when none is whole.
  bool parse(net::Socket s, Bytes& pending) {
    const std::size_t length = dialect_ == kShort ? (!pending.empty() && pending[0] == 0x02 ? 2 : 1)
                                                  : 9;
    if (pending.size() < length) return false;
    const Bytes command(pending.begin(), pending.begin() + static_cast<long>(length));
    pending.erase(pending.begin(), pending.begin() + static_cast<long>(length));
    {
      std::lock_guard<std::mutex> g(mutex_);
      commands_.push_back(command);
    }
    const bool set = command[0] == (dialect_ == kShort ? 0x02 : 0x1B);
    if (set) pins_ = command[dialect_ == kShort ? 1 : 5] & 7;
    const std::uint8_t pins = static_cast<std::uint8_t>(pins_.load());
    const Bytes reply = dialect_ == kShort ? Bytes{0x00, pins, 0x00, 0x00}
                                           : Bytes{command[0], pins, 0x00, 0x00, 0x00};
    sendAll(s, reply.data(), static_cast<int>(reply.size()));
    return true;
  }

  Dialect dialect_;
  std::atomic<int> pins_;
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<Bytes> commands_;
  LoopbackPeer peer_;
};

// A loopback port with nothing listening on it: connects are refused.
inline std::uint16_t closedPort() {
  const net::Socket s = net::openTcp();
  net::bindTo(s, net::makeAddress(127, 0, 0, 1, 0));
  net::Address local{};
  net::localAddress(s, &local);
  net::closeSocket(s);
  return net::portOf(local);
}

// Slot 0 connected to a scripted unit, every log category on.
class UnitPeerTest : public LibraryTest {
 protected:
  void SetUp() override {
    LibraryTest::SetUp();
    logAll();
  }
  // Connects slot 0's tunnel to port as a unit of the given model.
  static DeviceRecord& attach(std::uint16_t port, int model, int generation = 0) {
    detach();
    connectSlot(0, port);
    DeviceRecord& r = gTable[0];
    r.model = model;
    r.generation = generation;
    return r;
  }
  static void attachQuickly(std::uint16_t port, int model, int generation, int timeoutMs) {
    attach(port, model, generation).timeoutMs = timeoutMs;
    net::setReceiveTimeout(gTable[0].dataSocket, timeoutMs);
  }
  static void detach() {
    if (!gTable[0].connected) return;
    net::closeSocket(gTable[0].dataSocket);
    gTable[0].connected = 0;
  }
  // The log's result lines of exports (texts that start with "Quorvex" and
  // hold a colon).
  std::vector<std::string> resultLines() const {
    std::vector<std::string> out;
    for (const std::string& t : logTexts()) {
      if (t.rfind("Quorvex", 0) == 0 && t.find(':') != std::string::npos) out.push_back(t);
    }
    return out;
  }
};

}  // namespace qvx::test
