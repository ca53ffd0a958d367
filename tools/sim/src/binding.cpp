// Binding: the sockets each unit should have open, opened and closed as its
// settings, faults and online state change.
#include "engine.h"

#include <cstring>

#include "os.h"

namespace qvx::sim::detail {

namespace {

constexpr int kRetryBindMs = 200;

}  // namespace

// A TCP listener on ip:port. SO_REUSEADDR on POSIX so that a port closed for
// a while (console away) can be bound again despite connections in
// TIME_WAIT; Windows does not need it and would let two owners share a port.
net::Socket listenTcp(const Endpoint& at, std::string* err) {
  net::Socket s = net::openTcp();
  if (s == net::kInvalidSocket) {
    *err = "socket: " + std::to_string(net::lastError());
    return s;
  }
#ifndef _WIN32
  net::setReuseAddress(s, 1);
#endif
  if (net::bindTo(s, toAddress(at)) != 0 || os::listenOn(s, 64) != 0 ||
      net::setBlocking(s, false) != 0) {
    *err = "TCP " + at.text() + ": error " + std::to_string(net::lastError());
    net::closeSocket(s);
    return net::kInvalidSocket;
  }
  return s;
}

net::Socket bindUdp(const Endpoint& at, bool reuse, std::string* err) {
  net::Socket s = net::openUdp();
  if (s == net::kInvalidSocket) {
    *err = "socket: " + std::to_string(net::lastError());
    return s;
  }
  if (reuse) net::setReuseAddress(s, 1);
  net::setBroadcast(s, 1);
  if (net::bindTo(s, toAddress(at)) != 0 || net::setBlocking(s, false) != 0) {
    *err = "UDP " + at.text() + ": error " + std::to_string(net::lastError());
    net::closeSocket(s);
    return net::kInvalidSocket;
  }
  return s;
}

void Engine::closeSock(net::Socket& s) {
  if (s != net::kInvalidSocket) {
    poller_.forget(s);
    net::closeSocket(s);
    s = net::kInvalidSocket;
  }
}


bool Engine::reconcileUnit(int index, UnitData& u, Micros now, bool initial) {
  bool ok = true;
  Endpoint at;
  std::memcpy(at.ip, u.st.ip, 4);
  auto wanted = [&](Service svc) {
    const int i = static_cast<int>(svc);
    if (!u.online || u.closed[i] || now < u.refusedUntil[i]) return false;
    if (svc == Service::Console && now < u.consoleAwayUntil) return false;
    return true;
  };
  // UDP 30718
  if (sharedUdp_) {
    u.udpOpen = wanted(Service::Config);
  } else if (!wanted(Service::Config)) {
    closeSock(u.udp);
  } else if (u.udp == net::kInvalidSocket && (initial || now >= u.udpRetryAt)) {
    std::string err;
    u.udp = bindUdp(at.withPort(ports::kConfig), true, &err);
    if (u.udp == net::kInvalidSocket) {
      u.bindError = err;
      u.udpRetryAt = afterMs(now, kRetryBindMs);
      ok = false;
    }
  }
  for (int i = 1; i < kServiceCount; ++i) {
    const Service svc = static_cast<Service>(i);
    Listener& l = u.tcp[i];
    const std::uint16_t port = servicePort(u, svc);
    if (l.sock != net::kInvalidSocket && (!wanted(svc) || l.port != port)) {
      closeSock(l.sock);
      note(Event::Kind::Note, index, svc, nullptr, {}, std::string(serviceName(svc)) + " closed");
    }
    if (wanted(svc) && l.sock == net::kInvalidSocket && (initial || now >= l.retryAt)) {
      std::string err;
      l.sock = listenTcp(at.withPort(port), &err);
      l.port = port;
      if (l.sock == net::kInvalidSocket) {
        u.bindError = err;
        l.retryAt = afterMs(now, kRetryBindMs);
        ok = false;
      }
    }
  }
  return ok;
}

bool Engine::reconcile(bool initial) {
  const Micros now = nowMicros();
  bool ok = true;
  std::string firstError;
  for (std::size_t i = 0; i < units.size(); ++i) {
    if (!reconcileUnit(static_cast<int>(i), *units[i], now, initial)) {
      ok = false;
      if (firstError.empty()) firstError = units[i]->bindError;
    }
  }
  for (auto& r : routers) {
    if (!reconcileRouter(*r, now, initial) && firstError.empty()) {
      ok = false;
      firstError = "router " + r->addr.ipText();
    }
  }
  if (!ok && initial) error = firstError;
  // The next time a refusal, an away time or a retry runs out.
  reconcileAt_ = 0;
  auto consider = [&](Micros t) {
    if (t > now && (reconcileAt_ == 0 || t < reconcileAt_)) reconcileAt_ = t;
  };
  for (const auto& u : units) {
    for (int i = 0; i < kServiceCount; ++i) {
      consider(u->refusedUntil[i]);
      consider(u->tcp[i].retryAt);
    }
    consider(u->consoleAwayUntil);
    consider(u->udpRetryAt);
  }
  for (const auto& r : routers) {
    for (const Listener& l : r->listeners) consider(l.retryAt);
  }
  return ok;
}

// Whether a UDP socket bound to a loopback address other than 127.0.0.1
// really sends from it (not so under Wine, which binds it to 0.0.0.0).
bool Engine::bindHolds() {
  std::string err;
  net::Socket probe = bindUdp(Endpoint::of(127, 0, 0, 2, 0), false, &err);
  if (probe == net::kInvalidSocket) return true;
  const std::uint8_t b = 0x7F;
  net::sendTo(probe, &b, 1, wakeAddr_);
  bool holds = true;
  if (net::waitReadable(wakeSock_, 1, 0) == 1) {
    net::Address from{};
    std::uint8_t got[16];
    if (net::receiveFrom(wakeSock_, got, sizeof got, &from) >= 0) {
      holds = from.ip[0] == 127 && from.ip[1] == 0 && from.ip[2] == 0 && from.ip[3] == 2;
    }
  }
  net::closeSocket(probe);
  return holds;
}

}  // namespace qvx::sim::detail
