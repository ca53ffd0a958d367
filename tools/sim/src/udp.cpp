// The configuration port's datagrams: received on a unit's own socket or the
// shared broadcast socket, answered when their time has come.
#include "engine.h"

#include <cstring>

#include "os.h"

namespace qvx::sim::detail {

bool Engine::unitUdpOpen(const UnitData& u) const {
  return sharedUdp_ ? u.udpOpen : u.udp != net::kInvalidSocket;
}

void Engine::sendDatagram(net::Socket via, const std::uint8_t source[4], std::uint16_t sourcePort,
                          const net::Address& to, const Bytes& data) {
  if (sharedUdp_) {
    os::sendUdpFrom(rawSock_, source, sourcePort, to, data.data(), static_cast<int>(data.size()));
  } else if (via != net::kInvalidSocket) {
    net::sendTo(via, data.data(), static_cast<int>(data.size()), to);
  }
}
void Engine::onBroadcastReadable() {
  std::uint8_t* const buf = datagram_.data();
  for (int guard = 0; guard < 64; ++guard) {
    net::Address from{};
    std::uint8_t dst[4] = {0, 0, 0, 0};
    bool known = false;
    const int n = os::receiveWithDestination(broadcastSock_, buf,
                                             static_cast<int>(datagram_.size()), &from, dst,
                                             &known);
    if (n < 0) return;
    const Bytes data(buf, buf + n);
    int target = -1;
    if (known) {
      for (std::size_t i = 0; i < units.size(); ++i) {
        if (std::memcmp(units[i]->st.ip, dst, 4) == 0) target = static_cast<int>(i);
      }
    }
    const bool broadcast = !known || dst[3] == 255;
    if (target >= 0) {
      if (unitUdpOpen(*units[target])) onDatagram(target, data, from, false);
    } else if (broadcast && broadcastListener) {
      for (std::size_t i = 0; i < units.size(); ++i) {
        if (unitUdpOpen(*units[i])) onDatagram(static_cast<int>(i), data, from, true);
      }
    } else {
      note(Event::Kind::Note, -1, Service::Config, &from, data,
           "datagram for " + std::to_string(dst[0]) + "." + std::to_string(dst[1]) + "." +
               std::to_string(dst[2]) + "." + std::to_string(dst[3]) + ": no unit there");
    }
  }
}

void Engine::onUnitUdpReadable(int unit) {
  std::uint8_t* const buf = datagram_.data();
  for (int guard = 0; guard < 64; ++guard) {
    UnitData& u = *units[unit];
    if (u.udp == net::kInvalidSocket) return;
    net::Address from{};
    const int n = net::receiveFrom(u.udp, buf, static_cast<int>(datagram_.size()), &from);
    if (n < 0) {
      if (net::lastError() == net::kErrMsgSize) continue;
      return;
    }
    onDatagram(unit, Bytes(buf, buf + n), from, false);
  }
}

void Engine::onDatagram(int unit, const Bytes& data, const net::Address& from, bool broadcast) {
  UnitData& u = *units[unit];
  u.datagrams.push_back(Datagram{data, toEndpoint(from), broadcast});
  note(Event::Kind::Received, unit, Service::Config, &from, data, broadcast ? "broadcast" : "");
  UnitState before;
  const bool keep = !u.faults.empty();
  if (keep) before = u.st;
  std::vector<Answer> answers = onConfigMessage(u, data, broadcast);
  deliverUdp(unit, from, std::move(answers), keep ? &before : nullptr);
}
void Engine::flushUdp(Micros now) {
  std::stable_sort(udpOut.begin(), udpOut.end(),
                   [](const UdpOut& a, const UdpOut& b) { return a.due < b.due; });
  while (!udpOut.empty() && udpOut.front().due <= now) {
    UdpOut o = std::move(udpOut.front());
    udpOut.pop_front();
    if (o.unit < 0 || !unitUdpOpen(*units[o.unit])) continue;
    sendDatagram(units[o.unit]->udp, units[o.unit]->st.ip, ports::kConfig, o.to, o.data);
    note(Event::Kind::Sent, o.unit, Service::Config, &o.to, o.data, "config");
  }
}

}  // namespace qvx::sim::detail
