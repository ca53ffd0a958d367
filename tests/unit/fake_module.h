// A network module on a loopback address of its own, for the module-settings
// tests: the UDP configuration port answering by command byte, the pin-record
// write over TCP on the same port number, and optionally the setup console on
// port 9999. It records every datagram and record that reaches it.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "test_support.h"

namespace qvx::test {

using Bytes = std::vector<std::uint8_t>;

inline Bytes bytesOf(const std::uint8_t* p, int n) { return Bytes(p, p + n); }
inline Bytes bytesOf(const std::string& s) { return Bytes(s.begin(), s.end()); }

class FakeModule {
 public:
  // At 127.0.0.<octet>; the UDP port is ephemeral and the TCP listener for
  // the pin record takes the same number.
  explicit FakeModule(std::uint8_t octet) : ip_{127, 0, 0, octet} {
    for (int attempt = 0; attempt < 20 && !pinListener_; ++attempt) {
      if (udp_ != net::kInvalidSocket) net::closeSocket(udp_);
      udp_ = net::openUdp();
      if (net::bindTo(udp_, net::makeAddress(ip_, 0)) != 0) continue;
      net::Address a{};
      net::localAddress(udp_, &a);
      port_ = net::portOf(a);
      pinListener_ = tryListen(port_);
    }
    if (!pinListener_) ADD_FAILURE() << "fake module cannot bind its ports";
    thread_ = std::thread([this] { run(); });
  }
  ~FakeModule() {
    stop_ = true;
    thread_.join();
    console_.reset();
    pinListener_.reset();
    net::closeSocket(udp_);
  }
  FakeModule(const FakeModule&) = delete;
  FakeModule& operator=(const FakeModule&) = delete;

  net::Address address() const { return net::makeAddress(ip_, port_); }
  const std::uint8_t* ip() const { return ip_; }

  // Answers datagrams whose byte 3 is command with reply, after leaving the
  // first `ignoreFirst` of them unanswered. Without an answer: silence.
  void answer(std::uint8_t command, Bytes reply, int ignoreFirst = 0) {
    std::lock_guard<std::mutex> g(mutex_);
    answers_[command] = Answer{std::move(reply), ignoreFirst};
  }
  // The reply to a pin record over TCP; empty: none (the module stays silent).
  void answerPinRecord(Bytes ack) {
    std::lock_guard<std::mutex> g(mutex_);
    pinAck_ = std::move(ack);
  }
  // A setup console on port 9999 that accepts connections and closes them.
  void startConsole() {
    console_ =
        std::make_unique<LoopbackPeer>([this](net::Socket) { ++consoleAccepts_; }, ip_, 9999);
  }
  // Connections the console accepted, once `expected` arrived (or a second
  // passed) and a little after, so that an extra one shows too. The library's
  // connect returns before the console's accept.
  int consoleAccepts(int expected) const {
    for (int i = 0; i < 100 && consoleAccepts_.load() < expected; ++i) sleepMs(10);
    sleepMs(50);
    return consoleAccepts_.load();
  }

  std::vector<Bytes> datagrams() {
    std::lock_guard<std::mutex> g(mutex_);
    return datagrams_;
  }
  std::vector<Bytes> pinRecords() {
    std::lock_guard<std::mutex> g(mutex_);
    return pinRecords_;
  }

 private:
  struct Answer {
    Bytes reply;
    int ignoreFirst;
  };

  std::unique_ptr<LoopbackPeer> tryListen(std::uint16_t port) {
    // Probe first: LoopbackPeer reports a failed bind as a test failure.
    const net::Socket probe = net::openTcp();
    net::setReuseAddress(probe, 1);
    const bool free = net::bindTo(probe, net::makeAddress(ip_, port)) == 0;
    net::closeSocket(probe);
    if (!free) return nullptr;
    return std::make_unique<LoopbackPeer>([this](net::Socket s) { servePinRecord(s); }, ip_, port);
  }

  void servePinRecord(net::Socket s) {
    const std::string got = receiveUpTo(s, 130, 2000);
    Bytes ack;
    {
      std::lock_guard<std::mutex> g(mutex_);
      pinRecords_.push_back(bytesOf(got));
      ack = pinAck_;
    }
    if (!ack.empty()) sendAll(s, ack.data(), static_cast<int>(ack.size()));
    receiveUpTo(s, 1, 2000);  // until the library closes
  }

  void run() {
    while (!stop_) {
      if (net::waitReadable(udp_, 0, 20000) != 1) continue;
      std::uint8_t buffer[512];
      net::Address from{};
      const int n = net::receiveFrom(udp_, buffer, sizeof buffer, &from);
      if (n < 0) continue;
      Bytes reply;
      {
        std::lock_guard<std::mutex> g(mutex_);
        datagrams_.push_back(bytesOf(buffer, n));
        if (n < 4) continue;
        auto it = answers_.find(buffer[3]);
        if (it == answers_.end()) continue;
        if (it->second.ignoreFirst > 0) {
          --it->second.ignoreFirst;
          continue;
        }
        reply = it->second.reply;
      }
      net::sendTo(udp_, reply.data(), static_cast<int>(reply.size()), from);
    }
  }

  std::uint8_t ip_[4];
  std::uint16_t port_ = 0;
  net::Socket udp_ = net::kInvalidSocket;
  std::unique_ptr<LoopbackPeer> pinListener_;
  std::unique_ptr<LoopbackPeer> console_;
  std::atomic<int> consoleAccepts_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mutex_;
  std::map<std::uint8_t, Answer> answers_;
  Bytes pinAck_ = {0x00, 0x00, 0x00, 0xC7};
  std::vector<Bytes> datagrams_;
  std::vector<Bytes> pinRecords_;
};

}  // namespace qvx::test
