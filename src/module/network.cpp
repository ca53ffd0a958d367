// The module's address, restart and performance mode over the configuration
// protocol: QuorvexSetIpAddress, QuorvexFirstFoundSetIpAddress, QuorvexReset,
// QuorvexSetPerformance.
#include "Quorvex.h"
#include "core/frame.h"
#include "core/pause.h"
#include "platform/net.h"
#include "platform/system.h"
#include "transport/config_protocol.h"

using namespace qvx;

namespace {

constexpr int kPerformancePauseMs = 2000;
constexpr int kPerformancePolls = 15;

net::Address broadcastAddress() { return net::makeAddress(255, 255, 255, 255, kConfigPort); }

// Waits up to ms for the socket to become readable: 1, 0 or -1.
int waitReadableMs(net::Socket s, int ms) {
  return net::waitReadable(s, ms / 1000, static_cast<long>(ms % 1000) * 1000);
}

// Sends the restart or performance message to a found unit over a socket of
// its own; the body gets the open socket and closes nothing.
template <class Body>
int withUnitSocket(Body body) {
  const net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) return failWith(net::lastError(), 0);
  const int result = body(s);
  net::closeSocket(s);
  return result;
}

// Performance message, its acknowledgement, the pause, then setup-record
// queries until the module answers one.
int switchPerformance(net::Socket s, const DeviceRecord& r, bool on) {
  if (net::setReceiveTimeout(s, r.timeoutMs) != 0) return failWith(net::lastError(), 0);
  std::uint8_t message[kPerformanceSize];
  buildPerformance(on, message);
  std::uint8_t ack[kAckSize];
  if (net::sendTo(s, message, kPerformanceSize, r.address) < 0 ||
      net::receiveFrom(s, ack, kAckSize, nullptr) < 0) {
    return failWith(net::lastError(), 0);
  }
  pauseMs(kPerformancePauseMs);
  std::uint8_t query[kQuerySize];
  buildQuery(CFG_GET_SETUP, query);
  for (int poll = 0; poll < kPerformancePolls; ++poll) {
    net::sendTo(s, query, kQuerySize, r.address);
    const int ready = net::waitReadable(s, 1, 0);
    if (ready < 0) return failWith(net::lastError(), 0);
    if (ready > 0) {
      std::uint8_t record[kSetupRecordSize];
      net::receiveFrom(s, record, kSetupRecordSize, nullptr);  // any answer will do
      return 1;
    }
  }
  return failWith(kNotPossible, 0);
}

}  // namespace

extern "C" {

int QUORVEX_CALL QuorvexSetIpAddress(unsigned char macByte5, unsigned char macByte6,
                                     unsigned char ip1, unsigned char ip2, unsigned char ip3,
                                     unsigned char ip4) {
  enterCall("QuorvexSetIpAddress");
  const std::uint8_t ip[4] = {ip1, ip2, ip3, ip4};
  std::uint8_t message[kIpSetupSize];
  buildIpSetup(macByte5, macByte6, ip, message);
  const net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) return failWith(net::lastError(), 0);
  // Broadcast, so the module needs no address the library could reach; no
  // reply comes and the send's outcome does not change the result.
  net::setBroadcast(s, 1);
  net::sendTo(s, message, kIpSetupSize, broadcastAddress());
  net::closeSocket(s);
  logf(LOG_RESULT, "QuorvexSetIpAddress:%d:%d:%d:%d:%d:%d", macByte5, macByte6, ip1, ip2, ip3, ip4);
  return 1;
}

int QUORVEX_CALL QuorvexFirstFoundSetIpAddress(int waitMs, unsigned char ip1, unsigned char ip2,
                                               unsigned char ip3, unsigned char ip4) {
  enterCall("QuorvexFirstFoundSetIpAddress");
  const net::Socket s = net::openUdp();
  // -1 here, 0 for every later failure: callers rely on it.
  if (s == net::kInvalidSocket) return failWith(net::lastError(), -1);
  net::setBroadcast(s, 1);
  net::setReceiveTimeout(s, waitMs);
  std::uint8_t query[kQuerySize];
  buildQuery(CFG_DISCOVER, query);
  net::sendTo(s, query, kQuerySize, broadcastAddress());

  // Only the first reply's module gets the address; later replies are read
  // and dropped until waitMs passes without one.
  bool assigned = false;
  for (;;) {
    const int ready = waitReadableMs(s, waitMs);
    if (ready < 0) {
      const int error = net::lastError();
      net::closeSocket(s);
      return failWith(error, 0);
    }
    if (ready == 0) break;
    std::uint8_t reply[kSearchReplySize] = {};
    // A reply longer than 30 bytes still fills the buffer (the receive
    // reports 10040); any other failed receive carries no reply.
    const bool readable = net::receiveFrom(s, reply, kSearchReplySize, nullptr) >= 0 ||
                          net::lastError() == net::kErrMsgSize;
    if (assigned || !readable) continue;
    assigned = true;
    if (!QuorvexSetIpAddress(reply[28], reply[29], ip1, ip2, ip3, ip4)) {
      net::closeSocket(s);
      return 0;
    }
  }
  net::closeSocket(s);
  logf(LOG_RESULT, "QuorvexFirstFoundSetIpAddress:%d:%d:%d:%d:%d", waitMs, ip1, ip2, ip3, ip4);
  return 1;
}

int QUORVEX_CALL QuorvexReset(int deviceIndex) {
  enterCall("QuorvexReset");
  if (!checkFoundUnit(deviceIndex)) return 0;
  const DeviceRecord& r = slot(deviceIndex);
  if (r.connected) QuorvexClose(deviceIndex);
  std::uint8_t message[kRestartSize];
  buildRestart(r.firmType, message);
  const int result = withUnitSocket([&](net::Socket s) {
    net::sendTo(s, message, kRestartSize, r.address);  // nothing is awaited
    return 1;
  });
  if (!result) return 0;
  logf(LOG_RESULT, "QuorvexReset:%d", deviceIndex);
  return 1;
}

int QUORVEX_CALL QuorvexSetPerformance(int deviceIndex, int enable) {
  enterCall("QuorvexSetPerformance");
  if (!checkFoundUnit(deviceIndex)) return 0;
  const DeviceRecord& r = slot(deviceIndex);
  if (r.connected) QuorvexClose(deviceIndex);
  const int result =
      withUnitSocket([&](net::Socket s) { return switchPerformance(s, r, enable != 0); });
  if (!result) return 0;
  logf(LOG_RESULT, "QuorvexSetPerformance:%d:%d", deviceIndex, enable);
  return 1;
}

}  // extern "C"
