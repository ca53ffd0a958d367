#include "transport/sockets.h"

#include <cstring>

#include "core/pause.h"
#include "core/state.h"
#include "platform/system.h"

namespace qvx {

int connectWithTimeout(net::Socket s, const net::Address& to, int timeoutMs) {
  return net::connectBounded(s, to, timeoutMs);
}

int openDataConnection(net::Socket* out, int deviceIndex, std::uint16_t port) {
  const DeviceRecord& r = slot(deviceIndex);
  const net::Address to = net::withPort(r.address, port);
  const net::Socket s = net::openTcp();
  *out = s;
  if (s == net::kInvalidSocket) {
    setLastError(net::lastError());
    return 0;
  }
  const int timeoutMs = r.timeoutMs;
  const int result = connectWithTimeout(s, to, timeoutMs);
  setLastError(result);
  if (result != 0) {
    net::closeSocket(s);
    *out = net::kInvalidSocket;
    return 0;
  }
  if (net::setSendTimeout(s, timeoutMs) != 0 || net::setReceiveTimeout(s, timeoutMs) != 0) {
    setLastError(net::lastError());
    net::closeSocket(s);
    *out = net::kInvalidSocket;
    return 0;
  }
  return 1;
}

int receiveExact(net::Socket s, void* buffer, int count) {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  int total = 0;
  for (int call = 1; call <= 100; ++call) {
    const int n = net::receiveBytes(s, bytes + total, count - total);
    if (n < 0) {
      setLastError(net::lastError());
      return 0;
    }
    total += n;
    if (total == count) return count;
    sys::sleepMs(10);
  }
  return 0;
}

void drainInput(net::Socket s) {
  std::uint8_t scratch[4096];
  for (int i = 0; i < kDrainMaxReceives; ++i) {
    if (net::waitReadable(s, 0, 1000) == 0) return;
    if (net::receiveBytes(s, scratch, sizeof scratch) <= 0) return;
  }
}

TextWait::TextWait(const char* text)
    : text_(text), textLength_(static_cast<int>(std::strlen(text))) {
  buffer_[0] = '\0';
}

TextWait::Step TextWait::search() {
  buffer_[length_] = '\0';
  return std::strstr(buffer_, text_) ? kFound : kContinue;
}

TextWait::Step TextWait::onByte(std::uint8_t byte) {
  buffer_[length_++] = static_cast<char>(byte);
  ++fresh_;
  inBurst_ = true;
  if (length_ < kCapacity) return kContinue;
  if (search() == kFound) return kFound;
  if (++bursts_ >= kMaxBursts) return kGiveUp;
  // A text longer than the buffer is never found; keeping less than all of
  // it keeps the move inside the buffer.
  int keep = textLength_ > 1 ? textLength_ - 1 : 0;
  if (keep > kCapacity - 1) keep = kCapacity - 1;
  std::memmove(buffer_, buffer_ + length_ - keep, static_cast<std::size_t>(keep));
  length_ = keep;
  fresh_ = 0;
  return kContinue;
}

TextWait::Step TextWait::onBurstEnd() {
  if (!inBurst_) return kGiveUp;  // an empty burst
  inBurst_ = false;
  // A burst that ended right at a cut was searched and counted there.
  if (fresh_ > 0) {
    if (search() == kFound) return kFound;
    if (++bursts_ >= kMaxBursts) return kGiveUp;
  }
  length_ = 0;
  fresh_ = 0;
  return kContinue;
}

int waitForText(net::Socket s, const char* text) {
  TextWait wait(text);
  for (;;) {
    std::uint8_t byte = 0;
    const int n = net::receiveBytes(s, &byte, 1);
    const TextWait::Step step = (n == 1 && byte != 0) ? wait.onByte(byte) : wait.onBurstEnd();
    if (step == TextWait::kFound) return 1;
    if (step == TextWait::kGiveUp) return 0;
  }
}

int waitForSetupPort(int deviceIndex) {
  const DeviceRecord& r = slot(deviceIndex);
  const net::Address to = net::withPort(r.address, kSetupConsolePort);
  // Each attempt gets a fresh socket and is bounded by the unit's timeout: a
  // module that is restarting may drop connection requests silently, and an
  // unbounded blocking connect would then wait for minutes. A timeout of 0,
  // which receives take as no limit, leaves each attempt the plain blocking
  // connect (ended only by the system); a negative one is a bounded wait of
  // its unsigned value, as for every other connect.
  const int timeoutMs = r.timeoutMs;
  const int boundMs = timeoutMs != 0 ? timeoutMs : -1;  // -1 waits without limit
  int result = 0;
  for (int attempt = 1; attempt <= 20; ++attempt) {
    const net::Socket s = net::openTcp();
    if (s == net::kInvalidSocket) {
      setLastError(net::lastError());
      return 0;
    }
    result = connectWithTimeout(s, to, boundMs);
    net::closeSocket(s);
    if (result == 0) return 1;
    pauseMs(1000);  // after every failed attempt, the last included
  }
  setLastError(result);
  return 0;
}

}  // namespace qvx
