// TCP connections of every service: accepted, read, handed to the service's
// parser, written as their queued answers fall due, and reaped once closed.
#include "engine.h"

#include <algorithm>

#include "os.h"

namespace qvx::sim::detail {

namespace {

bool wouldBlock(int e) { return e == net::kErrWouldBlock || e == net::kErrTimedOut; }

}  // namespace

void Engine::onListenerReadable(int unit, Service svc) {
  for (int guard = 0; guard < 16; ++guard) {
    UnitData& u = *units[unit];
    Listener& l = u.tcp[static_cast<int>(svc)];
    if (l.sock == net::kInvalidSocket) return;
    net::Address peer{};
    const net::Socket s = os::acceptFrom(l.sock, &peer);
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
}  // namespace qvx::sim::detail
