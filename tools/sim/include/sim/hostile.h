// Small building blocks for robustness tests: stray datagrams and floods.
// Units that answer more than once or with junk are faults of the unit
// (Fault::repeat, Fault::prefix, Fault::replace on Service::Config).
#pragma once

#include <atomic>
#include <cstdint>
#include <thread>

#include "sim/types.h"

namespace qvx::sim::hostile {

// count datagrams of payload to `to`, from a socket bound to `from` (its port
// may be 0) or an unbound one, gapMs apart. Returns how many were sent.
// Keep `to` on loopback; a broadcast destination only inside a private
// network namespace.
int sendDatagrams(const Endpoint& to, const Bytes& payload, int count = 1, int gapMs = 0,
                  const Endpoint* from = nullptr);

// n bytes of a fixed pseudo-random pattern.
Bytes junk(std::size_t n, std::uint8_t seed = 0x5A);

// Sends payload to `to` every intervalMs from a thread of its own until
// stop() or destruction.
class UdpFlood {
 public:
  UdpFlood() = default;
  ~UdpFlood() { stop(); }
  UdpFlood(const UdpFlood&) = delete;
  UdpFlood& operator=(const UdpFlood&) = delete;
  bool start(const Endpoint& to, const Bytes& payload, int intervalMs,
             const Endpoint* from = nullptr);
  void stop();
  int sent() const { return sent_.load(); }

 private:
  std::thread thread_;
  std::atomic<bool> run_{false};
  std::atomic<int> sent_{0};
};

}  // namespace qvx::sim::hostile
