// Bounded TCP operations with a unit: connect, open a connection to one of
// its ports, exact receives, draining, console text waits, waiting for the
// setup console to come back.
#pragma once

#include <cstdint>

#include "platform/net.h"

namespace qvx {

inline constexpr std::uint16_t kSetupConsolePort = 9999;

// 0 when connected, otherwise an error number (10060 when time ran out). The
// socket is in blocking mode afterwards. Never touches lastError.
int connectWithTimeout(net::Socket s, const net::Address& to, int timeoutMs);

// TCP connection to the slot's IPv4 address and port, bounded by the slot's
// timeoutMs, with send and receive timeouts of timeoutMs. 1 and lastError 0
// on success (*out owns the socket); 0 with lastError set and nothing left
// open on failure.
int openDataConnection(net::Socket* out, int deviceIndex, std::uint16_t port);

// Receives exactly count bytes in at most 100 receive calls, pausing 10 ms
// after each short one. Returns count, or 0: a failing receive sets lastError,
// giving up after 100 calls leaves it alone.
int receiveExact(net::Socket s, void* buffer, int count);

// Discards input that is already waiting, stopping after 1 ms of quiet. A peer
// that never stops sending is cut off after kDrainMaxReceives receives.
void drainInput(net::Socket s);
inline constexpr int kDrainMaxReceives = 256;

// Waits for text in the console's bursts (see TextWait). 1 when seen.
int waitForText(net::Socket s, const char* text);

// Retries connecting to the slot's setup console (port 9999) up to 20 times,
// pausing 1 s after each failed attempt (the last included). Each attempt is
// bounded by the slot's timeout; a timeout of 0 leaves it unbounded. 1 when
// it accepted; 0 with lastError set.
int waitForSetupPort(int deviceIndex);

// The burst logic of waitForText, apart from the socket so that it can be
// tested and fuzzed alone. A burst ends at a failed or empty receive or at a
// zero byte; the text must lie within one burst. At most 255 bytes of a burst
// are held: when that much arrives without an end, the held bytes are
// searched and, without a match, all but the last strlen(text) - 1 are
// dropped, so that a text that straddles the cut is still found. Every such
// cut counts towards the limit of 250 bursts; a burst that ends right at a
// cut is not empty and counts once.
class TextWait {
 public:
  enum Step { kContinue, kFound, kGiveUp };
  static constexpr int kCapacity = 255;
  static constexpr int kMaxBursts = 250;

  explicit TextWait(const char* text);
  Step onByte(std::uint8_t byte);
  Step onBurstEnd();

 private:
  Step search();

  const char* text_;
  int textLength_;
  int length_ = 0;
  int fresh_ = 0;       // bytes held that no search has seen yet
  bool inBurst_ = false;  // a byte arrived since the last burst end
  int bursts_ = 0;
  char buffer_[kCapacity + 1];
};

}  // namespace qvx
