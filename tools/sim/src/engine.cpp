// The event loop: binding, polling, accepting, receiving and timed sending.
#include "engine.h"

#include <algorithm>
#include <cstring>

#include "os.h"
#include "platform/system.h"

namespace qvx::sim::detail {

namespace {

constexpr int kRetryBindMs = 200;
constexpr int kMaxWaitMs = 1000;
constexpr int kReconcileWaitMs = 5000;

bool wouldBlock(int e) { return e == net::kErrWouldBlock || e == net::kErrTimedOut; }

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
  if (net::bindTo(s, toAddress(at)) != 0 || net::listenOn(s, 64) != 0 ||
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

void closeSock(net::Socket& s) {
  if (s != net::kInvalidSocket) {
    net::closeSocket(s);
    s = net::kInvalidSocket;
  }
}

}  // namespace

Micros nowMicros() { return sys::monotonicMicros(); }

net::Address toAddress(const Endpoint& e) { return net::makeAddress(e.ip, e.port); }

Endpoint toEndpoint(const net::Address& a) {
  Endpoint e;
  std::memcpy(e.ip, a.ip, 4);
  e.port = net::portOf(a);
  return e;
}

Engine::Engine(const Endpoint& f) : first(f) {}

Engine::~Engine() { stop(); }

std::uint16_t Engine::servicePort(const UnitData& u, Service svc) const {
  switch (svc) {
    case Service::Config:
    case Service::PinRecord: return ports::kConfig;
    case Service::PinService: return u.st.cpPort;
    case Service::Console: return ports::kConsole;
    case Service::Data: return u.st.dataPort();
  }
  return 0;
}

void Engine::note(Event::Kind kind, int unit, Service svc, const net::Address* peer,
                  const Bytes& data, std::string text) {
  if (!observer) return;
  Event e;
  e.kind = kind;
  e.unit = unit;
  e.service = svc;
  if (peer) e.peer = toEndpoint(*peer);
  e.data = data;
  if (unit >= 0 && unit < static_cast<int>(units.size())) {
    Endpoint at;
    std::memcpy(at.ip, units[unit]->st.ip, 4);
    e.text = at.ipText();
    if (!text.empty()) e.text += " " + text;
  } else {
    e.text = std::move(text);
  }
  events.push_back(std::move(e));
}

Conn* Engine::findConn(int id) {
  for (auto& c : conns) {
    if (c->id == id && !c->dead) return c.get();
  }
  return nullptr;
}

void Engine::wake() {
  if (wakeSock_ != net::kInvalidSocket) {
    const std::uint8_t b = 1;
    net::sendTo(wakeSock_, &b, 1, wakeAddr_);
  }
}

void Engine::requestReconcile(std::unique_lock<std::mutex>& lock) {
  if (!running) return;
  if (std::this_thread::get_id() == loopId_) return;  // done at the loop's next turn
  const std::uint64_t gen = ++reqGen_;
  wake();
  cv.wait_for(lock, std::chrono::milliseconds(kReconcileWaitMs),
              [&] { return doneGen_ >= gen || !running; });
}

int Engine::addUnit(const UnitState& settings, std::string* err) {
  auto u = std::make_unique<UnitData>();
  u->st = settings;
  if (u->st.setupRecord.size() != kSetupRecordSize) u->st.setupRecord.resize(kSetupRecordSize);
  if (u->st.pinRecord.size() != kPinRecordSize) u->st.pinRecord.resize(kPinRecordSize);
  Endpoint at;
  std::memcpy(at.ip, settings.ip, 4);
  if (at.isZero()) {
    // The next address after the last unit's, or the first address.
    std::uint32_t v = (static_cast<std::uint32_t>(first.ip[0]) << 24) | (first.ip[1] << 16) |
                      (first.ip[2] << 8) | first.ip[3];
    v += static_cast<std::uint32_t>(units.size());
    at = Endpoint::of(static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v));
  }
  if (at.ip[0] != 127) {
    *err = "unit address " + at.ipText() + " is not a loopback address";
    return -1;
  }
  for (const auto& o : units) {
    if (std::memcmp(o->st.ip, at.ip, 4) == 0) {
      *err = "two units at " + at.ipText();
      return -1;
    }
  }
  std::memcpy(u->st.ip, at.ip, 4);
  bool macZero = true;
  for (std::uint8_t b : u->st.mac) macZero = macZero && b == 0;
  if (macZero) {
    const std::uint8_t mac[6] = {0x02, 0x51, 0x56, at.ip[1], at.ip[2], at.ip[3]};
    std::memcpy(u->st.mac, mac, 6);
  }
  u->factorySetup = u->st.setupRecord;
  u->factoryPins = u->st.pinRecord;
  units.push_back(std::move(u));
  return static_cast<int>(units.size()) - 1;
}

// ---- binding ----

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
  return ok;
}

bool Engine::start() {
  std::unique_lock<std::mutex> lock(mu);
  if (running) return true;
  error.clear();
  if (!netStarted) {
    if (!net::startup()) {
      error = "socket layer did not start";
      return false;
    }
    netStarted = true;
  }
  os::raiseDescriptorLimit(units.size() * 8 + routers.size() * 16 + 256);
  std::string err;
  wakeSock_ = bindUdp(Endpoint::of(127, 0, 0, 1, 0), false, &err);
  if (wakeSock_ == net::kInvalidSocket || net::localAddress(wakeSock_, &wakeAddr_) != 0) {
    error = "wake socket: " + err;
    closeAll();
    return false;
  }
  sharedUdp_ = !bindHolds();
  if (sharedUdp_) {
    rawSock_ = os::openRawSender();
    if (rawSock_ == net::kInvalidSocket) {
      error = "UDP sockets cannot be bound to unit addresses here, and no raw socket "
              "is available to answer from them";
      closeAll();
      return false;
    }
  }
  if (broadcastListener || sharedUdp_) {
    broadcastSock_ = bindUdp(Endpoint::of(0, 0, 0, 0, ports::kConfig), true, &err);
    if (broadcastSock_ == net::kInvalidSocket) {
      error = "broadcast socket: " + err;
      closeAll();
      return false;
    }
    os::enableDestinationInfo(broadcastSock_);
  }
  if (!reconcile(true)) {
    closeAll();
    return false;
  }
  running = true;
  stopping_ = false;
  thread_ = std::thread([this] { loop(); });
  return true;
}

void Engine::stop() {
  std::unique_lock<std::mutex> lock(mu);
  if (running) {
    stopping_ = true;
    wake();
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    lock.lock();
    running = false;
    cv.notify_all();
  }
  closeAll();
  if (netStarted) {
    net::cleanup();
    netStarted = false;
  }
}

void Engine::closeAll() {
  for (auto& c : conns) closeSock(c->sock);
  conns.clear();
  udpOut.clear();
  for (auto& u : units) {
    closeSock(u->udp);
    for (auto& l : u->tcp) closeSock(l.sock);
    for (auto& s : u->sessions) {
      for (auto& t : s) t.open = false;
    }
  }
  for (auto& r : routers) {
    closeSock(r->udp);
    for (auto& l : r->listeners) closeSock(l.sock);
    for (auto& c : r->clients) closeSock(c.upstream);
    r->clients.clear();
  }
  closeSock(broadcastSock_);
  closeSock(wakeSock_);
  closeSock(rawSock_);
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

// ---- the loop ----

int Engine::timeoutMs(Micros now) const {
  Micros next = afterMs(now, kMaxWaitMs);
  auto consider = [&](Micros t) {
    if (t != 0 && t < next) next = t;
  };
  for (const auto& c : conns) {
    if (!c->out.empty()) consider(c->out.front().due);
    if (c->partialSince) consider(afterMs(c->partialSince, units[c->unit]->st.partialCommandMs));
  }
  for (const auto& o : udpOut) consider(o.due);
  for (const auto& u : units) {
    for (int i = 0; i < kServiceCount; ++i) {
      if (u->refusedUntil[i] > now) consider(u->refusedUntil[i]);
      if (u->tcp[i].retryAt > now) consider(u->tcp[i].retryAt);
    }
    if (u->consoleAwayUntil > now) consider(u->consoleAwayUntil);
    if (u->udpRetryAt > now) consider(u->udpRetryAt);
  }
  if (next <= now) return 0;
  return static_cast<int>((next - now + 999) / 1000);
}

void Engine::loop() {
  loopId_ = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping_) {
    const std::uint64_t gen = reqGen_;
    reconcile(false);
    doneGen_ = gen;
    cv.notify_all();

    enum class Kind { Wake, Broadcast, UnitUdp, Listener, Conn, RouterUdp, RouterUp, RouterListen };
    struct Ref {
      Kind kind;
      int a;
      std::size_t b;
    };
    std::vector<net::PollEntry> entries;
    std::vector<Ref> refs;
    auto add = [&](net::Socket s, short ev, Ref r) {
      entries.push_back(net::PollEntry{s, ev, 0});
      refs.push_back(r);
    };
    add(wakeSock_, net::kPollIn, {Kind::Wake, 0, 0});
    if (broadcastSock_ != net::kInvalidSocket) add(broadcastSock_, net::kPollIn, {Kind::Broadcast, 0, 0});
    for (std::size_t i = 0; i < units.size(); ++i) {
      UnitData& u = *units[i];
      if (u.udp != net::kInvalidSocket) add(u.udp, net::kPollIn, {Kind::UnitUdp, static_cast<int>(i), 0});
      for (int s = 1; s < kServiceCount; ++s) {
        if (u.tcp[s].sock != net::kInvalidSocket) {
          add(u.tcp[s].sock, net::kPollIn, {Kind::Listener, static_cast<int>(i), static_cast<std::size_t>(s)});
        }
      }
    }
    for (const auto& c : conns) {
      if (c->dead) continue;
      short ev = net::kPollIn;
      if (!c->writeBuf.empty()) ev |= net::kPollOut;
      add(c->sock, ev, {Kind::Conn, c->id, 0});
    }
    for (std::size_t r = 0; r < routers.size(); ++r) {
      RouterData& rd = *routers[r];
      if (rd.udp != net::kInvalidSocket) add(rd.udp, net::kPollIn, {Kind::RouterUdp, static_cast<int>(r), 0});
      for (std::size_t k = 0; k < rd.clients.size(); ++k) {
        add(rd.clients[k].upstream, net::kPollIn, {Kind::RouterUp, static_cast<int>(r), k});
      }
      for (std::size_t k = 0; k < rd.listeners.size(); ++k) {
        if (rd.listeners[k].sock != net::kInvalidSocket) {
          add(rd.listeners[k].sock, net::kPollIn, {Kind::RouterListen, static_cast<int>(r), k});
        }
      }
    }
    const int wait = timeoutMs(nowMicros());
    lock.unlock();
    const int ready = net::pollSockets(entries.data(), entries.size(), wait);
    lock.lock();
    if (stopping_) break;
    if (ready > 0) {
      for (std::size_t i = 0; i < entries.size(); ++i) {
        const short rev = entries[i].revents;
        if (rev == 0) continue;
        const Ref& r = refs[i];
        switch (r.kind) {
          case Kind::Wake: {
            std::uint8_t b[64];
            while (net::receiveFrom(wakeSock_, b, sizeof b, nullptr) > 0) {
            }
            break;
          }
          case Kind::Broadcast: onBroadcastReadable(); break;
          case Kind::UnitUdp:
            if (units[r.a]->udp == entries[i].socket) onUnitUdpReadable(r.a);
            break;
          case Kind::Listener:
            if (units[r.a]->tcp[r.b].sock == entries[i].socket) {
              onListenerReadable(r.a, static_cast<Service>(r.b));
            }
            break;
          case Kind::Conn: {
            Conn* c = findConn(r.a);
            if (!c) break;
            if (rev & net::kPollOut) flushConn(*c, nowMicros());
            if (rev & (net::kPollIn | net::kPollError)) onConnReadable(*c);
            break;
          }
          case Kind::RouterUdp: onRouterUdpReadable(r.a); break;
          case Kind::RouterUp:
            if (r.b < routers[r.a]->clients.size() &&
                routers[r.a]->clients[r.b].upstream == entries[i].socket) {
              onRouterUpstreamReadable(r.a, r.b);
            }
            break;
          case Kind::RouterListen:
            if (routers[r.a]->listeners[r.b].sock == entries[i].socket) {
              onRouterListenerReadable(r.a, r.b);
            }
            break;
        }
      }
    } else if (ready < 0) {
      // A socket closed under the poll; the next turn builds a fresh set.
      lock.unlock();
      sys::sleepMs(1);
      lock.lock();
    }
    const Micros now = nowMicros();
    dropStalePartials(now);
    flush(now);
    reap();
    cv.notify_all();
    if (!events.empty() && observer) {
      std::vector<Event> batch;
      batch.swap(events);
      auto obs = observer;
      lock.unlock();
      for (const Event& e : batch) obs(e);
      lock.lock();
    } else {
      events.clear();
    }
  }
}

// ---- UDP ----

void Engine::onBroadcastReadable() {
  static thread_local std::uint8_t buf[65536];
  for (int guard = 0; guard < 64; ++guard) {
    net::Address from{};
    std::uint8_t dst[4] = {0, 0, 0, 0};
    bool known = false;
    const int n = os::receiveWithDestination(broadcastSock_, buf, sizeof buf, &from, dst, &known);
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
  static thread_local std::uint8_t buf[65536];
  for (int guard = 0; guard < 64; ++guard) {
    UnitData& u = *units[unit];
    if (u.udp == net::kInvalidSocket) return;
    net::Address from{};
    const int n = net::receiveFrom(u.udp, buf, sizeof buf, &from);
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

// ---- TCP ----

void Engine::onListenerReadable(int unit, Service svc) {
  for (int guard = 0; guard < 16; ++guard) {
    UnitData& u = *units[unit];
    Listener& l = u.tcp[static_cast<int>(svc)];
    if (l.sock == net::kInvalidSocket) return;
    net::Address peer{};
    const net::Socket s = net::acceptFrom(l.sock, &peer);
    if (s == net::kInvalidSocket) return;
    net::setBlocking(s, false);
    auto c = std::make_unique<Conn>();
    c->id = nextConnId++;
    c->sock = s;
    c->unit = unit;
    c->svc = svc;
    c->peer = peer;
    auto& sessions = u.sessions[static_cast<int>(svc)];
    sessions.push_back(TcpSession{toEndpoint(peer), {}, true});
    c->session = sessions.size() - 1;
    u.accepted[static_cast<int>(svc)]++;
    note(Event::Kind::Accepted, unit, svc, &peer, {}, serviceName(svc));
    Conn& ref = *c;
    conns.push_back(std::move(c));
    std::vector<Answer> greeting;
    if (svc == Service::Console) greeting = consoleGreeting(u);
    if (svc == Service::PinService) greeting = pinGreeting(u);
    if (greeting.empty()) greeting.push_back(Answer{trigger::kConnect, {}, 0, false, false});
    deliverTcp(unit, ref, std::move(greeting), nullptr);
  }
}

void Engine::onConnReadable(Conn& c) {
  std::uint8_t buf[4096];
  for (int guard = 0; guard < 16 && !c.dead; ++guard) {
    const int n = net::receiveBytes(c.sock, buf, sizeof buf);
    if (n < 0) {
      if (wouldBlock(net::lastError())) return;
      c.dead = true;
      break;
    }
    if (n == 0) {
      c.dead = true;
      break;
    }
    const Bytes data(buf, buf + n);
    if (c.router >= 0) {
      Conn* other = findConn(c.relayPeer);
      if (other) {
        other->writeBuf.insert(other->writeBuf.end(), data.begin(), data.end());
        flushConn(*other, nowMicros());
      }
      continue;
    }
    UnitData& u = *units[c.unit];
    TcpSession& s = u.sessions[static_cast<int>(c.svc)][c.session];
    s.received.insert(s.received.end(), data.begin(), data.end());
    note(Event::Kind::Received, c.unit, c.svc, &c.peer, data, serviceName(c.svc));
    c.in.insert(c.in.end(), data.begin(), data.end());
    dispatchStream(c);
  }
  if (c.dead && c.router >= 0) {
    // The other side closes once it has passed on what it holds.
    Conn* other = findConn(c.relayPeer);
    if (other) other->out.push_back(Outgoing{0, {}, true});
  }
}

void Engine::dispatchStream(Conn& c) {
  switch (c.svc) {
    case Service::PinRecord: onConfigStream(c.unit, c); break;
    case Service::PinService: onPinStream(c.unit, c); break;
    case Service::Console: onConsoleStream(c.unit, c); break;
    case Service::Data: onDataStream(c.unit, c); break;
    case Service::Config: break;
  }
}

void Engine::flushConn(Conn& c, Micros now) {
  while (!c.dead) {
    if (!c.writeBuf.empty()) {
      const int n = net::sendBytes(c.sock, c.writeBuf.data(), static_cast<int>(c.writeBuf.size()));
      if (n < 0) {
        if (wouldBlock(net::lastError())) return;
        c.dead = true;
        return;
      }
      c.writeBuf.erase(c.writeBuf.begin(), c.writeBuf.begin() + n);
      if (!c.writeBuf.empty()) return;
    }
    if (c.out.empty() || c.out.front().due > now) return;
    Outgoing o = std::move(c.out.front());
    c.out.pop_front();
    if (!o.data.empty()) {
      if (c.router < 0) note(Event::Kind::Sent, c.unit, c.svc, &c.peer, o.data, serviceName(c.svc));
      c.writeBuf.insert(c.writeBuf.end(), o.data.begin(), o.data.end());
    }
    if (o.close) {
      // Send what is queued, then close.
      if (!c.writeBuf.empty()) {
        net::sendBytes(c.sock, c.writeBuf.data(), static_cast<int>(c.writeBuf.size()));
        c.writeBuf.clear();
      }
      c.dead = true;
      return;
    }
  }
}

void Engine::flush(Micros now) {
  for (auto& c : conns) flushConn(*c, now);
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

void Engine::reap() {
  for (auto& c : conns) {
    if (!c->dead) continue;
    closeSock(c->sock);
    if (c->router < 0 && c->unit >= 0) {
      auto& sessions = units[c->unit]->sessions[static_cast<int>(c->svc)];
      if (c->session < sessions.size()) sessions[c->session].open = false;
      note(Event::Kind::Closed, c->unit, c->svc, &c->peer, {}, serviceName(c->svc));
    }
    if (c->router >= 0) {
      Conn* other = findConn(c->relayPeer);
      if (other) other->out.push_back(Outgoing{0, {}, true});
    }
  }
  conns.erase(std::remove_if(conns.begin(), conns.end(),
                             [](const std::unique_ptr<Conn>& c) { return c->dead; }),
              conns.end());
}

void Engine::settingsWritten(UnitData& u) {
  for (auto& f : u.faults) f.second.armedByWrite = false;
  if (u.st.consoleAwayMs > 0) {
    u.consoleAwayUntil = afterMs(nowMicros(), u.st.consoleAwayMs);
    // Closed at once, before the acknowledgement leaves, so that a client
    // that waits for the console after the answer finds it away.
    Listener& l = u.tcp[static_cast<int>(Service::Console)];
    closeSock(l.sock);
  }
}

void Engine::sendUnsolicited(int unit, Service svc, const Bytes& b) {
  const Micros now = nowMicros();
  for (auto& c : conns) {
    if (c->dead || c->router >= 0 || c->unit != unit || c->svc != svc) continue;
    c->out.push_back(Outgoing{std::max(now, c->lastDue), b, false});
  }
  wake();
}

void Engine::closeConnections(int unit, Service svc) {
  for (auto& c : conns) {
    if (c->router < 0 && c->unit == unit && c->svc == svc) c->out.push_back(Outgoing{0, {}, true});
  }
  wake();
}

void Engine::clearRecords(int unit) {
  UnitData& u = *units[unit];
  u.datagrams.clear();
  u.loader.clear();
  for (int i = 0; i < kServiceCount; ++i) {
    // Open sessions stay (emptied) and keep being written; closed ones go.
    std::vector<TcpSession> kept;
    std::vector<std::size_t> newIndex(u.sessions[i].size(), 0);
    for (std::size_t k = 0; k < u.sessions[i].size(); ++k) {
      if (!u.sessions[i][k].open) continue;
      newIndex[k] = kept.size();
      kept.push_back(TcpSession{u.sessions[i][k].peer, {}, true});
    }
    for (auto& c : conns) {
      if (c->router < 0 && c->unit == unit && static_cast<int>(c->svc) == i &&
          c->session < newIndex.size()) {
        c->session = newIndex[c->session];
      }
    }
    u.sessions[i].swap(kept);
    u.accepted[i] = 0;
  }
}

}  // namespace qvx::sim::detail
