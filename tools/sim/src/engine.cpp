// The event loop: the unit table, start and stop, and one poll over every
// socket of every unit and router, with the timers of queued answers.
#include "engine.h"

#include <algorithm>
#include <cstring>

#include "os.h"
#include "platform/system.h"

namespace qvx::sim::detail {

namespace {

// Serves every unit and router from one thread, with one mutex guarding the shared state. Starting
// opens the wake socket, tests how UDP binding behaves, opens the unit and router sockets and only
// then launches the thread. Each turn of the loop redoes the binding if due, builds a fresh poll
// set, waits with the mutex released, handles the ready sockets, runs the timers and passes
// collected events to the observer. Other threads change state under the mutex and cut the wait
// short with a datagram to the wake socket.
constexpr int kMaxWaitMs = 1000;
constexpr int kReconcileWaitMs = 5000;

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
    // Read from the settings each time, so after a change the next reconcile sees a different port
    // and moves the listener.
    case Service::PinService: return u.st.cpPort;
    case Service::Console: return ports::kConsole;
    case Service::Data: return u.st.dataPort();
  }
  return 0;
}

void Engine::note(Event::Kind kind, int unit, Service svc, const net::Address* peer,
                  const Bytes& data, std::string text) {
  // Events are only collected here, under the mutex; the loop hands them to the observer later
  // with the mutex released.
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
    // Lookup is by id because a connection may be gone by the time its poll result is handled.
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
  // Waiting here would block the very thread that has to do the work.
  if (std::this_thread::get_id() == loopId_) {  // done at the loop's next turn
    ++reqGen_;
    return;
  }
  const std::uint64_t gen = ++reqGen_;
  wake();
  // The wait releases the mutex so the loop can run. One pass serves all earlier requests:
  // doneGen_ at 9 also satisfies callers holding 7 and 8. After the time limit the caller goes on
  // without being told.
  cv.wait_for(lock, std::chrono::milliseconds(kReconcileWaitMs),
              [&] { return doneGen_ >= gen || !running; });
}

int Engine::addUnit(const UnitState& settings, std::string* err) {
  auto u = std::make_unique<UnitData>();
  u->st = settings;
  // Replies and writes copy fixed sizes and offsets, so both records must have their full length;
  // missing bytes become zero.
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
  // Taken after the resizing, so that loading factory defaults from the console puts back records
  // of full length.
  u->factorySetup = u->st.setupRecord;
  u->factoryPins = u->st.pinRecord;
  units.push_back(std::move(u));
  return static_cast<int>(units.size()) - 1;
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
  // Port 0 lets the system choose, and the result is read back into wakeAddr_. This must come
  // before bindHolds, which receives its test datagram on this socket.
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
  // When units cannot have UDP sockets of their own, this one receives for all of them, so it is
  // needed even without broadcastListener.
  if (broadcastListener || sharedUdp_) {
    broadcastSock_ = bindUdp(Endpoint::of(0, 0, 0, 0, ports::kConfig), true, &err);
    if (broadcastSock_ == net::kInvalidSocket) {
      error = "broadcast socket: " + err;
      closeAll();
      return false;
    }
    os::enableDestinationInfo(broadcastSock_);
  }
  // At the start a failed bind is fatal, whereas later passes set a retry time and carry on.
  if (!reconcile(true)) {
    closeAll();
    return false;
  }
  running = true;
  stopping_ = false;
  // The new thread blocks on the mutex until this method returns, so it cannot see a half-finished
  // start.
  thread_ = std::thread([this] { loop(); });
  return true;
}

void Engine::stop() {
  std::unique_lock<std::mutex> lock(mu);
  if (running) {
    stopping_ = true;
    wake();
    // The loop needs the mutex to notice stopping_ and leave, so joining with it held would never
    // end. For the same reason this must not be called from the loop's own thread.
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

// Must run with no loop thread polling these sockets. It also cleans up after a start that failed
// halfway, since closeSock skips sockets that were never opened.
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

// How long the poll may wait: until the first timer of a queued answer, a
// partial command, a refusal or a retry falls due.
std::int64_t Engine::timeoutUs(Micros now) const {
  Micros next = afterMs(now, kMaxWaitMs);
  auto consider = [&](Micros t) {
    // Zero means that no time is set.
    if (t != 0 && t < next) next = t;
  };
  for (const auto& c : conns) {
    if (!c->out.empty()) consider(c->out.front().due);
    if (c->partialSince) consider(afterMs(c->partialSince, units[c->unit]->st.partialCommandMs));
  }
  for (const auto& o : udpOut) consider(o.due);
  consider(reconcileAt_);
  if (next <= now) return 0;
  return static_cast<std::int64_t>(next - now);
}

void Engine::loop() {
  loopId_ = std::this_thread::get_id();
  std::unique_lock<std::mutex> lock(mu);
  while (!stopping_) {
    // Binding is done again when asked for, or when a refusal, an away time
    // or a retry runs out; not on every turn (it visits every unit).
    if (reqGen_ != doneGen_ || (reconcileAt_ != 0 && nowMicros() >= reconcileAt_)) {
      // Read before the pass, so that a request raised during it still differs from doneGen_ and
      // gets another pass.
      const std::uint64_t gen = reqGen_;
      reconcile(false);
      doneGen_ = gen;
      cv.notify_all();
    }

    enum class Kind { Wake, Broadcast, UnitUdp, Listener, Conn, RouterUdp, RouterUp, RouterListen };
    // Says whose socket the entry at the same position in entries is: a is a unit or router index
    // or a connection id, b a service, client or listener index.
    struct Ref {
      Kind kind;
      int a;
      std::size_t b;
    };
    std::vector<os::PollEntry> entries;
    std::vector<Ref> refs;
    auto add = [&](net::Socket s, short ev, Ref r) {
      entries.push_back(os::PollEntry{s, ev, 0});
      refs.push_back(r);
    };
    add(wakeSock_, os::kPollIn, {Kind::Wake, 0, 0});
    if (broadcastSock_ != net::kInvalidSocket) add(broadcastSock_, os::kPollIn, {Kind::Broadcast, 0, 0});
    for (std::size_t i = 0; i < units.size(); ++i) {
      UnitData& u = *units[i];
      if (u.udp != net::kInvalidSocket) add(u.udp, os::kPollIn, {Kind::UnitUdp, static_cast<int>(i), 0});
      for (int s = 1; s < kServiceCount; ++s) {
        if (u.tcp[s].sock != net::kInvalidSocket) {
          add(u.tcp[s].sock, os::kPollIn, {Kind::Listener, static_cast<int>(i), static_cast<std::size_t>(s)});
        }
      }
    }
    for (const auto& c : conns) {
      if (c->dead) continue;
      short ev = os::kPollIn;
      // Asked for only while data is waiting, because an idle connection is nearly always writable
      // and would end every wait at once.
      if (!c->writeBuf.empty()) ev |= os::kPollOut;
      add(c->sock, ev, {Kind::Conn, c->id, 0});
    }
    for (std::size_t r = 0; r < routers.size(); ++r) {
      RouterData& rd = *routers[r];
      if (rd.udp != net::kInvalidSocket) add(rd.udp, os::kPollIn, {Kind::RouterUdp, static_cast<int>(r), 0});
      for (std::size_t k = 0; k < rd.clients.size(); ++k) {
        add(rd.clients[k].upstream, os::kPollIn, {Kind::RouterUp, static_cast<int>(r), k});
      }
      for (std::size_t k = 0; k < rd.listeners.size(); ++k) {
        if (rd.listeners[k].sock != net::kInvalidSocket) {
          add(rd.listeners[k].sock, os::kPollIn, {Kind::RouterListen, static_cast<int>(r), k});
        }
      }
    }
    const std::int64_t wait = timeoutUs(nowMicros());
    lock.unlock();
    const int ready = poller_.wait(entries.data(), entries.size(), wait);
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
            // Empties the socket, so several wakes cost one turn; it is non-blocking, which ends
            // the loop.
            while (net::receiveFrom(wakeSock_, b, sizeof b, nullptr) > 0) {
            }
            break;
          }
          case Kind::Broadcast: onBroadcastReadable(); break;
          case Kind::UnitUdp:
            // An earlier handler, or another thread during the wait, may have closed or replaced
            // the socket; a result for the old one is skipped.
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
            if (rev & os::kPollOut) flushConn(*c, nowMicros());
            if (rev & (os::kPollIn | os::kPollError)) onConnReadable(*c);
            break;
          }
          case Kind::RouterUdp: onRouterUdpReadable(r.a); break;
          case Kind::RouterUp:
            // Clients may have been removed since the set was built, so the index is checked
            // before the socket is compared.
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
      // The pause keeps a poll that goes on failing from using a whole processor.
      sys::sleepMs(1);
      lock.lock();
    }
    // Runs after a timeout too, which is how delayed answers get sent and partial commands expire.
    const Micros now = nowMicros();
    dropStalePartials(now);
    flush(now);
    reap();
    cv.notify_all();
    if (!events.empty() && observer) {
      std::vector<Event> batch;
      // The observer runs without the mutex, so it can call back into the engine. Events noted
      // meanwhile collect in the emptied vector for the next turn, and the copy of the observer
      // stays valid if the member is replaced.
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
void Engine::flush(Micros now) {
  for (auto& c : conns) flushConn(*c, now);
  flushUdp(now);
}

}  // namespace qvx::sim::detail
