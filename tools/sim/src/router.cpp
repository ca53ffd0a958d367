// The masquerading router: UDP and TCP port forwards from an address of its
// own to one unit.
#include <cstring>

#include "engine.h"
#include "os.h"

namespace qvx::sim::detail {

namespace {

// The router's sockets are the units' kind; a failure shows as a router
// that cannot be bound.
net::Socket udpAt(const Endpoint& at) {
  std::string ignored;
  return bindUdp(at, false, &ignored);
}

net::Socket tcpListenAt(const Endpoint& at) {
  std::string ignored;
  return listenTcp(at, &ignored);
}

}  // namespace

// Checks the configuration and works out the forwards, but opens no socket; reconcileRouter does
// that. Returns the router's index, or -1 with *err set and no router added.
int Engine::addRouter(const RouterConfig& cfg, std::string* err) {
  auto r = std::make_unique<RouterData>();
  r->cfg = cfg;
  if (!Endpoint::parse(cfg.address, &r->addr) || r->addr.ip[0] != 127) {
    *err = "router address '" + cfg.address + "' is not a loopback address";
    return -1;
  }
  if (cfg.unit < 0 || cfg.unit >= static_cast<int>(units.size())) {
    *err = "router: no unit " + std::to_string(cfg.unit);
    return -1;
  }
  const UnitData& u = *units[cfg.unit];
  r->forwards.push_back(RouterForward{cfg.configPort, Service::PinRecord, ports::kConfig});
  if (cfg.forwards.empty()) {
    // Target port 0 means the unit's port for that service is looked up at each connection,
    // whereas the listening port is fixed here.
    r->forwards.push_back(RouterForward{ports::kConsole, Service::Console, 0});
    r->forwards.push_back(RouterForward{u.st.dataPort(), Service::Data, 0});
    r->forwards.push_back(RouterForward{ports::kPinService, Service::PinService, 0});
  } else {
    for (const auto& f : cfg.forwards) r->forwards.push_back(f);
  }
  // listeners[i] belongs to forwards[i]; the code that binds and accepts relies on the shared
  // index.
  r->listeners.resize(r->forwards.size());
  routers.push_back(std::move(r));
  return static_cast<int>(routers.size()) - 1;
}

// Can be called repeatedly, as sockets already open are left alone. The UDP socket is tried on the
// initial call only, listeners also later once their retryAt has passed. False means that a bind
// failed during this call; a listener still waiting for its retry does not count.
bool Engine::reconcileRouter(RouterData& r, Micros now, bool initial) {
  bool ok = true;
  if (r.udp == net::kInvalidSocket && initial) {
    r.udp = udpAt(r.addr.withPort(r.cfg.configPort));
    if (r.udp == net::kInvalidSocket) ok = false;
  }
  for (std::size_t i = 0; i < r.forwards.size(); ++i) {
    Listener& l = r.listeners[i];
    if (l.sock != net::kInvalidSocket || (!initial && now < l.retryAt)) continue;
    l.port = r.forwards[i].listenPort;
    l.sock = tcpListenAt(r.addr.withPort(l.port));
    if (l.sock == net::kInvalidSocket) {
      l.retryAt = afterMs(now, 1000);
      ok = false;
    }
  }
  return ok;
}

void Engine::onRouterUdpReadable(int router) {
  RouterData& r = *routers[router];
  std::uint8_t* const buf = datagram_.data();
  for (int guard = 0; guard < 64; ++guard) {
    net::Address from{};
    const int n = net::receiveFrom(r.udp, buf, static_cast<int>(datagram_.size()), &from);
    if (n < 0) return;
    // One upstream socket per client, so answers find their way back.
    std::size_t k = 0;
    for (; k < r.clients.size(); ++k) {
      if (std::memcmp(&r.clients[k].client, &from, sizeof from) == 0) break;
    }
    if (k == r.clients.size()) {
      if (r.clients.size() >= 64) {
        closeSock(r.clients.front().upstream);
        r.clients.erase(r.clients.begin());
      }
      RouterClient c;
      c.client = from;
      c.upstream = udpAt(r.addr.withPort(0));
      if (c.upstream == net::kInvalidSocket) continue;
      r.clients.push_back(c);
      k = r.clients.size() - 1;
    }
    Endpoint unitAt;
    std::memcpy(unitAt.ip, units[r.cfg.unit]->st.ip, 4);
    net::sendTo(r.clients[k].upstream, buf, n, toAddress(unitAt.withPort(ports::kConfig)));
    r.datagrams++;
    note(Event::Kind::Note, -1, Service::Config, &from, Bytes(buf, buf + n),
         "router " + r.addr.ipText() + " forwards");
  }
}

void Engine::onRouterUpstreamReadable(int router, std::size_t client) {
  RouterData& r = *routers[router];
  std::uint8_t* const buf = datagram_.data();
  for (int guard = 0; guard < 64; ++guard) {
    const int n = net::receiveFrom(r.clients[client].upstream, buf,
                                   static_cast<int>(datagram_.size()), nullptr);
    if (n < 0) return;
    sendDatagram(r.udp, r.addr.ip, r.cfg.configPort, r.clients[client].client,
                 Bytes(buf, buf + n));
  }
}

void Engine::onRouterListenerReadable(int router, std::size_t forward) {
  RouterData& r = *routers[router];
  Listener& l = r.listeners[forward];
  net::Address peer{};
  const net::Socket s = os::acceptFrom(l.sock, &peer);
  if (s == net::kInvalidSocket) return;
  const RouterForward& f = r.forwards[forward];
  UnitData& u = *units[r.cfg.unit];
  Endpoint target;
  std::memcpy(target.ip, u.st.ip, 4);
  // A fixed target port wins; 0 follows the port the unit uses now.
  target.port = f.targetPort ? f.targetPort : servicePort(u, f.target);
  const net::Socket up = net::openTcp();
  // The unit is connected before any Conn exists, so a refusal only needs the two sockets closed.
  // The connect blocks, which is why both sockets become non-blocking only afterwards.
  if (up == net::kInvalidSocket || net::connectBlocking(up, toAddress(target)) != 0) {
    // The unit refused: so does the router.
    if (up != net::kInvalidSocket) net::closeSocket(up);
    net::closeSocket(s);
    return;
  }
  net::setBlocking(s, false);
  net::setBlocking(up, false);
  auto a = std::make_unique<Conn>();
  auto b = std::make_unique<Conn>();
  a->id = nextConnId++;
  b->id = nextConnId++;
  a->sock = s;
  b->sock = up;
  // A router index of 0 or more marks both ends as relay connections, which sendUnsolicited,
  // closeConnections and clearRecords pass over.
  a->router = b->router = router;
  a->unit = b->unit = r.cfg.unit;
  a->svc = b->svc = f.target;
  a->peer = peer;
  b->peer = toAddress(target);
  // The two ends name each other by id, which stays valid when conns grows or is reordered.
  a->relayPeer = b->id;
  b->relayPeer = a->id;
  conns.push_back(std::move(a));
  conns.push_back(std::move(b));
  r.connections++;
}

}  // namespace qvx::sim::detail
